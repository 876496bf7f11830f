#pragma once

#include <memory>

#include <QByteArray>
#include <QList>
#include <QString>

#include "TestHttpServer.h"
#include "TestSeeder.h"
#include "TestTracker.h"

// A small game community on 127.0.0.1, for trying the program on a fresh machine and for tests
// that run it end to end. In its folder it writes three small mods (the latest versions, one of
// them optional), an older version of one of them and the delta patch from that older version to
// the latest, made by the program's own generator. It seeds the mods and the patch, runs the
// tracker that their torrents name, and serves over HTTP the repository document (two
// repositories sharing one mod), the mods' torrent files and the patch's torrent file. Everything
// lives on the creating thread's event loop, which must turn for the seeder to work.
class DemoCommunity final
{
public:
    struct Mod
    {
        QString name;
        bool optional = false;
        QString key; // the URL of its torrent file
        QString folder; // the published copy
        qint64 size = 0;
    };

    // The folder must be empty or missing; everything the community publishes is written there.
    explicit DemoCommunity(const QString &folder);
    ~DemoCommunity();

    DemoCommunity(const DemoCommunity &) = delete;
    DemoCommunity &operator=(const DemoCommunity &) = delete;

    // Writes the mods and the patch, starts the HTTP server, the tracker and the seeder. False,
    // with the reason in error, when anything of it fails.
    bool start(QString *error);

    QString documentUrl() const;
    QByteArray document() const { return m_document; }
    QList<Mod> mods() const { return m_mods; }
    QString patchUrl() const { return m_patchUrl; }

    // Writes a fresh program folder (it must be empty or missing) for the program to start on:
    // settings/repositories.json, a copy of the document whose "updateUrl" leads here, and the
    // settings file with the download folder home/mods and both repositories ticked.
    bool writeHome(const QString &home, QString *error) const;

    static const QString mainRepository;
    static const QString trainingRepository;

private:
    bool writeMods(QString *error);
    bool writePatch(QString *error);
    QString route(const QString &folder, const QString &fileName) const;
    void buildDocument();

    QString m_folder;
    TestHttpServer m_http;
    std::unique_ptr<TestTracker> m_tracker;
    std::unique_ptr<TestSeeder> m_seeder;
    QList<Mod> m_mods;
    QString m_patchUrl;
    QByteArray m_document;
};
