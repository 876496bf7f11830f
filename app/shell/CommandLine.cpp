#include "shell/CommandLine.h"

#include <utility>

#include <QCommandLineOption>
#include <QDir>
#include <QFileInfo>
#include <QList>
#include <QTextStream>

#include "foundation/FileUtils.h"
#include "foundation/Global.h"
#include "foundation/LogStatement.h"
#include "foundation/OwnFolders.h"
#include "foundation/SettingsModel.h"
#include "shell/MirrorMode.h"
#include "sync/DeltaHash.h"
#include "sync/DeltaPatcher.h"

namespace {

namespace Option {
const QString mirror = QStringLiteral("mirror");
const QString port = QStringLiteral("port");
const QString deltaHash = QStringLiteral("delta-hash");
const QString deltaHashLegacy = QStringLiteral("delta-hash-legacy");
const QString oldPath = QStringLiteral("old-path");
const QString newPath = QStringLiteral("new-path");
const QString outputPath = QStringLiteral("output-path");
const QString patch = QStringLiteral("patch");
const QString mod = QStringLiteral("mod");
} // namespace Option

// Patch generation runs only when all three are given.
const QStringList generationOptions{Option::oldPath, Option::newPath, Option::outputPath};

struct OptionRow
{
    QString name;
    QString valueName;
    QString description;
    QString defaultValue;
};

// Every option, in the order the help text lists them. The mirror and port rows show the values
// stored when the parser is built, so the help tells what a run without them would use.
QList<OptionRow> optionTable(const QString &storedDownloadPath, const QString &storedPort)
{
    return {
        {Option::mirror, QStringLiteral("directory"),
         QStringLiteral("Mirror all files into <directory>. Current value: ") + storedDownloadPath,
         storedDownloadPath},
        {Option::port, QStringLiteral("port"), QStringLiteral("External Port. Current value: ") + storedPort,
         storedPort},
        {Option::deltaHash, QStringLiteral("mod directory"),
         QStringLiteral("Prints delta hash for the mod. Used for debugging"), QStringLiteral(".")},
        {Option::deltaHashLegacy, QStringLiteral("mod directory"),
         QStringLiteral("Prints delta hash for the mod. Used for debugging"), QStringLiteral(".")},
        {Option::oldPath, QStringLiteral("old-path"),
         QStringLiteral("Delta patch generation:  Defines path to old version"), QString()},
        {Option::newPath, QStringLiteral("new-path"),
         QStringLiteral("Delta patch generation:  Defines path to new version"), QString()},
        {Option::outputPath, QStringLiteral("output-path"),
         QStringLiteral("Delta patch generation:  Defines path to patches directory"), QString()},
        {Option::patch, QStringLiteral("patch"),
         QStringLiteral("Delta Patching: Patches mod directory with given patch file. Usage: morvane "
                        "--patch patch.7z --mod @testmod"),
         QString()},
        {Option::mod, QStringLiteral("mod"), QStringLiteral("Delta Patching: Old mod directory"), QString()},
    };
}

// The listen port the settings store accepts.
bool isValidPort(const QString &text)
{
    bool ok = false;
    const int port = text.trimmed().toInt(&ok, 10);
    return ok && port >= SettingsModel::minPort && port <= SettingsModel::maxPort;
}

} // namespace

CommandLine::CommandLine(QStringList arguments, StandardErrorLog *log)
    : m_arguments(std::move(arguments))
    , m_log(log)
{
    SettingsModel *settings = SettingsModel::instance();
    m_parser.addHelpOption();
    m_parser.addVersionOption();
    for (const OptionRow &row : optionTable(settings->modDownloadPath(), settings->port()))
        m_parser.addOption(QCommandLineOption(row.name, row.description, row.valueName, row.defaultValue));
}

int CommandLine::run()
{
    // parse() leaves --help and --version to the caller: alone they are a run without a job.
    if (!m_parser.parse(m_arguments)) {
        LOG_INFO << m_parser.errorText();
        return ExitFailure;
    }
    // Checked before any job so that a typing error never reaches the stored settings.
    if (m_parser.isSet(Option::port) && !isValidPort(m_parser.value(Option::port))) {
        LOG_ERROR << "Invalid port: " << m_parser.value(Option::port) << " (a number from "
                  << SettingsModel::minPort << " to " << SettingsModel::maxPort << " is needed)";
        return ExitFailure;
    }

    if (m_parser.isSet(Option::deltaHash))
        return printDeltaHash(m_parser.value(Option::deltaHash));
    if (m_parser.isSet(Option::deltaHashLegacy))
        return printLegacyDeltaHash(m_parser.value(Option::deltaHashLegacy));
    if (m_parser.isSet(Option::patch) || m_parser.isSet(Option::mod))
        return applyPatch();

    QStringList missing;
    for (const QString &name : generationOptions) {
        if (!m_parser.isSet(name))
            missing << name;
    }
    if (missing.isEmpty())
        return generatePatch();
    if (missing.size() < generationOptions.size())
        return showHelp(ExitFailure);
    LOG_INFO << "Fail " << missing.size() << " " << missing;

    if (!m_parser.isSet(Option::mirror))
        return showHelp(ExitNoJob);
    return mirror();
}

int CommandLine::printDeltaHash(const QString &folder) const
{
    LOG_INFO << "Hash for " << folder << " is " << computeDeltaHash(folder);
    return ExitSuccess;
}

int CommandLine::printLegacyDeltaHash(const QString &folder) const
{
    LOG_INFO << "Hash for " << folder << " is " << computeLegacyDeltaHash(folder);
    return ExitSuccess;
}

int CommandLine::applyPatch() const
{
    if (!m_parser.isSet(Option::patch)) {
        LOG_INFO << "Missing patch";
        return ExitFailure;
    }
    if (!m_parser.isSet(Option::mod)) {
        LOG_INFO << "Missing mod";
        return ExitFailure;
    }
    const QString modFolder = m_parser.value(Option::mod);
    // The patcher works in a folder beside the mod folder and removes it through the guarded
    // deletion. A mod folder given on the command line usually lies below none of the safe roots,
    // so its parent is admitted for this run; otherwise the working folder, with the backups of
    // the replaced files, would be left behind.
    FileUtils::addSafeSubpath(QFileInfo(QDir::cleanPath(modFolder)).absolutePath());
    DeltaPatcher patcher;
    return patcher.patchAbsolutePath(m_parser.value(Option::patch), modFolder) ? ExitSuccess : ExitFailure;
}

int CommandLine::generatePatch() const
{
    QString output = m_parser.value(Option::outputPath);
    if (output.endsWith(QLatin1Char('/')) || output.endsWith(QLatin1Char('\\')))
        output.chop(1);
    if (output.isEmpty()) {
        LOG_ERROR << "No patches folder given: " << m_parser.value(Option::outputPath);
        return ExitFailure;
    }
    // The generator writes and clears its staging folder there.
    FileUtils::addSafeSubpath(output);
    DeltaPatcher generator(output);
    // The generator logs why it wrote nothing; the exit code must say so too, or a script that
    // publishes patches would go on without one.
    return generator.delta(m_parser.value(Option::oldPath), m_parser.value(Option::newPath)) ? ExitSuccess
                                                                                            : ExitFailure;
}

int CommandLine::mirror() const
{
    mirrorMode = true;

    // Canonical before anything is judged or stored: a link or a ".." spelling must not lead the
    // mirror into a folder the checks below refuse.
    const QString given = m_parser.value(Option::mirror);
    const QString absolute = QDir::cleanPath(QFileInfo(given).absoluteFilePath());
    const QString folder = QFileInfo(absolute).canonicalFilePath();
    if (folder.isEmpty() || !FileUtils::isWritableFolder(folder)) {
        LOG_INFO << "Invalid path:" << (folder.isEmpty() ? absolute : folder);
        return ExitRefused;
    }

    // Mirrored mods have their extra files deleted after every download: inside the program folder
    // that would reach the settings and the torrent state, inside the patches folder the patches,
    // and a mirrored mod named like the program folder, or like a folder on the way to it, would
    // have the settings and the torrent state deleted as extra files.
    const OwnFolders::Conflict conflict = OwnFolders::conflict(folder, OwnFolders::Use::MirrorFolder);
    if (!conflict.isNone()) {
        LOG_ERROR << "Invalid path:" << folder
                  << (conflict.relation == OwnFolders::Relation::Contains ? " contains " : " lies inside ")
                  << conflict.placeText() << " " << conflict.placeFolder;
        return ExitRefused;
    }

    return runMirrorMode(folder, m_parser.value(Option::port), m_log);
}

int CommandLine::showHelp(int exitCode) const
{
    QTextStream(stdout) << m_parser.helpText();
    return exitCode;
}
