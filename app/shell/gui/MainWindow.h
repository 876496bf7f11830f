#pragma once

#include <QMainWindow>
#include <QScopedPointer>
#include <QTimer>

class IBandwidthMeter;
class MvSettingsView;
class MvTreeWidget;

namespace Ui {
class MainWindow;
}

// The desktop program's only window: the banner, the repository tree, the transfer rates and the
// settings page beside them. It is not told about progress: once it has the model's rate meter it
// refreshes the rates and every row each second.
class MainWindow final : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // Fills the settings page and starts the refresh. Called once.
    void setBandwidthMeter(IBandwidthMeter *meter);

    MvTreeWidget *treeWidget() const;
    MvSettingsView *settingsView() const;

private slots:
    void update();

private:
    Q_DISABLE_COPY_MOVE(MainWindow)

    QScopedPointer<Ui::MainWindow> m_ui;
    QTimer m_timer;
    IBandwidthMeter *m_meter = nullptr;
};
