/*
 * Runs HashRun over whole batches of files and compares the report it writes, byte for byte, with
 * one built here. A run has two stages, survey() and then hash() with an opened ReportFile, and
 * each announces its end through stageFinished, which the tests wait for in the event loop.
 * Another test stops a run halfway and checks that the old report survives. The remaining tests
 * give DiskLane fixed inputs: a small imitation of sysfs for telling spinning disks, and measured
 * times for its judgements on read speed.
 */
#include "disklane.h"
#include "hashrun.h"
#include "reportfile.h"

#include "testfiles.h"

#include <QtTest>

#include <QCryptographicHash>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThreadPool>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// The term index * 7 alone would repeat every 256 bytes, so blocks of 1 MiB would all be equal and
// a swapped or repeated block would go unnoticed. Adding index / 4099 shifts the pattern: byte 0
// is the seed, but byte 1048576 is the seed plus 255.
QByteArray pattern(qint64 size, char seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qint64 index = 0; index < size; ++index)
        bytes[index] = char(seed + index * 7 + index / 4099);
    return bytes;
}

QByteArray sha256Hex(const QByteArray &content)
{
    return QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex();
}

// Runs both stages of a run as the window does, and puts the report in place.
bool runToTheEnd(HashRun &run, ReportFile &report)
{
    // Connected before the first stage starts, so that no signal is missed. The same spy serves
    // both stages, as wait() returns true only for a signal that arrives during that call.
    QSignalSpy stages(&run, &HashRun::stageFinished);
    run.survey();
    if (!stages.wait(30000))
        return false;
    if (!report.open())
        return false;
    run.hash(&report);
    if (!stages.wait(120000))
        return false;
    // commit() is reached only if the run says that it wrote the report; otherwise the target is
    // not replaced.
    return run.written() && report.commit();
}

// A sysfs tree as the kernel lays it out: /sys/dev/block/MAJOR:MINOR links to the device's folder,
// and a partition's folder lies inside its disk's.
void makeDisk(const QDir &sysfs, const QString &disk, const QString &device, const char *rotational)
{
    const QString folder = QStringLiteral("devices/block/") + disk;
    QVERIFY(sysfs.mkpath(folder + QStringLiteral("/queue")));
    QVERIFY(writeFile(sysfs.filePath(folder + QStringLiteral("/queue/rotational")), rotational));
    // The link is relative to dev/block, so ../../ leads back to the root of the tree. That folder
    // must exist before this call; initTestCase() creates it.
    QVERIFY(QFile::link(
        QStringLiteral("../../") + folder, sysfs.filePath(QStringLiteral("dev/block/") + device)));
}

void makePartition(const QDir &sysfs, const QString &disk, const QString &partition, const QString &device)
{
    // A partition gets no queue folder of its own, so whether it spins can be learned only from
    // the disk's folder above it. For 8:1 the link leads to devices/block/sda/sda1, and the answer
    // lies in devices/block/sda/queue/rotational.
    const QString folder = QStringLiteral("devices/block/%1/%2").arg(disk, partition);
    QVERIFY(sysfs.mkpath(folder));
    QVERIFY(writeFile(sysfs.filePath(folder + QStringLiteral("/partition")), "1\n"));
    QVERIFY(QFile::link(
        QStringLiteral("../../") + folder, sysfs.filePath(QStringLiteral("dev/block/") + device)));
}

} // namespace

class tst_HashRun : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // Runs after every data row, also a failed one, so a thread count set by mixedBatch() does not
    // leak into later tests.
    void cleanup();

    void mixedBatch_data();
    void mixedBatch();
    void stopEndsTheRunWithoutReport();
    void rotationalDevices_data();
    void rotationalDevices();
    void readerWaitingLittle_data();
    void readerWaitingLittle();
    void readFromMemory_data();
    void readFromMemory();

private:
    QTemporaryDir folder;
    QDir sysfs;
};

void tst_HashRun::initTestCase()
{
    QVERIFY(folder.isValid());
    QDir(folder.path()).mkdir(QStringLiteral("sys"));
    sysfs = QDir(folder.filePath(QStringLiteral("sys")));
    QVERIFY(sysfs.mkpath(QStringLiteral("dev/block")));
    makeDisk(sysfs, QStringLiteral("sda"), QStringLiteral("8:0"), "1\n");
    makePartition(sysfs, QStringLiteral("sda"), QStringLiteral("sda1"), QStringLiteral("8:1"));
    makeDisk(sysfs, QStringLiteral("nvme0n1"), QStringLiteral("259:0"), "0\n");
    makePartition(sysfs, QStringLiteral("nvme0n1"), QStringLiteral("nvme0n1p1"), QStringLiteral("259:1"));
}

void tst_HashRun::cleanup()
{
    QThreadPool::globalInstance()->setMaxThreadCount(QThread::idealThreadCount());
}

void tst_HashRun::mixedBatch_data()
{
    QTest::addColumn<int>("workers");
    QTest::addColumn<bool>("includeFilename");

    QTest::newRow("one worker") << 1 << true;
    QTest::newRow("two workers") << 2 << true;
    QTest::newRow("eight workers") << 8 << true;
    QTest::newRow("eight workers, digests only") << 8 << false;
}

// Every kind of entry in one list, a large file before small ones: the lines come in list order
// whatever order the workers finish in, and each is what hashing that one entry alone gives.
void tst_HashRun::mixedBatch()
{
    QFETCH(int, workers);
    QFETCH(bool, includeFilename);

    const QTemporaryDir batch;
    QVERIFY(batch.isValid());
    const QDir dir(batch.path());
    struct Listed
    {
        // The path as listed, with the text expected at the start of its report line: a digest, or
        // ERROR.
        QString path;
        QByteArray digest;
    };
    QList<Listed> listed;
    const auto addFile = [&](const QString &name, const QByteArray &content) {
        QVERIFY(writeFile(dir.filePath(name), content));
        listed.append({dir.filePath(name), sha256Hex(content)});
    };
    addFile(QStringLiteral("large.bin"), pattern(9 * 1048576 + 5, 'L'));
    addFile(QStringLiteral("tiny-1"), "a");
    addFile(QStringLiteral("empty"), QByteArray());
    addFile(QStringLiteral("one-short"), pattern(1048575, 'a'));
    addFile(QStringLiteral("one-buffer"), pattern(1048576, 'b'));
    addFile(QStringLiteral("one-over"), pattern(1048577, 'c'));
    QVERIFY(writeFile(dir.filePath(QStringLiteral("unreadable")), "secret"));
    QVERIFY(QFile::setPermissions(dir.filePath(QStringLiteral("unreadable")), QFileDevice::Permissions()));
    listed.append({dir.filePath(QStringLiteral("unreadable")), "ERROR"});
    QVERIFY(dir.mkdir(QStringLiteral("folder")));
    listed.append({dir.filePath(QStringLiteral("folder")), "ERROR"});
    QVERIFY(makeFifo(dir.filePath(QStringLiteral("fifo"))));
    listed.append({dir.filePath(QStringLiteral("fifo")), "ERROR"});
    listed.append({QStringLiteral("/dev/zero"), "ERROR"});
    listed.append({dir.filePath(QStringLiteral("missing")), "ERROR"});
    // The sizes run from 0 bytes for small-0 to 38883 for small-39, and each file has its own
    // seed, so two lines that changed places would show, apart from their names.
    for (int index = 0; index < 40; ++index)
        addFile(QStringLiteral("small-%1").arg(index), pattern(index * 997, char('A' + index)));

    QList<QByteArray> paths;
    QByteArray expected;
    for (const Listed &entry : std::as_const(listed)) {
        paths.append(QFile::encodeName(entry.path));
        // With names, a line is the digest, two spaces and the path, as sha256sum prints it;
        // without them, the digest alone. ERROR lines follow the same rule.
        expected
            += entry.digest + (includeFilename ? "  " + QFile::encodeName(entry.path) : QByteArray()) + '\n';
    }

    QThreadPool::globalInstance()->setMaxThreadCount(workers);
    const QString reportPath = dir.filePath(QStringLiteral("report.txt"));
    HashRun run(paths, includeFilename);
    ReportFile report(reportPath);
    QVERIFY(runToTheEnd(run, report));
    QCOMPARE(readFile(reportPath), expected);
    // Entries that end in ERROR count as done too: all 51 listed paths must be reached.
    QCOMPARE(run.progress().filesDone, int(paths.size()));
    // The unreadable file's 6 bytes are in the total from the survey but are never read. sizeof
    // counts the terminating zero as well, hence the 1 taken off.
    QCOMPARE(run.progress().bytesDone, run.progress().bytesTotal - qint64(sizeof("secret") - 1));

    // sha256sum can check a list only if it names the files, so the digests-only row skips this.
    // ERROR lines are left out because --strict makes the command fail on lines that are not in
    // its format.
    if (includeFilename) {
        QByteArray readable;
        for (const QByteArray &line : expected.split('\n'))
            if (!line.isEmpty() && !line.startsWith("ERROR"))
                readable += line + '\n';
        QProcess check;
        check.start(QStringLiteral("sha256sum"), {QStringLiteral("--check"), QStringLiteral("--strict")});
        QVERIFY(check.waitForStarted());
        check.write(readable);
        // Signals the end of input; without it sha256sum would go on waiting for more lines.
        check.closeWriteChannel();
        QVERIFY(check.waitForFinished());
        QCOMPARE(check.exitCode(), 0);
    }
}

// Stopped in the middle of a large file, the run ends without finishing the report, which keeps the
// previous content once cancelled.
void tst_HashRun::stopEndsTheRunWithoutReport()
{
    const QTemporaryDir batch;
    QVERIFY(batch.isValid());
    const QString sparse = batch.filePath(QStringLiteral("sparse.bin"));
    // 64 GiB, far more than can be hashed before stop() is called. The qint64 factor keeps the
    // product from overflowing int.
    QVERIFY(makeSparse(sparse, qint64(64) * 1024 * 1048576));
    const QString reportPath = batch.filePath(QStringLiteral("report.txt"));
    QVERIFY(writeFile(reportPath, "previous report\n"));

    HashRun run({QFile::encodeName(sparse), "/dev/null"}, true);
    QSignalSpy stages(&run, &HashRun::stageFinished);
    run.survey();
    QVERIFY(stages.wait(30000));
    ReportFile report(reportPath);
    QVERIFY(report.open());
    run.hash(&report);
    // Waits until some bytes are hashed, so that the stop falls inside the file and not before the
    // work begins.
    QTRY_VERIFY_WITH_TIMEOUT(run.progress().bytesDone > 0, 30000);
    run.stop();
    // A stopped stage still emits stageFinished. Waiting for it comes before cancel(), because the
    // run was handed a pointer to the report.
    QVERIFY(stages.wait(30000));
    QVERIFY(!run.written());
    report.cancel();

    QCOMPARE(readFile(reportPath), QByteArray("previous report\n"));
    // Hidden and system entries are listed too, so that a temporary file left behind by the
    // cancelled report would show.
    QCOMPARE(QDir(batch.path()).entryList(QDir::Files | QDir::Hidden | QDir::System),
        QStringList({QStringLiteral("report.txt"), QStringLiteral("sparse.bin")}));
}

void tst_HashRun::rotationalDevices_data()
{
    QTest::addColumn<int>("major");
    QTest::addColumn<int>("minor");
    QTest::addColumn<bool>("rotational");

    QTest::newRow("spinning whole disk") << 8 << 0 << true;
    QTest::newRow("partition of a spinning disk") << 8 << 1 << true;
    QTest::newRow("solid-state whole disk") << 259 << 0 << false;
    QTest::newRow("partition of a solid-state disk") << 259 << 1 << false;
    // No link for 0:45 exists in the tree, and an unknown device must count as not rotational.
    QTest::newRow("device the kernel does not describe") << 0 << 45 << false;
}

void tst_HashRun::rotationalDevices()
{
    QFETCH(int, major);
    QFETCH(int, minor);
    QFETCH(bool, rotational);

    // The second argument puts the imitation tree in the place of the real /sys, so the result
    // does not depend on the machine's disks.
    QCOMPARE(DiskLane::isRotational(makedev(major, minor), QFile::encodeName(sysfs.path())), rotational);
}

void tst_HashRun::readerWaitingLittle_data()
{
    QTest::addColumn<qint64>("readMilliseconds");
    QTest::addColumn<qint64>("busyMilliseconds");
    QTest::addColumn<bool>("opens");

    QTest::newRow("cached: a tenth of the time in read") << qint64(2) << qint64(20) << true;
    QTest::newRow("just under a quarter") << qint64(24) << qint64(100) << true;
    // The limit itself is excluded: 24 of 100 ms in read passes, 25 of 100 does not.
    QTest::newRow("a quarter") << qint64(25) << qint64(100) << false;
    QTest::newRow("the device holds the reader back") << qint64(90) << qint64(100) << false;
    // A share of 0 would pass the quarter rule, but 1 ms of busy time is too little to judge by,
    // so the answer is no.
    QTest::newRow("too short to tell") << qint64(0) << qint64(1) << false;
}

void tst_HashRun::readerWaitingLittle()
{
    QFETCH(qint64, readMilliseconds);
    QFETCH(qint64, busyMilliseconds);
    QFETCH(bool, opens);

    // The rows are in milliseconds and the function gets nanoseconds, so 24 becomes 24000000.
    QCOMPARE(DiskLane::readerWaitsLittle(readMilliseconds * 1000000, busyMilliseconds * 1000000), opens);
}

void tst_HashRun::readFromMemory_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<qint64>("readMicroseconds");
    QTest::addColumn<bool>("fromMemory");

    QTest::newRow("1 MiB from the page cache") << qint64(1048576) << qint64(120) << true;
    QTest::newRow("1 MiB at a spinning disk's speed") << qint64(1048576) << qint64(6000) << false;
    // Bytes per nanosecond equal GB/s: 262144 / 130000 is about 2.02, which must count as memory,
    // while 262144 / 450000 in the next row is about 0.58 and must not.
    QTest::newRow("a quarter MiB at just over 2 GB/s") << qint64(262144) << qint64(130) << true;
    QTest::newRow("a quarter MiB at a disk's own cache speed") << qint64(262144) << qint64(450) << false;
    // 4096 bytes in 1000 ns would be about 4.1 GB/s, yet the answer is no, because the size is
    // checked as well as the speed.
    QTest::newRow("4 KiB: too small to tell") << qint64(4096) << qint64(1) << false;
}

void tst_HashRun::readFromMemory()
{
    QFETCH(qint64, bytes);
    QFETCH(qint64, readMicroseconds);
    QFETCH(bool, fromMemory);

    QCOMPARE(DiskLane::readFromMemory(bytes, readMicroseconds * 1000), fromMemory);
}

// Provides a core application without a GUI, whose event loop the waits for stageFinished rely on.
QTEST_GUILESS_MAIN(tst_HashRun)

#include "tst_hashrun.moc"
