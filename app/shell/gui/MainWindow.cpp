#include "shell/gui/MainWindow.h"

#include <utility>

#include <QCoreApplication>
#include <QEvent>
#include <QScreen>
#include <QSplitter>

#include "foundation/Global.h"
#include "foundation/SettingsModel.h"
#include "model/IBandwidthMeter.h"
#include "model/ModAdapter.h"
#include "model/ModName.h"
#include "shell/gui/MvTreeItem.h"
#include "ui_MainWindow.h"

namespace {
// The settings page opens beside the tree. Squeezed into the window's old width, the tree would
// scroll sideways and hide its buttons: the window grows by the page's width instead (as far as
// the screen allows) and gives it back when the page closes, unless the player has resized the
// window meanwhile. A maximized or full-screen window keeps its size and the tree gives way.
class SettingsPageRoom final : public QObject
{
public:
    SettingsPageRoom(QWidget *window, QSplitter *splitter, QWidget *page)
        : QObject(page)
        , m_window(window)
        , m_splitter(splitter)
        , m_page(page)
    {
        // The tree's side takes what the window gains or loses; the page keeps its width.
        m_splitter->setStretchFactor(0, 1);
        m_splitter->setStretchFactor(1, 0);
        page->installEventFilter(this);
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // The page also sees show and hide events when the whole window is shown, hidden or
        // minimized: only its own opening and closing count.
        if (watched == m_page) {
            if (event->type() == QEvent::Show && !m_open && !m_page->isHidden())
                opened();
            else if (event->type() == QEvent::Hide && m_open && m_page->isHidden())
                closed();
        }
        return false;
    }

private:
    bool keepsItsSize() const
    {
        return m_window->windowState().testAnyFlags(Qt::WindowMaximized | Qt::WindowFullScreen);
    }

    void opened()
    {
        m_open = true;
        m_grownTo = -1;
        // Shown with the window, the page is laid out with it.
        if (!m_window->isVisible())
            return;
        const int page = m_page->sizeHint().expandedTo(m_page->minimumSizeHint()).width();
        const int handle = m_splitter->handleWidth();
        const int pane = m_splitter->widget(0)->width();
        if (!keepsItsSize()) {
            int width = m_window->width() + page + handle;
            if (const QScreen *screen = m_window->screen()) {
                const int frame = m_window->frameGeometry().width() - m_window->width();
                width = qMin(width, screen->availableGeometry().width() - frame);
            }
            if (width > m_window->width()) {
                m_widthBefore = m_window->width();
                m_window->resize(width, m_window->height());
                m_grownTo = m_window->width();
            }
        }
        // The splitter would share the width by the two sides' hints; the tree keeps its width
        // when the window could grow, else the page takes its width from the tree. The page's
        // handle appears only once the splitter has seen the page shown, and takes its width from
        // the tree's side, which alone stretches.
        const int grownBy = m_grownTo >= 0 ? m_grownTo - m_widthBefore : 0;
        m_splitter->setSizes({qMax(0, pane + grownBy - page), page});
    }

    void closed()
    {
        m_open = false;
        const int grownTo = std::exchange(m_grownTo, -1);
        if (grownTo < 0 || m_window->width() != grownTo || keepsItsSize())
            return;
        // Until the layouts have seen the page go, the window's minimum width still holds it. The
        // news passes up one posted request at a time: splitter, central widget, window.
        QMetaObject::invokeMethod(this, [this, grownTo] {
            for (int level = 0; level < 3; ++level)
                QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            if (!m_open && m_window->width() == grownTo && !keepsItsSize())
                m_window->resize(m_widthBefore, m_window->height());
        }, Qt::QueuedConnection);
    }

    QWidget *const m_window;
    QSplitter *const m_splitter;
    QWidget *const m_page;
    bool m_open = false;
    int m_widthBefore = 0;
    int m_grownTo = -1;
};
} // namespace

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , m_ui(new Ui::MainWindow)
{
    m_ui->setupUi(this);
    m_ui->topBar->setSettingsView(m_ui->settingsView);
    new SettingsPageRoom(this, m_ui->splitter, m_ui->settingsView);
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
