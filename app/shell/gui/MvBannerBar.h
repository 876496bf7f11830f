#pragma once

#include <QScopedPointer>
#include <QWidget>

namespace Ui {
class MvBannerBar;
}

// The strip above the tree: the program's header image and the button that shows and hides the
// settings page.
class MvBannerBar final : public QWidget
{
    Q_OBJECT

public:
    explicit MvBannerBar(QWidget *parent = nullptr);
    ~MvBannerBar() override;

    void setSettingsView(QWidget *settingsView);

private:
    Q_DISABLE_COPY_MOVE(MvBannerBar)

    void toggleSettingsView();

    QScopedPointer<Ui::MvBannerBar> m_ui;
    QWidget *m_settingsView = nullptr;
};
