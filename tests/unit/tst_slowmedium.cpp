#include "slowmedium.h"

#include "testfiles.h"

#include <QtTest>

#include <QElapsedTimer>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

// Long enough that no undelayed request takes half of it by chance, even on a machine busy with other
// work (half a second was seen there), short enough for nine of them in a row.
constexpr int delayMs = 2000;

// The media's folders lie in memory where the machine has a tmpfs for it, so that a request slowfs does
// not hold takes what the processor takes, not what a busy disk does: behind a disk shared with other
// work, an fsync that slowfs passed straight on once took a second.
void keepFoldersInMemory()
{
    struct statfs fileSystem = {};
    const QByteArray memory = "/dev/shm";
    if (::statfs(memory.constData(), &fileSystem) == 0 && fileSystem.f_type == TMPFS_MAGIC
        && ::access(memory.constData(), W_OK) == 0)
        qputenv("TMPDIR", memory);
}

QByteArray encoded(const QString &path)
{
    return QFile::encodeName(path);
}

qint64 millisecondsOf(const std::function<void()> &work)
{
    QElapsedTimer timer;
    timer.start();
    work();
    return timer.elapsed();
}

bool listedAsMount(const QString &path)
{
    QFile mountInfo(QStringLiteral("/proc/self/mountinfo"));
    return mountInfo.open(QIODevice::ReadOnly) && mountInfo.readAll().contains(' ' + encoded(path) + ' ');
}

// Run in a child process by leftBehindByACrash: mounts, says where, and dies as a crash would, without
// running a destructor. With "server", its slowfs is killed first, so that nothing is left to unmount.
int crashWithMount(const char *how, const char *whereFile)
{
    SlowMedium medium;
    if (!medium.isMounted() || !writeFile(QFile::decodeName(whereFile), encoded(medium.mounted())))
        return 2;
    if (qstrcmp(how, "server") == 0) {
        const int server = int(medium.serverProcessId());
        ::kill(pid_t(server), SIGKILL);
        // The server is gone once its mount answers ENOTCONN and its process has ended, which on a busy
        // machine comes later: a dead mount is left, unless a test mounting meanwhile has taken it down
        // already. A mount whose server still runs is not taken for an abandoned one.
        struct stat status;
        while (::stat(encoded(medium.mounted()).constData(), &status) == 0 && listedAsMount(medium.mounted()))
            QThread::msleep(5);
        while (SlowMedium::isRunning(server))
            QThread::msleep(5);
    }
    ::raise(SIGKILL);
    return 3;
}

} // namespace

class tst_SlowMedium : public QObject
{
    Q_OBJECT

private slots:
    void writtenFileReadsBack();
    void kernelChecksModes();
    void delayHoldsItsRequestsOnly_data();
    void delayHoldsItsRequestsOnly();
    void delayChangesWhileMounted();
    void logShowsRequestBegun();
    void lookUpsInOneFolderSideBySide();
    void latencyAndFileRate();
    void leftBehindByACrash_data();
    void leftBehindByACrash();
};

#define MOUNT_OR_SKIP(medium)                                                                                \
    SlowMedium medium;                                                                                       \
    if (!medium.isMounted())                                                                                 \
    QSKIP(qPrintable(medium.errorString()))

void tst_SlowMedium::writtenFileReadsBack()
{
    MOUNT_OR_SKIP(medium);
    struct statfs fileSystem = {};
    QCOMPARE(::statfs(encoded(medium.mounted()).constData(), &fileSystem), 0);
    QCOMPARE(fileSystem.f_type, 0x65735546); // FUSE's
    const QByteArray content(100000, 'x');
    QVERIFY(writeFile(medium.mounted() + QStringLiteral("/file"), content));
    QCOMPARE(readFile(medium.mounted() + QStringLiteral("/file")), content);
    QCOMPARE(readFile(medium.source() + QStringLiteral("/file")), content);
    QVERIFY(medium.waitForAnswer(QStringLiteral("write"), QStringLiteral("file"), 0));
}

void tst_SlowMedium::kernelChecksModes()
{
    MOUNT_OR_SKIP(medium);
    QVERIFY(writeFile(medium.source() + QStringLiteral("/closed"), "secret"));
    QCOMPARE(::chmod(encoded(medium.source() + QStringLiteral("/closed")).constData(), 0), 0);
    if (::access(encoded(medium.source() + QStringLiteral("/closed")).constData(), R_OK) == 0)
        QSKIP("this test can read past file modes (run it through tests/unprivileged)");
    QCOMPARE(::open(encoded(medium.mounted() + QStringLiteral("/closed")).constData(), O_RDONLY), -1);
    QCOMPARE(errno, EACCES);
}

void tst_SlowMedium::delayHoldsItsRequestsOnly_data()
{
    QTest::addColumn<QString>("kind");
    for (const char *kind :
        {"lookup", "open", "read", "write", "fsync", "rename", "create", "unlink", "readdir"})
        QTest::newRow(kind) << QString::fromLatin1(kind);
}

// One system call of each kind, timed, with a delay on one kind: that call takes at least the delay and
// the others not half of it. A call by a path looks the path up first, so with a lookup delay only stat
// and the calls on open descriptors are timed.
void tst_SlowMedium::delayHoldsItsRequestsOnly()
{
    QFETCH(QString, kind);
    MOUNT_OR_SKIP(medium);
    const QString source = medium.source();
    QVERIFY(writeFile(source + QStringLiteral("/read"), QByteArray(65536, 'r')));
    QVERIFY(writeFile(source + QStringLiteral("/written"), QByteArray()));
    QVERIFY(writeFile(source + QStringLiteral("/renamed"), QByteArray()));
    QVERIFY(writeFile(source + QStringLiteral("/unlinked"), QByteArray()));
    QVERIFY(QDir(source).mkdir(QStringLiteral("folder")));
    QVERIFY(writeFile(source + QStringLiteral("/folder/entry"), QByteArray()));
    const auto at = [&](const char *name) { return encoded(medium.mounted() + '/' + QLatin1String(name)); };

    const int readable = ::open(at("read").constData(), O_RDONLY);
    QVERIFY(readable >= 0);
    const int written = ::open(at("written").constData(), O_WRONLY);
    QVERIFY(written >= 0);
    DIR *folder = ::opendir(at("folder").constData());
    QVERIFY(folder);
    QVERIFY(medium.setDelay(kind, delayMs));

    const bool byPath = kind != QLatin1String("lookup");
    QMap<QString, qint64> took;
    took[QStringLiteral("lookup")] = millisecondsOf([&] {
        struct stat status;
        QCOMPARE(::stat(at("read").constData(), &status), 0);
    });
    if (byPath) {
        int opened = -1;
        took[QStringLiteral("open")]
            = millisecondsOf([&] { opened = ::open(at("read").constData(), O_RDONLY); });
        QVERIFY(opened >= 0);
        ::close(opened);
    }
    // No read came before, so the read is the server's.
    char buffer[4096];
    took[QStringLiteral("read")] = millisecondsOf(
        [&] { QCOMPARE(::pread(readable, buffer, sizeof buffer, 0), qint64(sizeof buffer)); });
    took[QStringLiteral("write")] = millisecondsOf([&] { QCOMPARE(::pwrite(written, "w", 1, 0), 1); });
    took[QStringLiteral("fsync")] = millisecondsOf([&] { QCOMPARE(::fsync(written), 0); });
    if (byPath) {
        took[QStringLiteral("rename")] = millisecondsOf(
            [&] { QCOMPARE(::rename(at("renamed").constData(), at("moved").constData()), 0); });
        int created = -1;
        took[QStringLiteral("create")] = millisecondsOf(
            [&] { created = ::open(at("created").constData(), O_WRONLY | O_CREAT | O_EXCL, 0600); });
        QVERIFY(created >= 0);
        ::close(created);
        took[QStringLiteral("unlink")]
            = millisecondsOf([&] { QCOMPARE(::unlink(at("unlinked").constData()), 0); });
    }
    int entries = 0;
    took[QStringLiteral("readdir")] = millisecondsOf([&] {
        while (::readdir(folder))
            ++entries;
    });
    QCOMPARE(entries, 3);
    ::closedir(folder);
    ::close(written);
    ::close(readable);

    for (auto it = took.cbegin(); it != took.cend(); ++it) {
        if (it.key() == kind)
            QVERIFY2(
                it.value() >= delayMs, qPrintable(QStringLiteral("%1: %2 ms").arg(it.key()).arg(it.value())));
        else
            QVERIFY2(it.value() < delayMs / 2,
                qPrintable(QStringLiteral("%1: %2 ms").arg(it.key()).arg(it.value())));
    }
}

void tst_SlowMedium::delayChangesWhileMounted()
{
    MOUNT_OR_SKIP(medium);
    const int file
        = ::open(encoded(medium.mounted() + QStringLiteral("/file")).constData(), O_WRONLY | O_CREAT, 0600);
    QVERIFY(file >= 0);
    QVERIFY(millisecondsOf([&] { ::fsync(file); }) < delayMs / 2);
    QVERIFY(medium.setDelay(QStringLiteral("fsync"), delayMs));
    QVERIFY(millisecondsOf([&] { ::fsync(file); }) >= delayMs);
    QVERIFY(medium.setDelay(QStringLiteral("fsync"), 0));
    QVERIFY(millisecondsOf([&] { ::fsync(file); }) < delayMs / 2);
    ::close(file);
}

// The log says when a request has begun, while it is still held; meanwhile other requests are served.
void tst_SlowMedium::logShowsRequestBegun()
{
    MOUNT_OR_SKIP(medium);
    const QString report = medium.mounted() + QStringLiteral("/report.txt");
    QVERIFY(writeFile(report, "report"));
    QVERIFY(writeFile(medium.source() + QStringLiteral("/other"), "other"));
    QVERIFY(medium.setDelay(QStringLiteral("fsync"), 3000));
    medium.forgetRequests();
    QVERIFY(!medium.waitForRequest(QStringLiteral("fsync"), report, 100));

    std::atomic<bool> synced{false};
    std::thread sync([&] {
        const int file = ::open(encoded(report).constData(), O_WRONLY);
        ::fsync(file);
        ::close(file);
        synced = true;
    });
    QVERIFY(medium.waitForRequest(QStringLiteral("fsync"), QStringLiteral("report.txt")));
    QVERIFY(!medium.waitForAnswer(QStringLiteral("fsync"), report, 0));
    QCOMPARE(readFile(medium.mounted() + QStringLiteral("/other")), QByteArray("other"));
    QVERIFY(!synced);
    sync.join();
    QVERIFY(medium.waitForAnswer(QStringLiteral("fsync"), report, 0));
}

// Two names of one folder looked up at once are both held at once, as on a share: neither waits for the
// other's answer. The two threads start their stat() together, so that a thread started late on a busy
// machine cannot pass for a look-up that waited.
void tst_SlowMedium::lookUpsInOneFolderSideBySide()
{
    MOUNT_OR_SKIP(medium);
    QVERIFY(QDir(medium.source()).mkdir(QStringLiteral("folder")));
    QVERIFY(writeFile(medium.source() + QStringLiteral("/folder/a"), "a"));
    QVERIFY(writeFile(medium.source() + QStringLiteral("/folder/b"), "b"));
    struct stat status;
    QCOMPARE(::stat(encoded(medium.mounted() + QStringLiteral("/folder")).constData(), &status), 0);
    QVERIFY(medium.setDelay(QStringLiteral("lookup"), delayMs));
    medium.forgetRequests();

    std::atomic<int> ready{0};
    std::vector<std::thread> lookUps;
    for (const char *name : {"a", "b"}) {
        const QByteArray path = encoded(medium.mounted() + QStringLiteral("/folder/") + QLatin1String(name));
        lookUps.emplace_back([path, &ready] {
            ++ready;
            while (ready < 2)
                std::this_thread::yield();
            struct stat found;
            ::stat(path.constData(), &found);
        });
    }
    const bool bothBegun = medium.waitForRequest(QStringLiteral("lookup"), QStringLiteral("folder/a"))
        && medium.waitForRequest(QStringLiteral("lookup"), QStringLiteral("folder/b"));
    const bool oneAnswered = medium.waitForAnswer(QStringLiteral("lookup"), QStringLiteral("folder/a"), 0)
        || medium.waitForAnswer(QStringLiteral("lookup"), QStringLiteral("folder/b"), 0);
    for (std::thread &lookUp : lookUps)
        lookUp.join();
    QVERIFY(bothBegun);
    QVERIFY2(!oneAnswered, "the second look-up began only once the first was answered");
}

void tst_SlowMedium::latencyAndFileRate()
{
    MOUNT_OR_SKIP(medium);
    const QString file = medium.mounted() + QStringLiteral("/file");
    QVERIFY(writeFile(medium.source() + QStringLiteral("/file"), QByteArray(1000000, 'f')));
    const int written = ::open(encoded(file).constData(), O_WRONLY);
    QVERIFY(written >= 0);
    // As long as a delay, so that a request without latency is told from one with it on a busy machine.
    QVERIFY(medium.setLatency(delayMs * 1000));
    QVERIFY(millisecondsOf([&] { ::fsync(written); }) >= delayMs);
    QVERIFY(medium.setLatency(0));
    QVERIFY(millisecondsOf([&] { ::fsync(written); }) < delayMs / 2);
    ::close(written);

    // A million bytes at two megabytes a second.
    QVERIFY(medium.setFileRate(2));
    QByteArray content;
    QVERIFY(millisecondsOf([&] { content = readFile(file); }) >= 500);
    QCOMPARE(content, QByteArray(1000000, 'f'));
}

void tst_SlowMedium::leftBehindByACrash_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("test killed") << QStringLiteral("test");
    QTest::newRow("test and server killed") << QStringLiteral("server");
}

void tst_SlowMedium::leftBehindByACrash()
{
    QFETCH(QString, how);
    if (::access("/dev/fuse", F_OK) != 0)
        QSKIP("no /dev/fuse");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString whereFile = dir.filePath(QStringLiteral("where"));
    QProcess crashing;
    crashing.setProcessChannelMode(QProcess::ForwardedChannels);
    crashing.start(
        QCoreApplication::applicationFilePath(), {QStringLiteral("--crash-with-mount"), how, whereFile});
    QVERIFY(crashing.waitForFinished(20000));
    if (crashing.exitStatus() == QProcess::NormalExit && crashing.exitCode() == 2)
        QSKIP("slowfs cannot mount here");
    QCOMPARE(crashing.exitStatus(), QProcess::CrashExit);
    const QString mounted = QFile::decodeName(readFile(whereFile));
    QVERIFY(mounted.endsWith(QLatin1String("/mount")));
    const auto removeLeftovers = qScopeGuard([&] { QDir(QFileInfo(mounted).path()).removeRecursively(); });

    if (how == QLatin1String("server")) {
        MOUNT_OR_SKIP(medium);
    }
    QTRY_VERIFY_WITH_TIMEOUT(!listedAsMount(mounted), 10000);
}

int main(int argc, char **argv)
{
    keepFoldersInMemory();
    QCoreApplication application(argc, argv);
    if (argc == 4 && qstrcmp(argv[1], "--crash-with-mount") == 0)
        return crashWithMount(argv[2], argv[3]);
    tst_SlowMedium test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_slowmedium.moc"
