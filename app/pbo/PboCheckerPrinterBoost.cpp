/*
 * Turns report calls into log records through one helper, with warnings at their own severity and
 * the rest at info level.
 */
#include "pbo/PboCheckerPrinterBoost.h"

#include <boost/log/trivial.hpp>

namespace {
// The text conversion also happens inside the try block, so its failure is swallowed as well.
void writeRecord(boost::log::trivial::severity_level severity, const QString &text)
{
    try {
        BOOST_LOG_SEV(::boost::log::trivial::logger::get(), severity) << text.toStdString();
    } catch (...) {
        // A report line that cannot be logged must not end the check.
    }
}

void info(const QString &text)
{
    writeRecord(boost::log::trivial::info, text);
}
} // namespace

void PboCheckerPrinterBoost::printHeader(const QString &keysText, const QString &modName)
{
    // An empty record sets the report apart from the log lines before it.
    info(QString());
    info(QStringLiteral("Verification Report"));
    info(QStringLiteral("==================="));
    if (!modName.isEmpty())
        info(QStringLiteral("Mod:  ") + modName);
    info(keysText);
}

void PboCheckerPrinterBoost::printPboResult(const QString &fileName, bool passed,
                                            const QString &message)
{
    // The spaces around OK make it as wide as FAIL, so the file names line up: " OK  a.pbo" and
    // "FAIL a.pbo".
    QString line =
        (passed ? QStringLiteral(" OK ") : QStringLiteral("FAIL")) + QLatin1Char(' ') + fileName;
    if (!message.isEmpty())
        line += QStringLiteral(" (") + message + QLatin1Char(')');
    info(line);
}

void PboCheckerPrinterBoost::printInfo(const QString &text)
{
    info(text);
}

void PboCheckerPrinterBoost::printWarning(const QString &text)
{
    writeRecord(boost::log::trivial::warning, text);
}

void PboCheckerPrinterBoost::printSuccess()
{
    info(QStringLiteral("Verification successful"));
    info(QString());
}

void PboCheckerPrinterBoost::printFailure()
{
    info(QStringLiteral("Verification failed"));
    info(QString());
}
