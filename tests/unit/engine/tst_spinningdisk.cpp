// SpinningDisk: which devices spin, what the page cache holds, where a file lies, and when a spinning
// device's reader waits little enough to try more readers.
#include "spinningdisk.h"

#include "testfiles.h"

#include <QtTest>

#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// A sysfs tree as the kernel lays it out: /sys/dev/block/MAJOR:MINOR links to the device's folder,
// and a partition's folder lies inside its disk's.
void makeDisk(const QDir &sysfs, const QString &disk, const QString &device, const char *rotational)
{
    const QString folder = QStringLiteral("devices/block/") + disk;
    // The flag lies in the disk's own queue folder, so for sda the file is
    // devices/block/sda/queue/rotational. A QVERIFY that fails here returns from this helper only,
    // but the failure still counts against initTestCase, and QtTest then skips the test functions.
    QVERIFY(sysfs.mkpath(folder + QStringLiteral("/queue")));
    QVERIFY(writeFile(sysfs.filePath(folder + QStringLiteral("/queue/rotational")), rotational));
    // The link's target is relative to the folder that holds the link: from dev/block, ../../
    // leads back to the root of the tree, so dev/block/8:0 resolves to devices/block/sda wherever
    // the temporary folder lies.
    QVERIFY(QFile::link(
        QStringLiteral("../../") + folder, sysfs.filePath(QStringLiteral("dev/block/") + device)));
}

// The partition gets no queue folder of its own. For 8:1 the link leads to devices/block/sda/sda1,
// and the flag is found only one level up, in devices/block/sda/queue.
void makePartition(const QDir &sysfs, const QString &disk, const QString &partition, const QString &device)
{
    const QString folder = QStringLiteral("devices/block/%1/%2").arg(disk, partition);
    QVERIFY(sysfs.mkpath(folder));
    QVERIFY(writeFile(sysfs.filePath(folder + QStringLiteral("/partition")), "1\n"));
    QVERIFY(QFile::link(
        QStringLiteral("../../") + folder, sysfs.filePath(QStringLiteral("dev/block/") + device)));
}

} // namespace

// QtTest runs initTestCase first, then each test slot once for every row of the _data slot that
// bears its name. A renamed test therefore needs its _data slot renamed with it.
class tst_SpinningDisk : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void rotationalDevices_data();
    void rotationalDevices();
    void mostlyCached_data();
    void mostlyCached();
    void cachedPagesOfRealFiles();
    void physicalPlaces();
    void readerWaitingLittle_data();
    void readerWaitingLittle();
    void metadataInMemory_data();
    void metadataInMemory();
    void metadataOnDisk_data();
    void metadataOnDisk();

private:
    // Holds both the made-up sysfs tree and the real files of the page cache and placement tests,
    // so what those two see depends on the file system behind the temporary folder. Everything in
    // it goes when the object is destroyed.
    QTemporaryDir folder;
    QDir sysfs;
};

void tst_SpinningDisk::initTestCase()
{
    QVERIFY(folder.isValid());
    QDir(folder.path()).mkdir(QStringLiteral("sys"));
    sysfs = QDir(folder.filePath(QStringLiteral("sys")));
    // The folder for the links has to exist before makeDisk and makePartition run, as making a
    // link does not create the folders above it.
    QVERIFY(sysfs.mkpath(QStringLiteral("dev/block")));
    makeDisk(sysfs, QStringLiteral("sda"), QStringLiteral("8:0"), "1\n");
    makePartition(sysfs, QStringLiteral("sda"), QStringLiteral("sda1"), QStringLiteral("8:1"));
    makeDisk(sysfs, QStringLiteral("nvme0n1"), QStringLiteral("259:0"), "0\n");
    makePartition(sysfs, QStringLiteral("nvme0n1"), QStringLiteral("nvme0n1p1"), QStringLiteral("259:1"));
}

void tst_SpinningDisk::rotationalDevices_data()
{
    QTest::addColumn<int>("major");
    QTest::addColumn<int>("minor");
    QTest::addColumn<bool>("rotational");
    QTest::addColumn<bool>("solidState");

    QTest::newRow("spinning whole disk") << 8 << 0 << true << false;
    QTest::newRow("partition of a spinning disk") << 8 << 1 << true << false;
    QTest::newRow("solid-state whole disk") << 259 << 0 << false << true;
    QTest::newRow("partition of a solid-state disk") << 259 << 1 << false << true;
    // No link 0:45 exists in the tree, and both answers are false: an unknown device is neither
    // spinning nor solid-state, so one answer cannot be had by negating the other.
    QTest::newRow("device the kernel does not describe") << 0 << 45 << false << false;
}

void tst_SpinningDisk::rotationalDevices()
{
    QFETCH(int, major);
    QFETCH(int, minor);
    QFETCH(bool, rotational);
    QFETCH(bool, solidState);

    // Passing the root makes the look-up read the tree built in initTestCase, so the result does
    // not depend on the disks of the machine that runs the test.
    const QByteArray root = QFile::encodeName(sysfs.path());
    QCOMPARE(SpinningDisk::isRotational(makedev(major, minor), root), rotational);
    QCOMPARE(SpinningDisk::isSolidState(makedev(major, minor), root), solidState);
}

void tst_SpinningDisk::mostlyCached_data()
{
    QTest::addColumn<qint64>("cached");
    QTest::addColumn<qint64>("pages");
    QTest::addColumn<bool>("mostly");

    QTest::newRow("all of it") << qint64(16384) << qint64(16384) << true;
    // The limit itself counts as mostly cached: 900 of 1000 pages is enough, and 899 in the next
    // row is not.
    QTest::newRow("nine tenths") << qint64(900) << qint64(1000) << true;
    QTest::newRow("just under nine tenths") << qint64(899) << qint64(1000) << false;
    QTest::newRow("the first read-ahead only") << qint64(32) << qint64(16384) << false;
    QTest::newRow("none of it") << qint64(0) << qint64(16384) << false;
    // With no pages there is no share to work out, yet the answer must be true, since nothing
    // would have to come from the device.
    QTest::newRow("an empty file") << qint64(0) << qint64(0) << true;
    // A negative count stands for a failed query and must come out as not cached, whatever the
    // number of pages.
    QTest::newRow("the kernel cannot tell") << qint64(-1) << qint64(16384) << false;
}

void tst_SpinningDisk::mostlyCached()
{
    QFETCH(qint64, cached);
    QFETCH(qint64, pages);
    QFETCH(bool, mostly);

    QCOMPARE(SpinningDisk::mostlyCached(cached, pages), mostly);
}

// A file just written is in the page cache; the holes of a sparse file are not, and asking reads none
// of them in.
void tst_SpinningDisk::cachedPagesOfRealFiles()
{
    const QString written = folder.filePath(QStringLiteral("written.bin"));
    // The odd 123 bytes leave the last page partly filled, so the page count has to round up: with
    // pages of 4096 bytes, 768 full ones and one more make 769.
    const qint64 writtenSize = 3 * 1048576 + 123;
    QVERIFY(writeFile(written, QByteArray(writtenSize, 'w')));
    const QString sparse = folder.filePath(QStringLiteral("sparse.bin"));
    // The cast comes before the shift because 3 << 30 is 3221225472, more than a 32-bit int holds.
    const qint64 sparseSize = qint64(3) << 30;
    QVERIFY(makeSparse(sparse, sparseSize));

    FileDescriptor writtenFile(::open(QFile::encodeName(written).constData(), O_RDONLY | O_CLOEXEC));
    FileDescriptor sparseFile(::open(QFile::encodeName(sparse).constData(), O_RDONLY | O_CLOEXEC));
    QVERIFY(writtenFile.fd >= 0 && sparseFile.fd >= 0);
    QCOMPARE(SpinningDisk::cachedPages(writtenFile.fd, writtenSize), SpinningDisk::pagesOf(writtenSize));
    QCOMPARE(SpinningDisk::cachedPages(sparseFile.fd, sparseSize), qint64(0));
    // Asked a second time on purpose: had the first call brought pages in, they would be counted
    // now.
    QCOMPARE(SpinningDisk::cachedPages(sparseFile.fd, sparseSize), qint64(0));
}

// Where a file's data begins on its device: distinct for two files with data, unknown for one without.
void tst_SpinningDisk::physicalPlaces()
{
    const QString first = folder.filePath(QStringLiteral("first.bin"));
    const QString second = folder.filePath(QStringLiteral("second.bin"));
    const QString empty = folder.filePath(QStringLiteral("empty.bin"));
    QVERIFY(writeFile(first, QByteArray(1048576, '1')));
    QVERIFY(writeFile(second, QByteArray(1048576, '2')));
    QVERIFY(writeFile(empty, QByteArray()));
    FileDescriptor firstFile(::open(QFile::encodeName(first).constData(), O_RDONLY | O_CLOEXEC));
    FileDescriptor secondFile(::open(QFile::encodeName(second).constData(), O_RDONLY | O_CLOEXEC));
    FileDescriptor emptyFile(::open(QFile::encodeName(empty).constData(), O_RDONLY | O_CLOEXEC));
    QVERIFY(firstFile.fd >= 0 && secondFile.fd >= 0 && emptyFile.fd >= 0);
    // Data still waiting to be written has no place yet; the sync gives it one.
    QVERIFY(::fsync(firstFile.fd) == 0 && ::fsync(secondFile.fd) == 0);

    const quint64 firstPlace = SpinningDisk::firstPhysicalByte(firstFile.fd);
    // Zero means that no place is known. The skip leaves the function here, so the comparisons
    // below run only where the file system does answer.
    if (firstPlace == 0)
        QSKIP("the file system of the temporary folder does not tell where files lie");
    QVERIFY(SpinningDisk::firstPhysicalByte(secondFile.fd) != firstPlace);
    QCOMPARE(SpinningDisk::firstPhysicalByte(emptyFile.fd), quint64(0));
}

void tst_SpinningDisk::readerWaitingLittle_data()
{
    QTest::addColumn<qint64>("readMilliseconds");
    QTest::addColumn<qint64>("busyMilliseconds");
    QTest::addColumn<bool>("opens");

    QTest::newRow("cached: a tenth of the time in read") << qint64(60) << qint64(600) << true;
    QTest::newRow("just under a quarter") << qint64(249) << qint64(1000) << true;
    // The limit is exclusive: 250 of 1000 ms is exactly a quarter and already too much, while 249
    // passes.
    QTest::newRow("a quarter") << qint64(250) << qint64(1000) << false;
    QTest::newRow("the device holds the reader back") << qint64(900) << qint64(1000) << false;
    // This is the same tenth as 60 of 600 ms, but over 20 ms only, so a small share is not enough
    // without enough busy time behind it.
    QTest::newRow("a few fast reads say nothing yet") << qint64(2) << qint64(20) << false;
    QTest::newRow("too short to tell") << qint64(0) << qint64(1) << false;
}

void tst_SpinningDisk::readerWaitingLittle()
{
    QFETCH(qint64, readMilliseconds);
    QFETCH(qint64, busyMilliseconds);
    QFETCH(bool, opens);

    // The rows are in milliseconds and the function takes nanoseconds, so 600 ms goes in as
    // 600000000.
    QCOMPARE(SpinningDisk::readerWaitsLittle(readMilliseconds * 1000000, busyMilliseconds * 1000000), opens);
}

// lookUpMicroseconds: the look-ups' times; slept: whether the thread slept in the slow ones, as it
// does while a disk brings the metadata, and not while it waits for a core.
void tst_SpinningDisk::metadataInMemory_data()
{
    QTest::addColumn<QList<qint64>>("lookUpMicroseconds");
    QTest::addColumn<bool>("slept");
    QTest::addColumn<bool>("cached");

    // The list's arguments are count, then value: 64 look-ups of 3 microseconds each. 64 is the
    // shortest run that counts as cached, as the next row with 63 shows.
    QTest::newRow("a long run of look-ups from memory") << QList<qint64>(64, 3) << true << true;
    QTest::newRow("one short of the run") << QList<qint64>(63, 3) << true << false;
    // 80 quick look-ups in all, but the slow one sets the count back to 0 and only 40 follow it.
    QTest::newRow("a seek breaks the run")
        << (QList<qint64>(40, 3) << 8000 << QList<qint64>(40, 3)) << true << false;
    QTest::newRow("the run starts again after a seek")
        << (QList<qint64>(40, 3) << 8000 << QList<qint64>(64, 3)) << true << true;
    QTest::newRow("every look-up seeks") << QList<qint64>(200, 6000) << true << false;
    QTest::newRow("look-ups just too slow for memory") << QList<qint64>(200, 100) << true << false;
    // The slow look-up did not sleep, so it counts as one from memory: 40 + 1 + 24 = 65, past the
    // 64 needed.
    QTest::newRow("a wait for a core does not break the run")
        << (QList<qint64>(40, 3) << 8000 << QList<qint64>(24, 3)) << false << true;
    QTest::newRow("every look-up waits for a core") << QList<qint64>(200, 6000) << false << true;
}

// Workers help a spinning device's look-ups only once its metadata shows to be in memory, as the run
// thread counts its own look-ups.
void tst_SpinningDisk::metadataInMemory()
{
    QFETCH(QList<qint64>, lookUpMicroseconds);
    QFETCH(bool, slept);
    QFETCH(bool, cached);

    // Only the run that is still unbroken at the end of the list decides, because the verdict is
    // asked for once, after the last look-up.
    int inARow = 0;
    for (const qint64 microseconds : lookUpMicroseconds)
        inARow = SpinningDisk::lookUpFromMemory(microseconds * 1000, slept) ? inARow + 1 : 0;
    QCOMPARE(SpinningDisk::metadataCached(inARow), cached);
}

void tst_SpinningDisk::metadataOnDisk_data()
{
    QTest::addColumn<QList<qint64>>("lookUpMicroseconds");
    QTest::addColumn<bool>("slept");
    QTest::addColumn<bool>("onDisk");

    QTest::newRow("one slow look-up among quick ones")
        << (QList<qint64>(40, 3) << 8000 << 3) << true << false;
    // Four slow look-ups in a row are the fewest that count as on disk; the row below stops at
    // three.
    QTest::newRow("a few seeks in a row") << (QList<qint64>(40, 3) << QList<qint64>(4, 8000)) << true << true;
    QTest::newRow("one short of the run")
        << (QList<qint64>(40, 3) << QList<qint64>(3, 8000)) << true << false;
    // Six slow look-ups in all, but the quick one between them resets the count, which ends at 3.
    QTest::newRow("a quick one breaks the run")
        << (QList<qint64>(3, 8000) << 3 << QList<qint64>(3, 8000)) << true << false;
    QTest::newRow("waits for a core in a row")
        << (QList<qint64>(40, 3) << QList<qint64>(20, 8000)) << false << false;
}

// Once workers help a spinning device's look-ups, a wait for a core does not take them back: only a few
// slow look-ups in a row, each asleep, say that the head is seeking.
void tst_SpinningDisk::metadataOnDisk()
{
    QFETCH(QList<qint64>, lookUpMicroseconds);
    QFETCH(bool, slept);
    QFETCH(bool, onDisk);

    // Counts the other way round from metadataInMemory: a look-up from memory resets the run and
    // any other extends it. The 40 quick ones keep it at 0, then four that slept for 8000
    // microseconds take it to 4.
    int inARow = 0;
    for (const qint64 microseconds : lookUpMicroseconds)
        inARow = SpinningDisk::lookUpFromMemory(microseconds * 1000, slept) ? 0 : inARow + 1;
    QCOMPARE(SpinningDisk::metadataOnDisk(inARow), onDisk);
}

// Supplies a main() with a QCoreApplication, so no display is needed. The moc output is included
// below it because the Q_OBJECT class is declared in a source file and not in a header.
QTEST_GUILESS_MAIN(tst_SpinningDisk)

#include "tst_spinningdisk.moc"
