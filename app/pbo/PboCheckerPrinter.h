#pragma once

#include <QString>

// Where a PBO verification report goes. The checker owns exactly one printer and calls it only
// on its own thread.
class PboCheckerPrinter
{
public:
    PboCheckerPrinter() = default;
    virtual ~PboCheckerPrinter() = default;

    PboCheckerPrinter(const PboCheckerPrinter &) = delete;
    PboCheckerPrinter &operator=(const PboCheckerPrinter &) = delete;

    // Head of one mod's report.
    virtual void printHeader(const QString &keysText, const QString &modName) = 0;
    // One line per archive.
    virtual void printPboResult(const QString &fileName, bool passed, const QString &message) = 0;
    virtual void printInfo(const QString &text) = 0;
    virtual void printWarning(const QString &text) = 0;
    // End of a report in which every archive passed.
    virtual void printSuccess() = 0;
    // End of a report in which an archive did not pass.
    virtual void printFailure() = 0;
};
