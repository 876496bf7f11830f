#pragma once

#include <cstdint>

#include <QList>
#include <QObject>
#include <QSet>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include "foundation/IModFolderMover.h"
#include "model/IBandwidthMeter.h"
#include "model/JsonReader.h"

class IRepository;
class LibTorrentApi;
class Mod;
class Repository;

// The root of the model: the repository document, the repositories with their mods, and the
// engine. Every second it re-derives the repositories' statuses and takes the transfer rates;
// every 30 seconds it applies a changed published document when nothing is busy. Lives on the main
// thread; the engine and the mods live on the worker thread.
class TreeModel final : public QObject, public virtual IBandwidthMeter, public IModFolderMover
{
    Q_OBJECT
    Q_INTERFACES(IBandwidthMeter)
    Q_DISABLE_COPY_MOVE(TreeModel)

public:
    explicit TreeModel(QObject *parent = nullptr);
    ~TreeModel() override;

    QList<IRepository *> repositories() const;
    VersionCheckResult versionCheckResult() const;
    // Stops every mod's update timer; waits for the worker thread once per adapter.
    void stopAll();
    void tickAllRepositories();

    void moveFiles(bool moveFiles) override;
    QStringList collidingModDirs(const QString &path) override;

    QString uploadText() const override;
    QString downloadText() const override;
    static QString rateText(std::int64_t bytesPerSecond);

signals:
    void repositoriesChanged(QList<IRepository *> repositories);

public slots:
    void updateSpeed();

private slots:
    void update();
    void periodicRepoUpdate();

private:
    // Applies a changed published document unless a mod's work holds it back or the game runs.
    void updateFromPublishedDocument();
    void applyRepositoryUpdate(const RemoteDocument &snapshot);
    QList<QSharedPointer<Mod>> allMods() const;

    std::int64_t m_downloadRate = 0;
    std::int64_t m_uploadRate = 0;
    QList<QSharedPointer<Repository>> m_repositories;
    QTimer m_updateTimer;
    LibTorrentApi *m_engine = nullptr;
    QTimer m_repoUpdateTimer;
    JsonReader m_jsonReader;
    bool m_mirrored = false;
};
