/*
 * Declares the terminal form of the report printer, which sends each call through one text stream.
 */
#pragma once

#include <cstdio>

#include <QIODevice>
#include <QTextStream>

#include "pbo/PboCheckerPrinter.h"

// Writes the report to standard output (or another C stream) with terminal colours.
class PboCheckerPrinterQt final : public PboCheckerPrinter
{
public:
    explicit PboCheckerPrinterQt(FILE *stream = stdout);
    ~PboCheckerPrinterQt() override;

    void printHeader(const QString &keysText, const QString &modName) override;
    void printPboResult(const QString &fileName, bool passed, const QString &message) override;
    void printInfo(const QString &text) override;
    void printWarning(const QString &text) override;
    void printSuccess() override;
    void printFailure() override;

private:
    // Buffers the output and writes what is left when the printer is destroyed, so the C stream
    // has to outlive this object.
    QTextStream m_stream;
};
