/*
 * Supervises one reusable QProcess, either blocking the caller in runCmd or working in the
 * background through runCmdAsync. Both go through start, which refuses a second command while one
 * runs. A blocking run is bounded by its wait calls, a background run by the single-shot timer,
 * and an overrun of either ends in killForTimeout. The flag set there tells onFinished that the
 * failure is already logged. Output reaches the log through the process signals, handled inside a
 * wait call or by the event loop.
 */
#include "foundation/Console.h"

#include <QTimer>

#include "foundation/LogStatement.h"
#include "foundation/ToolCommands.h"
#include "platform/InheritedDescriptors.h"
#include "platform/ToolPaths.h"

namespace {
// How long a killed tool may take to be reaped before the console goes on.
constexpr int reapTimeoutMs = 5000;

// Serves the log text alone; the tool itself gets the raw argument list. Double quotes and
// backslashes are escaped inside the added quotes, while a single quote forces quoting but stays
// as it is: a\b becomes "a\\b", it's becomes "it's", and an empty text becomes "" so that it stays
// visible.
QString quoted(const QString &text)
{
    static const QString special = QStringLiteral(" \t\n\"\\'");
    bool needsQuotes = text.isEmpty();
    for (const QChar c : text) {
        if (special.contains(c)) {
            needsQuotes = true;
            break;
        }
    }
    if (!needsQuotes)
        return text;
    QString result = QStringLiteral("\"");
    for (const QChar c : text) {
        if (c == QLatin1Char('"') || c == QLatin1Char('\\'))
            result += QLatin1Char('\\');
        result += c;
    }
    return result + QLatin1Char('"');
}

// Zero and negative limits mean the default hour, so a caller cannot ask for an unlimited run.
int effectiveTimeout(int timeoutMs)
{
    return timeoutMs > 0 ? timeoutMs : Console::defaultTimeoutMs;
}
} // namespace

Console::Console(QObject *parent)
    : QObject(parent)
    , m_process(new QProcess(this))
    , m_deadline(new QTimer(this))
{
    // The tool gets no descriptor of ours above standard error: libtorrent's sockets would
    // otherwise outlive a crash of the program in it.
    setUpChild();
    m_deadline->setSingleShot(true);
    // The limit is read when the timer fires, so the log names the one set for the current run.
    connect(m_deadline, &QTimer::timeout, this, [this] { killForTimeout(m_deadlineMs); });
    connect(m_process, &QProcess::channelReadyRead, this, [this](int) { logOutput(); });
    connect(m_process, &QProcess::finished, this, &Console::onFinished);
    connect(m_process, &QProcess::errorOccurred, this, &Console::onErrorOccurred);
}

Console::~Console()
{
    m_deadline->stop();
    if (m_process->state() != QProcess::NotRunning) {
        LOG_WARNING << "Killing unfinished command " << m_process->program();
        // Without this, the kill below would call back into the handlers of a console that is
        // being destroyed.
        m_process->disconnect(this);
        m_process->kill();
        m_process->waitForFinished(reapTimeoutMs);
    }
}

QString Console::commandText(const QString &program, const QStringList &arguments)
{
    QString text = quoted(program);
    for (const QString &argument : arguments)
        text += QLatin1Char(' ') + quoted(argument);
    return text;
}

// True means that the start was requested, not that the tool runs: a missing program shows up
// later, through errorOccurred or waitForStarted.
bool Console::start(const QString &program, const QStringList &arguments)
{
    if (program.isEmpty()) {
        LOG_ERROR << "No program given for the arguments" << arguments;
        return false;
    }
    if (m_process->state() != QProcess::NotRunning) {
        LOG_ERROR << "Refused to run " << commandText(program, arguments) << " while "
                  << m_process->program() << " still runs";
        return false;
    }
    LOG_INFO << "Running command: " << commandText(program, arguments);
    // Cleared for each run, or an earlier time-out would make this one count as failed and silence
    // its error in onFinished.
    m_killedForTimeout = false;
    m_process->setProgram(program);
    m_process->setArguments(arguments);
    m_process->setStandardInputFile(QProcess::nullDevice());
    m_process->start(QIODevice::ReadOnly);
    return true;
}

bool Console::runCmd(const QString &program, const QStringList &arguments, int timeoutMs)
{
    timeoutMs = effectiveTimeout(timeoutMs);
    if (!start(program, arguments))
        return false;
    // A program that cannot be started is reported by onErrorOccurred during this wait.
    if (!m_process->waitForStarted(timeoutMs)) {
        // A failed start leaves the process NotRunning and needs no kill; one still starting has
        // used up its time.
        if (m_process->state() != QProcess::NotRunning)
            killForTimeout(timeoutMs);
        return false;
    }
    // waitForFinished also answers false for a tool that had already ended; only one that still
    // runs has overrun its time.
    if (!m_process->waitForFinished(timeoutMs) && m_process->state() != QProcess::NotRunning) {
        killForTimeout(timeoutMs);
        return false;
    }
    // Whatever the tool wrote last and was not yet announced.
    logOutput();
    // The exit code means something only after a normal exit, so the status is tested first.
    return m_process->exitStatus() == QProcess::NormalExit && m_process->exitCode() == 0
        && !m_killedForTimeout;
}

// The returned process stays owned by the console and is the same object for each run, so
// connections a caller makes to it also hear later runs unless they are disconnected.
QProcess *Console::runCmdAsync(const QString &program, const QStringList &arguments, int timeoutMs)
{
    if (!start(program, arguments))
        return nullptr;
    m_deadlineMs = effectiveTimeout(timeoutMs);
    // A start that has already failed leaves nothing to time.
    if (m_process->state() != QProcess::NotRunning)
        m_deadline->start(m_deadlineMs);
    return m_process;
}

void Console::terminate()
{
    if (m_process->state() == QProcess::NotRunning)
        return;
    LOG_INFO << "Terminating process " << m_process->program();
    // There is no follow-up kill here: a background tool that ignores the request runs on until
    // its deadline.
    m_process->terminate();
}

QProcess *Console::compress(const QString &source, const QString &archive)
{
    QString reason;
    const QString program = sevenZipPath(&reason);
    if (program.isEmpty()) {
        LOG_ERROR << "Unable to compress " << source << ": " << reason;
        return nullptr;
    }
    return runCmdAsync(program, ToolCommands::compressLogArguments(source, archive));
}

bool Console::extract(const QString &archive, const QString &destination, int timeoutMs)
{
    QString reason;
    const QString program = sevenZipPath(&reason);
    if (program.isEmpty()) {
        LOG_ERROR << "Unable to extract " << archive << ": " << reason;
        return false;
    }
    return runCmd(program, ToolCommands::extractArguments(archive, destination), timeoutMs);
}

void Console::setFileSizeLimit(std::int64_t bytes)
{
    m_fileSizeLimit = bytes;
    setUpChild();
}

void Console::setFileCreationMask(int mask)
{
    m_creationMask = mask;
    setUpChild();
}

// Both stored values are handed over together, so changing one keeps the other.
void Console::setUpChild()
{
    InheritedDescriptors::closeInChild(*m_process, m_fileSizeLimit, m_creationMask);
}

// Reading empties the process buffers, so repeated calls log nothing twice, and a holder of the
// returned process will not find this output there.
void Console::logOutput()
{
    // Each chunk goes into the log as it came, one record per channel, standard output first.
    const QByteArray out = m_process->readAllStandardOutput();
    if (!out.isEmpty())
        LOG_INFO << out.toStdString();
    const QByteArray err = m_process->readAllStandardError();
    if (!err.isEmpty())
        LOG_INFO << err.toStdString();
}

void Console::onFinished(int exitCode, QProcess::ExitStatus status)
{
    m_deadline->stop();
    logOutput();
    if (m_killedForTimeout)
        return;
    if (status != QProcess::NormalExit)
        LOG_ERROR << "Command did not exit normally (" << m_process->errorString() << "): "
                  << m_process->program();
    else if (exitCode != 0)
        LOG_ERROR << "Command failed with exit code " << exitCode << ": " << m_process->program();
}

void Console::onErrorOccurred(QProcess::ProcessError error)
{
    // Crashes and non-zero exits are told by onFinished; waitFor* time-outs by the console itself.
    if (error == QProcess::FailedToStart)
        LOG_ERROR << "Unable to start " << m_process->program() << ": " << m_process->errorString();
}

void Console::killForTimeout(int timeoutMs)
{
    // The tool may have ended by itself before the timer event was handled.
    if (m_process->state() == QProcess::NotRunning)
        return;
    LOG_ERROR << "Command timed out after " << timeoutMs << " ms, killing " << m_process->program();
    // Must be set before the wait below, during which onFinished runs and checks it.
    m_killedForTimeout = true;
    m_process->kill();
    m_process->waitForFinished(reapTimeoutMs);
}
