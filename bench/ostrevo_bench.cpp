// Times the window's own code paths as a user meets them, for scripts/benchmark:
//   ostrevo_bench drop COUNT FOLDER   a drop of COUNT paths in FOLDER: until the drop handler has
//                                     returned, and until the window has painted the new rows
//   ostrevo_bench hash LIST OUTPUT    "Hash and Save" over the paths in LIST (one a line), written to
//                                     OUTPUT, from the click until the closing message box is up
// Each prints the seconds it measured on stdout and fails when the window did not do its work.

#include "dropwidget.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

[[noreturn]] void fail(const QString &message)
{
    std::fprintf(stderr, "ostrevo_bench: %s\n", qPrintable(message));
    std::exit(1);
}

void printSeconds(qint64 nanoseconds)
{
    std::printf("%.6f\n", double(nanoseconds) / 1e9);
}

std::unique_ptr<QMimeData> urlsOf(const QStringList &paths)
{
    QList<QUrl> urls;
    urls.reserve(paths.size());
    for (const QString &path : paths)
        urls.append(QUrl::fromLocalFile(path));
    auto data = std::make_unique<QMimeData>();
    data->setUrls(urls);
    return data;
}

void showAndWaitForExposure(DropWidget &window)
{
    window.show();
    QElapsedTimer waited;
    waited.start();
    while (!window.windowHandle() || !window.windowHandle()->isExposed()) {
        if (waited.hasExpired(5000))
            fail(QStringLiteral("the window was never exposed"));
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    QCoreApplication::processEvents();
}

struct DropTimes
{
    qint64 handled = 0;
    qint64 painted = 0;
};

// The list lays its rows out only when it next paints, so the drop handler returning is only the
// start of what the user waits for; this returns once the window shows the new rows.
DropTimes dropAndPaint(DropWidget &window, const QMimeData &data)
{
    const QPoint centre = window.rect().center();
    QElapsedTimer clock;
    clock.start();

    QDragEnterEvent enter(centre, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&window, &enter);
    if (!enter.isAccepted())
        fail(QStringLiteral("the window refused the drag"));
    QDropEvent drop(QPointF(centre), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&window, &drop);
    DropTimes times;
    times.handled = clock.nsecsElapsed();

    QCoreApplication::processEvents();
    window.repaint();
    QCoreApplication::processEvents();
    times.painted = clock.nsecsElapsed();
    return times;
}

int listedRows(DropWidget &window)
{
    auto *list = window.findChild<QListWidget *>();
    if (!list)
        fail(QStringLiteral("the window has no file list"));
    return list->count();
}

int benchmarkDrop(const QStringList &arguments)
{
    bool valid = false;
    const int count = arguments.value(0).toInt(&valid);
    const QString folder = arguments.value(1);
    if (!valid || count <= 0 || folder.isEmpty())
        fail(QStringLiteral("usage: ostrevo_bench drop COUNT FOLDER"));

    QStringList paths;
    paths.reserve(count);
    for (int i = 0; i < count; ++i)
        paths.append(QStringLiteral("%1/file-%2.dat").arg(folder).arg(i, 6, 10, QLatin1Char('0')));
    const auto data = urlsOf(paths);

    DropWidget window;
    showAndWaitForExposure(window);
    const DropTimes times = dropAndPaint(window, *data);
    if (listedRows(window) != count)
        fail(QStringLiteral("the list shows %1 rows, not %2").arg(listedRows(window)).arg(count));
    std::printf("%.6f %.6f\n", double(times.handled) / 1e9, double(times.painted) / 1e9);
    return 0;
}

QStringList readPathList(const QString &listPath)
{
    QFile list(listPath);
    if (!list.open(QIODevice::ReadOnly))
        fail(QStringLiteral("cannot read %1").arg(listPath));
    QStringList paths;
    const QList<QByteArray> lines = list.readAll().split('\n');
    for (const QByteArray &line : lines) {
        if (!line.isEmpty())
            paths.append(QFile::decodeName(line));
    }
    return paths;
}

int benchmarkHash(const QStringList &arguments)
{
    const QString listPath = arguments.value(0);
    const QString outputPath = arguments.value(1);
    if (listPath.isEmpty() || outputPath.isEmpty())
        fail(QStringLiteral("usage: ostrevo_bench hash LIST OUTPUT"));
    const QStringList paths = readPathList(listPath);

    DropWidget window;
    showAndWaitForExposure(window);
    dropAndPaint(window, *urlsOf(paths));
    if (listedRows(window) != paths.size())
        fail(QStringLiteral("the drop listed %1 of %2 paths").arg(listedRows(window)).arg(paths.size()));
    auto *outputEdit = window.findChild<QLineEdit *>();
    if (!outputEdit)
        fail(QStringLiteral("the window has no output path field"));
    outputEdit->setText(outputPath);

    // Hashing blocks the event loop until the closing box runs its own, so this fires once the box is
    // up, which is when the user gets the window back.
    QElapsedTimer clock;
    qint64 elapsed = -1;
    QString title;
    QTimer::singleShot(0, &window, [&clock, &elapsed, &title] {
        elapsed = clock.nsecsElapsed();
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        title = box->windowTitle();
        box->button(QMessageBox::Ok)->click();
    });
    clock.start();
    QMetaObject::invokeMethod(&window, "hashAndSave");

    if (elapsed < 0)
        fail(QStringLiteral("no message box was shown"));
    if (title != QLatin1String("Success"))
        fail(QStringLiteral("the window answered \"%1\", not \"Success\"").arg(title));
    printSeconds(elapsed);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    QStringList arguments = QCoreApplication::arguments().mid(1);
    const QString mode = arguments.isEmpty() ? QString() : arguments.takeFirst();
    if (mode == QLatin1String("drop"))
        return benchmarkDrop(arguments);
    if (mode == QLatin1String("hash"))
        return benchmarkHash(arguments);
    fail(QStringLiteral("usage: ostrevo_bench drop COUNT FOLDER | hash LIST OUTPUT"));
}
