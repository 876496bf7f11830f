#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QSet>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include "model/IRepository.h"
#include "model/SyncItem.h"

class Mod;
class ModAdapter;
class SettingsModel;

// One repository of the repository document: a set of mods a community plays together on one
// game server. Owns its adapters in document order, keeps its tick in the settings store, derives
// its status from its mods' and starts the game with its mods. Lives on the main thread.
class Repository final : public SyncItem, public virtual IRepository
{
    Q_OBJECT
    Q_INTERFACES(IRepository)

public:
    Repository(const QString &name, const QString &serverAddress, unsigned int serverPort, const QString &password);
    ~Repository() override;

    // ISyncItem
    bool optional() const override;
    bool ticked() const override;
    void checkboxClicked() override;
    void check() override;
    QString progressText() override;
    void processCompletion() override;
    virtual void setTicked(bool ticked);

    // IRepository
    const QList<QSharedPointer<ModAdapter>> &modAdapters() const override;
    void startGame() override;
    void joinServer() override;

    void updateStatus();
    void startUpdates();
    void stopUpdates();
    QList<QSharedPointer<Mod>> mods() const;
    QSet<QString> modKeys() const;
    void removeModsNotIn(const QSet<QString> &keys);
    void removeAdaptersWithKey(const QString &key);
    void insertAdapter(const QSharedPointer<ModAdapter> &adapter, int index);
    bool allModsReady() const;
    void clearAdapters();

    void setServerAddress(const QString &serverAddress);
    void setServerPort(unsigned int serverPort);
    void setPassword(const QString &password);
    void setBattlEyeEnabled(bool enabled);
    QString serverAddress() const { return m_serverAddress; }
    unsigned int serverPort() const { return m_serverPort; }
    bool battlEyeEnabled() const { return m_battlEyeEnabled; }

    // Writes the parameter file and starts the game; false, with an error line and launchError()
    // telling why, when the launch was refused or the start failed.
    bool generalLaunch(const QList<QString> &extraArguments);
    // Writes the parameter file whole into the game folder; its bare name, or empty (with an
    // error line) when the game folder is missing or the file cannot be written.
    QString createParFile(const QString &content);
    QString modsParameter() const;
    QStringList joinParameters() const;
    // Why the latest launch did not happen; empty after a launch that started.
    QString launchError() const override { return m_launchError; }

    // The status of a repository whose mods show these statuses.
    static QString statusFor(const QSet<QString> &modStatuses, bool ticked);
    // "-mod=" lines of the mod folder paths, each below 4096 characters unless one path alone
    // is longer.
    static QString modLines(const QStringList &modFolders);
    // The arguments as a log line may show them: every password masked, whatever its form.
    static QStringList maskedArguments(const QStringList &arguments, const QString &password);

    static constexpr int gracePeriodMs = 2000;
    static constexpr int modLineLimit = 4096;

private:
    Q_DISABLE_COPY_MOVE(Repository)

    bool refuseLaunch(const QString &reason);

    QString m_serverAddress;
    unsigned int m_serverPort = 0;
    QString m_password;
    bool m_battlEyeEnabled = true;
    QList<QSharedPointer<ModAdapter>> m_adapters;
    QElapsedTimer m_lastStart;
    SettingsModel *const m_settings;
    QString m_launchError;
};
