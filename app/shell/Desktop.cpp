#include "shell/Desktop.h"

#include <QMetaObject>
#include <QObject>
#include <QPixmap>

#include "foundation/Global.h"
#include "foundation/LogStatement.h"
#include "model/TreeModel.h"
#include "shell/Shutdown.h"
#include "shell/gui/MainWindow.h"
#include "shell/gui/MvTreeWidget.h"

namespace {

// MORVANE_SCREENSHOT names a PNG file the window is saved to when the event loop ends, for runs
// without anyone watching the screen (end-to-end tests, bug reports): refreshed from the model
// once more and with every repository opened, so the picture shows each mod's last status.
void saveScreenshot(MainWindow *window)
{
    const QString file = QString::fromLocal8Bit(qgetenv("MORVANE_SCREENSHOT"));
    if (file.isEmpty())
        return;
    QMetaObject::invokeMethod(window, "update", Qt::DirectConnection);
    window->treeWidget()->expandAll();
    if (window->grab().save(file, "PNG"))
        LOG_INFO << "Window saved to " << file;
    else
        LOG_WARNING << "Unable to save the window to " << file;
}

} // namespace

void showDesktop(MainWindow *window, TreeModel *model)
{
    window->show();
    LOG_INFO << "Window shown";
    window->setBandwidthMeter(model);
    MvTreeWidget *tree = window->treeWidget();
    tree->setRepositories(model->repositories());
    // Both on the main thread: the rows are rebuilt while the model emits, before the next refresh.
    QObject::connect(model, &TreeModel::repositoriesChanged, tree, &MvTreeWidget::setRepositories);
}

void shutDownDesktop(MainWindow *window, TreeModel *model, int result)
{
    LOG_INFO << "Shutting down (" << result << ")";
    saveScreenshot(window);
    model->stopAll();
    // The settings store must not move folders through a model that is going.
    treeModelInstance.store(nullptr);
    delete window;
    stopWorkerThread(result);
}
