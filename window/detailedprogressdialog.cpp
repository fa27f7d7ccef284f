#include "detailedprogressdialog.h"

#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace {

// Room for a usual line of figures, so that the dialog does not widen as they change.
constexpr int detailColumns = 52;

} // namespace

DetailedProgressDialog::DetailedProgressDialog(QWidget *parent)
    : QDialog(parent),
      label(new QLabel),
      details(new QLabel),
      bar(new QProgressBar),
      // Named by setCancelButtonText(), with the words of whoever shows the dialog.
      cancelButton(new QPushButton)
{
    // Where the style puts a progress dialog's text.
    const auto alignment
        = Qt::Alignment(style()->styleHint(QStyle::SH_ProgressDialog_TextLabelAlignment, nullptr, this));
    label->setAlignment(alignment);
    details->setAlignment(alignment);
    details->setMinimumWidth(details->fontMetrics().averageCharWidth() * detailColumns);
    // An empty line keeps its room, so that the bar does not move when the figures come and go.
    details->setMinimumHeight(details->fontMetrics().height());
    bar->setRange(0, 100);
    bar->setValue(0);
    connect(cancelButton, &QPushButton::clicked, this, &DetailedProgressDialog::reject);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(cancelButton);
    if (style()->styleHint(QStyle::SH_ProgressDialog_CenterCancelButton, nullptr, this))
        buttons->addStretch();

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(label, 1);
    layout->addWidget(details);
    layout->addWidget(bar);
    layout->addLayout(buttons);
}

QString DetailedProgressDialog::labelText() const
{
    return label->text();
}

void DetailedProgressDialog::setLabelText(const QString &text)
{
    label->setText(text);
    growToFit();
}

void DetailedProgressDialog::setDetailText(const QString &text)
{
    details->setText(text);
    growToFit();
}

void DetailedProgressDialog::setCancelButtonText(const QString &text)
{
    cancelButton->setText(text);
}

void DetailedProgressDialog::setCancelEnabled(bool enabled)
{
    cancelButton->setEnabled(enabled);
}

void DetailedProgressDialog::setRange(int minimum, int maximum)
{
    bar->setRange(minimum, maximum);
}

void DetailedProgressDialog::setValue(int value)
{
    bar->setValue(value);
}

int DetailedProgressDialog::value() const
{
    return bar->value();
}

int DetailedProgressDialog::maximum() const
{
    return bar->maximum();
}

// Escape and a close come here as well as Cancel. The dialog stays: its owner decides when it goes.
void DetailedProgressDialog::reject()
{
    emit canceled();
}

// A window manager that minimises the window hides the dialog too, spontaneously; that is no cancel.
void DetailedProgressDialog::hideEvent(QHideEvent *event)
{
    QDialog::hideEvent(event);
    if (!event->spontaneous())
        emit hidden();
}

// A longer line widens the dialog; a shorter one leaves it as it is, so that it does not jump with each
// change.
void DetailedProgressDialog::growToFit()
{
    const QSize wanted = sizeHint().expandedTo(size());
    if (wanted != size())
        resize(wanted);
}
