// FileDigest: the digest of one listed file, what is refused unopened, and a file that changes or is
// swapped while it is read.
#include "filedigest.h"

#include "fiforescue.h"
#include "referencedigests.h"
#include "testfiles.h"

#include <QtTest>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>

namespace {

// The digest text of the file at path, as the report has it.
QString digestText(const QString &path)
{
    const std::atomic<bool> stop(false);
    return QString::fromLatin1(FileDigest::text(FileDigest(stop).compute(QFile::encodeName(path))));
}

// Dates the file's last change long ago, so that a change now moves its times, however coarse the
// clock that stamps them.
bool dateLongAgo(const QByteArray &path)
{
    const struct timespec longAgo[2] = {{946684800, 0}, {946684800, 0}};
    return ::utimensat(AT_FDCWD, path.constData(), longAgo, 0) == 0;
}

// New content of the same size.
bool rewrite(const QByteArray &path, qint64 size)
{
    const int fd = ::open(path.constData(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const QByteArray content(size, 'x');
    const bool written = ::pwrite(fd, content.constData(), size_t(size), 0) == size;
    return ::close(fd) == 0 && written;
}

// A loop device of the test's own over an image among its fixtures, read-only, so that nothing else (another
// test setting loop devices up and down) can change what it holds while it is read twice; no path where
// none can be set up (no loop devices, no right to them).
class OwnLoopDevice
{
public:
    explicit OwnLoopDevice(const QString &image)
    {
        QProcess setUp;
        setUp.start(QStringLiteral("losetup"),
            {QStringLiteral("--find"), QStringLiteral("--show"), QStringLiteral("--read-only"), image});
        if (setUp.waitForFinished() && setUp.exitStatus() == QProcess::NormalExit && setUp.exitCode() == 0)
            path = QString::fromLocal8Bit(setUp.readAllStandardOutput()).trimmed();
    }
    ~OwnLoopDevice()
    {
        if (!path.isEmpty())
            QProcess::execute(QStringLiteral("losetup"), {QStringLiteral("--detach"), path});
    }
    OwnLoopDevice(const OwnLoopDevice &) = delete;
    OwnLoopDevice &operator=(const OwnLoopDevice &) = delete;

    QString path;
};

// Calls act after every buffer hashed, on the thread that hashes it, with the count of bytes hashed so
// far: a point in the middle of a read that takes no waiting to reach.
class AfterEachBuffer final : public FileDigest::Meter
{
public:
    explicit AfterEachBuffer(std::function<void(qint64)> act) : act(std::move(act)) { }

    void hashed(qint64 bytes, qint64, qint64, qint64) override
    {
        total += bytes;
        act(total);
    }

    qint64 total = 0;

private:
    const std::function<void(qint64)> act;
};

enum Change { Truncated, Rewritten };

} // namespace

class tst_FileDigest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void knownDigests_data();
    void knownDigests();
    void sameAsSha256sum_data();
    void sameAsSha256sum();
    void errorForWhatCannotBeHashed_data();
    void errorForWhatCannotBeHashed();
    void fifoWriterIsLeftWaiting();
    void swappedPathHasNoDigest_data();
    void swappedPathHasNoDigest();
    void linkRepointedAtFifoOpensNothing();
    void changedWhileReadHasNoDigest_data();
    void changedWhileReadHasNoDigest();
    void stopEndsTheRead();

private:
    QTemporaryDir fixtures;
    std::unique_ptr<OwnLoopDevice> blockDevice;
};

void tst_FileDigest::initTestCase()
{
    QVERIFY(fixtures.isValid());
    for (const qsizetype size : {1048575, 1048576, 1048577, 2 * 1048576 + 1, 3 * 1048576, 5 * 1048576 + 7})
        QVERIFY(writeFile(fixtures.filePath(QStringLiteral("bytes-%1").arg(size)), patternedBytes(size)));

    const QString image = fixtures.filePath(QStringLiteral("device.img"));
    QVERIFY(writeFile(image, patternedBytes(3 * 1048576 + 512)));
    blockDevice = std::make_unique<OwnLoopDevice>(image);

    QVERIFY(QDir(fixtures.path()).mkdir(QStringLiteral("folder")));
    QVERIFY(makeFifo(fixtures.filePath(QStringLiteral("fifo"))));

    const QString unreadable = fixtures.filePath(QStringLiteral("unreadable"));
    QVERIFY(writeFile(unreadable, "content nobody may read\n"));
    QVERIFY(QFile::setPermissions(unreadable, QFileDevice::Permissions()));
}

void tst_FileDigest::knownDigests_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("digest");

    // The examples of FIPS 180-2, appendix B.
    QTest::newRow("empty") << QByteArray() << emptyDigest;
    QTest::newRow("abc") << abc << abcDigest;
    QTest::newRow("two blocks") << twoBlocks << twoBlocksDigest;
    QTest::newRow("million a") << QByteArray(1000000, 'a')
                               << "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
}

void tst_FileDigest::knownDigests()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, digest);

    const QString path = fixtures.filePath(QStringLiteral("known-%1").arg(QTest::currentDataTag()));
    QVERIFY(writeFile(path, content));
    QCOMPARE(digestText(path), digest);
}

void tst_FileDigest::sameAsSha256sum_data()
{
    QTest::addColumn<QString>("path");

    QTest::newRow("one byte short of the buffer") << fixtures.filePath(QStringLiteral("bytes-1048575"));
    QTest::newRow("exactly the buffer") << fixtures.filePath(QStringLiteral("bytes-1048576"));
    QTest::newRow("one byte over the buffer") << fixtures.filePath(QStringLiteral("bytes-1048577"));
    QTest::newRow("two buffers and a byte") << fixtures.filePath(QStringLiteral("bytes-2097153"));
    QTest::newRow("exactly three buffers") << fixtures.filePath(QStringLiteral("bytes-3145728"));
    QTest::newRow("five buffers and a bit") << fixtures.filePath(QStringLiteral("bytes-5242887"));
    QTest::newRow("block device") << blockDevice->path;
    // Its size says 0, yet it has content: the digest must follow the reads, not the size.
    QTest::newRow("proc file of size 0") << QStringLiteral("/proc/version");
}

void tst_FileDigest::sameAsSha256sum()
{
    QFETCH(QString, path);

    if (path.isEmpty())
        QSKIP("no loop device can be set up here");
    const QString expected = referenceDigest(path);
    QCOMPARE(expected.size(), 64);
    QCOMPARE(digestText(path), expected);
}

void tst_FileDigest::errorForWhatCannotBeHashed_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("permissionDenied");

    QTest::newRow("missing path") << fixtures.filePath(QStringLiteral("missing")) << false;
    QTest::newRow("directory") << fixtures.filePath(QStringLiteral("folder")) << false;
    QTest::newRow("no read permission") << fixtures.filePath(QStringLiteral("unreadable")) << true;
    QTest::newRow("endless character device") << QStringLiteral("/dev/zero") << false;
    QTest::newRow("FIFO without writer") << fixtures.filePath(QStringLiteral("fifo")) << false;
    // Opens, then fails its first read.
    QTest::newRow("read error after open") << QStringLiteral("/proc/self/mem") << false;
}

void tst_FileDigest::errorForWhatCannotBeHashed()
{
    QFETCH(QString, path);
    QFETCH(bool, permissionDenied);

    if (permissionDenied) {
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        const int openError = errno;
        if (fd >= 0)
            ::close(fd);
        QVERIFY2(fd < 0 && openError == EACCES,
            "a mode-000 file must be unreadable here: run this test through tests/unprivileged");
    }
    FifoRescue rescue(path, O_WRONLY);
    const QString digest = digestText(path);
    QVERIFY2(!rescue.steppedIn(), "the digest waited for a writer to come");
    QCOMPARE(digest, QStringLiteral("ERROR"));
}

// Opening a FIFO lets a writer that waits for a reader go on, to write into a pipe that nobody reads then.
void tst_FileDigest::fifoWriterIsLeftWaiting()
{
    if (!QFile::exists(QStringLiteral("/proc/self/syscall")))
        QSKIP("this kernel does not show the call a process sleeps in");
    const QString fifo = fixtures.filePath(QStringLiteral("fifo with a writer"));
    QVERIFY(makeFifo(fifo));
    QProcess writer;
    writer.start(QStringLiteral("sh"),
        {QStringLiteral("-c"), QStringLiteral("exec >\"$1\" && echo x"), QStringLiteral("sh"), fifo});
    QVERIFY(writer.waitForStarted());
    QTRY_VERIFY(sleepsInOpen(writer.processId()));

    FifoRescue rescue(fifo, O_WRONLY);
    QCOMPARE(digestText(fifo), QStringLiteral("ERROR"));
    QVERIFY2(!rescue.steppedIn(), "the digest waited for a writer to come");
    QVERIFY2(sleepsInOpen(writer.processId()), "the writer was let go");

    // Now a reader comes, and the writer ends as it should have been able to all along.
    const FileDescriptor reader(openReader(fifo));
    QVERIFY(reader.fd >= 0);
    QVERIFY(writer.waitForFinished());
    QCOMPARE(writer.exitStatus(), QProcess::NormalExit);
    QCOMPARE(writer.exitCode(), 0);
    char received[4] = {};
    QCOMPARE(::read(reader.fd, received, sizeof received), ssize_t(2));
    QCOMPARE(QByteArray(received, 2), QByteArray("x\n"));
}

void tst_FileDigest::swappedPathHasNoDigest_data()
{
    QTest::addColumn<bool>("swapped");

    QTest::newRow("the file looked up") << false;
    QTest::newRow("another file renamed over it") << true;
}

// A path is looked up before it is opened; what is opened must be what was looked up, or the digest of
// another file would be written against the entry.
void tst_FileDigest::swappedPathHasNoDigest()
{
    QFETCH(bool, swapped);

    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString listed = dir.filePath(QStringLiteral("listed.txt"));
    const QString other = dir.filePath(QStringLiteral("other.txt"));
    QVERIFY(writeFile(listed, abc));
    QVERIFY(writeFile(other, abc));
    struct stat lookedUp;
    QVERIFY(::stat(QFile::encodeName(listed).constData(), &lookedUp) == 0);
    if (swapped)
        QVERIFY(::rename(QFile::encodeName(other).constData(), QFile::encodeName(listed).constData()) == 0);

    const std::atomic<bool> stop(false);
    const QByteArray digest = FileDigest::text(FileDigest(stop).compute(QFile::encodeName(listed), lookedUp));
    QCOMPARE(QString::fromLatin1(digest), swapped ? QStringLiteral("ERROR") : abcDigest);
}

// A listed symbolic link that comes to lead to a FIFO between the look-up and the read: what it leads to
// now is never opened, so a writer waiting at that FIFO goes on waiting.
void tst_FileDigest::linkRepointedAtFifoOpensNothing()
{
    if (!QFile::exists(QStringLiteral("/proc/self/syscall")))
        QSKIP("this kernel does not show the call a process sleeps in");
    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("file.txt"));
    const QString fifo = dir.filePath(QStringLiteral("fifo"));
    const QString link = dir.filePath(QStringLiteral("listed"));
    QVERIFY(writeFile(file, abc));
    QVERIFY(makeFifo(fifo));
    QVERIFY(QFile::link(file, link));
    struct stat lookedUp;
    QVERIFY(::stat(QFile::encodeName(link).constData(), &lookedUp) == 0);

    QProcess writer;
    writer.start(QStringLiteral("sh"),
        {QStringLiteral("-c"), QStringLiteral("exec >\"$1\" && echo x"), QStringLiteral("sh"), fifo});
    QVERIFY(writer.waitForStarted());
    QTRY_VERIFY(sleepsInOpen(writer.processId()));
    const QString repointed = dir.filePath(QStringLiteral("repointed"));
    QVERIFY(QFile::link(fifo, repointed));
    QVERIFY(::rename(QFile::encodeName(repointed).constData(), QFile::encodeName(link).constData()) == 0);

    FifoRescue rescue(fifo, O_WRONLY);
    const std::atomic<bool> stop(false);
    const QByteArray digest = FileDigest::text(FileDigest(stop).compute(QFile::encodeName(link), lookedUp));
    QCOMPARE(digest, QByteArray("ERROR"));
    QVERIFY2(!rescue.steppedIn(), "the digest waited for a writer to come");
    QVERIFY2(sleepsInOpen(writer.processId()), "the writer was let go");

    const FileDescriptor reader(openReader(fifo));
    QVERIFY(reader.fd >= 0);
    QVERIFY(writer.waitForFinished());
}

void tst_FileDigest::changedWhileReadHasNoDigest_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<int>("change");

    QTest::newRow("4 GiB truncated to 100 MiB") << qint64(4096) * FileDigest::bufferSize << int(Truncated);
    QTest::newRow("rewritten, read ahead") << 3 * FileDigest::bufferSize << int(Rewritten);
    QTest::newRow("rewritten, one read") << qint64(65536) << int(Rewritten);
}

// The bytes read were never the file's content as a whole. The change is made once the first buffer is
// hashed, while the file is still open.
void tst_FileDigest::changedWhileReadHasNoDigest()
{
    QFETCH(qint64, size);
    QFETCH(int, change);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("changing"));
    const QByteArray name = QFile::encodeName(path);
    QVERIFY(makeSparse(path, size));
    QVERIFY(dateLongAgo(name));

    bool changed = false;
    AfterEachBuffer meter([&](qint64) {
        if (!changed)
            changed = change == Truncated ? ::truncate(name.constData(), 100 * FileDigest::bufferSize) == 0
                                          : rewrite(name, size);
    });
    const std::atomic<bool> stop(false);
    const std::optional<FileDigest::Digest> digest = FileDigest(stop, &meter).compute(name);
    QVERIFY(changed);
    QCOMPARE(FileDigest::text(digest), QByteArray("ERROR"));
}

// Hashing no more than one buffer once the flag is set, the read of a large file ends and gives no
// digest of the part it read.
void tst_FileDigest::stopEndsTheRead()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("large"));
    QVERIFY(makeSparse(path, qint64(4096) * FileDigest::bufferSize));

    std::atomic<bool> stop(false);
    qint64 hashedWhenStopped = -1;
    AfterEachBuffer meter([&](qint64 hashed) {
        if (!stop) {
            hashedWhenStopped = hashed;
            stop = true;
        }
    });
    const std::optional<FileDigest::Digest> digest
        = FileDigest(stop, &meter).compute(QFile::encodeName(path));
    QVERIFY(stop);
    QCOMPARE(FileDigest::text(digest), QByteArray("ERROR"));
    QCOMPARE_LE(meter.total - hashedWhenStopped, FileDigest::bufferSize);
}

QTEST_GUILESS_MAIN(tst_FileDigest)
#include "tst_filedigest.moc"
