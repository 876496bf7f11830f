#include "foundation/MorvaneLogger.h"

#include <iostream>

#include <sys/stat.h>

#include <boost/core/null_deleter.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/support/date_time.hpp>
#include <boost/log/trivial.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/log/utility/setup/console.hpp>
#include <boost/log/utility/setup/file.hpp>
#include <boost/shared_ptr.hpp>

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include "foundation/FileUtils.h"
#include "foundation/LogStatement.h"
#include "platform/ProgramFolder.h"

namespace logging = boost::log;
namespace expr = boost::log::expressions;
namespace keywords = boost::log::keywords;

const QString logFileName = QStringLiteral("morvane.log");

namespace {
// Archives older than the newest this many are removed at each rotation.
constexpr int keptArchives = 2;

// Exactly the names the rotation gives its archives: the log name, "_", the time stamp, ".7z".
// The stamp's fixed width makes the names sort in time order.
const QRegularExpression &archiveExpression()
{
    static const QRegularExpression expression(
        QStringLiteral("^") + QRegularExpression::escape(logFileName)
        + QStringLiteral("_[0-9]{4}\\.[0-9]{2}\\.[0-9]{2}\\.[0-9]{2}\\.[0-9]{2}\\.[0-9]{2}\\.7z$"));
    return expression;
}

auto lineFormat()
{
    return expr::stream << expr::format_date_time<boost::posix_time::ptime>("TimeStamp", "%H:%M:%S.%f")
                        << " [" << logging::trivial::severity << "] " << expr::smessage;
}
} // namespace

MorvaneLogger::MorvaneLogger() = default;

MorvaneLogger::~MorvaneLogger()
{
    logging::core::get()->flush();
}

void MorvaneLogger::writePlain(int level, const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    LogStatement::emitRecord(level, std::string(utf8.constData(), static_cast<std::size_t>(utf8.size())));
}

void MorvaneLogger::addCommonAttributes()
{
    logging::add_common_attributes();
}

bool MorvaneLogger::rotateLogFiles()
{
    if (!QFileInfo::exists(logFileName))
        return true;

    QStringList archives;
    const QStringList files = QDir(QStringLiteral(".")).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    for (const QString &name : files) {
        if (archiveExpression().match(name).hasMatch())
            archives.append(name);
    }
    archives.sort(Qt::CaseSensitive);
    for (int i = 0; i + keptArchives < archives.size(); ++i)
        FileUtils::safeRemove(archives.at(i));

    const QString stem = logFileName + QLatin1Char('_')
        + QDateTime::currentDateTime().toString(QStringLiteral("yyyy.MM.dd.hh.mm.ss"));
    const QString movedLog = stem + QStringLiteral(".log");
    const QString archive = stem + QStringLiteral(".7z");
    // A run started within the same second left these: moving over them would lose that log.
    if (QFileInfo::exists(movedLog) || QFileInfo::exists(archive)) {
        LOG_WARNING << "Not rotating " << logFileName << ": " << movedLog << " or " << archive
                    << " exists already; continuing the old log";
        return false;
    }
    if (!FileUtils::move(logFileName, movedLog) || QFileInfo::exists(logFileName)
        || !QFileInfo::exists(movedLog)) {
        LOG_WARNING << "Unable to move " << logFileName << " to " << movedLog << "; continuing the old log";
        return false;
    }
    // 7-Zip makes the archive with the mode of any new file: like the log, it is its owner's
    // alone, whatever the umask.
    m_console.setFileCreationMask(S_IRWXG | S_IRWXO);
    // Without 7-Zip the moved log stays as it is; the console has said why.
    m_console.compress(movedLog, archive);
    return true;
}

void MorvaneLogger::init()
{
    // The old log is truncated only once it is safely aside.
    const bool startFresh = rotateLogFiles();
    // The log names folders, servers and launch parameters: like all the program keeps in its
    // folder it is its owner's alone. The sink keeps the mode of the file it opens.
    ProgramFolder::makePrivateFile(QDir::current().filePath(logFileName));
    addCommonAttributes();
    logging::add_file_log(keywords::file_name = logFileName.toStdString(),
                          keywords::target = QDir::currentPath().toStdString(),
                          keywords::open_mode = std::ios_base::out
                              | (startFresh ? std::ios_base::trunc : std::ios_base::app),
                          keywords::auto_flush = true,
                          keywords::auto_newline_mode = logging::sinks::insert_if_missing,
                          keywords::format = lineFormat());
    // What the rotation itself logged went nowhere, as no sink existed yet.
    if (!startFresh)
        LOG_WARNING << "The previous log could not be moved aside; it is continued below";
}

void MorvaneLogger::initConsole()
{
    addCommonAttributes();
    logging::add_console_log(std::cout, keywords::auto_flush = true,
                             keywords::auto_newline_mode = logging::sinks::insert_if_missing,
                             keywords::format = lineFormat());
}
