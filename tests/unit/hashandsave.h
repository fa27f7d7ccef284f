#ifndef HASHANDSAVE_H
#define HASHANDSAVE_H

#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QStringList>
#include <QTimer>
#include <QWidget>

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

inline QString success(const QString &outputPath)
{
    return message(QMessageBox::Information, QStringLiteral("Success"),
        QStringLiteral("Hashes saved to:\n") + outputPath);
}

// Runs the window's "Hash and Save" action and answers every message box it opens with OK, as the user
// would, leaving a progress dialog alone. The boxes are modal, so their own event loop runs the timer
// that answers them.
inline QStringList hashAndSave(QWidget &window)
{
    QStringList shown;
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, &answer, [&shown] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        shown.append(message(box->icon(), box->windowTitle(), box->text()));
        box->done(QMessageBox::Ok);
    });
    answer.start(10);
    QMetaObject::invokeMethod(&window, "hashAndSave");
    return shown;
}

#endif
