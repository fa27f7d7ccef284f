#ifndef WHENMODALOPENS_H
#define WHENMODALOPENS_H

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <functional>

// Calls handler with the next modal widget once it is open; the dialog's own event loop runs the timer.
inline void whenModalOpens(const std::function<void(QWidget *)> &handler)
{
    auto *poll = new QTimer(qApp);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, handler] {
        if (QWidget *modal = QApplication::activeModalWidget()) {
            poll->deleteLater();
            poll->stop();
            handler(modal);
        }
    });
    poll->start(10);
}

#endif
