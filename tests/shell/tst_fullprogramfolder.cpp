// The real executable with its program folder on a small file system that fills up: every file it
// keeps there (the document, the settings file, the engine's state files) stays whole, either as
// it was or as newly written, each failed write says so in the log with its path and reason, and
// the next start works once there is room again. Each row runs once more in a mount namespace of
// its own, with the program folder on a tmpfs of 8 MiB (root only).

#include <csignal>

#include <sys/statvfs.h>
#include <unistd.h>

#include <QDirIterator>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QSettings>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include "ProgramRun.h"
#include "TestHttpServer.h"

using namespace ProgramRun;

namespace {

using Snapshot = QMap<QString, QByteArray>;


quint16 freePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

// Fills the file system of the folder until only about the given number of bytes are left.
bool fill(const QString &file, qint64 leave)
{
    QFile filler(file);
    if (!filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return false;
    const QByteArray block(64 * 1024, 'f');
    while (filler.write(block) == block.size()) {
    }
    const QByteArray page(4096, 'f');
    while (filler.write(page) == page.size()) {
    }
    filler.close();
    return leave == 0 || filler.resize(std::max<qint64>(0, filler.size() - leave));
}

bool bencoded(const QByteArray &bytes)
{
    return bytes.startsWith('d') && bytes.endsWith('e');
}

} // namespace

class TestFullProgramFolder : public QObject
{
    Q_OBJECT

private slots:
    void filesStayWholeOnAFullDisk_data();
    void filesStayWholeOnAFullDisk();

private:
    // Runs the mirror until it mirrors the patches, then ends it with SIGTERM; false when it did
    // not get there or did not end with 0.
    bool runMirror(const QString &stem, QString *log);

    QTemporaryDir m_root;
    QString m_home;
    QString m_mirror;
    // The demo community's delta patches, as the mirror must hold them.
    Snapshot m_patches;
    quint16 m_port = 0;
};

bool TestFullProgramFolder::runMirror(const QString &stem, QString *log)
{
    QProcess program;
    start(program, MORVANE_EXECUTABLE, {"--mirror", m_mirror, "--port", QString::number(m_port)},
          environment(m_home), m_root.filePath(stem));
    const QString out = m_root.filePath(stem + ".out");
    const bool mirrored = program.waitForStarted(30000) && TestWait::waitUntil([&] {
        // The line comes before the patch torrent is asked for: its files show it is in the engine.
        return program.state() != QProcess::Running
            || (logHas(out, "All mods downloaded. Mirroring delta patches ...")
                && folderSnapshot(m_mirror + "/morvane_patches") == m_patches);
    }, 120000);
    const bool running = program.state() == QProcess::Running;
    sendSignal(program, SIGTERM);
    if (!program.waitForFinished(60000))
        program.kill();
    program.waitForFinished(10000);
    *log = QString::fromUtf8(readTestFile(out) + readTestFile(m_root.filePath(stem + ".err")));
    return mirrored && running && program.exitStatus() == QProcess::NormalExit && program.exitCode() == 0;
}

void TestFullProgramFolder::filesStayWholeOnAFullDisk_data()
{
    QTest::addColumn<qint64>("leave");
    // Nothing left: every new file gets its name and no byte. A page left: the settings object's
    // lock file takes it, and the settings file that follows gets nothing.
    QTest::newRow("full") << qint64(0);
    QTest::newRow("one page left") << qint64(4096);
}

void TestFullProgramFolder::filesStayWholeOnAFullDisk()
{
    QFETCH(qint64, leave);
    const QString disk = qEnvironmentVariable("MORVANE_TEST_SMALL_HOME");
    if (disk.isEmpty()) {
        if (::geteuid() != 0 || QStandardPaths::findExecutable("unshare").isEmpty())
            QSKIP("A tmpfs of its own needs root and unshare");
        QVERIFY(m_root.isValid());
        const QString mountPoint = m_root.filePath(QStringLiteral("home-") + QString::number(leave));
        QVERIFY(QDir().mkpath(mountPoint));
        QProcess inner;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("MORVANE_TEST_SMALL_HOME", mountPoint);
        inner.setProcessEnvironment(environment);
        inner.setProcessChannelMode(QProcess::MergedChannels);
        inner.setStandardInputFile(QProcess::nullDevice());
        inner.start("unshare", {"-m", "sh", "-c", "mount -t tmpfs -o size=8m morvane-test \"$0\" && exec \"$1\" \"$2\"",
                                mountPoint, QCoreApplication::applicationFilePath(),
                                QStringLiteral("filesStayWholeOnAFullDisk:") + QTest::currentDataTag()});
        QVERIFY(inner.waitForStarted(30000));
        if (!inner.waitForFinished(280000))
            inner.kill();
        inner.waitForFinished(5000);
        const QByteArray output = inner.readAll();
        QVERIFY2(inner.exitStatus() == QProcess::NormalExit && inner.exitCode() == 0, output.constData());
        QVERIFY2(output.contains("PASS   : TestFullProgramFolder::filesStayWholeOnAFullDisk("), output.constData());
        return;
    }

    // On the small disk now.
    QVERIFY(m_root.isValid());
    struct statvfs fs {};
    QVERIFY(::statvfs(QFile::encodeName(disk).constData(), &fs) == 0);
    QVERIFY2(qint64(fs.f_blocks) * qint64(fs.f_frsize) <= 8 << 20, "not on the small tmpfs");
    m_home = disk;
    m_mirror = m_root.filePath("mirror");
    QVERIFY(QDir().mkpath(m_mirror));
    m_port = freePort();
    QVERIFY(m_port != 0);

    Demo demo;
    QString error;
    QVERIFY2(demo.start(QStringLiteral(DEMO_COMMUNITY_EXECUTABLE), m_root.filePath("demo"), &error), qPrintable(error));
    m_patches = folderSnapshot(demo.communityFolder() + "/patches");
    QVERIFY(!m_patches.isEmpty());
    TestHttpServer documents;
    QVERIFY(documents.listen());
    QJsonObject document = QJsonDocument::fromJson(demo.document()).object();
    document.insert("updateUrl", documents.url("/repositories.json"));
    const QByteArray first = QJsonDocument(document).toJson();
    documents.setRoute("/repositories.json", first);
    QVERIFY(writeHome(m_home, first));

    // A first run with room leaves the settings and the engine's state behind.
    QString log;
    QVERIFY2(runMirror("room", &log), qPrintable(log));
    const Snapshot before = folderSnapshot(m_home + "/settings");
    QCOMPARE(before.keys().filter(".torrent").size(), 4);

    // A new document arrives while the disk is full.
    document.insert("latestVersion", "9.9");
    document.insert("versionUrl", "https://downloads.example.org/morvane");
    const QByteArray second = QJsonDocument(document).toJson();
    documents.setRoute("/repositories.json", second);
    QVERIFY(fill(m_home + "/filler", leave));
    runMirror("full", &log);

    const Snapshot after = folderSnapshot(m_home + "/settings");
    for (auto it = before.cbegin(); it != before.cend(); ++it)
        QVERIFY2(after.contains(it.key()), qPrintable(it.key() + " is gone\n" + log));
    for (auto it = after.cbegin(); it != after.cend(); ++it) {
        const QString &name = it.key();
        const QByteArray &bytes = it.value();
        QVERIFY2(!bytes.isEmpty(), qPrintable(name + " is empty\n" + log));
        if (bytes == before.value(name))
            continue;
        // What changed must be whole.
        if (name == "repositories.json")
            QCOMPARE(bytes, second);
        else if (name.endsWith(".torrent") || name.endsWith(".fastresume"))
            QVERIFY2(bencoded(bytes), qPrintable(name + " is not whole\n" + log));
        else if (name == "Morvane/Morvane.ini")
            QVERIFY2(bytes.endsWith('\n') && bytes.contains("modDownloadPath="), qPrintable(name + "\n" + log));
        else
            QVERIFY2(!name.endsWith(".link"), qPrintable(name + " changed\n" + log));
    }
    // Every write that failed said where and why.
    const QString reason = QString::fromLocal8Bit(std::strerror(ENOSPC));
    const QStringList failures = log.split('\n').filter(QRegularExpression("Failed to write (settings )?file "));
    QVERIFY2(!failures.isEmpty(), qPrintable(log));
    for (const QString &failure : failures) {
        QVERIFY2(failure.contains(m_home + "/settings/") && failure.contains(reason), qPrintable(failure));
    }
    for (auto it = after.cbegin(); it != after.cend(); ++it) {
        if (it.value() == before.value(it.key()) && it.key() == "repositories.json")
            QVERIFY2(log.contains("Failed to write file " + m_home + "/settings/repositories.json: " + reason),
                     qPrintable(log));
    }

    // With room again the next start reads what it left.
    QVERIFY(QFile::remove(m_home + "/filler"));
    QVERIFY2(runMirror("again", &log), qPrintable(log));
    QVERIFY(!log.contains("Json file parse failure"));
    QSettings ini(m_home + "/settings/Morvane/Morvane.ini", QSettings::IniFormat);
    QCOMPARE(ini.status(), QSettings::NoError);
    QCOMPARE(ini.value("modDownloadPath").toString(), m_mirror);
}

QTEST_GUILESS_MAIN(TestFullProgramFolder)
#include "tst_fullprogramfolder.moc"
