// PathSurvey: which listed files make a run keep more files in flight than there are cores.
#include "fileopener.h"
#include "filescheduler.h"
#include "loopmount.h"
#include "pathsurvey.h"
#include "referencedigests.h"
#include "testfiles.h"

#include <QtTest>

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <optional>

class tst_PathSurvey : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void devicePacedFiles_data();
    void devicePacedFiles();

private:
    bool setRotational(const QByteArray &value);

    std::optional<LoopMount> disk;
    QByteArray rotationalAttribute;
    QByteArray originalRotational;
};

// A disk of the test's own, whose queue says it spins or not as each case needs.
void tst_PathSurvey::initTestCase()
{
    disk.emplace(QStringLiteral("ext4"), qint64(32) * 1024 * 1024);
    if (!disk->problem.isEmpty())
        QSKIP(disk->problem.constData());
    struct stat mounted;
    QCOMPARE(::stat(QFile::encodeName(disk->path()).constData(), &mounted), 0);
    rotationalAttribute = "/sys/dev/block/" + QByteArray::number(major(mounted.st_dev)) + ':'
        + QByteArray::number(minor(mounted.st_dev)) + "/queue/rotational";
    originalRotational = readFile(QFile::decodeName(rotationalAttribute)).trimmed();
    QVERIFY2(setRotational("1") && setRotational("0"), "the loop device's queue/rotational is not writable");
}

void tst_PathSurvey::cleanupTestCase()
{
    if (!originalRotational.isEmpty())
        setRotational(originalRotational);
}

bool tst_PathSurvey::setRotational(const QByteArray &value)
{
    return writeFile(QFile::decodeName(rotationalAttribute), value)
        && readFile(QFile::decodeName(rotationalAttribute)).trimmed() == value;
}

void tst_PathSurvey::devicePacedFiles_data()
{
    QTest::addColumn<QByteArray>("rotational");
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("inMemory");
    QTest::addColumn<bool>("devicePaced");

    const int large = 4 * 1024 * 1024;
    QTest::newRow("large file of a solid-state disk, read from the device")
        << QByteArray("0") << large << false << true;
    QTest::newRow("large file of a solid-state disk, in memory") << QByteArray("0") << large << true << false;
    QTest::newRow("small file of a solid-state disk, read from the device")
        << QByteArray("0") << 64 * 1024 << false << false;
    QTest::newRow("large file of a spinning disk, read from the device")
        << QByteArray("1") << large << false << false;
}

// A solid-state disk's file that must come from the device is read fastest with many in flight; one in
// the page cache is hashed at the cores' speed, and a spinning disk is read one file at a time.
void tst_PathSurvey::devicePacedFiles()
{
    QFETCH(QByteArray, rotational);
    QFETCH(int, size);
    QFETCH(bool, inMemory);
    QFETCH(bool, devicePaced);

    QVERIFY(setRotational(rotational));
    const QString path = disk->path() + QStringLiteral("/file");
    QVERIFY(writeFile(path, patternedBytes(size)));
    const int descriptor = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY(descriptor >= 0);
    QCOMPARE(::fsync(descriptor), 0);
    if (inMemory)
        QCOMPARE(readFile(path).size(), size);
    else
        QCOMPARE(::posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED), 0);
    ::close(descriptor);

    RunList list({QFile::encodeName(path)});
    const std::atomic<bool> stop{false};
    FileScheduler scheduler(list);
    PathSurvey survey(list, scheduler, stop);
    PathSurvey::KnownDevices devices;
    FileOpener opener;
    QCOMPARE(survey.lookUpNext(true, devices, opener), 0);
    QVERIFY(survey.allLookedUp());
    QCOMPARE(survey.devicePacedFileListed(), devicePaced);
}

QTEST_GUILESS_MAIN(tst_PathSurvey)
#include "tst_pathsurvey.moc"
