/*
 * Drives the settings page as a user would, then compares what the form shows, what the settings
 * file holds and what two recorders, set up in place of the sync engine and the mod model, were
 * told. One temporary directory tree serves the whole run, while the store and the recorders are
 * put back to the same starting point before each data row. Most table-driven cases name a control
 * or folder, an action and the expected outcome, so a new situation is usually a new row. Where a
 * message box is possible, a ModalAnswer is created before the action, because the box would
 * otherwise wait for an answer that never comes.
 */
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QCompleter>
#include <QFileDialog>
#include <QAbstractItemView>
#include <QHelpEvent>
#include <QToolTip>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include "RecordingSync.h"
#include "UiWait.h"
#include "foundation/Global.h"
#include "foundation/SettingsModel.h"
#include "UrlRecorder.h"
#include "shell/gui/MvSettingsView.h"
#include "shell/gui/OptionalSetting.h"
#include "shell/gui/PathSetting.h"

namespace {
// Searches the whole tree below the parent, by object name and type together: a widget with the
// right name but another type counts as not found. A miss ends the whole test run instead of
// failing one case, which is why callers use the result without a null check.
template <typename T>
T *child(QWidget &parent, const QString &name)
{
    T *found = parent.findChild<T *>(name);
    if (!found)
        qFatal("no child %s", qPrintable(name));
    return found;
}

// What the user does: type a text and press Return.
void typeInto(QLineEdit *edit, const QString &text)
{
    // The old text is removed first, so an empty text leaves an empty field on which Return is
    // pressed. The row "port empty not accepted" uses this.
    edit->selectAll();
    edit->del();
    QTest::keyClicks(edit, text);
    QTest::keyClick(edit, Qt::Key_Return);
}

// What the directory chooser does when the user accepts a folder.
void choose(PathSetting *setting, const QString &folder)
{
    // Emits the dialog's own signal, so the chooser need not be open. The setting then goes
    // through the same steps as after a real choice.
    emit setting->fileDialog()->fileSelected(QDir::toNativeSeparators(folder));
}
} // namespace

// Qt Test runs the private slots in the order they are declared, and pairs a function named with
// _data with the one of the same name without it. The helpers below sit outside the slots section
// so that they are not run as tests.
class TestMvSettingsView : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void formShowsTheStore();
    void controls_data();
    void controls();
    void folderSettings();
    void browseOpensChooserAtTheFolder();
    void chooserClosesBeforeItsMessageBox();
    void pathFieldShowsTheWholePathOnHover();
    void numbersShowWholeOnTheNarrowestPage();
    void portOutsideTheRange_data();
    void portOutsideTheRange();
    void modDownloadFolder_data();
    void modDownloadFolder();
    void resetModDownloadFolder_data();
    void resetModDownloadFolder();
    void reportBugOpensTheForm();

private:
    // Joins without tidying up: "mods/" keeps its slash and "mods/@ace/../" its dots. The rows
    // about other spellings of the same folder depend on that.
    QString path(const QString &relative) const { return m_base.filePath(relative); }
    // One instance serves the whole run, so a value written by one case is still there for the
    // next unless init() sets it again.
    SettingsModel *store() const { return SettingsModel::instance(); }
    // The file's own text of a key: the key name is what the page and the store agree on.
    QString stored(const QString &key) const
    {
        // Read back as text, so a boolean compares as "true" or "false". A key that was never
        // written gives an empty string.
        QSettings file(store()->fileName(), QSettings::IniFormat);
        return file.value(key).toString();
    }
    // Where the game lies in the made-up home directory. It is the expected default only while
    // HOME points to "home".
    QString arma3Folder() const { return path(QStringLiteral("home/.steam/steam/steamapps/common/Arma 3")); }

    // Removed with its contents when the test object is destroyed.
    QTemporaryDir m_base;
    // Keeps a line of text for each call, such as "port 50000" or "up 300", in the order they
    // came.
    RecordingSync m_sync;
    // Works both ways: calls records what was asked of it, and collisions is filled by a case with
    // what it should report as already present in a target folder.
    RecordingMover m_mover;
};

void TestMvSettingsView::initTestCase()
{
    QVERIFY(m_base.isValid());
    // This and HOME are set before the first use of the store, which happens in init(). Anything
    // it looks up when created therefore already sees the temporary directories.
    qputenv("MORVANE_HOME", path(QStringLiteral("program")).toLocal8Bit());
    // A home with a Steam library that holds the game: the folder discovery finds both there.
    QVERIFY(QDir().mkpath(arma3Folder()));
    qputenv("HOME", path(QStringLiteral("home")).toLocal8Bit());
    QVERIFY(QDir().mkpath(path(QStringLiteral("program"))));
    // A relative path used by the code under test now resolves inside the temporary directory and
    // not wherever the test was started.
    QVERIFY(QDir::setCurrent(m_base.path()));
    // The folders the rows choose from have to exist. "missing" is left out on purpose, since
    // folderSettings() needs a folder that is not there.
    for (const char *folder : {"mods/@ace/addons", "mods/morvane_patches/old", "fresh", "other/@ace", "steam/Workshop",
                               "library/steamapps/workshop", "teamspeak", "arma"})
        QVERIFY(QDir().mkpath(path(QString::fromLatin1(folder))));
    // A second name for the same folder. The rows that go through it pass only if links are
    // resolved before folders are compared, as the two paths differ as text.
    QVERIFY(QFile::link(path(QStringLiteral("mods")), path(QStringLiteral("modslink"))));
    syncInstance.store(&m_sync);
    treeModelInstance.store(&m_mover);
}

// Runs before each data row as well as each plain case, so a row that stores port 50000 does not
// affect the row after it.
void TestMvSettingsView::init()
{
    // The same starting point for every case, written through the store itself.
    qputenv("HOME", path(QStringLiteral("home")).toLocal8Bit());
    store()->setLaunchParameters(QStringLiteral("-noSplash"));
    store()->setVersionCheckEnabled(true);
    store()->setDeltaPatchingEnabled(false);
    // The false ends up as portEnabled. Typing an accepted port turns it to true, which the port
    // tests use to tell a stored port from an untouched one.
    store()->setPort(defaultPort, false);
    store()->setMaxUpload(QStringLiteral("100"));
    // Upload starts switched on and download switched off, so a single click tests switching off
    // with the one and switching on with the other.
    store()->setMaxUploadEnabled(true);
    store()->setMaxDownload(QStringLiteral("200"));
    store()->setMaxDownloadEnabled(false);
    store()->setModDownloadPath(path(QStringLiteral("mods")), false);
    // Cleared after the setters above, so that nothing they caused is counted as the work of the
    // case.
    m_sync.calls.clear();
    m_mover.calls.clear();
    m_mover.collisions.clear();
}

void TestMvSettingsView::cleanupTestCase()
{
    // The recorders are members of this object. The global pointers are emptied while the
    // recorders still exist, so nothing is left pointing at them once they are destroyed.
    syncInstance.store(nullptr);
    treeModelInstance.store(nullptr);
}

void TestMvSettingsView::formShowsTheStore()
{
    MvSettingsView view;
    QVERIFY(view.isHidden());
    view.loadSettings();
    // Filling the form is not a change: nothing reaches the engine.
    QCOMPARE(m_sync.calls, QStringList());

    // The expected values from here on are the ones init() wrote.
    QCOMPARE(child<QLineEdit>(view, QStringLiteral("parametersLineEdit"))->text(), QStringLiteral("-noSplash"));
    QVERIFY(child<QCheckBox>(view, QStringLiteral("versionCheckBox"))->isChecked());
    QVERIFY(!child<QCheckBox>(view, QStringLiteral("deltaPatchingCheckbox"))->isChecked());
    QCOMPARE(child<QLineEdit>(view, QStringLiteral("portLineEdit"))->text(), defaultPort);
    auto *upload = child<OptionalSetting>(view, QStringLiteral("uploadSetting"));
    QCOMPARE(upload->checkBox()->text(), QStringLiteral("Upload limit:"));
    QVERIFY(upload->checkBox()->isChecked());
    QVERIFY(upload->lineEdit()->isEnabled());
    QCOMPARE(upload->lineEdit()->text(), QStringLiteral("100"));
    auto *download = child<OptionalSetting>(view, QStringLiteral("downloadSetting"));
    QVERIFY(!download->checkBox()->isChecked());
    // A limit that is off still shows its number: the field is disabled, not emptied.
    QVERIFY(!download->lineEdit()->isEnabled());
    QCOMPARE(download->lineEdit()->text(), QStringLiteral("200"));
    auto *mods = child<PathSetting>(view, QStringLiteral("modsPathSetting"));
    QCOMPARE(mods->value(), QDir::toNativeSeparators(path(QStringLiteral("mods"))));
    // init() writes no game folder and this is the first case to run, so the value comes from the
    // search below HOME.
    QCOMPARE(child<PathSetting>(view, QStringLiteral("arma3PathSetting"))->value(), arma3Folder());
    QCOMPARE(child<QLabel>(*mods, QStringLiteral("label"))->text(), QStringLiteral("Mod Download"));
    // The path is changed only through the two buttons.
    QVERIFY(!child<QLineEdit>(*mods, QStringLiteral("lineEdit"))->isEnabled());
    QCOMPARE(view.font().family(), QStringLiteral("Courier New"));
    QVERIFY(view.font().bold());
}

// Each control, what the user does with it, the key it writes and what the engine is told.
// Limits and the port outside what the engine takes are not accepted by their fields.
void TestMvSettingsView::controls_data()
{
    // The control is an object name, and controls() picks the action from the type of widget it
    // finds. The engine column is the exact list of calls expected, so an empty list means that
    // the engine must not be told anything.
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("input"); // text typed, or "click"
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QStringList>("engine");

    const QString click = QStringLiteral("click");
    QTest::newRow("launch parameters") << "parametersLineEdit" << "-window -noPause" << "launchParameters"
                                       << "-window -noPause" << QStringList();
    QTest::newRow("version check off") << "versionCheckBox" << click << "versionCheckEnabled" << "false"
                                       << QStringList();
    QTest::newRow("delta patching on") << "deltaPatchingCheckbox" << click << "deltaPatchingEnabled" << "true"
                                       << QStringList{"delta on"};
    // Checks portEnabled instead of the number: typing a port also switches the setting on, which
    // init() had stored as off.
    QTest::newRow("port, stored as switched on") << "portLineEdit" << "50000" << "portEnabled" << "true"
                                                 << QStringList{"port 50000"};
    QTest::newRow("port 1") << "portLineEdit" << "1" << "port" << "1" << QStringList{"port 1"};
    QTest::newRow("port 65535") << "portLineEdit" << "65535" << "port" << "65535" << QStringList{"port 65535"};
    // 41000 is the port init() stored. A refused input must leave it there and must not reach the
    // engine.
    QTest::newRow("port 0 not accepted") << "portLineEdit" << "0" << "port" << "41000" << QStringList();
    QTest::newRow("port 65536 not accepted") << "portLineEdit" << "65536" << "port" << "41000" << QStringList();
    QTest::newRow("port empty not accepted") << "portLineEdit" << "" << "port" << "41000" << QStringList();
    QTest::newRow("upload limit") << "uploadSetting" << "300" << "maxUpload" << "300" << QStringList{"up 300"};
    QTest::newRow("upload limit 0") << "uploadSetting" << "0" << "maxUpload" << "0" << QStringList{"up 0"};
    // The highest limit the field takes. One more, in the next row, is refused and the stored 100
    // stays.
    QTest::newRow("upload limit 2097151") << "uploadSetting" << "2097151" << "maxUpload" << "2097151"
                                          << QStringList{"up 2097151"};
    QTest::newRow("upload limit 2097152 not accepted") << "uploadSetting" << "2097152" << "maxUpload" << "100"
                                                       << QStringList();
    QTest::newRow("upload limit 99999999 not accepted") << "uploadSetting" << "99999999" << "maxUpload" << "100"
                                                        << QStringList();
    // The minus key has no effect but the digit after it does, so "-5" arrives as 5 and is
    // accepted.
    QTest::newRow("upload limit, minus sign not taken") << "uploadSetting" << "-5" << "maxUpload" << "5"
                                                        << QStringList{"up 5"};
    // The engine gets 0 for a limit that is switched off, the same as for a typed 0. The stored
    // number stays 100, which the last check in controls() confirms.
    QTest::newRow("upload limit off keeps the number") << "uploadSetting" << click << "maxUploadEnabled" << "false"
                                                       << QStringList{"up 0"};
    // Ticking the box sends the number already in the field, the 200 from init().
    QTest::newRow("download limit on") << "downloadSetting" << click << "maxDownloadEnabled" << "true"
                                       << QStringList{"down 200"};
}

void TestMvSettingsView::controls()
{
    QFETCH(QString, control);
    QFETCH(QString, input);
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(QStringList, engine);

    MvSettingsView view;
    view.loadSettings();
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));

    QWidget *widget = child<QWidget>(view, control);
    // The combined widget is tried first, then a plain check box. Whatever remains is taken to be
    // a line edit, so a row may only name one of these three kinds.
    if (auto *optional = qobject_cast<OptionalSetting *>(widget)) {
        const QString numberBefore = optional->lineEdit()->text();
        if (input == QLatin1String("click")) {
            optional->checkBox()->click();
            // Unticking disables the number but keeps it, in the field and in the store.
            QCOMPARE(optional->lineEdit()->isEnabled(), optional->checkBox()->isChecked());
            QCOMPARE(optional->lineEdit()->text(), numberBefore);
        } else {
            typeInto(optional->lineEdit(), input);
        }
    } else if (auto *check = qobject_cast<QCheckBox *>(widget)) {
        check->click();
    } else {
        typeInto(qobject_cast<QLineEdit *>(widget), input);
    }

    QCOMPARE(stored(key), value);
    QCOMPARE(m_sync.calls, engine);
    // Checked for each row, so it also shows that other controls leave the upload number alone.
    // Typing 300 into uploadSetting expects 300, and a refused 2097152 expects its row's value of
    // 100. Clicking it, or using another control, expects 100 as well.
    QCOMPARE(stored(QStringLiteral("maxUpload")), control == QLatin1String("uploadSetting") && input != QLatin1String("click")
                                                      ? value : QStringLiteral("100"));
}

void TestMvSettingsView::folderSettings()
{
    MvSettingsView view;
    view.loadSettings();

    auto *arma3 = child<PathSetting>(view, QStringLiteral("arma3PathSetting"));
    choose(arma3, path(QStringLiteral("arma")));
    QCOMPARE(stored(QStringLiteral("arma3Dir")), path(QStringLiteral("arma")));
    QCOMPARE(arma3->value(), QDir::toNativeSeparators(path(QStringLiteral("arma"))));
    // Only the press is sent, without a release. The button therefore has to act on being pressed,
    // as a click is complete only after the release.
    QTest::mousePress(child<QPushButton>(*arma3, QStringLiteral("resetButton")), Qt::LeftButton);
    QCOMPARE(stored(QStringLiteral("arma3Dir")), arma3Folder());
    QCOMPARE(arma3->value(), arma3Folder());

    auto *teamspeak = child<PathSetting>(view, QStringLiteral("teamspeakPathSetting"));
    choose(teamspeak, path(QStringLiteral("teamspeak")));
    QCOMPARE(stored(QStringLiteral("teamSpeak3Path")), path(QStringLiteral("teamspeak")));
    // A folder the store refuses is not stored; the field shows what was chosen.
    choose(teamspeak, path(QStringLiteral("missing")));
    QCOMPARE(stored(QStringLiteral("teamSpeak3Path")), path(QStringLiteral("teamspeak")));
    QCOMPARE(teamspeak->value(), path(QStringLiteral("missing")));

    // Resetting the Steam folder shows the one found, without a dialog.
    auto *steam = child<PathSetting>(view, QStringLiteral("steamPathSetting"));
    // Moves the setting away from the folder found, so that the reset below has something to
    // change.
    choose(steam, path(QStringLiteral("other")));
    QCOMPARE(stored(QStringLiteral("steamPath")), path(QStringLiteral("other")));
    // Set up although no dialog is expected: if one did open, it would be answered and counted,
    // and the check on the count would fail instead of the test hanging.
    ModalAnswer answer(clickButton(QStringLiteral("OK")));
    QTest::mousePress(child<QPushButton>(*steam, QStringLiteral("resetButton")), Qt::LeftButton);
    // The expected path has its links resolved, because the temporary directory may itself be
    // reached through one.
    const QString steamRoot = QFileInfo(path(QStringLiteral("home/.steam/steam"))).canonicalFilePath();
    QCOMPARE(stored(QStringLiteral("steamPath")), steamRoot);
    QCOMPARE(steam->value(), steamRoot);
    QCOMPARE(answer.count(), 0);
    // Only the mod download folder moves mods. Changing the other three must leave the model
    // alone.
    QCOMPARE(m_mover.calls, QStringList());
}

void TestMvSettingsView::browseOpensChooserAtTheFolder()
{
    MvSettingsView view;
    view.loadSettings();
    auto *mods = child<PathSetting>(view, QStringLiteral("modsPathSetting"));
    QTest::mousePress(child<QPushButton>(*mods, QStringLiteral("browseButton")), Qt::LeftButton);
    QFileDialog *chooser = mods->fileDialog();
    // Shown beside the window, not blocking it.
    QTRY_VERIFY(chooser->isVisible());
    QVERIFY(!chooser->isModal());
    QCOMPARE(chooser->fileMode(), QFileDialog::Directory);
    QCOMPARE(chooser->directory().absolutePath(), path(QStringLiteral("mods")));
    // Closes the chooser without reporting a folder, so the setting is not changed.
    chooser->reject();
}

// The chooser reports the folder before it closes: the message box about it must not open behind
// the chooser, nor under the chooser's completion list. The player types the folder and presses
// Return, as the completion list invites.
void TestMvSettingsView::chooserClosesBeforeItsMessageBox()
{
    MvSettingsView view;
    view.loadSettings();
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    auto *mods = child<PathSetting>(view, QStringLiteral("modsPathSetting"));
    QTest::mousePress(child<QPushButton>(*mods, QStringLiteral("browseButton")), Qt::LeftButton);
    QFileDialog *chooser = mods->fileDialog();
    QTRY_VERIFY(chooser->isVisible());
    // This is the object name of the text field inside Qt's own file dialog. A native chooser has
    // no such child, and the case cannot type into it, so it is skipped.
    auto *name = chooser->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
    if (!name)
        QSKIP("the platform's own directory chooser is in use");
    chooser->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(chooser));

    // The dialog can have more than one completer, so each is asked whether its list is showing.
    const auto completionShown = [chooser] {
        for (QCompleter *completer : chooser->findChildren<QCompleter *>()) {
            if (completer->popup() && completer->popup()->isVisible())
                return true;
        }
        return false;
    };
    QStringList shownOver;
    // The callback runs while the message box is open, the only moment at which it can be seen
    // what else is still on screen. It notes that first and presses OK last, because the box is
    // gone afterwards.
    ModalAnswer dialogs([&](QWidget *modal) {
        if (chooser->isVisible())
            shownOver << QStringLiteral("chooser");
        if (completionShown())
            shownOver << QStringLiteral("completion list");
        clickButton(QStringLiteral("OK"))(modal);
    });
    name->setFocus();
    QTest::keyClicks(name, path(QStringLiteral("steam/Workshop")));
    // Return has to be pressed while the list is open. Without this wait the case could pass
    // without ever having had a list that needed closing.
    QTRY_VERIFY(completionShown());
    QTest::keyClick(name, Qt::Key_Return);
    QTRY_COMPARE(dialogs.count(), 1);
    QCOMPARE(dialogs.texts.value(0), QStringLiteral("Mod download directory cannot be set to Steam workshop directory!"));
    QCOMPARE(shownOver, QStringList());
    QVERIFY(!chooser->isVisible());
    // The folder was refused, so the field shows the old one again.
    QCOMPARE(mods->value(), QDir::toNativeSeparators(path(QStringLiteral("mods"))));
}

// However narrow the window makes the page, the limits and the port show every number their
// fields accept whole: the fields hold room for them.
void TestMvSettingsView::numbersShowWholeOnTheNarrowestPage()
{
    // The largest accepted numbers are also those with the most digits. They are stored before
    // loadSettings(), which fills the fields from the store.
    store()->setMaxUpload(QString::number(SettingsModel::maxLimitKiBs));
    store()->setMaxDownload(QString::number(SettingsModel::maxLimitKiBs));
    store()->setPort(QString::number(SettingsModel::maxPort), false);
    MvSettingsView view;
    view.loadSettings();
    view.show();
    view.resize(view.minimumSizeHint());
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    // The window system may apply the new size later. Measuring before that could find the fields
    // wider than they end up.
    QTRY_COMPARE(view.size(), view.minimumSizeHint());

    const QList<QLineEdit *> fields = {child<OptionalSetting>(view, QStringLiteral("uploadSetting"))->lineEdit(),
                                       child<OptionalSetting>(view, QStringLiteral("downloadSetting"))->lineEdit(),
                                       child<QLineEdit>(view, QStringLiteral("portLineEdit"))};
    for (QLineEdit *field : fields) {
        // Asks the style for the text area in the way a line edit does, with the frame taken off.
        // If the contents are 60 px wide, 56 px are left for the digits.
        QStyleOptionFrame option;
        option.initFrom(field);
        option.rect = field->rect();
        option.lineWidth = field->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, field);
        // A line edit keeps 2 px on either side of its text.
        const int room = field->style()->subElementRect(QStyle::SE_LineEditContents, &option, field).width() - 4;
        QVERIFY2(field->fontMetrics().horizontalAdvance(field->text()) <= room,
                 qPrintable(QStringLiteral("%1 in %2 px").arg(field->text()).arg(room)));
    }
}

// A path longer than its field is cut off there; the field, disabled, cannot be scrolled, and its
// tool tip shows the whole path, also after a new folder is chosen.
void TestMvSettingsView::pathFieldShowsTheWholePathOnHover()
{
    const QString deep = path(QStringLiteral("a folder with a rather long name/and another one below it/teamspeak"));
    QVERIFY(QDir().mkpath(deep));
    MvSettingsView view;
    view.loadSettings();
    // Narrow enough for the long path not to fit. The width check further down confirms this,
    // since a path that fits would make the tool tip test pointless.
    view.resize(309, 448);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    auto *teamspeak = child<PathSetting>(view, QStringLiteral("teamspeakPathSetting"));
    choose(teamspeak, deep);
    auto *field = child<QLineEdit>(*teamspeak, QStringLiteral("lineEdit"));
    QVERIFY(!field->isEnabled());
    QVERIFY(field->fontMetrics().horizontalAdvance(deep) > field->width());

    const QPoint middle = field->rect().center();
    // The event is sent straight to the field, so the test depends neither on the real pointer nor
    // on the delay before a tool tip appears.
    QHelpEvent hover(QEvent::ToolTip, middle, field->mapToGlobal(middle));
    QApplication::sendEvent(field, &hover);
    QTRY_COMPARE(QToolTip::text(), QDir::toNativeSeparators(deep));
    // The tool tip is shared by the whole application, so it is put away before the next case.
    QToolTip::hideText();
}

// A port outside 1-65535 is shown as not accepted while it is typed; when the editing ends the
// field shows the stored port again, and nothing reaches the store or the engine.
void TestMvSettingsView::portOutsideTheRange_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("end"); // "Return" or "focus"
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QStringList>("engine");

    QTest::newRow("70000, Return") << "70000" << "Return" << false << QStringList();
    QTest::newRow("70000, focus leaves") << "70000" << "focus" << false << QStringList();
    QTest::newRow("65536, focus leaves") << "65536" << "focus" << false << QStringList();
    QTest::newRow("0, Return") << "0" << "Return" << false << QStringList();
    QTest::newRow("empty, focus leaves") << "" << "focus" << false << QStringList();
    QTest::newRow("50000, focus leaves") << "50000" << "focus" << true << QStringList{"port 50000"};
    // Editing ends twice here, once by Return and once by losing the focus, yet the engine may be
    // told only once.
    QTest::newRow("65535, Return, then focus leaves") << "65535" << "Return focus" << true
                                                      << QStringList{"port 65535"};
}

void TestMvSettingsView::portOutsideTheRange()
{
    QFETCH(QString, typed);
    QFETCH(QString, end);
    QFETCH(bool, accepted);
    QFETCH(QStringList, engine);

    MvSettingsView view;
    view.loadSettings();
    view.show();
    view.activateWindow();
    // A widget only gets the keyboard focus in the active window, and the focus checks below
    // depend on it.
    QVERIFY(QTest::qWaitForWindowActive(&view));
    auto *port = child<QLineEdit>(view, QStringLiteral("portLineEdit"));
    // Taken before any typing, as the colour that marks an accepted text.
    const QColor normal = port->palette().color(QPalette::Text);
    port->setFocus();
    QTRY_VERIFY(port->hasFocus());
    // typeInto() is not used because it presses Return, and the state before the editing ends has
    // to be checked first.
    port->selectAll();
    port->del();
    QTest::keyClicks(port, typed);
    // The field lets a wrong number be typed in full and marks it by colour, instead of swallowing
    // the keys: "70000" is shown as typed.
    QCOMPARE(port->text(), typed);
    QCOMPARE(port->hasAcceptableInput(), accepted);
    QCOMPARE(port->palette().color(QPalette::Text) != normal, !accepted);

    // Tested with contains() so that "Return focus" does both, in that order.
    if (end.contains(QLatin1String("Return")))
        QTest::keyClick(port, Qt::Key_Return);
    if (end.contains(QLatin1String("focus"))) {
        // Handing the focus to another field is what makes the port field lose it.
        child<QLineEdit>(view, QStringLiteral("parametersLineEdit"))->setFocus();
        QTRY_VERIFY(!port->hasFocus());
    }
    // After "70000" the field is back at the default port. After "50000" it keeps what was typed.
    QCOMPARE(port->text(), accepted ? typed : defaultPort);
    QCOMPARE(port->palette().color(QPalette::Text), normal);
    QCOMPARE(stored(QStringLiteral("port")), accepted ? typed : defaultPort);
    QCOMPARE(stored(QStringLiteral("portEnabled")), accepted ? QStringLiteral("true") : QStringLiteral("false"));
    QCOMPARE(m_sync.calls, engine);
}

// The download folder holds every mod: a choice that would move them onto themselves, into one
// of them, among the patches, into the program's own folder or around it is refused before
// anything moves.
void TestMvSettingsView::modDownloadFolder_data()
{
    // Folders are given relative to the temporary directory. In the moves column "move 1" means
    // that files at the target are overwritten and "move 0" that they are kept.
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QStringList>("collisions"); // what the model finds in the chosen folder
    QTest::addColumn<QString>("answer");         // the dialog button pressed
    QTest::addColumn<QString>("dialogText");     // empty: no dialog
    QTest::addColumn<QString>("storedAfter");
    QTest::addColumn<QString>("fieldAfter");
    QTest::addColumn<QStringList>("moves");

    const QString mods = QStringLiteral("mods");
    const QString workshop = QStringLiteral("Mod download directory cannot be set to Steam workshop directory!");
    const QString insideMod = QStringLiteral("Mod download directory cannot be set inside a mod directory!");
    const QString insidePatches = QStringLiteral("Mod download directory cannot be set inside the patches directory!");
    const QString program = QStringLiteral("Mod download directory cannot be set to the program directory!");
    const QString collision = QStringLiteral("The target destination already contains mod directories.");
    // The model finds every mod in the folder in use: asked about it, it reports them all.
    const QStringList ownMods{QStringLiteral("@ace")};

    QTest::newRow("fresh empty folder") << "fresh" << QStringList() << "" << "" << "fresh" << "fresh"
                                        << QStringList{"move 1"};
    QTest::newRow("Workshop refused") << "steam/Workshop" << QStringList() << "OK" << workshop << mods << mods
                                      << QStringList();
    // Steam on Linux names it in lower case.
    QTest::newRow("steamapps/workshop refused") << "library/steamapps/workshop" << QStringList() << "OK" << workshop
                                                << mods << mods << QStringList();
    // The answer is "Overwrite" although no dialog is expected. If the folder were not recognised
    // as the one in use, the reported collision would open a dialog, and both the dialog check and
    // the move check would fail.
    QTest::newRow("same folder, trailing slash") << "mods/" << ownMods << "Overwrite" << "" << mods << mods
                                                 << QStringList();
    QTest::newRow("same folder, through a link") << "modslink" << ownMods << "Overwrite" << "" << mods << mods
                                                 << QStringList();
    QTest::newRow("same folder, with ..") << "mods/@ace/../" << ownMods << "Overwrite" << "" << mods << mods
                                          << QStringList();
    QTest::newRow("a mod folder") << "mods/@ace" << QStringList() << "OK" << insideMod << mods << mods
                                  << QStringList();
    QTest::newRow("inside a mod folder") << "mods/@ace/addons" << QStringList() << "OK" << insideMod << mods
                                         << mods << QStringList();
    QTest::newRow("inside a mod folder, through a link") << "modslink/@ace/addons" << QStringList() << "OK"
                                                         << insideMod << mods << mods << QStringList();
    QTest::newRow("inside the patches folder") << "mods/morvane_patches/old" << QStringList() << "OK"
                                               << insidePatches << mods << mods << QStringList();
    QTest::newRow("the program folder") << "program" << QStringList() << "OK" << program << mods << mods
                                        << QStringList();
    // "." is the temporary directory itself, the parent of "program".
    QTest::newRow("a folder that holds the program folder")
        << "." << QStringList() << "OK"
        << "Mod download directory cannot be set to a directory that holds the program directory!" << mods << mods
        << QStringList();
    // Cancelling leaves the store at the old folder while the field goes on showing the chosen
    // one. The refused rows differ: there the field goes back to "mods".
    QTest::newRow("collision, cancel") << "other" << QStringList{"other/@ace"} << "Cancel" << collision << mods
                                       << "other" << QStringList();
    QTest::newRow("collision, overwrite") << "other" << QStringList{"other/@ace"} << "Overwrite" << collision
                                          << "other" << "other" << QStringList{"move 1"};
    QTest::newRow("collision, use destination files") << "other" << QStringList{"other/@ace"}
                                                      << "Use Destination Files" << collision << "other" << "other"
                                                      << QStringList{"move 0"};
}

void TestMvSettingsView::modDownloadFolder()
{
    QFETCH(QString, chosen);
    QFETCH(QStringList, collisions);
    QFETCH(QString, answer);
    QFETCH(QString, dialogText);
    QFETCH(QString, storedAfter);
    QFETCH(QString, fieldAfter);
    QFETCH(QStringList, moves);

    for (const QString &collision : std::as_const(collisions))
        m_mover.collisions << path(collision);
    MvSettingsView view;
    // Tells the page which folders are mods. The rows inside "@ace" are refused because of this
    // list, which makes "mods/@ace/addons" lie within a known mod.
    view.setModFolderSource([this] { return QStringList{path(QStringLiteral("mods/@ace"))}; });
    view.loadSettings();
    auto *field = child<PathSetting>(view, QStringLiteral("modsPathSetting"));

    ModalAnswer dialogs(clickButton(answer));
    choose(field, path(chosen));

    // Compares the whole list, so a second dialog fails the case just as a missing one does.
    QCOMPARE(dialogs.texts, dialogText.isEmpty() ? QStringList() : QStringList{dialogText});
    // The details of the collision box name the folders in the way, one on each line.
    if (dialogText.startsWith(QLatin1String("The target")))
        QCOMPARE(dialogs.detailedTexts, QStringList{m_mover.collisions.join(QLatin1Char('\n'))});
    // Only the expected side is tidied, so the store itself must hold a clean path: choosing
    // "mods/" has to leave "mods" there. The field may show either spelling, so both sides are
    // tidied for it.
    QCOMPARE(store()->modDownloadPath(), QDir::cleanPath(path(storedAfter)));
    QCOMPARE(QDir::cleanPath(field->value()), QDir::cleanPath(path(fieldAfter)));
    // Other calls to the model are left out, as a refused folder may still have caused a query.
    // What counts is whether anything was moved.
    QStringList moved = m_mover.calls.filter(QStringLiteral("move"));
    QCOMPARE(moved, moves);
}

// "Reset Default" goes back to the game's folder through the same checks as a chosen folder.
void TestMvSettingsView::resetModDownloadFolder_data()
{
    // The home column decides whether the game can be found, and with it what the default folder
    // is.
    QTest::addColumn<QString>("home");
    QTest::addColumn<QString>("current");
    QTest::addColumn<QString>("dialogText");
    QTest::addColumn<bool>("movedToDefault");

    QTest::newRow("to the game's folder") << "home" << "mods" << "" << true;
    QTest::newRow("already there, spelled another way") << "home" << "home/.steam/steam/steamapps/common/Arma 3/"
                                                        << "" << false;
    // Without the game the default is the program folder, where the mods must not go.
    QTest::newRow("no game found") << "emptyhome" << "mods"
                                   << "Mod download directory cannot be set to the program directory!" << false;
}

void TestMvSettingsView::resetModDownloadFolder()
{
    QFETCH(QString, home);
    QFETCH(QString, current);
    QFETCH(QString, dialogText);
    QFETCH(bool, movedToDefault);

    QVERIFY(QDir().mkpath(path(home)));
    // Set before the page is created, so that the search for the game looks in this row's home.
    // init() puts the usual one back for the next row.
    qputenv("HOME", path(home).toLocal8Bit());
    if (current != QLatin1String("mods")) {
        store()->setModDownloadPath(QDir::cleanPath(path(current)), false);
        // Drops what setting up the current folder caused, so that only the reset is judged.
        m_mover.calls.clear();
    }
    const QString before = store()->modDownloadPath();
    // In the rows that must not move, a reported collision would bring up a dialog with a
    // different text, or one where none is expected. So the reset has to stop before it gets as
    // far as asking the model.
    m_mover.collisions << path(QStringLiteral("any/@ace")); // the model would report the mods already there
    if (movedToDefault)
        m_mover.collisions.clear();

    MvSettingsView view;
    view.loadSettings();
    auto *field = child<PathSetting>(view, QStringLiteral("modsPathSetting"));
    ModalAnswer dialogs(clickButton(QStringLiteral("OK")));
    QTest::mousePress(child<QPushButton>(*field, QStringLiteral("resetButton")), Qt::LeftButton);

    QCOMPARE(dialogs.texts, dialogText.isEmpty() ? QStringList() : QStringList{dialogText});
    QCOMPARE(store()->modDownloadPath(), movedToDefault ? arma3Folder() : before);
    // In each row the field ends up showing what is stored, including after a refused reset.
    QCOMPARE(field->value(), store()->modDownloadPath());
    QCOMPARE(m_mover.calls.filter(QStringLiteral("move")), movedToDefault ? QStringList{"move 1"} : QStringList());
}

void TestMvSettingsView::reportBugOpensTheForm()
{
    // Created before the click, so that it is in place when the page opens the address.
    UrlRecorder recorder;
    MvSettingsView view;
    view.loadSettings();
    child<QPushButton>(view, QStringLiteral("reportButton"))->click();
    // The address is opened by a separate program, so its start has to be waited for.
    QVERIFY(recorder.waitForRuns(1));
    const UrlRecorder::Run run = recorder.runs().value(0);
    QCOMPARE(run.arguments, QStringList{MvSettingsView::bugReportUrl().toString(QUrl::FullyEncoded)});
    QCOMPARE(run.descriptors, UrlRecorder::standardDescriptors());
    // The comparison above takes its expected text from the same function, so it would not notice
    // a malformed address. This check does.
    QVERIFY(MvSettingsView::bugReportUrl().isValid());
}

// Supplies main() with an application object that widgets can use. As the class with Q_OBJECT is
// defined in this source file, its generated code has to be included after it.
QTEST_MAIN(TestMvSettingsView)
#include "tst_mvsettingsview.moc"
