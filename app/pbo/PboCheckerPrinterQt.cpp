/*
 * Formats the report as text on a C stream, colouring only the status word of each archive line.
 */
#include "pbo/PboCheckerPrinterQt.h"

namespace {
// Both statuses are 13 characters long so that the visible words line up in four columns.
const QString passedStatus = QStringLiteral(" \x1b[32mOK\x1b[0m ");
// The escape sequences take 9 of the 13 characters and show nothing, which leaves 4 visible ones:
// "FAIL", or "OK" between two spaces.
const QString failedStatus = QStringLiteral("\x1b[31mFAIL\x1b[0m");
} // namespace

// The stream is borrowed and must stay open for as long as the printer lives.
PboCheckerPrinterQt::PboCheckerPrinterQt(FILE *stream)
    : m_stream(stream, QIODevice::ReadWrite)
{ }

PboCheckerPrinterQt::~PboCheckerPrinterQt() = default;

void PboCheckerPrinterQt::printHeader(const QString &keysText, const QString &modName)
{
    m_stream << "\nVerification Report" << Qt::endl;
    m_stream << "===================" << Qt::endl;
    if (!modName.isEmpty())
        m_stream << "Mod:  " << modName << Qt::endl;
    m_stream << keysText << Qt::endl << Qt::endl;
}

void PboCheckerPrinterQt::printPboResult(const QString &fileName, bool passed,
                                         const QString &message)
{
    m_stream << (passed ? passedStatus : failedStatus) << ' ' << fileName;
    if (!message.isEmpty())
        m_stream << " (" << message << ')';
    // Qt::endl also flushes, so each result shows up while the check is still going on.
    m_stream << Qt::endl;
}

void PboCheckerPrinterQt::printInfo(const QString &text)
{
    m_stream << text << Qt::endl;
}

void PboCheckerPrinterQt::printWarning(const QString &text)
{
    m_stream << "Warning: " << text << Qt::endl;
}

void PboCheckerPrinterQt::printSuccess()
{
    // Plain newlines do not flush; this text can stay buffered until the stream is flushed or
    // destroyed with the printer.
    m_stream << "\nVerification successful\n";
}

void PboCheckerPrinterQt::printFailure()
{
    m_stream << "\nVerification failed\n";
}
