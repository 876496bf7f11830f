#pragma once

#include <QString>

#include "foundation/Global.h"

// The keys of the settings file and the defaults that are fixed texts; the four folder keys take
// their defaults from the folder discovery.
namespace SettingsKeys {
inline const QString arma3Dir = QStringLiteral("arma3Dir");
inline const QString steamPath = QStringLiteral("steamPath");
inline const QString teamSpeak3Path = QStringLiteral("teamSpeak3Path");
inline const QString modDownloadPath = QStringLiteral("modDownloadPath");
inline const QString launchParameters = QStringLiteral("launchParameters");
inline const QString maxDownload = QStringLiteral("maxDownload");
inline const QString maxDownloadEnabled = QStringLiteral("maxDownloadEnabled");
inline const QString maxUpload = QStringLiteral("maxUpload");
inline const QString maxUploadEnabled = QStringLiteral("maxUploadEnabled");
inline const QString port = QStringLiteral("port");
inline const QString portEnabled = QStringLiteral("portEnabled");
inline const QString versionCheckEnabled = QStringLiteral("versionCheckEnabled");
inline const QString deltaPatchingEnabled = QStringLiteral("deltaPatchingEnabled");

// Per-repository and per-mod key parts.
inline const QString checkedSuffix = QStringLiteral("/checked");
inline const QString tickedSuffix = QStringLiteral("ticked");
inline const QString processedSuffix = QStringLiteral("/processed");

inline const QString defaultLaunchParameters = QStringLiteral("-noSplash -world=empty -skipIntro");
inline constexpr bool defaultMaxDownloadEnabled = false;
inline constexpr bool defaultMaxUploadEnabled = false;
inline constexpr bool defaultPortEnabled = false;
inline constexpr bool defaultVersionCheckEnabled = true;
inline constexpr bool defaultDeltaPatchingEnabled = false;
// port: defaultPort (Global.h).
} // namespace SettingsKeys
