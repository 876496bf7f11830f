#include "shell/gui/OptionalSetting.h"

#include <QIntValidator>

#include "ui_OptionalSetting.h"

OptionalSetting::OptionalSetting(QWidget *parent)
    : QWidget(parent)
    , m_ui(new Ui::OptionalSetting)
    , m_validator(new QIntValidator(this))
{
    m_ui->setupUi(this);
    m_ui->lineEdit->setValidator(m_validator);
}

OptionalSetting::~OptionalSetting() = default;

void OptionalSetting::init(const QString &label, const QString &value, bool checked)
{
    m_ui->checkBox->setText(label);
    m_ui->lineEdit->setText(value);
    connect(m_ui->checkBox, &QCheckBox::clicked, this, &OptionalSetting::checked);
    connect(m_ui->lineEdit, &QLineEdit::editingFinished, this,
            [this] { emit valueChanged(m_ui->lineEdit->text()); });
    m_ui->checkBox->setChecked(checked);
    // The form ticks the box, so an unticked start needs no toggle to disable the field; a ticked
    // one does not toggle either, so set both ends explicitly.
    m_ui->lineEdit->setEnabled(checked);
}

void OptionalSetting::setRange(int minimum, int maximum)
{
    m_validator->setRange(minimum, maximum);
    fitNumbers(m_ui->lineEdit, minimum, maximum);
}

void OptionalSetting::fitNumbers(QLineEdit *edit, int minimum, int maximum)
{
    // However narrow the page, a number the field accepts stays whole in it. A field's size hint
    // is room for 17 "x" and its frame.
    const QFontMetrics metrics = edit->fontMetrics();
    const int frame = edit->sizeHint().width() - 17 * metrics.horizontalAdvance(QLatin1Char('x'));
    const int digits = qMax(metrics.horizontalAdvance(QString::number(minimum)),
                            metrics.horizontalAdvance(QString::number(maximum)));
    edit->setMinimumWidth(digits + frame);
}

QCheckBox *OptionalSetting::checkBox() const
{
    return m_ui->checkBox;
}

QLineEdit *OptionalSetting::lineEdit() const
{
    return m_ui->lineEdit;
}
