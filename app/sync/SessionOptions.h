#pragma once

#include <optional>

#include <QString>

// What the engine's session binds to and which of libtorrent's local-network services it runs.
// The program keeps the defaults: every interface, the port from the settings, and DHT, local
// discovery, UPnP and NAT-PMP as libtorrent leaves them. Tests and benchmarks narrow it to
// loopback so that nothing leaves the machine and parallel runs do not fight over one port.
struct SessionOptions
{
    QString listenHost = QStringLiteral("0.0.0.0");
    // Replaces the port from the settings at session creation; 0 lets the system choose.
    std::optional<int> listenPort;
    // Unset: libtorrent's default.
    std::optional<bool> dht;
    std::optional<bool> lsd;
    std::optional<bool> upnp;
    std::optional<bool> natpmp;
    // How many alerts libtorrent keeps between two ticks before it drops more; unset: its default.
    std::optional<int> alertQueueSize;

    // 127.0.0.1 on a port the system chooses, with DHT, local discovery, UPnP and NAT-PMP off.
    static SessionOptions loopbackOnly()
    {
        SessionOptions options;
        options.listenHost = QStringLiteral("127.0.0.1");
        options.listenPort = 0;
        options.dht = false;
        options.lsd = false;
        options.upnp = false;
        options.natpmp = false;
        return options;
    }
};
