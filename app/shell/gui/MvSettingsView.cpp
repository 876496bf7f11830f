#include "shell/gui/MvSettingsView.h"

#include <QCheckBox>
#include <QDir>
#include <QIntValidator>
#include <QLineEdit>
#include <QMessageBox>
#include <QPalette>
#include <QPushButton>

#include "foundation/FileUtils.h"
#include "foundation/LogStatement.h"
#include "foundation/OwnFolders.h"
#include "foundation/PathFinder.h"
#include "foundation/SettingsModel.h"
#include "shell/gui/UrlOpener.h"
#include "ui_MvSettingsView.h"

#ifndef MORVANE_BUG_REPORT_URL
// Used when the build defines no value of its own; a replacement has to be a string literal,
// because bugReportUrl() passes it to QStringLiteral.
#define MORVANE_BUG_REPORT_URL "https://example.org/morvane/report-bug"
#endif

namespace {
const QString invalidPathTitle = QStringLiteral("Invalid Path");

void showInvalidPath(const QString &text)
{
    QMessageBox box(QMessageBox::Warning, invalidPathTitle, text, QMessageBox::Ok);
    box.exec();
}

// The port field's range. A port outside it never reaches the store, so when editing ends on one
// the field shows the stored port again rather than a number that was never taken.
class PortValidator final : public QIntValidator
{
public:
    PortValidator(std::function<QString()> storedPort, QObject *parent)
        : QIntValidator(SettingsModel::minPort, SettingsModel::maxPort, parent)
        , m_storedPort(std::move(storedPort))
    {
    }

    void fixup(QString &input) const override { input = m_storedPort(); }

private:
    std::function<QString()> m_storedPort;
};

// Marks a field whose text its validator does not accept, while it is being typed.
void showAcceptance(QLineEdit *edit)
{
    QPalette palette; // sets no colour: the field's own are inherited
    if (!edit->hasAcceptableInput())
        palette.setColor(QPalette::Text, Qt::red);
    edit->setPalette(palette);
}

} // namespace

MvSettingsView::MvSettingsView(QWidget *parent)
    : QWidget(parent)
    , m_ui(new Ui::MvSettingsView)
{
    m_ui->setupUi(this);
    // The store refuses what the engine cannot take; the fields refuse it before it is stored.
    m_ui->portLineEdit->setValidator(new PortValidator([this] { return settings()->port(); }, this));
    connect(m_ui->portLineEdit, &QLineEdit::textChanged, this, [this] { showAcceptance(m_ui->portLineEdit); });
    m_ui->uploadSetting->setRange(0, SettingsModel::maxLimitKiBs);
    m_ui->downloadSetting->setRange(0, SettingsModel::maxLimitKiBs);
    OptionalSetting::fitNumbers(m_ui->portLineEdit, SettingsModel::minPort, SettingsModel::maxPort);
    hide();
}

MvSettingsView::~MvSettingsView()
{
    // A field that has the focus reports editingFinished when it loses it while the page is torn
    // down, and its handler would then reach a page that is half destroyed: the page's own
    // handlers go first.
    for (QObject *child : findChildren<QObject *>())
        disconnect(child, nullptr, this, nullptr);
}

SettingsModel *MvSettingsView::settings()
{
    if (!m_settings)
        m_settings = SettingsModel::instance();
    return m_settings;
}

QUrl MvSettingsView::bugReportUrl()
{
    return QUrl(QStringLiteral(MORVANE_BUG_REPORT_URL));
}

void MvSettingsView::setModFolderSource(std::function<QStringList()> source)
{
    m_modFolders = std::move(source);
}

void MvSettingsView::loadSettings()
{
    SettingsModel *store = settings();
    const auto native = [](const QString &path) { return QDir::toNativeSeparators(path); };

    m_ui->parametersLineEdit->setText(store->launchParameters());
    m_ui->versionCheckBox->setChecked(store->versionCheckEnabled());
    m_ui->steamPathSetting->init(QStringLiteral("Steam"), native(store->steamPath()));
    m_ui->arma3PathSetting->init(QStringLiteral("Arma 3"), native(store->arma3Path()));
    m_ui->modsPathSetting->init(QStringLiteral("Mod Download"), native(store->modDownloadPath()));
    m_ui->teamspeakPathSetting->init(QStringLiteral("TeamSpeak 3"), native(store->teamSpeak3Path()));
    m_ui->uploadSetting->init(QStringLiteral("Upload limit:"), store->maxUpload(), store->maxUploadEnabled());
    m_ui->downloadSetting->init(QStringLiteral("Download limit:"), store->maxDownload(),
                                store->maxDownloadEnabled());
    m_ui->portLineEdit->setText(store->port());
    m_ui->deltaPatchingCheckbox->setChecked(store->deltaPatchingEnabled());

    connect(m_ui->parametersLineEdit, &QLineEdit::editingFinished, this,
            [this] { settings()->setLaunchParameters(m_ui->parametersLineEdit->text()); });
    connect(m_ui->versionCheckBox, &QCheckBox::toggled, store, &SettingsModel::setVersionCheckEnabled);

    connect(m_ui->steamPathSetting, &PathSetting::textEdited, this,
            [this](const QString &path) { settings()->setSteamPath(path); });
    connect(m_ui->steamPathSetting, &PathSetting::resetPressed, this, [this] {
        settings()->resetSteamPath();
        m_ui->steamPathSetting->setValue(settings()->steamPath());
    });
    connect(m_ui->arma3PathSetting, &PathSetting::textEdited, this,
            [this](const QString &path) { settings()->setArma3Path(path); });
    connect(m_ui->arma3PathSetting, &PathSetting::resetPressed, this, [this] {
        settings()->resetArma3Path();
        m_ui->arma3PathSetting->setValue(settings()->arma3Path());
    });
    connect(m_ui->modsPathSetting, &PathSetting::textEdited, this, &MvSettingsView::onModPathEdited);
    connect(m_ui->modsPathSetting, &PathSetting::resetPressed, this, &MvSettingsView::resetModPath);
    connect(m_ui->teamspeakPathSetting, &PathSetting::textEdited, this,
            [this](const QString &path) { settings()->setTeamSpeak3Path(path); });
    connect(m_ui->teamspeakPathSetting, &PathSetting::resetPressed, this, [this] {
        settings()->resetTeamSpeak3Path();
        m_ui->teamspeakPathSetting->setValue(settings()->teamSpeak3Path());
    });

    connect(m_ui->uploadSetting, &OptionalSetting::checked, this,
            [this](bool enabled) { settings()->setMaxUploadEnabled(enabled); });
    connect(m_ui->uploadSetting, &OptionalSetting::valueChanged, this,
            [this](const QString &limit) { settings()->setMaxUpload(limit); });
    connect(m_ui->downloadSetting, &OptionalSetting::checked, this,
            [this](bool enabled) { settings()->setMaxDownloadEnabled(enabled); });
    connect(m_ui->downloadSetting, &OptionalSetting::valueChanged, this,
            [this](const QString &limit) { settings()->setMaxDownload(limit); });
    connect(m_ui->portLineEdit, &QLineEdit::editingFinished, this, [this] {
        // Unchanged, or the stored port put back by the validator: the engine need not listen
        // anew. Return and the loss of the focus both end the same editing.
        QLineEdit *edit = m_ui->portLineEdit;
        if (!edit->isModified())
            return;
        edit->setModified(false);
        settings()->setPort(edit->text(), true);
    });
    connect(m_ui->deltaPatchingCheckbox, &QCheckBox::toggled, store, &SettingsModel::setDeltaPatchingEnabled);

    connect(m_ui->reportButton, &QPushButton::clicked, this, [] { UrlOpener::open(bugReportUrl()); });
}

QString MvSettingsView::refusalReason(const QString &path)
{
    const QString target = FileUtils::comparablePath(path);
    if (m_modFolders) {
        for (const QString &modFolder : m_modFolders()) {
            if (FileUtils::isInside(target, modFolder))
                return QStringLiteral("Mod download directory cannot be set inside a mod directory!");
        }
    }
    // The program folder holds the settings and the engine's state: mods beside them would make
    // those look like mod folders to everything that tidies the download folder, and a mod named
    // like the program folder (or like a folder on the way to it) would have them tidied away as
    // files that do not belong to the mod.
    const OwnFolders::Conflict conflict = OwnFolders::conflict(target, OwnFolders::Use::DownloadFolder);
    if (conflict.place == OwnFolders::Place::PatchesFolder && !conflict.isNone())
        return QStringLiteral("Mod download directory cannot be set inside the patches directory!");
    if (conflict.relation == OwnFolders::Relation::Contains)
        return QStringLiteral(
            "Mod download directory cannot be set to a directory that holds the program directory!");
    if (!conflict.isNone())
        return QStringLiteral("Mod download directory cannot be set to the program directory!");
    return {};
}

void MvSettingsView::onModPathEdited(QString path)
{
    SettingsModel *store = settings();
    PathSetting *field = m_ui->modsPathSetting;

    // Steam names the folder "workshop" on Linux and "Workshop" elsewhere.
    if (QDir::cleanPath(QDir::fromNativeSeparators(path)).endsWith(QLatin1String("Workshop"), Qt::CaseInsensitive)) {
        showInvalidPath(QStringLiteral("Mod download directory cannot be set to Steam workshop directory!"));
        field->setValue(store->modDownloadPath());
        return;
    }

    const QString chosen = QDir::fromNativeSeparators(path);
    // The same folder spelled another way (a trailing "/", a link, "..") is no change; taken as
    // one, every mod would be moved onto itself.
    if (FileUtils::comparablePath(chosen) == FileUtils::comparablePath(store->modDownloadPath())) {
        LOG_INFO << "Mod download path unchanged: " << chosen;
        field->setValue(store->modDownloadPath());
        return;
    }

    const QString reason = refusalReason(chosen);
    if (!reason.isEmpty()) {
        LOG_WARNING << "Mod download path refused: " << chosen << " (" << reason << ")";
        showInvalidPath(reason);
        field->setValue(store->modDownloadPath());
        return;
    }

    const QList<QString> collisions = store->checkAndSetModDownloadPath(path);
    if (collisions.isEmpty())
        return;

    QMessageBox box(QMessageBox::Warning, QStringLiteral("File Collision Detected"),
                    QStringLiteral("The target destination already contains mod directories."));
    box.setInformativeText(QStringLiteral("What would you like to do?"));
    box.setDetailedText(QStringList(collisions).join(QLatin1Char('\n')));
    QPushButton *overwrite = box.addButton(QStringLiteral("Overwrite"), QMessageBox::AcceptRole);
    box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    QPushButton *useDestination = box.addButton(QStringLiteral("Use Destination Files"), QMessageBox::ActionRole);
    box.exec();

    if (box.clickedButton() == overwrite)
        store->setModDownloadPath(path, true);
    else if (box.clickedButton() == useDestination)
        store->setModDownloadPath(path, false);
}

void MvSettingsView::resetModPath()
{
    // The default folder is put to the same checks as a chosen one: it may be the folder in use
    // under another name, or already hold mods.
    onModPathEdited(QDir::toNativeSeparators(findArma3Path()));
    // Shows what the store holds now, whether the default folder was taken, refused or cancelled.
    m_ui->modsPathSetting->setValue(settings()->modDownloadPath());
}
