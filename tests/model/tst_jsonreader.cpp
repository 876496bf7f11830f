/*
 * Tests how the repository document is read, refreshed and turned into repositories, mods and a
 * version check. The tests write a local copy into a temporary settings folder, read it with a
 * JsonReader and compare the reader's answers, the files on disk and the log with what is
 * expected. Bodies for a refresh come from one shared loopback server, and the updateUrl inside
 * the local copy leads the reader to the route that a test has set. Because a broken local copy
 * ends the process, that case runs in a child copy of this executable, which main() recognises by
 * an environment variable.
 */
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "LogCapture.h"
#include "TestFiles.h"
#include "TestHttpServer.h"
#include "model/JsonReader.h"
#include "model/ModName.h"
#include "model/VersionCheckResult.h"

namespace {
// Set in the environment of a child copy of this test that only reads the local copy at start.
constexpr char childVariable[] = "MORVANE_TEST_READ_JSON_CHILD";

const QString documentPath = QStringLiteral("/repositories.json");

} // namespace

// The document is read as the start-up and the periodic refresh read it: from the local copy in the
// settings folder (MORVANE_HOME) and from a loopback server.
class TestJsonReader : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void startWithBrokenLocalCopyExits_data();
    void startWithBrokenLocalCopyExits();
    void refreshTakesOverAGoodDocument();
    void noUpdateUrlNeverDownloads();
    void hostileDownloadsKeepTheLocalCopy_data();
    void hostileDownloadsKeepTheLocalCopy();
    void modNamesThatAreNoFolderAreSkipped_data();
    void modNamesThatAreNoFolderAreSkipped();
    void valuesAndTheirDefaults();
    void versionCheck_data();
    void versionCheck();

private:
    // Must agree with initTestCase(), which sets MORVANE_HOME to the program folder below m_home;
    // a local copy written elsewhere would not be found by the reader.
    QString settingsFolder() const { return m_home.path() + QStringLiteral("/program/settings"); }
    QString localCopy() const { return settingsFolder() + documentPath; }

    QTemporaryDir m_home;
    TestHttpServer m_server;
};

namespace {

// %1 and %2 are filled by one arg() call with two arguments, which replaces both in a single pass:
// a percent sequence inside the URL, such as %20, is not taken for a placeholder. Neither value is
// escaped for JSON, so callers pass text without quotes, backslashes or control characters.
QByteArray goodDocument(const QString &updateUrl, const QString &modName = QStringLiteral("@ace"))
{
    return QStringLiteral(R"({
  "updateUrl": "%1",
  "deltaUpdates2": ["http://127.0.0.1:1/@ace.0.abc.7z.torrent"],
  "repositories": [
    {"name": "Main", "serverAddress": "127.0.0.1", "serverPort": 2302, "password": "pw",
     "mods": [{"key": "http://127.0.0.1:1/ace.torrent", "name": "%2", "fileSize": 10}]}
  ]
})")
        .arg(updateUrl, modName)
        .toUtf8();
}

// Every file below the folder with its bytes, to show that nothing was deleted or changed.
QMap<QString, QByteArray> treeOf(const QString &folder)
{
    QMap<QString, QByteArray> tree;
    // Hidden and system entries are included so that a dotted temporary file left beside the local
    // copy would show up as a difference. Folders themselves are not listed, so an empty one goes
    // unnoticed.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        tree.insert(QDir(folder).relativeFilePath(path), readTestFile(path));
    }
    return tree;
}

// Runs in the child process only. readJson() ends the process itself on an unusable local copy, so
// the exit code tells the cases apart: 0 for a loaded document, 3 for a return with an empty one,
// while the parent expects 2 for the refusal.
int childReadJson()
{
    JsonReader reader;
    reader.readJson();
    // Reached only when the local copy was taken.
    return reader.document().isEmpty() ? 3 : 0;
}

} // namespace


void TestJsonReader::initTestCase()
{
    QVERIFY(m_home.isValid());
    qputenv("MORVANE_HOME", (m_home.path() + QStringLiteral("/program")).toLocal8Bit());
    qputenv("HOME", m_home.path().toLocal8Bit());
    QVERIFY(m_server.listen());
}

// Qt Test calls this before each test function and again before each data row. The settings folder
// therefore starts out empty, which the row "missing" relies on, and no local copy is carried over
// from an earlier row.
void TestJsonReader::init()
{
    QDir(settingsFolder()).removeRecursively();
    QVERIFY(QDir().mkpath(settingsFolder()));
}

void TestJsonReader::startWithBrokenLocalCopyExits_data()
{
    QTest::addColumn<bool>("present");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("exitCode");

    QTest::newRow("missing") << false << QByteArray() << 2;
    QTest::newRow("empty file") << true << QByteArray() << 2;
    QTest::newRow("not JSON") << true << QByteArray("<html>502 Bad Gateway</html>") << 2;
    QTest::newRow("empty array") << true << QByteArray("[]") << 2;
    QTest::newRow("empty object") << true << QByteArray("{ }") << 2;
    // The shape a download must have holds for the local copy too.
    QTest::newRow("repositories not an array") << true << QByteArray(R"({"repositories": "x"})") << 2;
    // Every key may be missing: a document that names only its address has no repositories yet.
    QTest::newRow("only updateUrl") << true << QByteArray(R"({"updateUrl": "http://127.0.0.1:1/r.json"})") << 0;
    QTest::newRow("mods not an array") << true << QByteArray(R"({"repositories": [{"name": "A", "mods": 1}]})") << 2;
    QTest::newRow("one key") << true << QByteArray(R"({"repositories": []})") << 0;
}

// The real start: a child copy of this program reads the local copy and ends the process.
void TestJsonReader::startWithBrokenLocalCopyExits()
{
    QFETCH(bool, present);
    QFETCH(QByteArray, content);
    QFETCH(int, exitCode);
    if (present)
        QVERIFY(writeTestFile(localCopy(), content));

    // A refused document ends the process that reads it, so reading it here would end the whole
    // test run. The child is this same executable, and main() sends it to childReadJson().
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(childVariable), QStringLiteral("1"));
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(child.waitForFinished(60000));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), exitCode);
    const QByteArray output = child.readAllStandardError() + child.readAllStandardOutput();
    QCOMPARE(output.contains("Json file parse failure. Exiting..."), exitCode == 2);
}

void TestJsonReader::refreshTakesOverAGoodDocument()
{
    const QString url = m_server.url(documentPath);
    QVERIFY(writeTestFile(localCopy(), goodDocument(url)));
    JsonReader reader;
    reader.readJson();
    QCOMPARE(reader.updateUrl(), url);

    // The same content, formatted otherwise and with its keys in another order: no difference,
    // yet a refresh writes the remote bytes as they came.
    const QByteArray reformatted = QJsonDocument::fromJson(goodDocument(url)).toJson(QJsonDocument::Compact);
    QVERIFY(reformatted != goodDocument(url));
    m_server.setRoute(documentPath, reformatted);
    QVERIFY(!reader.remoteDiffers());
    QVERIFY(reader.update());
    QCOMPARE(readTestFile(localCopy()), reformatted);

    // A changed document is a difference only until it is taken over.
    const QByteArray changed = goodDocument(url, QStringLiteral("@cba"));
    m_server.setRoute(documentPath, changed);
    // Asking for a difference must not store the downloaded document, which is why the local copy
    // still has to hold the earlier bytes right after it.
    QVERIFY(reader.remoteDiffers());
    QCOMPARE(readTestFile(localCopy()), reformatted);
    // deltaUpdateSources() refreshes before it answers: no update() is called here, yet the local
    // copy holds the changed bytes afterwards and the entries show @cba.
    QCOMPARE(reader.deltaUpdateSources(), QStringList{QStringLiteral("http://127.0.0.1:1/@ace.0.abc.7z.torrent")});
    QCOMPARE(readTestFile(localCopy()), changed);
    QCOMPARE(reader.repositoryEntries().value(0).mods.value(0).name, QStringLiteral("@cba"));
    QVERIFY(!reader.remoteDiffers());
}

void TestJsonReader::noUpdateUrlNeverDownloads()
{
    // Without an updateUrl there is no address to ask, so update() reports failure and
    // remoteDiffers() no difference. The local bytes must remain exactly as written, including the
    // key order, which a rewrite through QJsonDocument would change.
    const QByteArray local = R"({"repositories": [], "latestVersion": "0.50"})";
    QVERIFY(writeTestFile(localCopy(), local));
    JsonReader reader;
    reader.readJson();
    QVERIFY(reader.updateUrl().isEmpty());
    QVERIFY(!reader.update());
    QVERIFY(!reader.remoteDiffers());
    QVERIFY(reader.deltaUpdateSources().isEmpty());
    QCOMPARE(readTestFile(localCopy()), local);
}

void TestJsonReader::hostileDownloadsKeepTheLocalCopy_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    // The expected warning shows how far a body came: "Unable to download " stands for a transfer
    // that gave no usable body, and the text in ignoring for one that arrived but has the wrong
    // shape.
    QTest::addColumn<QString>("warning");

    const QString ignoring = QStringLiteral("Ignoring the repository document");
    QTest::newRow("empty body") << QByteArray() << 200 << "Unable to download ";
    QTest::newRow("not JSON") << QByteArray("<html><body>Service Unavailable</body></html>") << 200 << ignoring;
    QTest::newRow("cut JSON") << goodDocument(QStringLiteral("x")).left(60) << 200 << ignoring;
    QTest::newRow("array") << QByteArray(R"([{"repositories": []}])") << 200 << ignoring;
    QTest::newRow("empty object") << QByteArray("{}") << 200 << ignoring;
    QTest::newRow("JSON error page, 200") << QByteArray(R"({"error": "rate limited"})") << 200 << ignoring;
    QTest::newRow("JSON error page, 404") << goodDocument(QStringLiteral("x")) << 404 << "Unable to download ";
    QTest::newRow("repositories a text") << QByteArray(R"({"repositories": "Main"})") << 200 << ignoring;
    QTest::newRow("repositories an object") << QByteArray(R"({"repositories": {"name": "Main"}})") << 200
                                            << ignoring;
    QTest::newRow("repository a text") << QByteArray(R"({"repositories": ["Main"]})") << 200 << ignoring;
    QTest::newRow("mods an object")
        << QByteArray(R"({"repositories": [{"name": "Main", "mods": {"key": "k", "name": "@a"}}]})") << 200
        << ignoring;
    QTest::newRow("mod a text") << QByteArray(R"({"repositories": [{"name": "Main", "mods": ["@a"]}]})") << 200
                                << ignoring;
    QTest::newRow("key a number")
        << QByteArray(R"({"repositories": [{"name": "Main", "mods": [{"key": 5, "name": "@a"}]}]})") << 200
        << ignoring;
    QTest::newRow("name missing")
        << QByteArray(R"({"repositories": [{"name": "Main", "mods": [{"key": "k"}]}]})") << 200 << ignoring;
    // JSON allows blanks before the document, so 104857600 of them leave a valid document that is
    // merely too large. The expected warning is that of the download, not that of the shape check.
    QTest::newRow("100 MB") << QByteArray(100 * 1024 * 1024, ' ') + goodDocument(QStringLiteral("x")) << 200
                            << "Unable to download ";
}

// Whatever the address answers, the loaded document, the local copy and every file beside it stay.
void TestJsonReader::hostileDownloadsKeepTheLocalCopy()
{
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QString, warning);

    // A route for each row keeps the request count of exactly three free of requests made by other
    // rows, since the server lives as long as the test object.
    const QString path = QStringLiteral("/hostile/%1.json").arg(QTest::currentDataTag());
    const QByteArray local = goodDocument(m_server.url(path));
    QVERIFY(writeTestFile(localCopy(), local));
    QVERIFY(writeTestFile(settingsFolder() + QStringLiteral("/Morvane/Morvane.ini"), "[General]\n"));
    const QMap<QString, QByteArray> before = treeOf(m_home.path());
    m_server.setRoute(path, body, status);

    JsonReader reader;
    reader.readJson();
    const QVariantMap loaded = reader.document();
    const QSet<QString> keys = reader.modKeys();
    QCOMPARE(keys, QSet<QString>{QStringLiteral("http://127.0.0.1:1/ace.torrent")});

    LogCapture log;
    QVERIFY(!reader.remoteDiffers());
    QVERIFY(!reader.update());
    QVERIFY(!reader.deltaUpdateSources().isEmpty());
    // remoteDiffers(), update() and deltaUpdateSources() each ask the server once; a repeated
    // attempt or a remembered failure would change the count.
    QCOMPARE(m_server.requestCount(path), 3);
    QVERIFY2(log.contains(warning), qPrintable(log.records().join(QLatin1Char('\n'))));

    QCOMPARE(reader.document(), loaded);
    QCOMPARE(reader.modKeys(), keys);
    QCOMPARE(treeOf(m_home.path()), before);
}

void TestJsonReader::modNamesThatAreNoFolderAreSkipped_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("valid");

    QTest::newRow("plain") << "@ace" << true;
    QTest::newRow("blank and dot inside") << "@task force radio.v1" << true;
    QTest::newRow("three dots") << "..." << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("dot") << "." << false;
    QTest::newRow("dot dot") << ".." << false;
    QTest::newRow("parent path") << "../@ace" << false;
    QTest::newRow("slash") << "@ace/addons" << false;
    QTest::newRow("absolute") << "/home" << false;
    QTest::newRow("backslash") << "..\\@ace" << false;
    // The launch joins mod folders with semicolons behind one -mod=, so this name would bring in a
    // second mod.
    QTest::newRow("semicolon") << "@ace;@evil" << false;
    // A line break inside the name would let its rest stand as a line of its own, here a further
    // -mod= parameter.
    QTest::newRow("newline") << "@ace\n-mod=@evil" << false;
    QTest::newRow("carriage return") << "@ace\r" << false;
    QTest::newRow("escape") << "@ace\x1b[2J" << false;
}

// The names arrive in a downloaded document, which is taken over (its shape is right), but a mod
// whose name is not a plain folder name never reaches the model; the other mods do, at their
// document positions.
void TestJsonReader::modNamesThatAreNoFolderAreSkipped()
{
    QFETCH(QString, name);
    QFETCH(bool, valid);
    QVERIFY(ModName::isValid(name) == valid);

    const QString path = QStringLiteral("/names/%1.json").arg(QTest::currentDataTag());
    QVERIFY(writeTestFile(localCopy(), goodDocument(m_server.url(path))));
    // Built with QJsonObject instead of goodDocument() because the names include control
    // characters and backslashes, which need escaping. The odd mod comes first, at position 0, and
    // @ace follows at position 1.
    QJsonObject mod{{QStringLiteral("key"), QStringLiteral("http://127.0.0.1:1/odd.torrent")},
                    {QStringLiteral("name"), name}};
    QJsonObject ace{{QStringLiteral("key"), QStringLiteral("http://127.0.0.1:1/ace.torrent")},
                    {QStringLiteral("name"), QStringLiteral("@ace")}};
    QJsonObject repository{{QStringLiteral("name"), QStringLiteral("Main Repo")},
                           {QStringLiteral("mods"), QJsonArray{mod, ace}}};
    const QByteArray remote = QJsonDocument(QJsonObject{{QStringLiteral("updateUrl"), m_server.url(path)},
                                                        {QStringLiteral("repositories"), QJsonArray{repository}}})
                                  .toJson();
    m_server.setRoute(path, remote);

    JsonReader reader;
    reader.readJson();
    LogCapture log;
    QVERIFY(reader.update());
    QCOMPARE(readTestFile(localCopy()), remote);

    const QList<RepositoryEntry> repositories = reader.repositoryEntries();
    QCOMPARE(repositories.size(), 1);
    const QList<ModEntry> mods = repositories.first().mods;
    QCOMPARE(mods.size(), valid ? 2 : 1);
    QCOMPARE(mods.last().name, QStringLiteral("@ace"));
    // With the odd mod skipped, @ace is at index 0 of the list but keeps position 1, so positions
    // may have gaps and are not list indexes.
    QCOMPARE(mods.last().position, 1);
    const QStringList errors = log.matching(QStringLiteral("Skipping mod http://127.0.0.1:1/odd.torrent of repository Main Repo"));
    QCOMPARE(errors.size(), valid ? 0 : 1);
    // The line itself holds no control character from the document.
    if (!valid)
        QVERIFY(!errors.first().contains(QLatin1Char('\n')) && !errors.first().contains(QLatin1Char('\x1b')));
    QCOMPARE(reader.modKeys().contains(QStringLiteral("http://127.0.0.1:1/odd.torrent")), valid);
}

void TestJsonReader::valuesAndTheirDefaults()
{
    // The three entries differ in what they leave out or give in another type: numbers as text, a
    // boolean as text, missing keys. None of this makes the document unusable.
    QVERIFY(writeTestFile(localCopy(), R"({"repositories": [
        {"name": "A", "serverPort": "2302", "battlEyeEnabled": false,
         "mods": [{"key": "k1", "name": "@one"}, {"key": "k2", "name": "@two", "fileSize": "123", "optional": true}]},
        {"name": "B", "serverPort": 2303, "password": "secret"},
        {"serverPort": "no port", "battlEyeEnabled": "false", "mods": []}
    ]})"));
    JsonReader reader;
    reader.readJson();
    const QList<RepositoryEntry> repositories = reader.repositoryEntries();
    QCOMPARE(repositories.size(), 3);

    const RepositoryEntry &a = repositories.at(0);
    QCOMPARE(a.name, QStringLiteral("A"));
    // The text "2302" is read as a number. The u suffix keeps both sides of the comparison
    // unsigned.
    QCOMPARE(a.serverPort, 2302u);
    QCOMPARE(a.battlEyeEnabled, false);
    QVERIFY(a.password.isEmpty() && a.serverAddress.isEmpty());
    QCOMPARE(a.mods.size(), 2);
    QCOMPARE(a.mods.at(0).fileSize, 0);
    QCOMPARE(a.mods.at(0).optional, false);
    QCOMPARE(a.mods.at(1).fileSize, 123);
    QCOMPARE(a.mods.at(1).optional, true);

    const RepositoryEntry &b = repositories.at(1);
    QCOMPARE(b.serverPort, 2303u);
    QCOMPARE(b.battlEyeEnabled, true);
    QCOMPARE(b.password, QStringLiteral("secret"));
    QVERIFY(b.mods.isEmpty());

    const RepositoryEntry &unnamed = repositories.at(2);
    QVERIFY(unnamed.name.isEmpty());
    // Text that is no number gives port 0 instead of an error, while the text "false" is
    // understood as the boolean.
    QCOMPARE(unnamed.serverPort, 0u);
    QCOMPARE(unnamed.battlEyeEnabled, false);
}

void TestJsonReader::versionCheck_data()
{
    QTest::addColumn<QString>("latestVersion");
    QTest::addColumn<QString>("versionUrl");
    QTest::addColumn<bool>("available");
    QTest::addColumn<QString>("record"); // "<severity>|<text>", empty when none

    const QString page = QStringLiteral("https://example.org/download");
    // The rows are written around the running version 0.49: that value gives no update and 0.50
    // does, so they have to move along when the version of the program is raised.
    QTest::newRow("same") << "0.49" << page << false << "";
    QTest::newRow("next minor") << "0.50" << page << true << "";
    QTest::newRow("next major") << "1.0" << page << true << "";
    // Major and minor are compared as whole numbers: 5 is less than 49, although 0.5 is the larger
    // decimal fraction.
    QTest::newRow("minor 5 is older") << "0.5" << page << false << "";
    QTest::newRow("minor 100") << "0.100" << page << true << "";
    QTest::newRow("three parts") << "0.49.1" << page << false << "info|Version check disabled: latestVersion not set";
    QTest::newRow("one part") << "1" << page << false << "info|Version check disabled: latestVersion not set";
    QTest::newRow("empty") << "" << page << false << "info|Version check disabled: latestVersion not set";
    QTest::newRow("major not a number") << "x.2" << page << false << "warning|Invalid major version in: x.2";
    QTest::newRow("trailing dot") << "1." << page << false << "warning|Invalid minor version in: 1.";
    // 4294967296 is 2 to the power of 32. Cut to 32 bits it would be 0 and pass as a valid major
    // version, so the conversion has to report the overflow.
    QTest::newRow("major past 32 bits") << "4294967296.0" << page << false
                                        << "warning|Invalid major version in: 4294967296.0";
    // The missing address is reported before the version is parsed; otherwise x.y would give a
    // warning about its major version.
    QTest::newRow("no url, version not looked at") << "x.y" << "" << false
                                                   << "info|Version check disabled: version url not set";
    QTest::newRow("plain http") << "0.50" << "http://example.org/d" << true << "";
    QTest::newRow("file url") << "0.50" << "file:///etc/passwd" << false
                              << "warning|Incorrect url given: file:///etc/passwd";
    QTest::newRow("javascript") << "0.50" << "javascript:alert(1)" << false
                                << "warning|Incorrect url given: javascript:alert(1)";
    QTest::newRow("program scheme") << "0.50" << "steam://run/107410" << false
                                    << "warning|Incorrect url given: steam://run/107410";
    QTest::newRow("no host") << "0.50" << "https:///download" << false << "warning|Incorrect url given: ";
}

// Through the loaded document, as the start-up asks for it.
void TestJsonReader::versionCheck()
{
    QFETCH(QString, latestVersion);
    QFETCH(QString, versionUrl);
    QFETCH(bool, available);
    QFETCH(QString, record);

    QJsonObject document{{QStringLiteral("repositories"), QJsonArray()},
                         {QStringLiteral("latestVersion"), latestVersion}};
    if (!versionUrl.isEmpty())
        document.insert(QStringLiteral("versionUrl"), versionUrl);
    QVERIFY(writeTestFile(localCopy(), QJsonDocument(document).toJson()));
    JsonReader reader;
    reader.readJson();
    const VersionCheckResult result = reader.versionCheckResult();
    QCOMPARE(result.latestVersion(), latestVersion);
    QCOMPARE(result.versionUrl(), versionUrl);

    LogCapture log;
    QCOMPARE(result.updateAvailable(), available);
    const QStringList records = log.records();
    if (record.isEmpty()) {
        QVERIFY2(records.isEmpty(), qPrintable(records.join(QLatin1Char('\n'))));
    } else {
        QCOMPARE(records.size(), 1);
        QVERIFY2(records.first().startsWith(record), qPrintable(records.first()));
    }
    // The page address depends on the URL alone. For "x.2" it is still returned although no update
    // is offered, while a refused address gives an empty URL.
    if (record.startsWith(QLatin1String("warning|Incorrect url given: ")))
        QVERIFY(result.downloadPageUrl().isEmpty());
    else if (!versionUrl.isEmpty())
        QCOMPARE(result.downloadPageUrl(), QUrl(versionUrl));
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Checked before the test object is created, so the child does nothing but read the local
    // copy. This branch is the reason for a main() of its own in place of the Qt Test macro.
    if (qEnvironmentVariableIsSet(childVariable))
        return childReadJson();
    TestJsonReader test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_jsonreader.moc"
