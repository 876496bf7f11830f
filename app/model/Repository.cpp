/*
 * Sums up a set of mod adapters as one row's tick, status, size and progress, and turns the ticked
 * ones into the game's start. Ticks are read from the settings store at every call, so no copy is
 * kept here. Status flows upward: updateStatus() gathers the mods' texts and statusFor() reduces
 * them to one. A launch has a fixed order: modsParameter() builds the "-mod=" text,
 * createParFile() writes it into the game folder, then generalLaunch() picks Steam or wine and
 * starts it. A step that stops the launch goes through refuseLaunch(), which keeps the reason for
 * launchError().
 */
#include "model/Repository.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include "foundation/FileUtils.h"
#include "foundation/LogStatement.h"
#include "foundation/SettingsModel.h"
#include "model/Mod.h"
#include "model/ModAdapter.h"
#include "model/ModName.h"
#include "model/SyncStatus.h"
#include "platform/InheritedDescriptors.h"
#include "platform/InstallLocator.h"
#include "platform/ProtonPath.h"
#include "platform/ToolPaths.h"

namespace {

const QString parFileName = QStringLiteral("morvaneParameters.txt");
const QString gameAppId = QStringLiteral("107410");
// Fixed length, so a log line does not tell how long the password is.
const QString maskedText = QStringLiteral("********");

} // namespace

Repository::Repository(const QString &name, const QString &serverAddress, unsigned int serverPort,
                       const QString &password)
    : SyncItem(name)
    , m_serverAddress(serverAddress)
    , m_serverPort(serverPort)
    , m_password(password)
    , m_settings(SettingsModel::instance())
{
    LOG_INFO << "New repository created: " << name;
    if (ticked()) {
        setStatus(SyncStatus::WAITING);
        m_lastStart.start();
        startUpdates();
    }
    // A ticked repository is inside its grace period here and keeps "Waiting..."; without that,
    // its still empty adapter list would show as "Ready". An unticked one becomes "Inactive".
    updateStatus();
}

Repository::~Repository()
{
    LOG_INFO << "Repository \"" << name() << "\" destructed";
    // While the repository is whole: each adapter waits for its mod to let go of it, and the mod
    // asks the adapters' repositories about their state meanwhile.
    m_adapters.clear();
}

bool Repository::optional() const
{
    return true;
}

bool Repository::ticked() const
{
    return m_settings->isTicked(QString(), name());
}

// Only stores the tick and refreshes the status. Unlike checkboxClicked() it starts no updates,
// opens no grace period and does not tell the mods, so a caller that needs updates running calls
// startUpdates() itself, as TreeModel::tickAllRepositories() does.
void Repository::setTicked(bool ticked)
{
    m_settings->setTicked(QString(), name(), ticked);
    updateStatus();
}

void Repository::checkboxClicked()
{
    // The store is flipped first: the ticked() below already returns the new value.
    m_settings->setTicked(QString(), name(), !ticked());
    if (ticked()) {
        setStatus(SyncStatus::WAITING);
        m_lastStart.restart();
        startUpdates();
    } else {
        updateStatus();
    }
    // Every mod is told, the unticked ones too. The call is queued to the mod's own thread, and
    // the lambda's shared pointer keeps the mod alive until it has run, even if its adapter goes
    // meanwhile.
    for (const QSharedPointer<Mod> &mod : mods()) {
        QMetaObject::invokeMethod(mod.data(), [mod] { mod->repositoryChanged(); }, Qt::QueuedConnection);
    }
}

void Repository::check()
{
    // This is the combined status, so a patch check blocks the request as well, while one mod
    // checking beside another that downloads shows "Downloading..." and lets it through.
    if (status() == SyncStatus::CHECKING) {
        LOG_INFO << "Check skipped due to repository already being checked";
        return;
    }
    for (const QSharedPointer<Mod> &mod : mods()) {
        // A check resumes the torrent afterwards: an unticked mod would start downloading.
        if (!mod->ticked())
            continue;
        QMetaObject::invokeMethod(mod.data(), [mod] { mod->check(); }, Qt::QueuedConnection);
    }
}

QString Repository::progressText()
{
    if (!ticked())
        return QStringLiteral("???");
    std::int64_t total = 0;
    std::int64_t done = 0;
    // Figures of mods in a patch check stay apart from the sums. A first total of 0 is replaced by
    // the next mod's figures. Example: one mod downloading with 100 of 300 and two in a patch
    // check, both with 200 of 500, give 300 of 800, not 500 of 1300.
    std::int64_t heldTotal = 0;
    std::int64_t heldDone = 0;
    bool holding = false;
    for (const QSharedPointer<Mod> &mod : mods()) {
        if (!mod->ticked())
            continue;
        const std::int64_t wanted = mod->totalWanted();
        const std::int64_t wantedDone = mod->totalWantedDone();
        if (mod->status() == SyncStatus::CHECKING_PATCHES) {
            // Patch checks report the same figures for every mod they serve: counted once.
            if (!holding || heldTotal == 0) {
                heldTotal = wanted;
                heldDone = wantedDone;
                holding = true;
            }
            continue;
        }
        total += wanted;
        done += wantedDone;
    }
    return Mod::formatProgress(total + heldTotal, done + heldDone);
}

void Repository::processCompletion()
{
    for (const QSharedPointer<Mod> &mod : mods()) {
        if (mod->ticked())
            mod->processCompletion();
    }
}

// A reference to the live list: inserting or removing adapters invalidates iterators a caller
// still holds.
const QList<QSharedPointer<ModAdapter>> &Repository::modAdapters() const
{
    return m_adapters;
}

void Repository::startGame()
{
    generalLaunch({});
}

void Repository::joinServer()
{
    generalLaunch(joinParameters());
}

// Reduces the mods' texts by priority, first match wins: {"Ready", "Downloading...", "Error: x"}
// gives "Downloading...", so an error shows only once no mod is downloading, patching, checking or
// moving files.
QString Repository::statusFor(const QSet<QString> &modStatuses, bool ticked)
{
    if (!ticked)
        return SyncStatus::INACTIVE;
    static const QSet<QString> settled{SyncStatus::READY, SyncStatus::INACTIVE};
    // An empty set passes too, so a ticked repository without mods is "Ready". "Inactive" mods do
    // not hold the others back.
    if (std::all_of(modStatuses.cbegin(), modStatuses.cend(), [](const QString &s) { return settled.contains(s); }))
        return SyncStatus::READY;
    if (modStatuses.contains(SyncStatus::DOWNLOADING) || modStatuses.contains(SyncStatus::DOWNLOADING_PATCHES))
        return SyncStatus::DOWNLOADING;
    if (modStatuses.contains(SyncStatus::PATCHING))
        return SyncStatus::PATCHING;
    if (modStatuses.contains(SyncStatus::CHECKING) || modStatuses.contains(SyncStatus::CHECKING_PATCHES))
        return SyncStatus::CHECKING;
    if (modStatuses.contains(SyncStatus::MOVING_FILES))
        return SyncStatus::MOVING_FILES;
    if (std::any_of(modStatuses.cbegin(), modStatuses.cend(),
                    [](const QString &s) { return s.contains(SyncStatus::ERRORED); }))
        return SyncStatus::REPOSITORY_ERROR;
    // What is left over lands here, such as "Queued", "Paused", "No Peers" or "Extracting
    // Patch...".
    return SyncStatus::WAITING;
}

void Repository::updateStatus()
{
    // For 2000 ms after a tick "Waiting..." stands: the mods hear of the tick through a queued
    // call and may still say "Inactive", which statusFor() would turn into "Ready". Unticking ends
    // the wait at once because ticked() is then false. The timer is invalid until its first start,
    // so isValid() comes before elapsed().
    if (m_lastStart.isValid() && m_lastStart.elapsed() < gracePeriodMs && ticked())
        return;
    QSet<QString> statuses;
    for (const QSharedPointer<ModAdapter> &adapter : std::as_const(m_adapters))
        statuses.insert(adapter->mod()->status());
    setStatus(statusFor(statuses, ticked()));
}

void Repository::startUpdates()
{
    for (const QSharedPointer<Mod> &mod : mods())
        mod->startUpdates();
}

void Repository::stopUpdates()
{
    for (const QSharedPointer<ModAdapter> &adapter : std::as_const(m_adapters))
        adapter->stopUpdates();
}

// A separate list with one entry per adapter, in their order. Its shared pointers keep the mods
// alive while a caller walks it.
QList<QSharedPointer<Mod>> Repository::mods() const
{
    QList<QSharedPointer<Mod>> result;
    result.reserve(m_adapters.size());
    for (const QSharedPointer<ModAdapter> &adapter : m_adapters)
        result.append(adapter->mod());
    return result;
}

QSet<QString> Repository::modKeys() const
{
    QSet<QString> keys;
    for (const QSharedPointer<ModAdapter> &adapter : m_adapters)
        keys.insert(adapter->key());
    return keys;
}

void Repository::removeModsNotIn(const QSet<QString> &keys)
{
    // modKeys() returns its own set, so removing adapters inside the loop does not disturb the
    // iteration.
    for (const QString &key : modKeys()) {
        if (!keys.contains(key))
            removeAdaptersWithKey(key);
    }
}

void Repository::removeAdaptersWithKey(const QString &key)
{
    // Holds the adapters until the list is consistent again. If erase() dropped the last
    // reference, the adapter's destructor would wait for its mod in the middle of the change,
    // while the mod may ask this repository about its state.
    QList<QSharedPointer<ModAdapter>> removed;
    for (auto it = m_adapters.begin(); it != m_adapters.end();) {
        if ((*it)->key() == key) {
            removed.append(*it);
            it = m_adapters.erase(it);
        } else {
            ++it;
        }
    }
    for (const QSharedPointer<ModAdapter> &adapter : std::as_const(removed))
        setFileSize(fileSize() - adapter->fileSize());
    // The adapters go here, each waiting for its mod to let go of it.
}

void Repository::insertAdapter(const QSharedPointer<ModAdapter> &adapter, int index)
{
    setFileSize(fileSize() + adapter->mod()->fileSize());
    // An index outside the list appends: with three adapters, -1 and 5 both go to the end, and 3
    // is a valid insert at the same place.
    if (index < 0 || index > m_adapters.size())
        m_adapters.append(adapter);
    else
        m_adapters.insert(index, adapter);
}

// True for a repository without adapters, which therefore does not keep TreeModel::update() from
// mirroring patches.
bool Repository::allModsReady() const
{
    return std::all_of(m_adapters.cbegin(), m_adapters.cend(),
                       [](const QSharedPointer<ModAdapter> &adapter) { return adapter->status() == SyncStatus::READY; });
}

// TreeModel's destructor calls this on every repository before it releases any, so a mod that asks
// about its repositories while being let go still finds them.
void Repository::clearAdapters()
{
    m_adapters.clear();
}

void Repository::setServerAddress(const QString &serverAddress)
{
    m_serverAddress = serverAddress;
}

void Repository::setServerPort(unsigned int serverPort)
{
    m_serverPort = serverPort;
}

void Repository::setPassword(const QString &password)
{
    m_password = password;
}

void Repository::setBattlEyeEnabled(bool enabled)
{
    m_battlEyeEnabled = enabled;
}

// These become process arguments and never enter the parameter file, so the server password is not
// written into the game folder by this route.
QStringList Repository::joinParameters() const
{
    QStringList parameters{QStringLiteral("-connect=") + m_serverAddress,
                           QStringLiteral("-port=") + QString::number(m_serverPort)};
    if (!m_password.isEmpty())
        parameters << QStringLiteral("-password=") + m_password;
    return parameters;
}

QString Repository::modLines(const QStringList &modFolders)
{
    if (modFolders.isEmpty())
        return {};
    QString lines = QStringLiteral("-mod=");
    // The length of "-mod=" itself.
    int lineLength = 5;
    bool lineHasPath = false;
    for (const QString &folder : modFolders) {
        // The ";" after the last path is chopped, so length plus folder is the final line length
        // and may reach 4095. With folders of 2000 characters the count goes 5, 2006, 4007; the
        // third would make 6007 and opens a new line. lineHasPath lets an overlong first path stay
        // on the first line instead of leaving an empty "-mod=" before it.
        if (lineHasPath && lineLength + folder.size() > modLineLimit - 1) {
            lines.chop(1);
            lines += QStringLiteral("\n-mod=");
            LOG_INFO << "Mod parameter split because it exceeded 4096 character limit.";
            lineLength = 5;
        }
        lines += folder + QLatin1Char(';');
        lineLength += folder.size() + 1;
        lineHasPath = true;
    }
    // Drops the last ";". The early return for an empty list matters here: without a path this
    // would cut the "=".
    lines.chop(1);
    return lines;
}

// Keeps the adapters' order. A mod that cannot be passed on is logged and skipped, and the launch
// goes on with the rest.
QString Repository::modsParameter() const
{
    const QString downloadFolder = m_settings->modDownloadPath();
    QStringList folders;
    for (const QSharedPointer<ModAdapter> &adapter : m_adapters) {
        if (!adapter->ticked())
            continue;
        // The name is one folder of a ";"-separated list: anything else would load other folders.
        if (!ModName::isValid(adapter->name())) {
            LOG_WARNING << "Mod " << ModName::printable(adapter->name()) << " left out of the game's mods: no usable folder name";
            continue;
        }
        // The game under Proton sees the Linux root as drive Z:. A download folder holding ";"
        // or "\\" would split the path into other folders.
        const QString folder = ProtonPath::fromLinux(downloadFolder + QLatin1Char('/') + adapter->name());
        if (folder.isEmpty() || folder.contains(QLatin1Char(';'))) {
            LOG_WARNING << "Mod " << adapter->name() << " left out of the game's mods: the path of its folder in "
                        << downloadFolder << " cannot be passed to the game";
            continue;
        }
        folders << folder;
    }
    // Empty when no mod is left; generalLaunch() still hands that to createParFile(), so an
    // earlier launch's mod list is replaced.
    return modLines(folders);
}

// Always false, so that a bool caller can refuse and return in one statement.
bool Repository::refuseLaunch(const QString &reason)
{
    LOG_ERROR << reason;
    m_launchError = reason;
    return false;
}

QString Repository::createParFile(const QString &content)
{
    const QString gameFolder = m_settings->arma3Path();
    // An empty setting would put the file at the root of the file system.
    if (gameFolder.isEmpty() || !QFileInfo(gameFolder).isDir()) {
        refuseLaunch(QStringLiteral("Game folder \"") + gameFolder + QStringLiteral("\" does not exist. Launch refused."));
        return {};
    }
    const QString path = QDir::cleanPath(gameFolder) + QLatin1Char('/') + parFileName;
    LOG_INFO << path;
    // Whole or not at all: a file left from an earlier launch would load that launch's mods.
    if (!FileUtils::writeFile(content.toUtf8(), path)) {
        refuseLaunch(QStringLiteral("Unable to write the parameter file ") + path + QStringLiteral(". Launch refused."));
        return {};
    }
    // The bare name, not the path, is what follows "-par=".
    return parFileName;
}

QStringList Repository::maskedArguments(const QStringList &arguments, const QString &password)
{
    // "-password=x", "--Password=x", and "-password" followed by the password as its own argument.
    static const QRegularExpression withValue(QStringLiteral("^(-+password)=.*$"),
                                              QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression alone(QStringLiteral("^-+password$"), QRegularExpression::CaseInsensitiveOption);
    QStringList masked;
    masked.reserve(arguments.size());
    bool nextIsPassword = false;
    // A copy, since the replacement below changes it: only the log's version is masked, the
    // arguments for the start stay as they are.
    for (QString argument : arguments) {
        // Whatever follows a lone "-password" is masked, even if it looks like another option:
        // {"-password", "abc", "-noLauncher"} gives {"-password", "********", "-noLauncher"}.
        if (nextIsPassword) {
            masked << maskedText;
            nextIsPassword = false;
            continue;
        }
        const QRegularExpressionMatch match = withValue.match(argument);
        if (match.hasMatch()) {
            // Keeps the option as it was typed: "--Password=x" becomes "--Password=********".
            masked << match.captured(1) + QLatin1Char('=') + maskedText;
            continue;
        }
        if (alone.match(argument).hasMatch())
            nextIsPassword = true;
        // The server's password anywhere else, such as inside a typed parameter.
        if (!password.isEmpty())
            argument.replace(password, maskedText);
        // With the password "ab", "-name=cabin" is logged as "-name=c********in". An empty
        // password must skip that replacement, because replacing an empty text would put the mask
        // between all characters.
        masked << argument;
    }
    return masked;
}

bool Repository::generalLaunch(const QList<QString> &extraArguments)
{
    // Forgets the previous refusal, so launchError() speaks of this launch alone.
    m_launchError.clear();
    const QString lines = modsParameter();
    // Written before the starter is chosen, so a missing game folder stops the wine route too.
    const QString parFile = createParFile(lines);
    if (parFile.isEmpty())
        return false;

    QString program;
    QStringList arguments;
    const SteamCommand steam = InstallLocator::fromEnvironment().steamCommand(m_settings->steamPath(), systemSearchPath());
    if (steam.isValid()) {
        LOG_INFO << "Using params file";
        program = steam.program;
        // Steam hands what follows the app id to the game, so Steam's own arguments have to come
        // first.
        arguments << steam.arguments << QStringLiteral("-applaunch") << gameAppId << QStringLiteral("-par=") + parFile;
    } else {
        const QString launcher = QDir::cleanPath(m_settings->arma3Path()) + QStringLiteral("/arma3launcher.exe");
        const QString wine = findOnSearchPath({QStringLiteral("wine")}, systemSearchPath());
        if (wine.isEmpty())
            return refuseLaunch(QStringLiteral("Neither Steam nor wine was found. Launch refused."));
        if (!QFileInfo(launcher).isFile())
            return refuseLaunch(QStringLiteral("Neither Steam nor the game launcher ") + launcher
                                + QStringLiteral(" was found. Launch refused."));
        program = wine;
        arguments << launcher;
        // The wine route gets the mod text itself instead of "-par="; without mods it is left out
        // rather than passed as an empty argument.
        if (!lines.isEmpty()) {
            LOG_INFO << "Failsafe activated because parameter file path is incorrect. paramsFile = " << parFile;
            arguments << lines;
        }
    }
    arguments << QStringLiteral("-noLauncher");
    if (m_battlEyeEnabled)
        arguments << QStringLiteral("-useBe");
    arguments << extraArguments;
    // The typed parameters come last, after the join parameters, and are cut at blanks: "-window
    // -noSplash" becomes two arguments.
    const QString typed = m_settings->launchParameters();
    if (!typed.isEmpty())
        arguments << typed.split(QLatin1Char(' '));

    LOG_INFO << "name() = " << name() << " executable = " << program
             << " arguments = " << maskedArguments(arguments, m_password);
    // The game must not inherit the engine's sockets: it outlives us and would hold the port.
    QString error;
    if (!InheritedDescriptors::startDetached(program, arguments, QString(), &error))
        return refuseLaunch(QStringLiteral("Failed to start ") + program + QStringLiteral(": ") + error);
    // Tells only that Steam or wine was started, not that the game came up.
    return true;
}
