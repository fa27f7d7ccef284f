#include "dragsource.h"

#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>

DragSource::DragSource(const QList<QUrl> &urls, const QString &text, Qt::DropActions actions, QWidget *parent)
    : QWidget(parent), urls(urls), text(text), actions(actions)
{
    setWindowTitle(QStringLiteral("Drag source"));
    setFixedSize(160, 80);
}

void DragSource::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    auto *drag = new QDrag(this);
    drag->setMimeData(payload());
    // The drag grabs the pointer only inside exec(), so the start is announced from its event loop:
    // pointer motion sent before then would not be part of the drag.
    QTimer::singleShot(0, this, &DragSource::dragStarted);
    const Qt::DropAction preferred = (actions & Qt::CopyAction) ? Qt::CopyAction : Qt::MoveAction;
    emit dragEnded(drag->exec(actions, preferred));
}

void DragSource::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::lightGray);
    painter.drawText(rect(), Qt::AlignCenter, QStringLiteral("Drag me"));
    // The first paint means the window is on screen and can take the press.
    if (!announced) {
        announced = true;
        emit shown(mapToGlobal(rect().center()));
    }
}

QMimeData *DragSource::payload() const
{
    auto *data = new QMimeData;
    if (!urls.isEmpty())
        data->setUrls(urls);
    if (!text.isEmpty())
        data->setText(text);
    return data;
}
