/*
 * Checks the text that reaches the log, from building a record to its arrival in LogCapture.
 * LogStatement collects streamed values, pads the message and appends the function text, while
 * writePlain() passes its text on unchanged. Further cases cover the cleaning of function
 * signatures and the printing of lists and sets. Captured records have the form "severity|text",
 * which the comparisons rely on.
 */
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "LogCapture.h"
#include "foundation/LogStatement.h"
#include "foundation/MorvaneLogger.h"

class TestLogging : public QObject
{
    Q_OBJECT

private slots:
    void padding_data();
    void padding();
    void levels();
    void signatureCleaning_data();
    void signatureCleaning();
    void listOperators();
    void macroCarriesFunctionText();
    void plainRecords();
};

void TestLogging::padding_data()
{
    QTest::addColumn<QByteArray>("message");
    // The blanks fill the message up to 250 bytes: "Timeout reached." has 16, which leaves 234.
    QTest::addColumn<int>("blanks");

    QTest::newRow("empty") << QByteArray() << 250;
    QTest::newRow("short") << QByteArray("Timeout reached.") << 234;
    QTest::newRow("exactly 250") << QByteArray(250, 'x') << 0;
    // A message over the width still gets one blank before the function text, but one of exactly
    // 250 bytes gets none.
    QTest::newRow("251") << QByteArray(251, 'x') << 1;
    // Five characters, two of them two bytes long in UTF-8: padded by seven bytes.
    QTest::newRow("utf-8") << QStringLiteral("gr\u00fc\u00dfe").toUtf8() << 243;
    // The 18 bytes include both line breaks: the whole message is measured, not its last line.
    QTest::newRow("several lines") << QByteArray("line one\nline two\n") << 250 - 18;
}

void TestLogging::padding()
{
    QFETCH(QByteArray, message);
    QFETCH(int, blanks);

    const QString function = QStringLiteral("void DestructionWaiter::wait(int) ");
    const std::string text = LogStatement::recordText(message.toStdString(), function);
    QCOMPARE(QByteArray::fromStdString(text),
             message + QByteArray(blanks, ' ') + function.toUtf8());
}

void TestLogging::levels()
{
    LogCapture capture;
    LogStatement(QStringLiteral("f "), LogLevel::Info) << "an info";
    LogStatement(QStringLiteral("f "), LogLevel::Warning) << "a warning";
    // Values of several types join one message, and true is printed as 1.
    LogStatement(QStringLiteral("f "), LogLevel::Error) << "an error " << 42 << ' ' << true;
    // 3 and -1 are outside the known levels, so these statements must leave no record.
    LogStatement(QStringLiteral("f "), 3) << "never emitted";
    LogStatement(QStringLiteral("f "), -1) << "never emitted";

    const QStringList records = capture.records();
    QCOMPARE(records.size(), 3);
    QVERIFY(records.at(0).startsWith(QStringLiteral("info|an info ")));
    QVERIFY(records.at(1).startsWith(QStringLiteral("warning|a warning ")));
    QVERIFY(records.at(2).startsWith(QStringLiteral("error|an error 42 1 ")));
    QVERIFY(capture.matching(QStringLiteral("never")).isEmpty());
}

void TestLogging::signatureCleaning_data()
{
    QTest::addColumn<QString>("signature");
    QTest::addColumn<QString>("cleaned");

    // Just the word __cdecl is cut out, which leaves two blanks, and one blank is added at the
    // end.
    QTest::newRow("cdecl") << "bool __cdecl Console::runCmd(const class QString &)"
                           << "bool  Console::runCmd(const class QString &) ";
    // Each __cdecl goes, and "(void)" becomes "()" even inside a parameter.
    QTest::newRow("two cdecl") << "void __cdecl f(void (__cdecl *)(void))"
                               << "void  f(void ( *)()) ";
    QTest::newRow("void params") << "int g(void)" << "int g() ";
    QTest::newRow("plain") << "void DestructionWaiter::wait(int)" << "void DestructionWaiter::wait(int) ";
}

void TestLogging::signatureCleaning()
{
    QFETCH(QString, signature);
    QFETCH(QString, cleaned);
    QCOMPARE(formatFunctionSignature(signature.toUtf8().constData()), cleaned);
}

void TestLogging::listOperators()
{
    std::ostringstream stream;
    // The operator writes its own blank before the bracket, so callers need not stream one.
    stream << QStringList{QStringLiteral("one")};
    QCOMPARE(QString::fromStdString(stream.str()), QStringLiteral(" [one]"));

    std::ostringstream empty;
    empty << QStringList{};
    QCOMPARE(QString::fromStdString(empty.str()), QStringLiteral(" []"));

    std::ostringstream two;
    two << QStringList{QStringLiteral("a"), QStringLiteral("\u00e9")};
    QCOMPARE(QString::fromStdString(two.str()), QStringLiteral(" [a, \u00e9]"));

    std::ostringstream set;
    // A single element, since the order of a QSet is not defined.
    set << QSet<QString>{QStringLiteral("x")};
    QCOMPARE(QString::fromStdString(set.str()), QStringLiteral(" [x]"));
}

void TestLogging::macroCarriesFunctionText()
{
    LogCapture capture;
    LOG_WARNING << QStringLiteral("from the macro");
    const QStringList lines = capture.matching(QStringLiteral("from the macro"));
    QCOMPARE(lines.size(), 1);
    // The padded message comes first, so the function name cannot start before position 250.
    QCOMPARE(lines.first().indexOf(QStringLiteral("TestLogging::macroCarriesFunctionText")) >= 250, true);
}

void TestLogging::plainRecords()
{
    LogCapture capture;
    MorvaneLogger::writePlain(LogLevel::Info, QStringLiteral("@ace inactive"));
    MorvaneLogger::writePlain(LogLevel::Warning, QStringLiteral("gr\u00fc\u00dfe\n  second line"));
    // An empty text is still a record, with nothing after the severity.
    MorvaneLogger::writePlain(LogLevel::Error, QString());
    // Unknown levels are dropped here just as in LogStatement.
    MorvaneLogger::writePlain(3, QStringLiteral("never emitted"));
    MorvaneLogger::writePlain(-1, QStringLiteral("never emitted"));

    // Exactly the text: no padding, no function text.
    QCOMPARE(capture.records(), (QStringList{QStringLiteral("info|@ace inactive"),
                                             QStringLiteral("warning|gr\u00fc\u00dfe\n  second line"),
                                             QStringLiteral("error|")}));
}

QTEST_GUILESS_MAIN(TestLogging)
#include "tst_logging.moc"
