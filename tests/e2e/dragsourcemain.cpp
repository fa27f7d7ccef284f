// Drags the URLs or the text given on the command line onto whatever window lies under the pointer
// when the mouse button is released. It offers to copy, move or link the data, or with --move-only
// only to move it, as a source that deletes what the target took. It reports on standard output, one
// line each:
//   ready X Y          the window is shown; press the left button at X,Y (screen coordinates)
//   exec started       the drag holds the pointer; move it to the target and watch for a status
//   status accept|refuse   the target's answer to the latest position
//   result ACTION      what QDrag::exec() returned: copy, move, link or ignore
//   finished accept|refuse  the target has taken the drop and is done with the data
// After an accepted drop the program stays until the target says it has finished, since the target
// reads the data from this process only after exec() has returned.
#include "dragsource.h"
#include "xdndwatcher.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>

#include <cstdio>

namespace {

void report(const QString &line)
{
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

QString actionName(Qt::DropAction action)
{
    switch (action) {
    case Qt::CopyAction:
        return QStringLiteral("copy");
    case Qt::MoveAction:
        return QStringLiteral("move");
    case Qt::LinkAction:
        return QStringLiteral("link");
    default:
        return QStringLiteral("ignore");
    }
}

// Longer than any test waits for a drop, shorter than the test's own time limit.
constexpr int finishTimeout = 60000;

QString answer(bool accepted)
{
    return accepted ? QStringLiteral("accept") : QStringLiteral("refuse");
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Starts a drag of URLs or text on mouse press."));
    parser.addHelpOption();
    const QCommandLineOption textOption(
        QStringLiteral("text"), QStringLiteral("Plain text to drag."), QStringLiteral("text"));
    parser.addOption(textOption);
    const QCommandLineOption moveOnlyOption(
        QStringLiteral("move-only"), QStringLiteral("Offer only to move the data."));
    parser.addOption(moveOnlyOption);
    parser.addPositionalArgument(
        QStringLiteral("urls"), QStringLiteral("URLs to drag."), QStringLiteral("[url...]"));
    parser.process(app);

    QList<QUrl> urls;
    for (const QString &argument : parser.positionalArguments())
        urls.append(QUrl(argument, QUrl::StrictMode));
    if (urls.isEmpty() && !parser.isSet(textOption))
        parser.showHelp(2);

    auto *x11 = app.nativeInterface<QNativeInterface::QX11Application>();
    if (!x11) {
        report(QStringLiteral("error: not running on X11"));
        return 2;
    }
    XdndWatcher watcher(x11->connection());
    app.installNativeEventFilter(&watcher);

    const Qt::DropActions actions = parser.isSet(moveOnlyOption)
        ? Qt::DropActions(Qt::MoveAction)
        : Qt::CopyAction | Qt::MoveAction | Qt::LinkAction;
    DragSource source(urls, parser.value(textOption), actions);
    QObject::connect(&source, &DragSource::shown,
        [](const QPoint &centre) { report(QStringLiteral("ready %1 %2").arg(centre.x()).arg(centre.y())); });
    QObject::connect(&source, &DragSource::dragStarted, [] { report(QStringLiteral("exec started")); });
    QObject::connect(&watcher, &XdndWatcher::statusReceived,
        [](bool accepted) { report(QStringLiteral("status ") + answer(accepted)); });
    QObject::connect(&watcher, &XdndWatcher::finishedReceived, &app, [](bool accepted) {
        report(QStringLiteral("finished ") + answer(accepted));
        QCoreApplication::quit();
    });
    QObject::connect(&source, &DragSource::dragEnded, &app, [](Qt::DropAction action) {
        report(QStringLiteral("result ") + actionName(action));
        if (action == Qt::IgnoreAction) {
            QCoreApplication::quit();
            return;
        }
        QTimer::singleShot(finishTimeout, [] {
            report(QStringLiteral("error: the target did not finish the drop"));
            QCoreApplication::exit(1);
        });
    });

    // Placed away from the top left corner, where the window under test opens without a window manager.
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    source.move(screen.right() - source.width() - 40, screen.top() + 40);
    source.show();
    return QApplication::exec();
}
