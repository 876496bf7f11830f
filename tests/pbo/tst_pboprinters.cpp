/*
 * Checks the exact text that the two checker printers produce, one writing to a C stream and the
 * other to the log. The stream printer runs inside printed, which hands it a temporary stream and
 * returns the bytes, colour codes included; the log printer runs while a LogCapture exists, whose
 * records read as level, bar and text. resultLines sends the same result through both, and the
 * other two tests go through whole reports.
 */
#include <cstdio>

#include <QtTest>

#include "LogCapture.h"
#include "pbo/PboCheckerPrinterBoost.h"
#include "pbo/PboCheckerPrinterQt.h"

class TestPboPrinters : public QObject
{
    Q_OBJECT

private slots:
    void standardOutputReport();
    void resultLines_data();
    void resultLines();
    void logReport();
};

namespace {
// Runs the printer against a temporary C stream and returns what reached it.
template<typename Print> QByteArray printed(Print print)
{
    // Failing to get a stream returns a text that no test expects, so the comparison fails and
    // shows the reason.
    FILE *stream = std::tmpfile();
    if (!stream)
        return "no temporary stream";
    {
        // The inner block ends the printer's life before the stream is read back and closed.
        PboCheckerPrinterQt printer(stream);
        print(printer);
    }
    std::fflush(stream);
    // Reading after writing on the same stream needs a move to a new position in between, and the
    // text starts at the beginning anyway.
    std::rewind(stream);
    QByteArray bytes;
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, stream)) > 0)
        bytes.append(buffer, static_cast<qsizetype>(got));
    std::fclose(stream);
    return bytes;
}
} // namespace

void TestPboPrinters::standardOutputReport()
{
    const QByteArray output = printed([](PboCheckerPrinter &printer) {
        printer.printHeader(QStringLiteral("Key:  a.bikey"), QStringLiteral("@mod"));
        printer.printPboResult(QStringLiteral("a.pbo"), true, QString());
        printer.printInfo(QStringLiteral("some information"));
        // The message brings its own leading line break, which lands after the Warning prefix.
        printer.printWarning(QStringLiteral("\nUnable to find bikey for @mod"));
        printer.printSuccess();
        // An empty mod name leaves out the whole Mod line.
        printer.printHeader(QStringLiteral("Keys: a.bikey, b.bikey"), QString());
        printer.printFailure();
    });
    QCOMPARE(output,
             QByteArray("\nVerification Report\n"
                        "===================\n"
                        "Mod:  @mod\n"
                        "Key:  a.bikey\n\n"
                        " \x1b[32mOK\x1b[0m  a.pbo\n"
                        "some information\n"
                        "Warning: \nUnable to find bikey for @mod\n"
                        "\nVerification successful\n"
                        "\nVerification Report\n"
                        "===================\n"
                        "Keys: a.bikey, b.bikey\n\n"
                        "\nVerification failed\n"));
}

// Each row gives one result in two forms: line with colour codes and a line break for the stream,
// record without either for the log. The brackets around the message appear when there is one.
void TestPboPrinters::resultLines_data()
{
    QTest::addColumn<bool>("passed");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("record");

    QTest::newRow("passed") << true << QString() << QByteArray(" \x1b[32mOK\x1b[0m  a[1].pbo\n")
                            << QStringLiteral(" OK  a[1].pbo");
    QTest::newRow("passed with message")
        << true << QStringLiteral("Signature checks 2 and 3 disabled")
        << QByteArray(" \x1b[32mOK\x1b[0m  a[1].pbo (Signature checks 2 and 3 disabled)\n")
        << QStringLiteral(" OK  a[1].pbo (Signature checks 2 and 3 disabled)");
    QTest::newRow("failed") << false << QStringLiteral("Signature 3 mismatch")
                            << QByteArray("\x1b[31mFAIL\x1b[0m a[1].pbo (Signature 3 mismatch)\n")
                            << QStringLiteral("FAIL a[1].pbo (Signature 3 mismatch)");
}

void TestPboPrinters::resultLines()
{
    QFETCH(bool, passed);
    QFETCH(QString, message);
    QFETCH(QByteArray, line);
    QFETCH(QString, record);

    const QString name = QStringLiteral("a[1].pbo");
    QCOMPARE(printed([&](PboCheckerPrinter &p) { p.printPboResult(name, passed, message); }), line);
    // Both statuses take 13 characters, so the visible words line up.
    QCOMPARE(line.indexOf(" a[1]"), 13);

    // Must exist before the printer runs, or the record would be missed.
    LogCapture capture;
    PboCheckerPrinterBoost().printPboResult(name, passed, message);
    QCOMPARE(capture.records(), QStringList{QStringLiteral("info|") + record});
}

void TestPboPrinters::logReport()
{
    LogCapture capture;
    PboCheckerPrinterBoost printer;
    printer.printHeader(QStringLiteral("Key:  a.bikey"), QStringLiteral("@m\u00f6d"));
    // Without a mod the header takes four records instead of five.
    printer.printHeader(QStringLiteral("Key:  a.bikey"), QString());
    // The line break at the end stays inside the record and does not start another one.
    printer.printInfo(QStringLiteral("No PBO files found in /x/@mod/addons\n"));
    // The level marks the warning here, so the text gets no prefix as it does on the stream.
    printer.printWarning(QStringLiteral("\nUnable to find bikey for @mod"));
    printer.printSuccess();
    printer.printFailure();

    // Plain records: exactly the text, no padding, no function text.
    const QStringList expected = {
        QStringLiteral("info|"),
        QStringLiteral("info|Verification Report"),
        QStringLiteral("info|==================="),
        QStringLiteral("info|Mod:  @m\u00f6d"),
        QStringLiteral("info|Key:  a.bikey"),
        QStringLiteral("info|"),
        QStringLiteral("info|Verification Report"),
        QStringLiteral("info|==================="),
        QStringLiteral("info|Key:  a.bikey"),
        QStringLiteral("info|No PBO files found in /x/@mod/addons\n"),
        QStringLiteral("warning|\nUnable to find bikey for @mod"),
        QStringLiteral("info|Verification successful"),
        QStringLiteral("info|"),
        QStringLiteral("info|Verification failed"),
        QStringLiteral("info|"),
    };
    // Compares the order too: a header starts with an empty record, while a verdict is followed by
    // one.
    QCOMPARE(capture.records(), expected);
}

QTEST_GUILESS_MAIN(TestPboPrinters)
#include "tst_pboprinters.moc"
