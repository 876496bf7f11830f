// Peers that share one address are peers of their own: a community's server that runs a mirror
// beside another seeder, players behind one router, every peer of a test on loopback. A tracker
// keeps naming a peer that went away without saying so, and libtorrent re-announces only every
// few minutes, so a dead port must not stand in for the live seeder on the same address.

#include <memory>

#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include "TestHttpServer.h"
#include "TestSeeder.h"
#include "TestTracker.h"
#include "foundation/SettingsModel.h"
#include "tst_libtorrentapi_rig.h"

class TestLibTorrentApiPeers : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void deadPortBesideTheSeederOnOneAddress();

private:
    QTemporaryDir m_home;
    QTemporaryDir m_seedRoot;
    QTemporaryDir m_downloads;
    TestHttpServer m_http;
    std::unique_ptr<TestTracker> m_tracker;
    std::unique_ptr<TestSeeder> m_seeder;
};

void TestLibTorrentApiPeers::initTestCase()
{
    QVERIFY(m_home.isValid() && m_seedRoot.isValid() && m_downloads.isValid());
    qputenv("MORVANE_HOME", m_home.path().toUtf8());
    SettingsModel::instance()->setDeltaPatchingEnabled(false);
    SettingsModel::instance()->setModDownloadPath(m_downloads.path(), false);
    QVERIFY(m_http.listen());
    m_tracker = std::make_unique<TestTracker>(m_http, 1);
    m_seeder = std::make_unique<TestSeeder>();
    QVERIFY(m_seeder->port() != 0);
}

void TestLibTorrentApiPeers::deadPortBesideTheSeederOnOneAddress()
{
    // A port nothing listens on any more, named after the seeder: what a client that ended
    // without its last announce leaves in the tracker's answers.
    quint16 deadPort = 0;
    {
        QTcpServer gone;
        QVERIFY(gone.listen(QHostAddress::LocalHost, 0));
        deadPort = gone.serverPort();
    }
    m_tracker->addFixedPeer(m_seeder->port());
    m_tracker->addFixedPeer(deadPort);

    ModFolderLayout layout;
    layout.seed = 7;
    layout.dataBytes = 1024 * 1024;
    layout.trackerUrl = m_tracker->announceUrl();
    const QByteArray torrent = TestSeeder::makeModFolder(m_seedRoot.path(), "@shared", layout);
    // Seeding announces once now; the seeder's next announce, which would let it find the engine
    // and connect to it, is minutes away.
    QVERIFY(!m_seeder->seed(torrent, m_seedRoot.path()).is_all_zeros());
    m_http.setRoute("/mods/@shared.torrent", torrent);
    const QString key = m_http.url("/mods/@shared.torrent");

    EngineRig rig;
    QVERIFY(rig.start());
    rig.on([&] { return rig.engine()->addFolder(key, "@shared"); });
    // Well inside the minutes after which a re-announce on either side would mend it.
    QVERIFY2(rig.waitReady(key, 120000), qPrintable(m_seeder->alertLog().join('\n')));
    QVERIFY(m_tracker->announceCount(TestSeeder::infoHashHex(torrent)) >= 1);
    QCOMPARE(RigFiles::treeDifference(m_seedRoot.path() + "/@shared", m_downloads.path() + "/@shared"), QString());
}

QTEST_GUILESS_MAIN(TestLibTorrentApiPeers)
#include "tst_libtorrentapi_peers.moc"
