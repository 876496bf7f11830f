#include "shell/gui/MainWindow.h"

#include <utility>

#include <QCoreApplication>
#include <QEvent>
#include <QScreen>
#include <QSplitter>
#include <QWindowStateChangeEvent>

#include "foundation/Global.h"
#include "foundation/SettingsModel.h"
#include "model/IBandwidthMeter.h"
#include "model/ModAdapter.h"
#include "model/ModName.h"
#include "shell/gui/MvTreeItem.h"
#include "shell/gui/MvTreeWidget.h"
#include "ui_MainWindow.h"

namespace {
bool keepsItsSize(const QWidget *window)
{
    return window->windowState().testAnyFlags(Qt::WindowMaximized | Qt::WindowFullScreen);
}

// The settings page opens beside the tree. Squeezed into the window's old size, the tree would cut
// its names or hide its buttons: the window takes the page's room (its width, and the height the
// page needs) when the page opens, as far as the screen allows, and gives exactly that room back
// when it closes. A maximized or full-screen window keeps its size and the tree gives way; the room
// is then taken from, or given back to, the window's normal size when it is restored. Where the
// screen has too little room for both, the tree keeps what its names and statuses need and the
// page takes the rest, down to what its own fields need.
class SettingsPageRoom final : public QObject
{
public:
    SettingsPageRoom(QWidget *window, QSplitter *splitter, QWidget *page, MvTreeWidget *tree)
        : QObject(page)
        , m_window(window)
        , m_splitter(splitter)
        , m_page(page)
        , m_tree(tree)
    {
        // The tree's side takes what the window gains or loses; the page keeps its width.
        m_splitter->setStretchFactor(0, 1);
        m_splitter->setStretchFactor(1, 0);
        page->installEventFilter(this);
        window->installEventFilter(this);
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
        } else if (watched == m_window && (event->type() == QEvent::Resize || event->type() == QEvent::Move)) {
            // A maximized window may have no frame; once restored it has its frame again, though
            // the window manager may tell so only after the window has its size back.
            if (!keepsItsSize(m_window) && m_window->isVisible())
                m_frame = m_frame.expandedTo(m_window->frameGeometry().size() - m_window->size());
        } else if (watched == m_window && event->type() == QEvent::WindowStateChange) {
            const auto *change = static_cast<QWindowStateChangeEvent *>(event);
            if (change->oldState().testAnyFlags(Qt::WindowMaximized | Qt::WindowFullScreen) && !keepsItsSize(m_window))
                restored();
        }
        return false;
    }

private:
    void opened()
    {
        m_open = true;
        // Shown with the window, the page is laid out with it.
        if (!m_window->isVisible())
            return;
        if (keepsItsSize(m_window)) {
            m_normalSize = m_window->normalGeometry().size();
            share(m_window->width());
        } else {
            takeRoom(m_window->size());
        }
    }

    void closed()
    {
        m_open = false;
        if (!keepsItsSize(m_window))
            giveRoom(m_window->size());
        else
            m_normalSize = m_window->normalGeometry().size();
    }

    // Back from maximized or full screen to the normal size, which holds the page's room exactly
    // when the page was open the last time the window had that size.
    void restored()
    {
        if (m_open && !m_roomTaken)
            takeRoom(m_normalSize.isValid() ? m_normalSize : m_window->size());
        else if (!m_open && m_roomTaken)
            giveRoom(m_normalSize.isValid() ? m_normalSize : m_window->size());
    }

    void takeRoom(QSize from)
    {
        // A page closed and opened again before its room was given back takes it from the size
        // the window was to get back.
        if (m_givingBack.isValid())
            from = std::exchange(m_givingBack, QSize());
        // The window's margins around the splitter stay as they are.
        const QSize around = m_window->size() - m_splitter->size();
        QSize size(from.width() + preferredPageWidth() + m_splitter->handleWidth(),
                   qMax(from.height(), around.height() + m_splitter->minimumSizeHint().height()));
        if (const QScreen *screen = m_window->screen()) {
            const QSize frame = m_frame.expandedTo(m_window->frameGeometry().size() - m_window->size());
            size = size.boundedTo(screen->availableGeometry().size() - frame);
        }
        size = size.expandedTo(from);
        m_taken = size - from;
        m_roomTaken = true;
        m_window->resize(size);
        share(size.width());
    }

    void giveRoom(QSize from)
    {
        const QSize taken = std::exchange(m_taken, QSize());
        m_roomTaken = false;
        if (taken.isNull())
            return;
        m_givingBack = from - taken;
        // Until the layouts have seen the page go, the window's minimum size still holds it. The
        // news passes up one posted request at a time: splitter, central widget, window.
        QMetaObject::invokeMethod(this, [this] {
            for (int level = 0; level < 3; ++level)
                QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            const QSize size = std::exchange(m_givingBack, QSize());
            if (size.isValid() && !m_open && !keepsItsSize(m_window))
                m_window->resize(size);
        }, Qt::QueuedConnection);
    }

    // The splitter's width for a window that width: the tree keeps what shows its names and
    // statuses whole, the page takes the rest, between what its fields need and what it prefers.
    // The page's handle appears only once the splitter has seen the page shown, and takes its
    // width from the tree's side, which alone stretches.
    void share(int windowWidth)
    {
        const int width = windowWidth - (m_window->width() - m_splitter->width()) - m_splitter->handleWidth();
        const QWidget *pane = m_splitter->widget(0);
        const int tree = qMax(pane->minimumSizeHint().width(), pane->width() - m_tree->width() + m_tree->readableWidth());
        const int page = qBound(m_page->minimumSizeHint().width(), width - tree, preferredPageWidth());
        m_splitter->setSizes({qMax(0, width - page), page});
    }

    int preferredPageWidth() const { return m_page->sizeHint().expandedTo(m_page->minimumSizeHint()).width(); }

    QWidget *const m_window;
    QSplitter *const m_splitter;
    QWidget *const m_page;
    MvTreeWidget *const m_tree;
    bool m_open = false;
    // The room the window's normal size holds for the page, while it holds it.
    bool m_roomTaken = false;
    QSize m_taken;
    // The normal size of a window maximized when the page opened or closed; the size a window is
    // to get back once its layouts have let the page go.
    QSize m_normalSize;
    QSize m_givingBack;
    // The frame the window manager puts around the window in its normal size.
    QSize m_frame{0, 0};
};
} // namespace

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , m_ui(new Ui::MainWindow)
{
    m_ui->setupUi(this);
    m_ui->topBar->setSettingsView(m_ui->settingsView);
    new SettingsPageRoom(this, m_ui->splitter, m_ui->settingsView, m_ui->treeWidget);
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

// Defined here because QScopedPointer needs the complete Ui::MainWindow to delete it.
MainWindow::~MainWindow() = default;

void MainWindow::setBandwidthMeter(IBandwidthMeter *meter)
{
    // Set before the timer starts, since update() uses the meter without a null check.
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
