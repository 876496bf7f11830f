#pragma once

#include "pbo/PboCheckerPrinter.h"

// Writes every report line as a plain record of the program's log: no padding, no function text.
class PboCheckerPrinterBoost final : public PboCheckerPrinter
{
public:
    PboCheckerPrinterBoost() = default;

    void printHeader(const QString &keysText, const QString &modName) override;
    void printPboResult(const QString &fileName, bool passed, const QString &message) override;
    void printInfo(const QString &text) override;
    void printWarning(const QString &text) override;
    void printSuccess() override;
    void printFailure() override;
};
