#include "shell/gui/PathSetting.h"

#include <QDir>

#include "ui_PathSetting.h"

PathSetting::PathSetting(QWidget *parent)
    : QWidget(parent)
    , m_ui(new Ui::PathSetting)
    , m_dialog(new QFileDialog(nullptr, QString(), QString(), QString()))
{
    m_ui->setupUi(this);
    connect(m_ui->browseButton, &QPushButton::pressed, this, &PathSetting::browse);
    connect(m_ui->resetButton, &QPushButton::pressed, this, &PathSetting::resetPressed);
    connect(m_dialog.get(), &QFileDialog::fileSelected, this, &PathSetting::setValueUser);
    // The field is narrower than most paths and, disabled, cannot be scrolled: its tool tip shows
    // the whole path.
    connect(m_ui->lineEdit, &QLineEdit::textChanged, m_ui->lineEdit, &QWidget::setToolTip);
}

PathSetting::~PathSetting() = default;

void PathSetting::init(const QString &label, const QString &value)
{
    m_ui->label->setText(label);
    m_ui->lineEdit->setText(value);
}

void PathSetting::setValue(const QString &path)
{
    m_ui->lineEdit->setText(QDir::toNativeSeparators(path));
}

QString PathSetting::value() const
{
    return m_ui->lineEdit->text();
}

QFileDialog *PathSetting::fileDialog() const
{
    return m_dialog.get();
}

void PathSetting::setValueUser(QString value)
{
    // The chooser reports the folder before it closes: a message box about the folder would open
    // behind it, under its completion list. Hidden, it takes the list with it.
    m_dialog->hide();
    setValue(value);
    emit textEdited(m_ui->lineEdit->text());
}

void PathSetting::browse()
{
    m_dialog->setDirectory(QDir::fromNativeSeparators(m_ui->lineEdit->text()));
    m_dialog->setFileMode(QFileDialog::Directory);
    m_dialog->show();
}
