#include "shell/gui/PathSetting.h"

#include <QDir>

#include "ui_PathSetting.h"

PathSetting::PathSetting(QWidget *parent)
    : QWidget(parent)
    , m_ui(new Ui::PathSetting)
{
    m_ui->setupUi(this);
    connect(m_ui->browseButton, &QPushButton::pressed, this, &PathSetting::browse);
    connect(m_ui->resetButton, &QPushButton::pressed, this, &PathSetting::resetPressed);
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
    // Made when first needed: a chooser starts a thread that reads the folder it shows, and a
    // start-up that ends early (a broken repository document) would leave it running into the
    // process's exit, where it prints Qt's warnings about types already torn down.
    if (!m_dialog) {
        m_dialog.reset(new QFileDialog(nullptr, QString(), QString(), QString()));
        connect(m_dialog.get(), &QFileDialog::fileSelected, this, &PathSetting::setValueUser);
    }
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
    QFileDialog *dialog = fileDialog();
    dialog->setDirectory(QDir::fromNativeSeparators(m_ui->lineEdit->text()));
    dialog->setFileMode(QFileDialog::Directory);
    dialog->show();
}
