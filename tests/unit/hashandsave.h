#ifndef HASHANDSAVE_H
#define HASHANDSAVE_H

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QMetaObject>
#include <QMimeData>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <functional>

// A message box as one line: its kind, title and text.
inline QString message(QMessageBox::Icon icon, const QString &title, const QString &text)
{
    QString kind = QStringLiteral("other box");
    if (icon == QMessageBox::Warning)
        kind = QStringLiteral("warning");
    else if (icon == QMessageBox::Information)
        kind = QStringLiteral("information");
    return QStringLiteral("%1: %2 / %3").arg(kind, title, text);
}

inline QString message(const QMessageBox &box)
{
    return message(box.icon(), box.windowTitle(), box.text());
}

inline QString success(const QString &outputPath)
{
    return message(QMessageBox::Information, QStringLiteral("Success"),
        QStringLiteral("Hashes saved to:\n") + outputPath);
}

inline QString openFailure()
{
    return message(QMessageBox::Warning, QStringLiteral("Error"),
        QStringLiteral("Failed to open output file for writing."));
}

inline QString writeFailure()
{
    return message(
        QMessageBox::Warning, QStringLiteral("Error"), QStringLiteral("Failed to write output file."));
}

// Adds files as a file manager does: a drag that enters the window and is dropped on it. Tells whether
// every path became a row of the list.
inline bool dropFiles(QWidget &window, const QStringList &paths)
{
    const auto *list = window.findChild<QListWidget *>();
    const int rowsBefore = list->count();
    QList<QUrl> urls;
    for (const QString &path : paths)
        urls.append(QUrl::fromLocalFile(path));
    QMimeData data;
    data.setUrls(urls);
    const QPoint centre = window.rect().center();
    QDragEnterEvent enter(centre, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&window, &enter);
    if (!enter.isAccepted())
        return false;
    QDropEvent drop(QPointF(centre), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&window, &drop);
    return list->count() == rowsBefore + paths.size();
}

inline void setOutputPath(QWidget &window, const QString &path)
{
    window.findChild<QLineEdit *>()->setText(path);
}

// Whether a person could act on the widget yet: it is on the screen and takes the keyboard. Before
// then a key sent to it is not what a person's key would be, and may be lost.
inline bool canBeActedOn(const QWidget *widget)
{
    return widget->isVisible() && widget->isActiveWindow();
}

// Runs the window's "Hash and Save" action and hands every modal widget that opens meanwhile to seen,
// once each and only once a person could act on it; message boxes are then answered with OK, as the
// user would. Each of them runs an event loop of its own, which runs the timer that watches for them.
inline void runHashAndSave(QWidget &window, const std::function<void(QWidget *)> &seen)
{
    QWidget *lastSeen = nullptr;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &poll, [&] {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || !canBeActedOn(modal))
            return;
        auto *box = qobject_cast<QMessageBox *>(modal);
        // An answered box is gone, and the next may take its address; anything else stays up a while.
        if (!box && modal == lastSeen)
            return;
        lastSeen = modal;
        seen(modal);
        if (box)
            box->done(QMessageBox::Ok);
    });
    poll.start(10);
    QMetaObject::invokeMethod(&window, "hashAndSave");
}

// Runs "Hash and Save" and returns the message boxes it showed, leaving a progress dialog alone.
inline QStringList hashAndSave(QWidget &window)
{
    QStringList shown;
    runHashAndSave(window, [&shown](QWidget *modal) {
        if (const auto *box = qobject_cast<QMessageBox *>(modal))
            shown.append(message(*box));
    });
    return shown;
}

#endif
