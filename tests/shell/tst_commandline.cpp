#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QHash>
#include <QMap>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include "TestFiles.h"
#include "foundation/FileUtils.h"
#include "sync/DeltaHash.h"
#include "sync/DeltaPatchName.h"
#include "sync/DeltaPatcher.h"

namespace {

using Snapshot = QMap<QString, QByteArray>;

// What a row checks on disk after the run, beside the checks every row makes.
enum class After {
    Nothing,
    ModIsNewVersion,
    ModIsOldVersion,
    ArchiveWritten,
    NoArchive,
};

// The fixed seed makes the bytes the same in every run, so a failure can be reproduced; different
// seeds give the fixtures different contents.
QByteArray randomBytes(qsizetype size, quint32 seed)
{
    QRandomGenerator generator(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char(generator.bounded(256));
    return bytes;
}

// Adds or overwrites files but deletes none, so a caller that needs exactly this version must
// clear the folder first. Stops at the first file that cannot be written.
bool writeVersion(const QString &folder, const Snapshot &files)
{
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        if (!writeTestFile(folder + QLatin1Char('/') + it.key(), it.value()))
            return false;
    }
    return true;
}

// Every file below the folder, hidden ones included, by relative path.
Snapshot snapshot(const QString &folder)
{
    Snapshot files;
    // Hidden and system entries must be asked for, or a stray dot file in the mod would go
    // unnoticed when snapshots are compared.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    const QDir root(folder);
    while (it.hasNext()) {
        it.next();
        files.insert(root.relativeFilePath(it.filePath()), readTestFile(it.filePath()));
    }
    return files;
}

// Working folders a patch run or a generation leaves behind.
QStringList leftovers(const QString &folder)
{
    // The first pattern starts with a dot, and such names are listed on Unix only with
    // QDir::Hidden. AllEntries catches files as well as folders.
    return QDir(folder).entryList({QStringLiteral(".*delta_work*"), QStringLiteral("delta_patch*")},
                                  QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

QStringList archives(const QString &folder)
{
    // Looks at the folder itself and not below it.
    return QDir(folder).entryList({QStringLiteral("*.7z")}, QDir::Files);
}

} // namespace

// Lets QTest keep the enum in a QVariant, which addColumn<After> and QFETCH need. It has to stand
// at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(After)

// The exit-code table of the command line, each row run on the real executable with its own
// program folder (MORVANE_HOME) and a working directory that holds none of the row's folders, so
// no folder is a safe root merely by being the working directory.
class TestCommandLine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void exitCodes_data();
    void exitCodes();
    void mirrorWithALocalDocumentOfTheWrongShape();
    void garbageSettingsFileIsWrittenAnew();

private:
    // Runs the executable on the program folder home from the working directory cwd; false when
    // it did not end in time.
    bool run(QProcess &morvane, const QString &home, const QStringList &arguments) const;
    QString place(const QString &name) const { return m_root.filePath(name); }
    QString expand(QString text) const;

    // Deletes the whole tree when the test object goes.
    QTemporaryDir m_root;
    // Placeholder names without their braces, with the path or hash each one stands for; filled at
    // the end of initTestCase.
    QHash<QString, QString> m_places;
    Snapshot m_old;
    Snapshot m_new;
    // The blank in the name makes each run prove that paths with blanks survive the arguments, the
    // log and the archive name.
    const QString m_modName = QStringLiteral("@cli mod");
};

QString TestCommandLine::expand(QString text) const
{
    for (auto it = m_places.cbegin(); it != m_places.cend(); ++it)
        text.replace(QLatin1Char('{') + it.key() + QLatin1Char('}'), it.value());
    return text;
}

bool TestCommandLine::run(QProcess &morvane, const QString &home, const QStringList &arguments) const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("MORVANE_HOME", home);
    morvane.setProcessEnvironment(environment);
    morvane.setWorkingDirectory(place("cwd"));
    morvane.setStandardInputFile(QProcess::nullDevice());
    // argv[0] as a user types it, which is what the help's usage line shows.
    morvane.setProgram(QStringLiteral(MORVANE_EXECUTABLE));
    morvane.setArguments(arguments);
    morvane.start();
    return morvane.waitForFinished(120000);
}

void TestCommandLine::initTestCase()
{
    QVERIFY(m_root.isValid());
    const QString home = place("home");
    for (const char *folder : {"home/inside", "cwd", "mods/morvane_patches/inside", "mirror", "patches"})
        QVERIFY(QDir().mkpath(place(folder)));
    QVERIFY(QFile::link(place("home/inside"), place("link-into-home")));

    // The stored settings every run starts from: a download folder outside the program folder and
    // a port the port rows must leave alone.
    {
        QSettings ini(home + "/settings/Morvane/Morvane.ini", QSettings::IniFormat);
        ini.setValue("modDownloadPath", place("mods"));
        ini.setValue("port", "41234");
        ini.setValue("portEnabled", false);
        ini.sync();
        QCOMPARE(ini.status(), QSettings::NoError);
    }
    // The patch fixture below is made in this process, with the same program folder.
    qputenv("MORVANE_HOME", home.toUtf8());

    // Two versions of a mod: a changed archive with its signature, a file that stays, a new file.
    const QByteArray pbo = randomBytes(300000, 1);
    QByteArray newPbo = pbo;
    newPbo.replace(120000, 5000, randomBytes(5000, 2));
    m_old = {{"addons/a.pbo", pbo}, {"addons/a.pbo.bisign", "old signature"}, {"mod.cpp", "name = \"cli\";"}};
    m_new = m_old;
    m_new["addons/a.pbo"] = newPbo;
    m_new["addons/a.pbo.bisign"] = "new signature";
    m_new["addons/sub/b.pbo"] = randomBytes(20000, 3);
    const QString oldMod = place("old/" + m_modName);
    const QString newMod = place("new/" + m_modName);
    QVERIFY(writeVersion(oldMod, m_old));
    QVERIFY(writeVersion(newMod, m_new));
    QVERIFY(writeVersion(place("same/" + m_modName), m_old));

    FileUtils::addSafeSubpath(place("patches"));
    DeltaPatcher generator(place("patches"));
    QVERIFY(generator.delta(oldMod, newMod));
    const QStringList made = archives(place("patches"));
    QCOMPARE(made.size(), 1);
    QVERIFY(writeTestFile(place("broken/" + made.first()), randomBytes(4000, 4)));

    m_places = {
        {"home", home},
        {"old", oldMod},
        {"new", newMod},
        {"same", place("same/" + m_modName)},
        {"mod", place("work/" + m_modName)},
        {"patch", place("patches/" + made.first())},
        {"broken", place("broken/" + made.first())},
        {"out", place("out")},
        {"missing", place("missing")},
        {"mirror", place("mirror")},
        {"root", m_root.path()},
        {"oldHash", computeDeltaHash(oldMod)},
        {"oldLegacy", computeLegacyDeltaHash(oldMod)},
    };
    QVERIFY(m_places.value("oldHash") != computeDeltaHash(newMod));
}

void TestCommandLine::exitCodes_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    // A log line on standard error, blanks and line breaks folded.
    QTest::addColumn<QString>("output");
    // Whether standard output carries the help text.
    QTest::addColumn<bool>("help");
    QTest::addColumn<After>("after");

    const QString noJob = QStringLiteral("Fail 3 ");
    QTest::newRow("help alone") << QStringList{"--help"} << 3 << noJob << true << After::Nothing;
    QTest::newRow("version alone") << QStringList{"--version"} << 3 << noJob << true << After::Nothing;
    QTest::newRow("a word that is no option") << QStringList{"mirror"} << 3 << noJob << true << After::Nothing;
    QTest::newRow("a good port alone") << QStringList{"--port", "50000"} << 3 << noJob << true << After::Nothing;
    QTest::newRow("unknown option") << QStringList{"--bogus"} << 1 << "Unknown option 'bogus'" << false
                                    << After::Nothing;
    QTest::newRow("option without its value") << QStringList{"--mod"} << 1 << "Missing value after '--mod'"
                                              << false << After::Nothing;

    QTest::newRow("delta hash") << QStringList{"--delta-hash", "{old}"} << 0 << "Hash for {old} is {oldHash}"
                                << false << After::Nothing;
    QTest::newRow("legacy hash") << QStringList{"--delta-hash-legacy", "{old}"} << 0
                                 << "Hash for {old} is {oldLegacy}" << false << After::Nothing;
    QTest::newRow("delta hash wins over the mirror")
        << QStringList{"--mirror", "{missing}", "--delta-hash", "{old}"} << 0 << "Hash for {old} is {oldHash}"
        << false << After::Nothing;

    QTest::newRow("patch without mod") << QStringList{"--patch", "{patch}"} << 1 << "Missing mod" << false
                                       << After::ModIsOldVersion;
    QTest::newRow("mod without patch") << QStringList{"--mod", "{mod}"} << 1 << "Missing patch" << false
                                       << After::ModIsOldVersion;
    QTest::newRow("patch that fails") << QStringList{"--patch", "{broken}", "--mod", "{mod}"} << 1
                                      << "Delta patching failed" << false << After::ModIsOldVersion;
    QTest::newRow("patch that succeeds") << QStringList{"--patch", "{patch}", "--mod", "{mod}"} << 0
                                         << "Delta patching successful!" << false << After::ModIsNewVersion;

    QTest::newRow("generation without output") << QStringList{"--old-path", "{old}", "--new-path", "{new}"} << 1
                                               << "" << true << After::NoArchive;
    QTest::newRow("generation with output alone") << QStringList{"--output-path", "{out}"} << 1 << "" << true
                                                  << After::NoArchive;
    QTest::newRow("generation, output with a trailing separator")
        << QStringList{"--old-path", "{old}", "--new-path", "{new}", "--output-path", "{out}/"} << 0 << ""
        << false << After::ArchiveWritten;
    QTest::newRow("generation between equal versions fails")
        << QStringList{"--old-path", "{old}", "--new-path", "{same}", "--output-path", "{out}"} << 1
        << "No patchable files found" << false << After::NoArchive;
    QTest::newRow("generation from a missing new version fails")
        << QStringList{"--old-path", "{old}", "--new-path", "{missing}", "--output-path", "{out}"} << 1
        << "does not exist" << false << After::NoArchive;

    QTest::newRow("mirror into a missing folder") << QStringList{"--mirror", "{missing}"} << 2
                                                  << "Invalid path:{missing}" << false << After::Nothing;
    QTest::newRow("mirror inside the program folder")
        << QStringList{"--mirror", "{home}/inside"} << 2 << "Invalid path:{home}/inside lies inside the program folder"
        << false << After::Nothing;
    QTest::newRow("mirror through a link into the program folder")
        << QStringList{"--mirror", place("link-into-home")} << 2
        << "Invalid path:{home}/inside lies inside the program folder" << false << After::Nothing;
    // The other way round: the program folder inside the mirror, where a mod named like it
    // would have the settings and the engine's state deleted as files that are no mod's.
    QTest::newRow("mirror into a folder that holds the program folder")
        << QStringList{"--mirror", "{root}"} << 2 << "Invalid path:{root} contains the program folder {home}"
        << false << After::Nothing;
    QTest::newRow("mirror inside the patches folder")
        << QStringList{"--mirror", place("mods/morvane_patches/inside")} << 2 << "lies inside the patches folder"
        << false << After::Nothing;

    QTest::newRow("port zero") << QStringList{"--port", "0", "--mirror", "{mirror}"} << 1 << "Invalid port: 0"
                               << false << After::Nothing;
    QTest::newRow("port above 65535") << QStringList{"--port", "65536", "--mirror", "{mirror}"} << 1
                                      << "Invalid port: 65536" << false << After::Nothing;
    QTest::newRow("port not a number") << QStringList{"--port", "41k", "--delta-hash", "{old}"} << 1
                                       << "Invalid port: 41k" << false << After::Nothing;
}

void TestCommandLine::exitCodes()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, output);
    QFETCH(bool, help);
    QFETCH(After, after);

    const QString mod = m_places.value("mod");
    const QString out = m_places.value("out");
    QDir(QFileInfo(mod).absolutePath()).removeRecursively();
    QDir(out).removeRecursively();
    QVERIFY(writeVersion(mod, m_old));
    QVERIFY(QDir().mkpath(out));

    for (QString &argument : arguments)
        argument = expand(argument);
    QProcess morvane;
    QVERIFY2(run(morvane, m_places.value("home"), arguments), "morvane did not end within 120 s");
    const QString standardOutput = QString::fromUtf8(morvane.readAllStandardOutput());
    const QString standardError = QString::fromUtf8(morvane.readAllStandardError());
    const QByteArray context = ("stdout:\n" + standardOutput + "\nstderr:\n" + standardError).toUtf8();

    QCOMPARE(morvane.exitStatus(), QProcess::NormalExit);
    QVERIFY2(morvane.exitCode() == exitCode, context.constData());
    QVERIFY2(standardError.simplified().contains(expand(output).simplified()), context.constData());
    // Standard output carries the help and nothing else; its patch usage names the program morvane.
    if (help)
        QVERIFY2(standardOutput.simplified().contains("Usage: morvane --patch patch.7z --mod @testmod"),
                 context.constData());
    else
        QVERIFY2(standardOutput.isEmpty(), context.constData());

    // Every row: no working folder left beside the mod or in the output folder, and the stored
    // port as it was.
    QCOMPARE(leftovers(QFileInfo(mod).absolutePath()), QStringList());
    QCOMPARE(leftovers(out), QStringList());
    QSettings ini(m_places.value("home") + "/settings/Morvane/Morvane.ini", QSettings::IniFormat);
    QCOMPARE(ini.value("port").toString(), QStringLiteral("41234"));
    QCOMPARE(ini.value("portEnabled").toBool(), false);

    switch (after) {
    case After::Nothing:
        break;
    case After::ModIsNewVersion:
        QCOMPARE(snapshot(mod), m_new);
        break;
    case After::ModIsOldVersion:
        QCOMPARE(snapshot(mod), m_old);
        break;
    case After::ArchiveWritten: {
        const QStringList written = archives(out);
        QCOMPARE(written.size(), 1);
        const DeltaPatchName name = DeltaPatchName::parse(written.first());
        QVERIFY(name.isValid());
        QCOMPARE(name.modName, m_modName);
        QCOMPARE(name.index, 0);
        QCOMPARE(name.hash, m_places.value("oldHash"));
        break;
    }
    case After::NoArchive:
        QCOMPARE(archives(out), QStringList());
        break;
    }
}

// The mirror reads the local document in the shared start-up: one of the wrong shape ends it there,
// before it could take the community for an empty one and report everything downloaded.
void TestCommandLine::mirrorWithALocalDocumentOfTheWrongShape()
{
    const QString home = place("wrong-shape-home");
    QVERIFY(writeTestFile(home + "/settings/repositories.json", R"({"repositories": "x"})"));
    QVERIFY(QDir().mkpath(place("wrong-shape-mirror")));
    QProcess morvane;
    QVERIFY2(run(morvane, home, {"--mirror", place("wrong-shape-mirror")}), "morvane did not end within 120 s");
    const QString output = QString::fromUtf8(morvane.readAllStandardOutput() + morvane.readAllStandardError());
    QCOMPARE(morvane.exitStatus(), QProcess::NormalExit);
    QVERIFY2(morvane.exitCode() == 2, qPrintable(output));
    QVERIFY2(output.contains("Json file parse failure. Exiting..."), qPrintable(output));
    QVERIFY(!output.contains("All mods downloaded"));
}

// A settings file that is no INI file (here bytes of no meaning and a section that never ends)
// is read as far as it goes and written anew by the mirror's first change: the log says so, not
// that the write failed, and standard output carries the mirror's log lines and nothing else. The
// rewritten file is its owner's alone, in a program folder that is too.
void TestCommandLine::garbageSettingsFileIsWrittenAnew()
{
    const QString home = place("garbage-home");
    const QString ini = home + "/settings/Morvane/Morvane.ini";
    QVERIFY(writeTestFile(ini, randomBytes(3000, 5) + "\n[General\nport=4"));
    QVERIFY(QFile::setPermissions(home, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                            | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther));

    QProcess morvane;
    QVERIFY2(run(morvane, home, {"--mirror", place("mirror")}), "morvane did not end within 120 s");
    const QString standardOutput = QString::fromUtf8(morvane.readAllStandardOutput());
    const QString standardError = QString::fromUtf8(morvane.readAllStandardError());
    const QByteArray context = ("stdout:\n" + standardOutput + "\nstderr:\n" + standardError).toUtf8();

    // No document in this program folder: the mirror ends where the model reads it.
    QVERIFY2(morvane.exitCode() == 2, context.constData());
    QVERIFY2(!standardError.contains("Failed to write settings file"), context.constData());
    QVERIFY2(standardError.simplified().contains(
                 "Settings file " + ini + " was not a valid settings file; it has been written anew"),
             context.constData());
    const QRegularExpression logLine(
        QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d{6} \\[(info|warning|error)\\] "));
    const QStringList lines = standardOutput.split('\n', Qt::SkipEmptyParts);
    QVERIFY2(!lines.isEmpty(), context.constData());
    for (const QString &line : lines)
        QVERIFY2(logLine.match(line).hasMatch(), qPrintable(line));
    QVERIFY2(lines.last().contains("Json file parse failure. Exiting..."), context.constData());

    QSettings reread(ini, QSettings::IniFormat);
    QCOMPARE(reread.value("modDownloadPath").toString(), place("mirror"));
    QCOMPARE(reread.status(), QSettings::NoError);
    const QFile::Permissions ownerOnly = QFile::ReadOwner | QFile::WriteOwner;
    QCOMPARE(QFile::permissions(ini) & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser), ownerOnly);
    QCOMPARE(QFile::permissions(home) & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser),
             ownerOnly | QFile::ExeOwner);
}

// Runs under a QCoreApplication, so the test itself needs no display.
QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
