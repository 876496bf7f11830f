/*
 * Checks the version dialog in two ways: some tests build it and read its texts and buttons
 * without showing it, others run VersionDialog::ask and look at what was opened. For the second
 * kind a ModalAnswer is set up first to click a button, and the shared recorder then tells which
 * addresses went out. Since that recorder outlives each test and data row, it is cleared before
 * every ask.
 */
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include "LogCapture.h"
#include "UiWait.h"
#include "UrlRecorder.h"
#include "shell/gui/VersionDialog.h"

class TestVersionDialog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void dialogTexts();
    void versionTextIsPlain();
    void yesOpensOnlyWebAddresses_data();
    void yesOpensOnlyWebAddresses();
    void noOpensNothing();

private:
    QTemporaryDir m_home;
    UrlRecorder m_recorder;
};

void TestVersionDialog::initTestCase()
{
    // A failed check in initTestCase makes Qt Test skip the remaining tests, so none runs without
    // its own home folder.
    QVERIFY(m_home.isValid());
    qputenv("MORVANE_HOME", m_home.path().toLocal8Bit());
}

void TestVersionDialog::dialogTexts()
{
    VersionDialog dialog(QStringLiteral("0.50"), QStringLiteral("https://downloads.example.org/morvane"));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Version Update Available"));
    QCOMPARE(dialog.text(), QStringLiteral("A new version of Morvane is available."));
    QCOMPARE(dialog.icon(), QMessageBox::Information);
    // Only 0.50 is passed in; 0.49 is what the dialog itself reports as current, so this literal
    // has to follow that value.
    QCOMPARE(dialog.informativeText(),
             QStringLiteral("Current version: 0.49\nLatest version: 0.50\n\n"
                            "Would you like to visit the download page for the latest version?\n\n"
                            "The download page is on downloads.example.org.\n\n"));
    QCOMPARE(dialog.standardButtons(), QMessageBox::Yes | QMessageBox::No);
    QCOMPARE(dialog.defaultButton(), dialog.button(QMessageBox::Yes));

    // This address has a host, yet its scheme is not a web one, so the text must not name it as a
    // download page.
    VersionDialog nowhere(QStringLiteral("0.50"), QStringLiteral("ftp://example.org/morvane"));
    QVERIFY(nowhere.informativeText().endsWith(
        QStringLiteral("The repository gives no web address for the download page.\n\n")));
}

// The version text comes from the repository document: markup in it is shown, not rendered, and
// a link in it cannot be followed.
void TestVersionDialog::versionTextIsPlain()
{
    const QString version = QStringLiteral("<a href=\"file:///etc\">0.50</a>");
    VersionDialog dialog(version, QStringLiteral("https://example.org/"));
    // This is the object name Qt gives the label it creates for a message box's informative text.
    auto *label = dialog.findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel"));
    QVERIFY(label);
    QCOMPARE(label->textFormat(), Qt::PlainText);
    QVERIFY(!label->openExternalLinks());
    QVERIFY(label->text().contains(version));
}

void TestVersionDialog::yesOpensOnlyWebAddresses_data()
{
    QTest::addColumn<QString>("versionUrl");
    QTest::addColumn<QString>("opened"); // empty: nothing opened, the refusal logged

    QTest::newRow("https") << "https://example.org/morvane/download" << "https://example.org/morvane/download";
    QTest::newRow("http") << "http://example.org/dl" << "http://example.org/dl";
    // QUrl lowercases scheme and host but keeps the case of the path.
    QTest::newRow("scheme in capitals") << "HTTPS://Example.ORG/dl" << "https://example.org/dl";
    // Only the blank is encoded; a shell would cut this address at the & and the semicolon, so it
    // must arrive whole.
    QTest::newRow("blanks and shell signs") << "https://example.org/dl?a=1&b=two words;$(id)"
                                            << "https://example.org/dl?a=1&b=two%20words;$(id)";
    QTest::newRow("ftp") << "ftp://example.org/morvane" << "";
    QTest::newRow("local file") << "file:///usr/bin/xterm" << "";
    QTest::newRow("script") << "javascript:alert(1)" << "";
    QTest::newRow("other program") << "steam://run/107410" << "";
    // This parses as scheme http with the path "download" and an empty host, so checking the
    // scheme alone would let it through.
    QTest::newRow("no host") << "http:download" << "";
    QTest::newRow("empty") << "" << "";
}

void TestVersionDialog::yesOpensOnlyWebAddresses()
{
    QFETCH(QString, versionUrl);
    QFETCH(QString, opened);

    m_recorder.clear();
    LogCapture log;
    ModalAnswer answer(clickButton(QStringLiteral("Yes")));
    VersionDialog::ask(QStringLiteral("0.50"), versionUrl);

    QCOMPARE(answer.count(), 1);
    if (opened.isEmpty()) {
        QCOMPARE(m_recorder.opened(), QStringList());
        // The capture began in this row, so a size of 1 means exactly one refusal for this
        // address.
        QCOMPARE(log.withSeverity(QStringLiteral("warning")).filter(QStringLiteral("Incorrect url given: ") + versionUrl).size(), 1);
    } else {
        // The browser gets the address as one argument, and none of our descriptors: a listen
        // socket it held would keep the next start of the program off its port.
        QVERIFY(m_recorder.waitForRuns(1));
        const UrlRecorder::Run run = m_recorder.runs().value(0);
        QCOMPARE(run.arguments, QStringList{opened});
        QCOMPARE(run.descriptors, UrlRecorder::standardDescriptors());
        QVERIFY(!log.contains(QStringLiteral("Incorrect url given: ")));
        // For the row in capitals this looks for "example.org", so the dialog must show the
        // normalised host, not the text as given.
        QVERIFY(answer.informativeTexts.value(0).contains(QUrl(opened).host()));
    }
}

void TestVersionDialog::noOpensNothing()
{
    m_recorder.clear();
    ModalAnswer answer(clickButton(QStringLiteral("No")));
    VersionDialog::ask(QStringLiteral("0.50"), QStringLiteral("https://example.org/"));
    QCOMPARE(answer.count(), 1);
    QCOMPARE(m_recorder.opened(), QStringList());
}

QTEST_MAIN(TestVersionDialog)
#include "tst_versiondialog.moc"
