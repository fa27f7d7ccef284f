// FileScheduler: the order in which a run's files are taken, from the list and from the queues of
// spinning devices, and when a queue's files may be taken at all.
#include "filescheduler.h"

#include <QtTest>

#include <atomic>
#include <thread>

namespace {

// A listed file as the scheduler sees it: on which device, where on it, and whether the worker that
// takes it finds it in the page cache (so hashes it at once) or sends it to its device's queue.
struct Listed
{
    dev_t spinningDevice = 0; // 0: a device that does not spin
    quint64 physicalByte = 0;
    bool cached = false;
};

// A list with the files described, none of them looked up yet.
RunList describedList(const QList<Listed> &files)
{
    QList<QByteArray> paths;
    for (int index = 0; index < files.size(); ++index)
        paths.append("/file-" + QByteArray::number(index));
    RunList list(paths);
    for (int index = 0; index < files.size(); ++index) {
        RunList::Entry &entry = list.entry(index);
        entry.found = true;
        entry.onSpinningDevice = files.at(index).spinningDevice != 0;
        entry.storage = files.at(index).spinningDevice;
        entry.physicalByte = files.at(index).physicalByte;
    }
    return list;
}

// Every file looked up, none taken by the worker that looked it up.
void lookUpAll(FileScheduler &scheduler, const RunList &list)
{
    for (int index = 0; index < list.count(); ++index)
        scheduler.fileLookedUp(index, false);
    scheduler.lookUpEnded();
}

// The files in the order one worker hashes them.
QList<int> takenByOneWorker(RunList &list, const QList<Listed> &files)
{
    FileScheduler scheduler(list);
    lookUpAll(scheduler, list);
    QList<int> taken;
    for (int index; (index = scheduler.takeFromList()) >= 0;) {
        if (!list.entry(index).onSpinningDevice) {
            taken.append(index);
        } else if (files.at(index).cached) {
            scheduler.hashedAtOnce();
            taken.append(index);
        } else {
            scheduler.queue(index);
        }
    }
    int queue = -1;
    for (int index; (index = scheduler.takeFromSpinningQueue(&queue)) >= 0;) {
        taken.append(index);
        scheduler.spinningFileDone(queue, index);
    }
    return taken;
}

// A reader of a queue's file that hashes a MiB every interval, waiting a tenth of it in read(), over the
// time from from to until (nanoseconds of a steady clock); returns until.
qint64 readFor(FileScheduler &scheduler, int queue, int index, qint64 from, qint64 until, qint64 interval,
    const std::atomic<bool> &stop)
{
    for (qint64 now = from + interval; now <= until; now += interval)
        scheduler.readerTimed(queue, index, 1024 * 1024, interval / 10, interval, now, stop);
    return until;
}

} // namespace

Q_DECLARE_METATYPE(QList<Listed>)

class tst_FileScheduler : public QObject
{
    Q_OBJECT

private slots:
    void order_data();
    void order();
    void oneReaderPerSpinningDevice();
    void queuesWaitForTheWholeList();
    void filesTakenByTheirLooker();
    void readerBeyondALoweredLimitWaits_data();
    void readerBeyondALoweredLimitWaits();
};

void tst_FileScheduler::order_data()
{
    QTest::addColumn<QList<Listed>>("files");
    QTest::addColumn<QList<int>>("taken");

    QTest::newRow("nothing spins: list order") << QList<Listed>{{}, {}, {}} << QList<int>{0, 1, 2};
    QTest::newRow("a spinning disk's files after the list, by their places")
        << QList<Listed>{{8, 300}, {8, 100}, {}, {8, 200}} << QList<int>{2, 1, 3, 0};
    QTest::newRow("a spinning disk's cached files in list order")
        << QList<Listed>{{8, 900, true}, {8, 50}, {}, {8, 10, true}} << QList<int>{0, 2, 3, 1};
    QTest::newRow("two spinning disks, each by its places")
        << QList<Listed>{{8, 20}, {9, 10}, {8, 10}, {9, 5}} << QList<int>{2, 0, 3, 1};
    QTest::newRow("files at the same place keep list order")
        << QList<Listed>{{8, 0}, {8, 0}, {8, 0}} << QList<int>{0, 1, 2};
}

void tst_FileScheduler::order()
{
    QFETCH(QList<Listed>, files);
    QFETCH(QList<int>, taken);

    RunList list = describedList(files);
    QCOMPARE(takenByOneWorker(list, files), taken);
}

// A spinning device is read by one worker at a time, while another device's files go on beside it; once
// every file is taken, a worker that asks for work is told to leave.
void tst_FileScheduler::oneReaderPerSpinningDevice()
{
    RunList list = describedList({{8, 1}, {8, 2}, {9, 1}});
    FileScheduler scheduler(list);
    lookUpAll(scheduler, list);
    for (int index; (index = scheduler.takeFromList()) >= 0;)
        scheduler.queue(index);

    int first = -1;
    int second = -1;
    int third = -1;
    QCOMPARE(scheduler.takeFromSpinningQueue(&first), 0);
    QCOMPARE(scheduler.takeFromSpinningQueue(&second), 2);
    QVERIFY(first != second);
    QCOMPARE(scheduler.takeFromSpinningQueue(&third), -1);
    scheduler.spinningFileDone(first, 0);
    QCOMPARE(scheduler.takeFromSpinningQueue(&third), 1);
    QCOMPARE(third, first);
    scheduler.spinningFileDone(second, 2);
    scheduler.spinningFileDone(third, 1);
    QVERIFY(!scheduler.waitForWork([] { return false; }));
}

// A spinning device's queue is read only once every path is looked up and taken: until then a file
// further down the list could lie before the ones queued.
void tst_FileScheduler::queuesWaitForTheWholeList()
{
    RunList list = describedList({{8, 5}, {8, 1}});
    FileScheduler scheduler(list);
    scheduler.fileLookedUp(0, false);
    QCOMPARE(scheduler.takeFromList(), 0);
    scheduler.queue(0);
    int queue = -1;
    QCOMPARE(scheduler.takeFromList(), -1);
    QCOMPARE(scheduler.takeFromSpinningQueue(&queue), -1);

    scheduler.fileLookedUp(1, false);
    scheduler.lookUpEnded();
    QCOMPARE(scheduler.takeFromSpinningQueue(&queue), -1);
    QCOMPARE(scheduler.takeFromList(), 1);
    scheduler.queue(1);
    QCOMPARE(scheduler.takeFromSpinningQueue(&queue), 1);
}

// A file that the worker which looked it up takes itself is never taken from the list, and a spinning
// device's queue waits for it as for a file taken from the list, until that worker queues it.
void tst_FileScheduler::filesTakenByTheirLooker()
{
    RunList list = describedList({{8, 5}, {}, {8, 1}, {}});
    FileScheduler scheduler(list);
    scheduler.fileLookedUp(0, true);
    scheduler.fileLookedUp(1, false);
    scheduler.fileLookedUp(2, false);
    scheduler.fileLookedUp(3, true);
    scheduler.lookUpEnded();
    QVERIFY(scheduler.listFileReady());
    QCOMPARE(scheduler.takeFromList(), 1);
    QCOMPARE(scheduler.takeFromList(), 2);
    scheduler.queue(2);
    QVERIFY(!scheduler.listFileReady());
    QCOMPARE(scheduler.takeFromList(), -1);
    int queue = -1;
    QCOMPARE(scheduler.takeFromSpinningQueue(&queue), -1);

    scheduler.queue(0);
    QCOMPARE(scheduler.takeFromSpinningQueue(&queue), 2);
    scheduler.spinningFileDone(queue, 2);
    QCOMPARE(scheduler.takeFromSpinningQueue(&queue), 0);
    scheduler.spinningFileDone(queue, 0);
    QVERIFY(!scheduler.waitForWork([] { return false; }));
}

void tst_FileScheduler::readerBeyondALoweredLimitWaits_data()
{
    QTest::addColumn<bool>("stopped");

    QTest::newRow("until the file taken before it is hashed") << false;
    QTest::newRow("until the run stops") << true;
}

// A reader that waits little lets a second one read the queue; where the second does not bring the files
// in faster, the file taken last waits, its reader idle, while the one taken before it is read.
void tst_FileScheduler::readerBeyondALoweredLimitWaits()
{
    QFETCH(bool, stopped);

    RunList list = describedList({{8, 1}, {8, 2}, {8, 3}});
    FileScheduler scheduler(list);
    lookUpAll(scheduler, list);
    for (int index; (index = scheduler.takeFromList()) >= 0;)
        scheduler.queue(index);
    int queue = -1;
    std::atomic<bool> stop{false};
    QCOMPARE(scheduler.takeFromSpinningQueue(&queue), 0);
    const qint64 millisecond = 1'000'000;
    qint64 now = readFor(scheduler, queue, 0, 0, 400 * millisecond, 10 * millisecond, stop);
    QCOMPARE(scheduler.takeFromSpinningQueue(&queue), -1);
    now = readFor(scheduler, queue, 0, now, 600 * millisecond, 10 * millisecond, stop);
    QCOMPARE(scheduler.takeFromSpinningQueue(&queue), 1);
    QCOMPARE(scheduler.takeFromSpinningQueue(&queue), -1);

    // The two readers bring a MiB in every 50 ms where one brought it every 10.
    readFor(scheduler, queue, 0, now, now + 200 * millisecond, 50 * millisecond, stop);
    std::atomic<bool> readOn{false};
    std::thread second([&] {
        readFor(scheduler, queue, 1, now, now + 10 * millisecond, 10 * millisecond, stop);
        readOn = true;
    });
    // A failed check returns at once: the second reader must not outlive the scheduler.
    const auto joinSecond = qScopeGuard([&] {
        stop = true;
        scheduler.wakeAll();
        second.join();
    });
    QTRY_VERIFY(scheduler.hasIdleWorkers());
    QVERIFY(!readOn);
    if (stopped) {
        stop = true;
        scheduler.wakeAll();
    } else {
        scheduler.spinningFileDone(queue, 0);
    }
    QTRY_VERIFY(readOn);
    // One reader at a time from now on.
    QCOMPARE(scheduler.takeFromSpinningQueue(&queue), -1);
    if (!stopped) {
        scheduler.spinningFileDone(queue, 1);
        QCOMPARE(scheduler.takeFromSpinningQueue(&queue), 2);
    }
}

QTEST_GUILESS_MAIN(tst_FileScheduler)

#include "tst_filescheduler.moc"
