#pragma once

#include <functional>
#include <memory>

#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QVariant>

class QSettings;

// The process-wide settings store: one INI file in the settings folder below the program folder.
// It keeps no copy of any value: every getter reads the file's settings object and every setter
// writes it through to disk at once. Every thread of the program calls it; one mutex guards the
// settings object. Folder settings default to what the folder discovery finds; limits, the port and
// the delta patching switch are passed on to the engine when it exists.
class SettingsModel final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SettingsModel)

public:
    static SettingsModel *instance();
    ~SettingsModel() override;

    // Folder settings, with "/" separators.
    QString arma3Path();
    QString steamPath() const;
    QString teamSpeak3Path();
    QString modDownloadPath() const;

    QString launchParameters() const;
    QString maxDownload() const;
    QString maxUpload() const;
    QString port() const;
    bool maxDownloadEnabled() const;
    bool maxUploadEnabled() const;
    bool portEnabled() const;
    bool versionCheckEnabled() const;
    bool deltaPatchingEnabled() const;

    bool isTicked(QString modName, QString repositoryName) const;
    QString processed(const QString &modName) const;

    QString patchesPath() const;
    static QString syncDataPath();

    // The stored text of the key; when it is empty, the default is stored and returned.
    QString setting(const QString &key, const QString &defaultValue);

    void setArma3Path(const QString &path);
    void setSteamPath(const QString &path);
    void setTeamSpeak3Path(const QString &path);
    void setModDownloadPath(QString path, bool moveFiles);
    // The known mods' folders that the path already holds; empty when the path was taken.
    QList<QString> checkAndSetModDownloadPath(const QString &path);
    void resetArma3Path();
    void resetSteamPath();
    void resetTeamSpeak3Path();
    void resetModDownloadPath();

    void setLaunchParameters(const QString &parameters);
    void setMaxDownload(const QString &limit);
    void setMaxUpload(const QString &limit);
    void setMaxDownloadEnabled(bool enabled);
    void setMaxUploadEnabled(bool enabled);
    void setPort(const QString &port, bool enabled);

    void setTicked(QString modName, QString repositoryName, bool ticked);
    void setProcessed(const QString &modName, const QString &value);

    void applyBandwidthLimits();
    void applyDownloadLimit();
    void applyUploadLimit();

    // The settings file in use.
    QString fileName() const;

    // Accepted values: kB/s for the limits (the engine multiplies by 1024), the listen port.
    static constexpr int maxLimitKiBs = 2097151;
    static constexpr int minPort = 1;
    static constexpr int maxPort = 65535;

public slots:
    void setVersionCheckEnabled(bool enabled);
    void setDeltaPatchingEnabled(bool enabled);

private:
    SettingsModel();

    QVariant value(const QString &key, const QVariant &defaultValue = {}) const;
    void setValue(const QString &key, const QVariant &value);
    // Writes the file with the key changed, beside the old one; empty on success, else the
    // reason. Called with the mutex held.
    QString writeThrough(const QString &key, const QVariant &value, bool *rewritten);
    // A settings object holding what the file holds now.
    std::unique_ptr<QSettings> readFile() const;
    QString nameBeside(const char *purpose) const;
    void removeLeftovers() const;
    QString writeFailure(const QString &what) const;
    QString storedOrDefault(const QString &key, const std::function<QString()> &defaultValue);
    bool setFolder(const QString &key, const QString &path);
    int limitToPass(const QString &enabledKey, const QString &limitKey) const;
    static QString tickKey(const QString &modName, QString repositoryName);

    static constexpr qint64 leftoverAgeSeconds = 600;
    static constexpr qint64 probeBytes = 64 * 1024;

    mutable QMutex m_mutex;
    QString m_file;
    // Answers the getters: a settings object on the file itself, read in after each write.
    std::unique_ptr<QSettings> m_settings;
};
