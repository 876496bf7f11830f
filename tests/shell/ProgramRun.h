#pragma once

#include <csignal>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>
#include <QStringList>
#include <QVariantMap>

#include "TestFiles.h"
#include "TestWait.h"

// Helpers for tests that run the real executable (and the demo community) as processes.
namespace ProgramRun {

// The log's lines without the padding the log adds, empty lines dropped.
inline QStringList logLines(const QString &file)
{
    QStringList lines;
    const QList<QByteArray> raw = readTestFile(file).split('\n');
    for (const QByteArray &line : raw) {
        const QString text = QString::fromUtf8(line).trimmed();
        if (!text.isEmpty())
            lines << text;
    }
    return lines;
}

// The message of a log line: what follows "[level] ".
inline QString message(const QString &line)
{
    const qsizetype end = line.indexOf(QLatin1String("] "));
    return end < 0 ? line : line.mid(end + 2);
}

inline bool logHas(const QString &file, const QString &text)
{
    return QString::fromUtf8(readTestFile(file)).contains(text);
}

// A program folder for one run: the document in settings/repositories.json and the settings file
// with the given values (the download folder defaults to home/mods).
inline bool writeHome(const QString &home, const QByteArray &document, QVariantMap values = {})
{
    if (!QDir().mkpath(home + QStringLiteral("/mods")))
        return false;
    if (!document.isNull() && !writeTestFile(home + QStringLiteral("/settings/repositories.json"), document))
        return false;
    if (!values.contains(QStringLiteral("modDownloadPath")))
        values.insert(QStringLiteral("modDownloadPath"), home + QStringLiteral("/mods"));
    QSettings ini(home + QStringLiteral("/settings/Morvane/Morvane.ini"), QSettings::IniFormat);
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        ini.setValue(it.key(), it.value());
    ini.sync();
    return ini.status() == QSettings::NoError;
}

// The environment of a run on its own program folder; platform is the Qt platform plugin.
inline QProcessEnvironment environment(const QString &home, const QString &platform = QStringLiteral("offscreen"))
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("MORVANE_HOME"), home);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    return environment;
}

// Starts the program; its standard output and error go to files beside each other.
inline void start(QProcess &process, const QString &program, const QStringList &arguments,
                  const QProcessEnvironment &environment, const QString &outputStem)
{
    process.setProgram(program);
    process.setArguments(arguments);
    process.setProcessEnvironment(environment);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(outputStem + QStringLiteral(".out"));
    process.setStandardErrorFile(outputStem + QStringLiteral(".err"));
    process.start();
}

inline bool sendSignal(QProcess &process, int signal)
{
    return process.processId() > 0 && ::kill(static_cast<pid_t>(process.processId()), signal) == 0;
}

// The demo community as a process on loopback; stopped when this goes.
class Demo
{
public:
    ~Demo()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(30000))
                m_process.kill();
            m_process.waitForFinished(10000);
        }
    }

    // Publishes the community from root/community and writes a program folder to root/home.
    bool start(const QString &executable, const QString &root, QString *error)
    {
        m_root = root;
        QDir().mkpath(root);
        m_process.setProgram(executable);
        m_process.setArguments({QStringLiteral("--folder"), root + QStringLiteral("/community"),
                                QStringLiteral("--home"), root + QStringLiteral("/home"),
                                QStringLiteral("--url-file"), root + QStringLiteral("/url")});
        m_process.setStandardInputFile(QProcess::nullDevice());
        m_process.setStandardOutputFile(root + QStringLiteral("/demo.out"));
        m_process.setStandardErrorFile(root + QStringLiteral("/demo.err"));
        m_process.start();
        if (!m_process.waitForStarted(30000)) {
            *error = QStringLiteral("the demo community did not start");
            return false;
        }
        // Making the delta patch runs 7-Zip and xdelta3: generous under load.
        if (!TestWait::waitUntil([this] {
                return QFileInfo::exists(m_root + QStringLiteral("/url")) || m_process.state() == QProcess::NotRunning;
            }, 180000)
            || m_process.state() != QProcess::Running) {
            *error = QStringLiteral("the demo community did not come up: ")
                + QString::fromUtf8(readTestFile(root + QStringLiteral("/demo.err")));
            return false;
        }
        m_url = QString::fromUtf8(readTestFile(root + QStringLiteral("/url"))).trimmed();
        return true;
    }

    QString url() const { return m_url; }
    QString communityFolder() const { return m_root + QStringLiteral("/community"); }
    // The document as the demo wrote it into its program folder.
    QByteArray document() const { return readTestFile(m_root + QStringLiteral("/home/settings/repositories.json")); }

private:
    QProcess m_process;
    QString m_root;
    QString m_url;
};

} // namespace ProgramRun
