#include "reportfile.h"

#include <QtTest>

#include <QDirIterator>
#include <QTemporaryDir>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

namespace {

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size() && file.flush();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

struct stat linkStatus(const QString &path)
{
    struct stat status = {};
    ::lstat(QFile::encodeName(path).constData(), &status);
    return status;
}

// Every entry under a folder with its inode, type, mode, owner, link count and content: a report put back
// with the same bytes under a new inode, or a temporary file left beside it, shows.
QStringList snapshot(const QString &folder)
{
    QStringList entries;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const struct stat status = linkStatus(path);
        QString entry = QStringLiteral("%1 inode %2 mode %3 owner %4:%5 links %6")
                            .arg(QDir(folder).relativeFilePath(path))
                            .arg(status.st_ino)
                            .arg(status.st_mode, 0, 8)
                            .arg(status.st_uid)
                            .arg(status.st_gid)
                            .arg(status.st_nlink);
        if (S_ISREG(status.st_mode))
            entry += QStringLiteral(" ") + QString::fromLatin1(readFile(path).toHex());
        entries.append(entry);
    }
    entries.sort();
    return entries;
}

class FileDescriptor
{
public:
    explicit FileDescriptor(int fd = -1) : fd(fd) { }
    ~FileDescriptor() { close(); }

    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;

    void close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

    int fd;
};

// The read end of a FIFO that reads nothing: what is written stays in the pipe.
int openIdleReader(const QString &fifo)
{
    return ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

bool refusesNewFiles(const QString &folder)
{
    const QByteArray probe = QFile::encodeName(folder + QStringLiteral("/probe"));
    const int fd = ::open(probe.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return true;
    ::close(fd);
    ::unlink(probe.constData());
    return false;
}

int bytesInPipe(int fd)
{
    int count = -1;
    return ::ioctl(fd, FIONREAD, &count) == 0 ? count : -1;
}

// Gives a folder its mode for the time of a test and its usual one back, so that the temporary folder
// holding it can be removed even by a process that is held to file modes.
class FolderMode
{
public:
    FolderMode(const QString &folder, mode_t mode) : folder(QFile::encodeName(folder))
    {
        changed = ::chmod(this->folder.constData(), mode) == 0;
    }
    ~FolderMode() { ::chmod(folder.constData(), 0700); }

    FolderMode(const FolderMode &) = delete;
    FolderMode &operator=(const FolderMode &) = delete;

    bool changed = false;

private:
    const QByteArray folder;
};

// A thread that runs the writer's side of a report. Should the code under test wait for good, the
// destructor stops it and takes the reader away, so that the test fails instead of hanging.
class WriterThread
{
public:
    WriterThread(std::function<void()> work, std::atomic<bool> &stop, FileDescriptor &reader)
        : stop(stop), reader(reader)
    {
        thread = std::thread([this, work] {
            work();
            done = true;
        });
    }
    ~WriterThread()
    {
        stop = true;
        if (!QTest::qWaitFor([this] { return done.load(); }))
            reader.close();
        thread.join();
    }

    WriterThread(const WriterThread &) = delete;
    WriterThread &operator=(const WriterThread &) = delete;

    std::atomic<bool> done = false;

private:
    std::atomic<bool> &stop;
    FileDescriptor &reader;
    std::thread thread;
};

bool pipeSignalIn(const sigset_t &set)
{
    return sigismember(&set, SIGPIPE) == 1;
}

enum class Placement { NewReport, Renamed, HardLinked, UnwritableFolder, Fifo };
enum class Ending { CancelAfterOpen, CancelAfterFinish, DestroyAfterLines, StopThenCancel };

} // namespace

Q_DECLARE_METATYPE(Placement)
Q_DECLARE_METATYPE(Ending)

class tst_ReportFile : public QObject
{
    Q_OBJECT

private slots:
    void endingWithoutCommitKeepsPreviousReport_data();
    void endingWithoutCommitKeepsPreviousReport();
    void stopEndsWaitForIdleReader();
    void pipeSignalStaysInWriter_data();
    void pipeSignalStaysInWriter();
};

void tst_ReportFile::endingWithoutCommitKeepsPreviousReport_data()
{
    QTest::addColumn<Placement>("placement");
    QTest::addColumn<Ending>("ending");

    const QList<QPair<const char *, Placement>> placements = {
        {"new report", Placement::NewReport},
        {"report replaced by rename", Placement::Renamed},
        {"hard-linked report", Placement::HardLinked},
        {"report in a folder without write permission", Placement::UnwritableFolder},
        {"FIFO", Placement::Fifo},
    };
    const QList<QPair<const char *, Ending>> endings = {
        {"cancelled once open", Ending::CancelAfterOpen},
        {"cancelled after finish", Ending::CancelAfterFinish},
        {"destroyed after some lines", Ending::DestroyAfterLines},
        {"stopped, then cancelled", Ending::StopThenCancel},
    };
    for (const auto &[placementName, placement] : placements) {
        for (const auto &[endingName, ending] : endings)
            QTest::addRow("%s, %s", placementName, endingName) << placement << ending;
    }
}

void tst_ReportFile::endingWithoutCommitKeepsPreviousReport()
{
    QFETCH(Placement, placement);
    QFETCH(Ending, ending);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString folder = dir.filePath(QStringLiteral("reports"));
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("reports")));
    QString output = folder + QStringLiteral("/report.txt");
    if (placement != Placement::NewReport && placement != Placement::Fifo)
        QVERIFY(writeFile(output, "previous report\n"));
    if (placement == Placement::HardLinked) {
        const QString otherName = folder + QStringLiteral("/other-name.txt");
        QVERIFY(::link(QFile::encodeName(output).constData(), QFile::encodeName(otherName).constData()) == 0);
    }
    FileDescriptor reader;
    if (placement == Placement::Fifo) {
        output = folder + QStringLiteral("/report.fifo");
        QVERIFY(::mkfifo(QFile::encodeName(output).constData(), 0600) == 0);
        reader.fd = openIdleReader(output);
        QVERIFY(reader.fd >= 0);
    }
    FolderMode folderMode(folder, placement == Placement::UnwritableFolder ? 0555 : 0755);
    QVERIFY(folderMode.changed);
    if (placement == Placement::UnwritableFolder)
        QVERIFY2(refusesNewFiles(folder), "run this test through tests/unprivileged");
    const QStringList before = snapshot(folder);

    // More than one batch of writes, so that some of it reaches the file before finish().
    const QByteArray line = "a line of the report that is not kept\n";
    constexpr int lineCount = 3000;
    if (placement == Placement::Fifo)
        QVERIFY(::fcntl(reader.fd, F_SETPIPE_SZ, 2 * lineCount * line.size()) >= lineCount * line.size());
    std::atomic<bool> stop(false);
    {
        ReportFile report(output);
        QVERIFY(report.open());
        for (int i = 0; ending != Ending::CancelAfterOpen && i < lineCount; ++i)
            QVERIFY(report.writeLine(line, stop));
        switch (ending) {
        case Ending::CancelAfterOpen:
            report.cancel();
            break;
        case Ending::CancelAfterFinish:
            QVERIFY(report.finish(stop));
            report.cancel();
            break;
        case Ending::DestroyAfterLines:
            break;
        case Ending::StopThenCancel:
            stop = true;
            QVERIFY(!report.writeLine(line, stop));
            QVERIFY(!report.finish(stop));
            report.cancel();
            break;
        }
    }

    QCOMPARE(snapshot(folder), before);
}

void tst_ReportFile::stopEndsWaitForIdleReader()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString fifo = dir.filePath(QStringLiteral("report.fifo"));
    QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
    FileDescriptor reader(openIdleReader(fifo));
    QVERIFY(reader.fd >= 0);
    const int capacity = ::fcntl(reader.fd, F_GETPIPE_SZ);
    QVERIFY(capacity > 0);

    ReportFile report(fifo);
    QVERIFY(report.open());
    std::atomic<bool> stop(false);
    std::atomic<bool> finished(true);
    const QByteArray line = QByteArray(99, 'x') + '\n';
    WriterThread writer(
        [&] {
            while (report.writeLine(line, stop)) {
            }
            finished = report.finish(stop);
        },
        stop, reader);

    // Once the pipe is full, the writer can only wait for room that never comes.
    QTRY_COMPARE(bytesInPipe(reader.fd), capacity);
    QVERIFY2(!writer.done, "the writer gave up while it could still wait for the reader");
    stop = true;
    QTRY_VERIFY2(writer.done, "the stop flag did not end the wait for the reader");
    QVERIFY(!finished);
    report.cancel();
    QVERIFY(S_ISFIFO(linkStatus(fifo).st_mode));
}

void tst_ReportFile::pipeSignalStaysInWriter_data()
{
    QTest::addColumn<bool>("blockedBefore");

    QTest::newRow("SIGPIPE not blocked in the writer") << false;
    QTest::newRow("SIGPIPE blocked in the writer") << true;
}

// A reader that has gone makes the write fail. The SIGPIPE that the write raised must neither end the
// program nor be left pending, and the writer's signal mask must be as it was.
void tst_ReportFile::pipeSignalStaysInWriter()
{
    QFETCH(bool, blockedBefore);

    struct sigaction pipeAction = {};
    QVERIFY(::sigaction(SIGPIPE, nullptr, &pipeAction) == 0);
    QVERIFY2(pipeAction.sa_handler != SIG_IGN, "with SIGPIPE ignored, this test would show nothing");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString fifo = dir.filePath(QStringLiteral("report.fifo"));
    QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
    FileDescriptor reader(openIdleReader(fifo));
    QVERIFY(reader.fd >= 0);
    ReportFile report(fifo);
    QVERIFY(report.open());
    reader.close();

    std::atomic<bool> stop(false);
    bool written = true;
    bool blockedAfter = !blockedBefore;
    bool pendingAfter = true;
    WriterThread writer(
        [&] {
            sigset_t pipeOnly;
            sigemptyset(&pipeOnly);
            sigaddset(&pipeOnly, SIGPIPE);
            pthread_sigmask(blockedBefore ? SIG_BLOCK : SIG_UNBLOCK, &pipeOnly, nullptr);
            written = report.writeLine("a line for nobody\n", stop) && report.finish(stop);
            sigset_t mask;
            pthread_sigmask(SIG_SETMASK, nullptr, &mask);
            blockedAfter = pipeSignalIn(mask);
            sigset_t pending;
            sigpending(&pending);
            pendingAfter = pipeSignalIn(pending);
            if (pendingAfter && blockedAfter) {
                const timespec noWait = {};
                sigtimedwait(&pipeOnly, nullptr, &noWait);
            }
        },
        stop, reader);
    QTRY_VERIFY(writer.done);

    QVERIFY(!written);
    QCOMPARE(blockedAfter, blockedBefore);
    if (!blockedBefore)
        QVERIFY(!pendingAfter);
    report.cancel();
}

QTEST_GUILESS_MAIN(tst_ReportFile)
#include "tst_reportfile.moc"
