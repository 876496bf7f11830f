#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <libtorrent/fwd.hpp>
#include <libtorrent/torrent_handle.hpp>

#include <QObject>
#include <QString>

#include "sync/TransferRateMeter.h"

// Logs the session's alerts once per engine tick, turns the session statistics into transfer
// rates and announces finished and failed storage moves. Lives on the worker thread with the
// engine. Text that comes from trackers, peers or torrent files is logged with its control
// characters escaped, and tracker addresses without their query, which may carry a pass key.
class AlertHandler final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AlertHandler)

public:
    explicit AlertHandler(QObject *parent = nullptr);

    void handleAlerts(const std::vector<lt::alert *> &alerts);
    void handleAlert(const lt::alert *alert);

    // The name of the alert's torrent from its handle; empty for alerts of no torrent. Throws
    // when the torrent has been removed since the alert was made.
    static std::string torrentName(const lt::alert *alert);

    const TransferRateMeter &rateMeter() const { return m_meter; }

    // Control characters (C0, DEL and C1) as escapes, so outside text cannot start a new log
    // line or drive a terminal.
    static std::string escapeControls(const std::string &text);
    // The address without its query and fragment.
    static std::string withoutQuery(const std::string &url);

signals:
    void storageMoved(lt::torrent_handle handle);
    void storageMoveFailed(lt::torrent_handle handle, const QString &error);
    void uploadAndDownloadChanged(std::int64_t ul, std::int64_t dl);

private:
    void handleStorageMovedAlert(const lt::storage_moved_alert *alert);
    void handleStorageMoveFailedAlert(const lt::storage_moved_failed_alert *alert);
    void handlePortmapAlert(const lt::portmap_alert *alert);
    void handleSessionStats(const lt::session_stats_alert *alert);

    int m_receivedMetricIndex = -1;
    int m_sentMetricIndex = -1;
    TransferRateMeter m_meter;
};

Q_DECLARE_METATYPE(lt::torrent_handle)
