// Times the window's own code paths as a user meets them, for scripts/benchmark:
//   ostrevo_bench drop COUNT FOLDER
//       a drop of COUNT paths in FOLDER; prints the seconds until the drop handler has returned and
//       until the window has painted the new rows
//   ostrevo_bench drops DROPS COUNT FOLDER
//       DROPS drops of COUNT paths each onto one window, painted after each; prints the seconds of all
//       of them together, of the tenth and of the last, each from the drag-enter until painted
//   ostrevo_bench idle COUNT
//       a drop of COUNT paths of about 50 bytes, as a photo archive's are; prints the resident KiB of
//       the shown window before the drop and of the idle window once it has painted them
//   ostrevo_bench hash [--workers N] [--hold] LIST OUTPUT
//       "Hash and Save" over the paths in LIST (one a line), written to OUTPUT; prints the seconds from
//       the click until the run is over, the longest gap in seconds between ticks of a 10 ms timer in
//       the GUI thread meanwhile, the resident KiB of the window with its list before the click, the
//       peak resident KiB during the run, and the wall-clock time of the click in seconds since 1970
//       (for traces of the files' devices). Without the option, the window's button does it all, with
//       the run's default of a worker per core, and the run is over when the closing message box is
//       up; with it, the run is driven directly with N workers and is over when it says so. With
//       --hold, it prints "ready" once all is set for the click and waits for a line on its standard
//       input before clicking, and for another after printing its figures before it ends, so that a
//       counter attached meanwhile (perf stat -p) sees the run and nothing else.
// Each fails when the window did not do its work.

#include "dropwidget.h"
#include "hashrun.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QEventLoop>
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
#include <ctime>
#include <memory>

namespace {

[[noreturn]] void fail(const QString &message)
{
    std::fprintf(stderr, "ostrevo_bench: %s\n", qPrintable(message));
    std::exit(1);
}

double seconds(qint64 nanoseconds)
{
    return double(nanoseconds) / 1e9;
}

double wallClockSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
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

QStringList numberedPaths(const QString &folder, int count)
{
    QStringList paths;
    paths.reserve(count);
    for (int i = 0; i < count; ++i)
        paths.append(QStringLiteral("%1/file-%2.dat").arg(folder).arg(i, 6, 10, QLatin1Char('0')));
    return paths;
}

int positiveNumber(const QString &text, const char *usage)
{
    bool valid = false;
    const int number = text.toInt(&valid);
    if (!valid || number <= 0)
        fail(QString::fromLatin1(usage));
    return number;
}

// A field of /proc/self/status in KiB, such as VmRSS (resident now) or VmHWM (the peak).
qint64 statusKiB(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        fail(QStringLiteral("cannot read /proc/self/status"));
    const QByteArray prefix = QByteArray(field) + ':';
    const QList<QByteArray> lines = status.readAll().split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong();
    }
    fail(QStringLiteral("/proc/self/status has no %1").arg(QString::fromLatin1(field)));
}

// From here on VmHWM is the peak since this call, not since the process started.
void resetPeakResident()
{
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    if (!clearRefs.open(QIODevice::WriteOnly) || clearRefs.write("5") != 1)
        fail(QStringLiteral("cannot reset the peak resident size through /proc/self/clear_refs"));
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

// Notes when a widget has been painted.
class PaintWatcher : public QObject
{
public:
    explicit PaintWatcher(QWidget *widget) { widget->installEventFilter(this); }

    bool painted = false;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            painted = true;
        return QObject::eventFilter(watched, event);
    }
};

QListWidget *fileList(DropWidget &window)
{
    auto *list = window.findChild<QListWidget *>();
    if (!list)
        fail(QStringLiteral("the window has no file list"));
    return list;
}

// The list lays its rows out and paints them when the event loop next gets to it, so the drop handler
// returning is only the start of what the user waits for; this returns once the list has painted.
DropTimes dropAndPaint(DropWidget &window, const QMimeData &data)
{
    const QPoint centre = window.rect().center();
    PaintWatcher viewport(fileList(window)->viewport());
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

    while (!viewport.painted) {
        if (clock.hasExpired(60000))
            fail(QStringLiteral("the list was not painted after the drop"));
        QCoreApplication::processEvents();
    }
    times.painted = clock.nsecsElapsed();
    return times;
}

int listedRows(DropWidget &window)
{
    return fileList(window)->count();
}

void expectRows(DropWidget &window, int count)
{
    if (listedRows(window) != count)
        fail(QStringLiteral("the list shows %1 rows, not %2").arg(listedRows(window)).arg(count));
}

int benchmarkDrop(const QStringList &arguments)
{
    const char *usage = "usage: ostrevo_bench drop COUNT FOLDER";
    const int count = positiveNumber(arguments.value(0), usage);
    const QString folder = arguments.value(1);
    if (folder.isEmpty())
        fail(QString::fromLatin1(usage));
    const auto data = urlsOf(numberedPaths(folder, count));

    DropWidget window;
    showAndWaitForExposure(window);
    const DropTimes times = dropAndPaint(window, *data);
    expectRows(window, count);
    std::printf("%.6f %.6f\n", seconds(times.handled), seconds(times.painted));
    return 0;
}

int benchmarkDrops(const QStringList &arguments)
{
    const char *usage = "usage: ostrevo_bench drops DROPS COUNT FOLDER (at least ten drops)";
    const int drops = positiveNumber(arguments.value(0), usage);
    const int count = positiveNumber(arguments.value(1), usage);
    const QString folder = arguments.value(2);
    if (drops < 10 || folder.isEmpty())
        fail(QString::fromLatin1(usage));

    DropWidget window;
    showAndWaitForExposure(window);
    QList<qint64> painted;
    for (int drop = 0; drop < drops; ++drop) {
        // Building the payload is the drag source's work, so it stays outside the measured time.
        const auto data = urlsOf(numberedPaths(QStringLiteral("%1/drop-%2").arg(folder).arg(drop), count));
        painted.append(dropAndPaint(window, *data).painted);
    }
    expectRows(window, drops * count);
    qint64 total = 0;
    for (const qint64 time : std::as_const(painted))
        total += time;
    std::printf("%.6f %.6f %.6f\n", seconds(total), seconds(painted.at(9)), seconds(painted.last()));
    return 0;
}

// Paths as long as a photo archive's, about 50 bytes each.
QStringList archivePaths(int count)
{
    QStringList paths;
    paths.reserve(count);
    for (int i = 0; i < count; ++i)
        paths.append(
            QStringLiteral("/media/user/archive/photos/summer/IMG_%1.jpg").arg(i, 7, 10, QLatin1Char('0')));
    return paths;
}

int benchmarkIdle(const QStringList &arguments)
{
    const char *usage = "usage: ostrevo_bench idle COUNT";
    const int count = positiveNumber(arguments.value(0), usage);
    DropWidget window;
    showAndWaitForExposure(window);
    qint64 beforeKiB = 0;
    {
        // The payload is the drag source's memory, gone once the drop is over.
        const auto data = urlsOf(archivePaths(count));
        beforeKiB = statusKiB("VmRSS");
        dropAndPaint(window, *data);
    }
    expectRows(window, count);
    QCoreApplication::processEvents();
    std::printf("%lld %lld\n", beforeKiB, statusKiB("VmRSS"));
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

// Watches one run of "Hash and Save" from the click: ticks a 10 ms timer in the GUI thread to find the
// longest time it went unanswered, and answers the closing message box once it is shown.
class RunWatcher : public QObject
{
public:
    RunWatcher()
    {
        ticks.setTimerType(Qt::PreciseTimer);
        ticks.setInterval(10);
        connect(&ticks, &QTimer::timeout, this, [this] { tick(); });
    }

    void start()
    {
        qApp->installEventFilter(this);
        clickedAt = wallClockSeconds();
        clock.start();
        ticks.start();
    }

    void end()
    {
        tick();
        elapsed = clock.nsecsElapsed();
        ticks.stop();
        peakKiB = statusKiB("VmHWM");
    }

    qint64 elapsed = -1;
    qint64 longestGap = 0;
    qint64 peakKiB = 0;
    double clickedAt = 0;
    QString title;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *box = event->type() == QEvent::Show ? qobject_cast<QMessageBox *>(watched) : nullptr;
        if (box && elapsed < 0) {
            end();
            title = box->windowTitle();
            QTimer::singleShot(0, box, [box] { box->button(QMessageBox::Ok)->click(); });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    void tick()
    {
        const qint64 now = clock.nsecsElapsed();
        longestGap = qMax(longestGap, now - lastTick);
        lastTick = now;
    }

    QElapsedTimer clock;
    QTimer ticks;
    qint64 lastTick = 0;
};

// The first message box of a process loads what every later one shares, such as its icon; one answered
// before the click keeps that out of what the run is charged with.
void answerOneMessageBox(QWidget &window)
{
    QMessageBox box(
        QMessageBox::Information, window.windowTitle(), QStringLiteral("Ready"), QMessageBox::Ok, &window);
    QTimer::singleShot(0, &box, &QDialog::accept);
    box.exec();
}

// With --hold: tells the benchmark that the click is next, and waits until it says to go on.
void holdUntilTold(const char *what)
{
    std::printf("%s\n", what);
    std::fflush(stdout);
    char line[16];
    if (!std::fgets(line, sizeof line, stdin))
        fail(QStringLiteral("the benchmark closed the driver's input while it was held"));
}

// The run with a given number of workers, driven as the window drives it, but without the window's
// list, which holds nothing the run uses.
void hashDirectly(
    const QStringList &paths, const QString &outputPath, int workers, bool hold, RunWatcher &watcher)
{
    QList<QByteArray> encoded;
    encoded.reserve(paths.size());
    for (const QString &path : paths)
        encoded.append(QFile::encodeName(path));
    HashRun run(encoded, true, QFile::encodeName(outputPath), workers);
    QEventLoop loop;
    QObject::connect(&run, &HashRun::finished, &loop, &QEventLoop::quit);
    if (hold)
        holdUntilTold("ready");
    resetPeakResident();
    watcher.start();
    run.start();
    loop.exec();
    watcher.end();
    if (run.outcome() != HashRun::Outcome::Saved)
        fail(QStringLiteral("the run ended with outcome %1, not Saved").arg(int(run.outcome())));
    watcher.title = QStringLiteral("Success");
}

int benchmarkHash(QStringList arguments)
{
    const char *usage = "usage: ostrevo_bench hash [--workers N] [--hold] LIST OUTPUT";
    const bool hold = arguments.removeAll(QLatin1String("--hold")) > 0;
    const qsizetype workersOption = arguments.indexOf(QLatin1String("--workers"));
    int workers = 0;
    if (workersOption >= 0) {
        workers = positiveNumber(arguments.value(workersOption + 1), usage);
        arguments.remove(workersOption, 2);
    }
    const QString listPath = arguments.value(0);
    const QString outputPath = arguments.value(1);
    if (listPath.isEmpty() || outputPath.isEmpty() || arguments.size() != 2)
        fail(QString::fromLatin1(usage));
    const QStringList paths = readPathList(listPath);

    RunWatcher watcher;
    qint64 idleKiB = 0;
    if (workers > 0) {
        idleKiB = statusKiB("VmRSS");
        hashDirectly(paths, outputPath, workers, hold, watcher);
    } else {
        DropWidget window;
        showAndWaitForExposure(window);
        dropAndPaint(window, *urlsOf(paths));
        if (listedRows(window) != paths.size())
            fail(QStringLiteral("the drop listed %1 of %2 paths").arg(listedRows(window)).arg(paths.size()));
        auto *outputEdit = window.findChild<QLineEdit *>();
        if (!outputEdit)
            fail(QStringLiteral("the window has no output path field"));
        outputEdit->setText(outputPath);
        answerOneMessageBox(window);
        QCoreApplication::processEvents();

        idleKiB = statusKiB("VmRSS");
        if (hold)
            holdUntilTold("ready");
        resetPeakResident();
        watcher.start();
        QMetaObject::invokeMethod(&window, "hashAndSave");
        if (watcher.elapsed < 0)
            fail(QStringLiteral("no message box was shown"));
    }
    if (watcher.title != QLatin1String("Success"))
        fail(QStringLiteral("the window answered \"%1\", not \"Success\"").arg(watcher.title));
    std::printf("%.6f %.6f %lld %lld %.6f\n", seconds(watcher.elapsed), seconds(watcher.longestGap), idleKiB,
        watcher.peakKiB, watcher.clickedAt);
    if (hold)
        holdUntilTold("done");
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
    if (mode == QLatin1String("drops"))
        return benchmarkDrops(arguments);
    if (mode == QLatin1String("idle"))
        return benchmarkIdle(arguments);
    if (mode == QLatin1String("hash"))
        return benchmarkHash(arguments);
    fail(QStringLiteral(
        "usage: ostrevo_bench drop COUNT FOLDER | drops DROPS COUNT FOLDER | idle COUNT | hash "
        "[--workers N] [--hold] LIST OUTPUT"));
}
