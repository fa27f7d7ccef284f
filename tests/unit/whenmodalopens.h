#ifndef WHENMODALOPENS_H
#define WHENMODALOPENS_H

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <functional>

// Calls handler with the next modal widget once a person could act on it (on the screen and taking
// the keyboard); the dialog's own event loop runs the timer.
inline void whenModalOpens(const std::function<void(QWidget *)> &handler)
{
    auto *poll = new QTimer(qApp);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, handler] {
        QWidget *modal = QApplication::activeModalWidget();
        if (modal && modal->isVisible() && modal->isActiveWindow()) {
            poll->deleteLater();
            poll->stop();
            handler(modal);
        }
    });
    poll->start(10);
}

#endif
