/*
 * Flips the visibility of the settings widget it was given at each press of the button; until one
 * is set, a press does nothing.
 */
#include "shell/gui/MvBannerBar.h"

#include "ui_MvBannerBar.h"

MvBannerBar::MvBannerBar(QWidget *parent)
    : QWidget(parent)
    , m_ui(new Ui::MvBannerBar)
{
    m_ui->setupUi(this);
    connect(m_ui->settingsButton, &QPushButton::pressed, this, &MvBannerBar::toggleSettingsView);
}

MvBannerBar::~MvBannerBar() = default;

void MvBannerBar::setSettingsView(QWidget *settingsView)
{
    m_settingsView = settingsView;
}

void MvBannerBar::toggleSettingsView()
{
    if (m_settingsView)
        m_settingsView->setVisible(m_settingsView->isHidden());
}
