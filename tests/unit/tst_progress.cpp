// The progress dialog of a long run: when it shows, what it says, its ways to cancel, and a window that
// keeps running meanwhile.
#include "dropwidget.h"

#include "detailedprogressdialog.h"
#include "hashandsave.h"
#include "runprogress.h"
#include "slowmedium.h"
#include "testfiles.h"

#include <QtTest>

#include <QCheckBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <functional>

namespace {

// How long the test medium holds each read of a listed file: long enough to act on the dialog of a run
// held by one on any machine.
constexpr int slowMilliseconds = 5000;

// Whether the medium's log holds the line since its last forgetRequests().
bool logged(const SlowMedium &medium, const QByteArray &line)
{
    return medium.requests().contains(line);
}

QStringList filesIn(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// Runs "Hash and Save" and hands every modal widget that opens meanwhile to the handler, once each;
// message boxes are answered with OK after it has seen them. Returns what opened, in order.
QStringList hashAndSaveWatched(QWidget &window, const std::function<void(QWidget *)> &handler = {})
{
    QStringList opened;
    runHashAndSave(window, [&](QWidget *modal) {
        if (const auto *box = qobject_cast<QMessageBox *>(modal))
            opened.append(message(*box));
        else if (const auto *progress = qobject_cast<DetailedProgressDialog *>(modal))
            opened.append(QStringLiteral("progress: ") + progress->labelText());
        if (handler)
            handler(modal);
    });
    return opened;
}

} // namespace

class tst_Progress : public QObject
{
    Q_OBJECT

private slots:
    void shortRunShowsOnlyTheOutcome();
    void cancel_data();
    void cancel();
    void outputThatStopsReadingCanBeCancelled();
    void windowKeepsRunningDuringALongRun();
};

void tst_Progress::shortRunShowsOnlyTheOutcome()
{
    const QTemporaryDir out;
    QVERIFY(out.isValid());
    const QString file = out.filePath(QStringLiteral("small.txt"));
    QVERIFY(writeFile(file, "small"));
    const QString report = out.filePath(QStringLiteral("report.txt"));

    DropWidget window;
    QVERIFY(dropFiles(window, {file}));
    setOutputPath(window, report);
    bool progressSeen = false;
    qint64 untilOutcome = -1;
    QElapsedTimer sinceClick;
    sinceClick.start();
    const QStringList opened = hashAndSaveWatched(window, [&](QWidget *modal) {
        if (qobject_cast<QMessageBox *>(modal) && untilOutcome < 0)
            untilOutcome = sinceClick.elapsed();
        progressSeen = !window.findChildren<DetailedProgressDialog *>().isEmpty();
    });
    QVERIFY(!opened.isEmpty());
    QCOMPARE(opened.last(), success(report));
    QVERIFY(!progressSeen);
    QVERIFY(window.findChildren<DetailedProgressDialog *>().isEmpty());
    // A machine too busy to hash one small file in half a second shows the dialog, as it should; a run
    // that was over sooner shows nothing else.
    if (untilOutcome < RunProgress::showAfter.count())
        QCOMPARE(opened, QStringList{success(report)});
}

void tst_Progress::cancel_data()
{
    QTest::addColumn<QString>("how");

    QTest::newRow("Cancel button") << QStringLiteral("button");
    QTest::newRow("Escape") << QStringLiteral("escape");
    QTest::newRow("closing the dialog") << QStringLiteral("close");
    QTest::newRow("hiding the dialog") << QStringLiteral("hide");
}

// A cancelled run puts nothing in place and says nothing more; the window is left as it was, ready to
// run again.
void tst_Progress::cancel()
{
    QFETCH(QString, how);

    SlowMedium medium;
    if (!medium.isMounted())
        QSKIP(qPrintable(medium.errorString()));
    const QTemporaryDir out;
    QVERIFY(out.isValid());
    const QString report = out.filePath(QStringLiteral("report.txt"));
    const QByteArray previous = "previous report, kept byte for byte\n";
    QVERIFY(writeFile(report, previous));
    const QString small = out.filePath(QStringLiteral("small.txt"));
    QVERIFY(writeFile(small, "small"));
    // The medium holds the run on this file until the dialog has been dealt with.
    QVERIFY(writeFile(medium.source() + QStringLiteral("/held.bin"), QByteArray(65536, 'h')));
    const QString held = medium.mounted() + QStringLiteral("/held.bin");
    medium.forgetRequests();
    QVERIFY(medium.setDelay(QStringLiteral("read"), slowMilliseconds));

    DropWidget window;
    window.show();
    QVERIFY(dropFiles(window, {small, held}));
    setOutputPath(window, report);
    window.findChild<QCheckBox *>()->setChecked(false);

    QString label;
    int maximum = -1;
    const QStringList opened = hashAndSaveWatched(window, [&](QWidget *modal) {
        auto *progress = qobject_cast<DetailedProgressDialog *>(modal);
        if (!progress)
            return;
        QCOMPARE(progress->parentWidget(), &window);
        QCOMPARE(progress->windowModality(), Qt::WindowModal);
        QTRY_VERIFY(logged(medium, "start read /held.bin"));
        // On a busy machine the dialog may come up while the list is still being looked at.
        QTRY_VERIFY(progress->labelText().startsWith(QStringLiteral("Hashing file ")));
        label = progress->labelText();
        maximum = progress->maximum();
        QVERIFY2(
            !logged(medium, "end read /held.bin"), "the run is still held when the dialog is dealt with");
        if (how == QLatin1String("button")) {
            auto *cancelButton = progress->findChild<QPushButton *>();
            QCOMPARE(cancelButton->text(), QStringLiteral("Cancel"));
            cancelButton->click();
        } else if (how == QLatin1String("escape")) {
            QTest::keyClick(progress, Qt::Key_Escape);
        } else if (how == QLatin1String("close")) {
            progress->close();
        } else {
            progress->hide();
        }
    });

    QCOMPARE(opened.size(), 1);
    QVERIFY2(opened.first().startsWith(QStringLiteral("progress: ")), qPrintable(opened.first()));
    QVERIFY2(label.startsWith(QStringLiteral("Hashing file ")) && label.endsWith(QStringLiteral(" of 2")),
        qPrintable(label));
    QCOMPARE(maximum, 100);
    QVERIFY(window.findChildren<DetailedProgressDialog *>().isEmpty());
    QCOMPARE(readFile(report), previous);
    QCOMPARE(filesIn(out.path()), (QStringList{QStringLiteral("report.txt"), QStringLiteral("small.txt")}));
    QCOMPARE(window.findChild<QListWidget *>()->count(), 2);
    QCOMPARE(window.findChild<QLineEdit *>()->text(), report);
    QVERIFY(!window.findChild<QCheckBox *>()->isChecked());

    DropWidget again;
    QVERIFY(dropFiles(again, {small}));
    setOutputPath(again, report);
    // Whether a dialog flashed up first depends on how busy the machine is.
    QCOMPARE(hashAndSaveWatched(again).last(), success(report));
}

// A FIFO whose reader keeps it open but reads nothing takes a pipe's worth of the report and then
// blocks every write; the run waits for it, and the user can end the wait.
void tst_Progress::outputThatStopsReadingCanBeCancelled()
{
    const QTemporaryDir out;
    QVERIFY(out.isValid());
    const QString fifo = out.filePath(QStringLiteral("report.fifo"));
    QVERIFY(makeFifo(fifo));
    FileDescriptor reader(openReader(fifo));
    QVERIFY(reader.fd >= 0);

    // Far more lines than a pipe holds; missing files cost nothing to hash.
    QStringList missing;
    const QString longName = QString(150, QLatin1Char('m'));
    for (int index = 0; index < 4000; ++index)
        missing.append(out.filePath(QStringLiteral("%1-%2").arg(longName).arg(index)));

    DropWidget window;
    window.show();
    QVERIFY(dropFiles(window, missing));
    setOutputPath(window, fifo);
    const QStringList opened = hashAndSaveWatched(window, [](QWidget *modal) {
        if (auto *progress = qobject_cast<DetailedProgressDialog *>(modal))
            progress->findChild<QPushButton *>()->click();
    });
    reader.close();

    QCOMPARE(opened, QStringList{QStringLiteral("progress: Hashing file 4000 of 4000")});
    QVERIFY(S_ISFIFO(linkStatus(fifo).st_mode));
}

// The GUI thread only waits for the workers in its event loop, so it keeps serving timers (and with
// them painting and input) all through a run, while a read of the run is held too.
void tst_Progress::windowKeepsRunningDuringALongRun()
{
    SlowMedium medium;
    if (!medium.isMounted())
        QSKIP(qPrintable(medium.errorString()));
    const QTemporaryDir out;
    QVERIFY(out.isValid());
    QVERIFY(writeFile(medium.source() + QStringLiteral("/held.bin"), QByteArray(65536, 'h')));
    const QString held = medium.mounted() + QStringLiteral("/held.bin");
    const QString report = out.filePath(QStringLiteral("report.txt"));

    DropWidget window;
    window.show();
    QVERIFY(dropFiles(window, {held}));
    setOutputPath(window, report);
    medium.forgetRequests();
    QVERIFY(medium.setDelay(QStringLiteral("read"), slowMilliseconds));

    int ticks = 0;
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, &ticker, [&ticks] { ++ticks; });
    ticker.start(10);
    bool servedWhileHeld = false;
    const QStringList opened = hashAndSaveWatched(window, [&](QWidget *modal) {
        if (!qobject_cast<DetailedProgressDialog *>(modal))
            return;
        QTRY_VERIFY(logged(medium, "start read /held.bin"));
        const int before = ticks;
        QTRY_VERIFY(ticks >= before + 3);
        servedWhileHeld = !logged(medium, "end read /held.bin");
    });

    QCOMPARE(opened.size(), 2);
    QCOMPARE(opened.last(), success(report));
    QVERIFY2(servedWhileHeld, "the window's timer waited for the held read");
}

QTEST_MAIN(tst_Progress)

#include "tst_progress.moc"
