// The progress dialog of a long run: when it shows, what it says, its three ways to cancel, and a
// window that keeps running meanwhile.
#include "dropwidget.h"

#include "hashandsave.h"
#include "testfiles.h"

#include <QtTest>

#include <QCheckBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <functional>

namespace {

constexpr qint64 gib = qint64(1024) * 1048576;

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
        else if (const auto *progress = qobject_cast<QProgressDialog *>(modal))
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
    void initTestCase();

    void shortRunShowsOnlyTheOutcome();
    void cancel_data();
    void cancel();
    void outputThatStopsReadingCanBeCancelled();
    void windowKeepsRunningDuringALongRun();

private:
    QTemporaryDir folder;
    QString sparse;
};

void tst_Progress::initTestCase()
{
    QVERIFY(folder.isValid());
    sparse = folder.filePath(QStringLiteral("sparse.bin"));
    QVERIFY(makeSparse(sparse, 64 * gib));
}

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
    const QStringList opened = hashAndSaveWatched(window, [&window, &progressSeen](QWidget *) {
        progressSeen = !window.findChildren<QProgressDialog *>().isEmpty();
    });
    QCOMPARE(opened, QStringList{success(report)});
    QVERIFY(!progressSeen);
    QVERIFY(window.findChildren<QProgressDialog *>().isEmpty());
}

void tst_Progress::cancel_data()
{
    QTest::addColumn<QString>("how");

    QTest::newRow("Cancel button") << QStringLiteral("button");
    QTest::newRow("Escape") << QStringLiteral("escape");
    QTest::newRow("closing the dialog") << QStringLiteral("close");
}

// A cancelled run puts nothing in place and says nothing more; the window is left as it was, ready to
// run again.
void tst_Progress::cancel()
{
    QFETCH(QString, how);

    const QTemporaryDir out;
    QVERIFY(out.isValid());
    const QString report = out.filePath(QStringLiteral("report.txt"));
    const QByteArray previous = "previous report, kept byte for byte\n";
    QVERIFY(writeFile(report, previous));
    const QString small = folder.filePath(QStringLiteral("small.txt"));
    QVERIFY(writeFile(small, "small"));

    DropWidget window;
    window.show();
    QVERIFY(dropFiles(window, {small, sparse}));
    setOutputPath(window, report);
    window.findChild<QCheckBox *>()->setChecked(false);

    QString label;
    int maximum = -1;
    const QStringList opened = hashAndSaveWatched(window, [&](QWidget *modal) {
        auto *progress = qobject_cast<QProgressDialog *>(modal);
        if (!progress)
            return;
        label = progress->labelText();
        maximum = progress->maximum();
        QCOMPARE(progress->parentWidget(), &window);
        QCOMPARE(progress->windowModality(), Qt::WindowModal);
        if (how == QLatin1String("button")) {
            auto *cancelButton = progress->findChild<QPushButton *>();
            QCOMPARE(cancelButton->text(), QStringLiteral("Cancel"));
            cancelButton->click();
        } else if (how == QLatin1String("escape")) {
            QTest::keyClick(progress, Qt::Key_Escape);
        } else {
            progress->close();
        }
    });

    QCOMPARE(opened.size(), 1);
    QVERIFY2(opened.first().startsWith(QStringLiteral("progress: ")), qPrintable(opened.first()));
    QVERIFY2(label.startsWith(QStringLiteral("Hashing file ")) && label.endsWith(QStringLiteral(" of 2")),
        qPrintable(label));
    QCOMPARE(maximum, 100);
    QVERIFY(window.findChildren<QProgressDialog *>().isEmpty());
    QCOMPARE(readFile(report), previous);
    QCOMPARE(filesIn(out.path()), QStringList{QStringLiteral("report.txt")});
    QCOMPARE(window.findChild<QListWidget *>()->count(), 2);
    QCOMPARE(window.findChild<QLineEdit *>()->text(), report);
    QVERIFY(!window.findChild<QCheckBox *>()->isChecked());

    DropWidget again;
    QVERIFY(dropFiles(again, {small}));
    setOutputPath(again, report);
    QCOMPARE(hashAndSaveWatched(again), QStringList{success(report)});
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
        if (auto *progress = qobject_cast<QProgressDialog *>(modal))
            progress->findChild<QPushButton *>()->click();
    });
    reader.close();

    QCOMPARE(opened, QStringList{QStringLiteral("progress: Hashing file 4000 of 4000")});
    QVERIFY(S_ISFIFO(linkStatus(fifo).st_mode));
}

// The GUI thread only waits for the workers in its event loop, so it keeps serving timers (and with
// them painting and input) all through a run of several seconds.
void tst_Progress::windowKeepsRunningDuringALongRun()
{
    const QTemporaryDir out;
    QVERIFY(out.isValid());
    const QString large = out.filePath(QStringLiteral("large.bin"));
    QVERIFY(makeSparse(large, 2 * gib));
    const QString report = out.filePath(QStringLiteral("report.txt"));

    DropWidget window;
    window.show();
    QVERIFY(dropFiles(window, {large}));
    setOutputPath(window, report);

    QElapsedTimer sinceTick;
    qint64 longestGap = 0;
    bool running = true;
    QTimer ticks;
    connect(&ticks, &QTimer::timeout, &ticks, [&] {
        if (running)
            longestGap = std::max(longestGap, sinceTick.restart());
    });
    ticks.start(10);
    sinceTick.start();
    const QStringList opened = hashAndSaveWatched(window, [&running](QWidget *modal) {
        if (qobject_cast<QMessageBox *>(modal))
            running = false;
    });

    QCOMPARE(opened.size(), 2);
    QCOMPARE(opened.last(), success(report));
    QVERIFY2(longestGap < 100, qPrintable(QStringLiteral("the timer waited %1 ms").arg(longestGap)));
}

QTEST_MAIN(tst_Progress)

#include "tst_progress.moc"
