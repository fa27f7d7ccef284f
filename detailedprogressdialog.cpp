#include "detailedprogressdialog.h"

#include <QEvent>
#include <QLabel>
#include <QProgressBar>
#include <QStyle>

namespace {

// Room for a usual line of figures, so that the dialog does not widen as they change.
constexpr int detailColumns = 52;

} // namespace

DetailedProgressDialog::DetailedProgressDialog(QWidget *parent)
    : QProgressDialog(parent),
      // The dialog's own label and bar, the only ones it has made.
      label(findChild<QLabel *>(QString(), Qt::FindDirectChildrenOnly)),
      bar(findChild<QProgressBar *>(QString(), Qt::FindDirectChildrenOnly)),
      details(new QLabel(this))
{
    details->setAlignment(label->alignment());
    details->setMinimumWidth(details->fontMetrics().averageCharWidth() * detailColumns);
}

void DetailedProgressDialog::setDetailText(const QString &text)
{
    details->setText(text);
    // Like the label's own text, a longer line widens the dialog; a shorter one leaves it as it is.
    const QSize wanted = sizeHint().expandedTo(size());
    if (wanted != size())
        resize(wanted);
}

QSize DetailedProgressDialog::sizeHint() const
{
    const QSize hint = QProgressDialog::sizeHint();
    const QSize detail = detailSize();
    const int spacing = style()->pixelMetric(QStyle::PM_LayoutVerticalSpacing, nullptr, this);
    const int margins = style()->pixelMetric(QStyle::PM_LayoutLeftMargin, nullptr, this)
        + style()->pixelMetric(QStyle::PM_LayoutRightMargin, nullptr, this);
    return QSize(qMax(hint.width(), detail.width() + margins), hint.height() + detail.height() + spacing);
}

// QProgressDialog lays out its children again for a new style, giving the label all the room above the
// bar once more.
void DetailedProgressDialog::changeEvent(QEvent *event)
{
    QProgressDialog::changeEvent(event);
    if (event->type() == QEvent::StyleChange)
        placeDetails();
}

// QProgressDialog gives its label all the room above the bar; the details take the lower part of it.
void DetailedProgressDialog::resizeEvent(QResizeEvent *event)
{
    QProgressDialog::resizeEvent(event);
    placeDetails();
}

QSize DetailedProgressDialog::detailSize() const
{
    const QSize hint = details->sizeHint();
    return QSize(
        qMax(hint.width(), details->minimumWidth()), qMax(hint.height(), details->fontMetrics().height()));
}

void DetailedProgressDialog::placeDetails()
{
    // From the bar up, so that placing them again after another layout changes nothing.
    const int spacing = style()->pixelMetric(QStyle::PM_LayoutVerticalSpacing, nullptr, this);
    const int height = detailSize().height();
    const QRect area = label->geometry();
    const int detailTop = bar->y() - spacing - height;
    details->setGeometry(area.left(), detailTop, area.width(), height);
    label->setGeometry(area.left(), area.top(), area.width(), qMax(0, detailTop - spacing - area.top()));
}
