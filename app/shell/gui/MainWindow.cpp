#include "shell/gui/MainWindow.h"

#include "foundation/Global.h"
#include "foundation/SettingsModel.h"
#include "model/IBandwidthMeter.h"
#include "model/ModAdapter.h"
#include "model/ModName.h"
#include "shell/gui/MvTreeItem.h"
#include "ui_MainWindow.h"

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , m_ui(new Ui::MainWindow)
{
    m_ui->setupUi(this);
    m_ui->topBar->setSettingsView(m_ui->settingsView);
    setWindowTitle(QStringLiteral("Morvane ") + appVersion);

    // The settings page refuses a download folder inside a mod's folder: the mods are the rows.
    MvTreeWidget *tree = m_ui->treeWidget;
    m_ui->settingsView->setModFolderSource([tree] {
        QStringList folders;
        const QString downloadFolder = SettingsModel::instance()->modDownloadPath();
        for (const MvTreeItem *row : tree->rows()) {
            if (ModAdapter *adapter = row->modAdapter()) {
                const QString name = adapter->name();
                if (ModName::isValid(name))
                    folders << downloadFolder + QLatin1Char('/') + name;
                const QString path = adapter->path();
                if (!path.isEmpty())
                    folders << path;
            }
        }
        return folders;
    });
}

MainWindow::~MainWindow() = default;

void MainWindow::setBandwidthMeter(IBandwidthMeter *meter)
{
    m_meter = meter;
    m_ui->settingsView->loadSettings();
    m_timer.setInterval(1000);
    connect(&m_timer, &QTimer::timeout, this, &MainWindow::update, Qt::UniqueConnection);
    m_timer.start();
}

MvTreeWidget *MainWindow::treeWidget() const
{
    return m_ui->treeWidget;
}

MvSettingsView *MainWindow::settingsView() const
{
    return m_ui->settingsView;
}

void MainWindow::update()
{
    m_ui->dlValueLabel->setText(m_meter->downloadText());
    m_ui->ulValueLabel->setText(m_meter->uploadText());
    m_ui->treeWidget->update();
}
