#include "reportfile.h"

#include "loopmount.h"
#include "seccompfilter.h"
#include "testfiles.h"

#include <QtTest>

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <thread>
#include <vector>

namespace {

enum class Placement { NewReport, Renamed, HardLinked, UnwritableFolder, LinkToHardLinked, Fifo };

// A folder holding the report in one of the ways it can be put in place, and the path to write it to.
class ReportFolder
{
public:
    ~ReportFolder()
    {
        // Emptied at the end only once its owner may write it again.
        ::chmod(QFile::encodeName(folder).constData(), 0700);
    }

    // Tells what went wrong, or nothing when the folder is ready.
    QByteArray prepare(Placement placement, const QByteArray &previous)
    {
        if (!dir.isValid() || !QDir(dir.path()).mkdir(QStringLiteral("reports")))
            return "no folder for the report";
        folder = dir.filePath(QStringLiteral("reports"));
        output = folder + QStringLiteral("/report.txt");
        const QByteArray report = QFile::encodeName(output);
        if (placement == Placement::Fifo) {
            output = folder + QStringLiteral("/report.fifo");
            if (!makeFifo(output))
                return "no FIFO";
            reader.fd = openReader(output);
            return reader.fd >= 0 ? QByteArray() : "no reader for the FIFO";
        }
        if (placement == Placement::NewReport)
            return {};

        // Neither what a new file gets under the usual umask nor what a temporary file gets.
        if (!writeFile(output, previous) || ::chmod(report.constData(), 0640) != 0)
            return "no previous report";
        reportNames.append(QStringLiteral("report.txt"));
        if (placement == Placement::HardLinked || placement == Placement::LinkToHardLinked) {
            if (::link(report.constData(), QFile::encodeName(folder + QStringLiteral("/other name.txt")))
                != 0)
                return "no second name";
            reportNames.append(QStringLiteral("other name.txt"));
        }
        if (placement == Placement::LinkToHardLinked) {
            output = folder + QStringLiteral("/report-link.txt");
            if (::symlink("report.txt", QFile::encodeName(output).constData()) != 0)
                return "no symbolic link";
        }
        if (placement == Placement::UnwritableFolder) {
            if (::chmod(QFile::encodeName(folder).constData(), 0555) != 0)
                return "folder mode not changed";
            if (takesNewFiles(folder))
                return "the folder still takes new files: run this test through tests/unprivileged";
        }
        return {};
    }

    QString folder;
    QString output;
    // The names under which the report's own file is found in the folder.
    QStringList reportNames;
    FileDescriptor reader;

private:
    QTemporaryDir dir;
};

// The whole run of a report from one thread: every line, finish() and commit().
bool writeReport(ReportFile &report, const QByteArray &content)
{
    const std::atomic<bool> stop(false);
    for (const QByteArray &line : content.split('\n')) {
        if (!line.isEmpty() && !report.writeLine(line + '\n', stop))
            return false;
    }
    return report.finish(stop) && report.commit();
}

QByteArray reportOf(int lineCount)
{
    QByteArray content;
    for (int i = 0; i < lineCount; ++i)
        content += "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad  /files/abc-"
            + QByteArray::number(i) + ".txt\n";
    return content;
}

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

// Whether the process ignores SIGPIPE, or cannot tell.
bool pipeSignalIgnored()
{
    struct sigaction pipeAction = {};
    return ::sigaction(SIGPIPE, nullptr, &pipeAction) != 0 || pipeAction.sa_handler == SIG_IGN;
}

sigset_t pipeSignalOnly()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

bool pipeSignalIn(const sigset_t &set)
{
    return sigismember(&set, SIGPIPE) == 1;
}

bool pipeSignalBlocked()
{
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return pipeSignalIn(mask);
}

// Every extended attribute of a file, its ACL included, as name and value in hexadecimal.
QStringList attributesOf(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    QByteArray names(64 * 1024, Qt::Uninitialized);
    const ssize_t length = ::listxattr(name.constData(), names.data(), size_t(names.size()));
    if (length < 0)
        return {QStringLiteral("<attributes unreadable>")};
    names.truncate(length);
    QStringList attributes;
    for (const QByteArray &attribute : names.split('\0')) {
        if (attribute.isEmpty())
            continue;
        QByteArray value(64 * 1024, Qt::Uninitialized);
        const ssize_t size
            = ::getxattr(name.constData(), attribute.constData(), value.data(), size_t(value.size()));
        value.truncate(qMax<ssize_t>(size, 0));
        attributes.append(QString::fromLatin1(attribute + '=' + (size < 0 ? "<unreadable>" : value.toHex())));
    }
    attributes.sort();
    return attributes;
}

struct AclEntry
{
    quint16 tag;
    quint16 permissions;
    quint32 id;
};

// An ACL as the kernel takes it in system.posix_acl_access or system.posix_acl_default.
QByteArray aclValue(const QList<AclEntry> &entries)
{
    QByteArray value;
    const auto append = [&value](auto number) {
        const auto little = qToLittleEndian(number);
        value.append(reinterpret_cast<const char *>(&little), sizeof little);
    };
    append(quint32(POSIX_ACL_XATTR_VERSION));
    for (const AclEntry &entry : entries) {
        append(entry.tag);
        append(entry.permissions);
        append(entry.id);
    }
    return value;
}

// The user "nobody" may read and write, the group only read: the group's part of the mode shows the mask.
QByteArray aclForNobody()
{
    constexpr quint32 noId = quint32(ACL_UNDEFINED_ID);
    constexpr quint32 nobody = 65534;
    return aclValue({{ACL_USER_OBJ, ACL_READ | ACL_WRITE, noId}, {ACL_USER, ACL_READ | ACL_WRITE, nobody},
        {ACL_GROUP_OBJ, ACL_READ, noId}, {ACL_MASK, ACL_READ | ACL_WRITE, noId}, {ACL_OTHER, 0, noId}});
}

bool setAttribute(const QString &path, const char *name, const QByteArray &value)
{
    return ::setxattr(QFile::encodeName(path).constData(), name, value.constData(), size_t(value.size()), 0)
        == 0;
}

// A file system mounted for one test and taken away with it, even should the test fail.
class Mount
{
public:
    Mount(const QString &source, const QString &target, const char *type, unsigned long flags,
        const char *options = nullptr)
        : target(QFile::encodeName(target))
    {
        active
            = ::mount(QFile::encodeName(source).constData(), this->target.constData(), type, flags, options)
            == 0;
    }
    ~Mount()
    {
        if (active)
            ::umount2(target.constData(), MNT_DETACH);
    }

    Mount(const Mount &) = delete;
    Mount &operator=(const Mount &) = delete;

    bool active = false;

private:
    QByteArray target;
};

// Writes a file until the file system has no room left.
bool fillUp(const QString &path)
{
    const FileDescriptor file(
        ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    const QByteArray block(4096, 'f');
    while (file.fd >= 0) {
        if (::write(file.fd, block.constData(), size_t(block.size())) < 0)
            return errno == ENOSPC;
    }
    return false;
}

QByteArray digestOf(const QString &path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    return file.open(QIODevice::ReadOnly) && hash.addData(&file) ? hash.result().toHex() : QByteArray();
}

// As on a file system that cannot make a file with no name: openat() with O_TMPFILE fails.
std::vector<sock_filter> withoutUnnamedFiles()
{
    std::vector<sock_filter> filter = filterForNativeCalls();
    const std::vector<sock_filter> steps = {
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args) + 2 * sizeof(quint64)),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_TMPFILE & ~O_DIRECTORY, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    filter.insert(filter.end(), steps.cbegin(), steps.cend());
    return filter;
}

std::atomic<bool> syncTried = false;

void noteSync(int, siginfo_t *, void *)
{
    syncTried = true;
}

// While it lives, SIGSYS goes to noteSync().
class SyncNoting
{
public:
    SyncNoting()
    {
        struct sigaction noting = {};
        noting.sa_sigaction = noteSync;
        noting.sa_flags = SA_SIGINFO;
        installed = ::sigaction(SIGSYS, &noting, &previousAction) == 0;
    }
    ~SyncNoting()
    {
        if (installed)
            ::sigaction(SIGSYS, &previousAction, nullptr);
    }
    SyncNoting(const SyncNoting &) = delete;
    SyncNoting &operator=(const SyncNoting &) = delete;

    bool installed = false;

private:
    struct sigaction previousAction = {};
};

// Each of calls raises SIGSYS instead, which noteSync() notes, and fails.
std::vector<sock_filter> callsNoted(std::initializer_list<long> calls)
{
    std::vector<sock_filter> filter = filterForNativeCalls();
    for (const long call : calls) {
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, quint32(call), 0, 1));
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP));
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    return filter;
}

// Every call that syncs a file or a file system.
std::vector<sock_filter> syncsNoted()
{
    return callsNoted({__NR_fsync, __NR_fdatasync, __NR_syncfs, __NR_sync, __NR_sync_file_range});
}

// The entries of a folder other than those named.
QStringList othersIn(const QString &folder, const QStringList &known)
{
    QStringList others
        = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &name : known)
        others.removeAll(name);
    return others;
}

// Run as a program of its own by fileSizeLimitFailsWrite(), with SIGXFSZ as a new program has it.
const char fileSizeLimitOption[] = "--write-under-file-size-limit";

int writeUnderFileSizeLimit(const char *output, const char *limit)
{
    ::signal(SIGXFSZ, SIG_DFL);
    struct rlimit lowered;
    if (::getrlimit(RLIMIT_FSIZE, &lowered) != 0)
        return 2;
    lowered.rlim_cur = rlim_t(QByteArray(limit).toLongLong());
    if (::setrlimit(RLIMIT_FSIZE, &lowered) != 0)
        return 2;
    ReportFile report(QFile::decodeName(output));
    return report.open() && writeReport(report, reportOf(100)) ? 0 : 1;
}

// Sets or clears an inode flag such as FS_IMMUTABLE_FL, as chattr does; false where the file system has
// no such flag or this process may not set it.
bool setInodeFlag(const QString &path, int flag, bool set)
{
    const FileDescriptor file(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    int flags = 0;
    if (file.fd < 0 || ::ioctl(file.fd, FS_IOC_GETFLAGS, &flags) != 0)
        return false;
    flags = set ? flags | flag : flags & ~flag;
    return ::ioctl(file.fd, FS_IOC_SETFLAGS, &flags) == 0;
}

// The descriptor of this process that stands for a file in folder, or -1.
int descriptorInto(const QString &folder)
{
    const QDir descriptors(QStringLiteral("/proc/self/fd"));
    for (const QString &name : descriptors.entryList(QDir::Files | QDir::System)) {
        if (QFileInfo(descriptors.filePath(name)).symLinkTarget().startsWith(folder + '/'))
            return name.toInt();
    }
    return -1;
}

// The dirty pages of an open file (cachestat(2), whose number older C libraries do not name), or -1 where
// the system cannot tell.
qint64 dirtyPages(int fd)
{
    struct
    {
        quint64 offset;
        quint64 length;
    } range = {0, 0};
    struct
    {
        quint64 cached;
        quint64 dirty;
        quint64 writeback;
        quint64 evicted;
        quint64 recentlyEvicted;
    } pages = {};
    return ::syscall(451, fd, &range, &pages, 0) == 0 ? qint64(pages.dirty) : -1;
}

// Whether a FIFO's reader has seen a writer come and go since it opened.
bool writerCameAndWent(int reader)
{
    pollfd state = {reader, POLLIN, 0};
    return ::poll(&state, 1, 0) == 1 && (state.revents & POLLHUP);
}

enum class Ending { CancelAfterOpen, CancelAfterFinish, DestroyAfterLines, StopThenCancel };

// How far a report gets before it is cancelled.
enum Stage { Opened, LinesWritten, Finished };

} // namespace

// How a run that writes to a named temporary file, or to one with no name, ends.
enum class RunEnd { Committed, SizeLimitHit, Cancelled, FolderRenamed, ChangeRefused };

// Why a report cannot be opened for writing.
enum class Unwritable { ReadOnlyMode, Immutable, AppendOnly, Folder, ReadOnlyFifo };

// What another program does to the report while it is written.
enum class Meanwhile { RenamedOver, CreatedMeanwhile, LinkRepointed };

Q_DECLARE_METATYPE(Placement)
Q_DECLARE_METATYPE(Ending)
Q_DECLARE_METATYPE(RunEnd)
Q_DECLARE_METATYPE(Meanwhile)
Q_DECLARE_METATYPE(Unwritable)

class tst_ReportFile : public QObject
{
    Q_OBJECT

private slots:
    void commitPutsReportInPlace_data();
    void commitPutsReportInPlace();
    void failedWriteKeepsPreviousReport_data();
    void failedWriteKeepsPreviousReport();
    void writeOnlyReportRewritten();
    void endingWithoutCommitKeepsPreviousReport_data();
    void endingWithoutCommitKeepsPreviousReport();
    void cancelKeepsPreviousReport_data();
    void cancelKeepsPreviousReport();
    void fifoWriteEnds_data();
    void fifoWriteEnds();
    void pipeSignalStaysInWriter_data();
    void pipeSignalStaysInWriter();
    void refusedChangeKeepsPreviousReport_data();
    void refusedChangeKeepsPreviousReport();
    void temporaryFileNeverLeft_data();
    void temporaryFileNeverLeft();
    void cancelDoesNotSync();
    void attributesKept_data();
    void attributesKept();
    void mountedReportRewrittenInPlace();
    void replacedReportFailsCommit_data();
    void replacedReportFailsCommit();
    void fileSizeLimitFailsWrite_data();
    void fileSizeLimitFailsWrite();
    void rewriteFindsLackOfRoomFirst_data();
    void rewriteFindsLackOfRoomFirst();
    void unwritableReportFailsOpen_data();
    void unwritableReportFailsOpen();
    void fifoOpenedAtFirstLine_data();
    void fifoOpenedAtFirstLine();
    void skippedAttributeRewritesInPlace_data();
    void skippedAttributeRewritesInPlace();
    void fullCopyOnWriteDiskKeepsReport_data();
    void fullCopyOnWriteDiskKeepsReport();
    void writtenReportHeadsForTheDisk();
    void failedSyncWhileWritingFailsReport();
};

void tst_ReportFile::commitPutsReportInPlace_data()
{
    QTest::addColumn<Placement>("placement");
    QTest::addColumn<QByteArray>("previous");
    QTest::addColumn<bool>("sameFile");

    const QByteArray longer = QByteArray("a previous line, longer than the new report\n").repeated(100);
    const QByteArray shorter = "previous report\n";
    QTest::newRow("new report") << Placement::NewReport << QByteArray() << false;
    QTest::newRow("replaced by rename") << Placement::Renamed << longer << false;
    QTest::newRow("hard link, longer previous report") << Placement::HardLinked << longer << true;
    QTest::newRow("hard link, shorter previous report") << Placement::HardLinked << shorter << true;
    QTest::newRow("folder without write permission, longer previous report")
        << Placement::UnwritableFolder << longer << true;
    QTest::newRow("folder without write permission, shorter previous report")
        << Placement::UnwritableFolder << shorter << true;
    QTest::newRow("symbolic link to a hard link") << Placement::LinkToHardLinked << shorter << true;
}

// The report ends up under every name of the file it replaces, with that file's mode and owner, and
// nothing else in the folder changes. A file with other names keeps its inode. A file renamed over is
// handed to the caller still open, with no name left, to be freed when the caller closes it.
void tst_ReportFile::commitPutsReportInPlace()
{
    QFETCH(Placement, placement);
    QFETCH(QByteArray, previous);
    QFETCH(bool, sameFile);

    ReportFolder fixture;
    const QByteArray problem = fixture.prepare(placement, previous);
    QVERIFY2(problem.isEmpty(), problem.constData());
    const QByteArray content = reportOf(8);
    const Inodes inodes = sameFile ? Inodes::Shown : Inodes::Ignored;
    QStringList expected = snapshot(fixture.folder, inodes, fixture.reportNames, content);
    // A new report is what any new file gets: the mode the umask leaves, this process's owner and group.
    ReportFolder reference;
    if (placement == Placement::NewReport) {
        QVERIFY(reference.prepare(Placement::NewReport, {}).isEmpty());
        QVERIFY(writeFile(reference.output, content));
        expected = snapshot(reference.folder);
    }

    const bool renamedOver = placement == Placement::Renamed;
    struct stat previousNode = {};
    if (renamedOver)
        QCOMPARE(::stat(QFile::encodeName(fixture.output).constData(), &previousNode), 0);

    ReportFile report(fixture.output);
    QVERIFY(report.open());
    QVERIFY(writeReport(report, content));

    QCOMPARE(readFile(fixture.output), content);
    QCOMPARE(snapshot(fixture.folder, inodes), expected);
    const FileDescriptor replaced(report.takeReplaced());
    QCOMPARE(replaced.fd >= 0, renamedOver);
    if (renamedOver) {
        struct stat held;
        QCOMPARE(::fstat(replaced.fd, &held), 0);
        QCOMPARE(held.st_ino, previousNode.st_ino);
        QCOMPARE(held.st_nlink, nlink_t(0));
    }
    QCOMPARE(report.takeReplaced(), -1);
}

void tst_ReportFile::failedWriteKeepsPreviousReport_data()
{
    QTest::addColumn<Placement>("placement");

    QTest::newRow("replaced by rename") << Placement::Renamed;
    QTest::newRow("hard link") << Placement::HardLinked;
    QTest::newRow("folder without write permission") << Placement::UnwritableFolder;
    QTest::newRow("symbolic link to a hard link") << Placement::LinkToHardLinked;
}

// A report that the file system takes only in part leaves the previous one byte for byte, in the same
// file, with nothing beside it.
void tst_ReportFile::failedWriteKeepsPreviousReport()
{
    QFETCH(Placement, placement);

    ReportFolder fixture;
    const QByteArray problem = fixture.prepare(placement, "previous report\n");
    QVERIFY2(problem.isEmpty(), problem.constData());
    const QStringList before = snapshot(fixture.folder, Inodes::Shown);

    ReportFile report(fixture.output);
    QVERIFY(report.open());
    const QByteArray content = reportOf(100);
    bool written = true;
    {
        const FileSizeLimit limit(qMax<rlim_t>(256, rlim_t(content.size() / 2)));
        QVERIFY(limit.active);
        written = writeReport(report, content);
    }
    QVERIFY(!written);
    report.cancel();

    QCOMPARE(snapshot(fixture.folder, Inodes::Shown), before);
}

// A report that this process may write but not read is still rewritten in place, though there is no way to
// put the previous one back should that fail.
void tst_ReportFile::writeOnlyReportRewritten()
{
    ReportFolder fixture;
    const QByteArray problem
        = fixture.prepare(Placement::UnwritableFolder, QByteArray("previous report\n").repeated(50));
    QVERIFY2(problem.isEmpty(), problem.constData());
    const QByteArray output = QFile::encodeName(fixture.output);
    QVERIFY(::chmod(output.constData(), 0200) == 0);
    QVERIFY2(::access(output.constData(), R_OK) != 0, "run this test through tests/unprivileged");
    const ino_t inode = linkStatus(fixture.output).st_ino;

    ReportFile report(fixture.output);
    QVERIFY(report.open());
    const QByteArray content = reportOf(3);
    QVERIFY(writeReport(report, content));

    QVERIFY(::chmod(output.constData(), 0600) == 0);
    QCOMPARE(readFile(fixture.output), content);
    QCOMPARE(linkStatus(fixture.output).st_ino, inode);
}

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

    ReportFolder fixture;
    const QByteArray problem = fixture.prepare(placement, "previous report\n");
    QVERIFY2(problem.isEmpty(), problem.constData());
    const QStringList before = snapshot(fixture.folder, Inodes::Shown);

    // More than one batch of writes, so that some of it reaches the file before finish().
    const QByteArray line = "a line of the report that is not kept\n";
    constexpr int lineCount = 3000;
    if (placement == Placement::Fifo)
        QVERIFY(
            ::fcntl(fixture.reader.fd, F_SETPIPE_SZ, 2 * lineCount * line.size()) >= lineCount * line.size());
    std::atomic<bool> stop(false);
    {
        ReportFile report(fixture.output);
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

    QCOMPARE(snapshot(fixture.folder, Inodes::Shown), before);
}

void tst_ReportFile::cancelKeepsPreviousReport_data()
{
    QTest::addColumn<bool>("hardLink");
    QTest::addColumn<bool>("lockedFolder");
    QTest::addColumn<int>("stage");
    QTest::addColumn<bool>("dropped");

    QTest::newRow("replaced, cancelled once open") << false << false << int(Opened) << false;
    QTest::newRow("replaced, cancelled after the lines") << false << false << int(LinesWritten) << false;
    QTest::newRow("replaced, cancelled once finished") << false << false << int(Finished) << false;
    QTest::newRow("replaced, dropped once finished") << false << false << int(Finished) << true;
    QTest::newRow("hard link, cancelled after the lines") << true << false << int(LinesWritten) << false;
    QTest::newRow("hard link, cancelled once finished") << true << false << int(Finished) << false;
    QTest::newRow("hard link, dropped once finished") << true << false << int(Finished) << true;
    QTest::newRow("locked folder, cancelled once finished") << false << true << int(Finished) << false;
}

// Cancelled, or dropped without commit(), at any point: the previous report stays byte for byte, with
// no temporary file beside it.
void tst_ReportFile::cancelKeepsPreviousReport()
{
    QFETCH(bool, hardLink);
    QFETCH(bool, lockedFolder);
    QFETCH(int, stage);
    QFETCH(bool, dropped);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("reports")));
    const QString folder = dir.filePath(QStringLiteral("reports"));
    const QString output = folder + QStringLiteral("/report.txt");
    QVERIFY(writeFile(output, "previous report\n"));
    if (hardLink) {
        const QByteArray secondName = QFile::encodeName(folder + QStringLiteral("/second name.txt"));
        QVERIFY(::link(QFile::encodeName(output).constData(), secondName.constData()) == 0);
    }
    const QByteArray folderName = QFile::encodeName(folder);
    if (lockedFolder)
        QVERIFY(::chmod(folderName.constData(), 0555) == 0);
    const auto unlock = qScopeGuard([&folderName] { ::chmod(folderName.constData(), 0755); });
    if (lockedFolder)
        QVERIFY2(!takesNewFiles(folder), "run this test through tests/unprivileged");
    const QStringList before = snapshot(dir.path());

    {
        ReportFile report(output);
        QVERIFY(report.open());
        const std::atomic<bool> stop(false);
        // Past what the report holds back before writing, so that lines reach the temporary file.
        const QByteArray line = QByteArray(99, 'x') + '\n';
        for (int i = 0; stage >= LinesWritten && i < 2000; ++i)
            QVERIFY(report.writeLine(line, stop));
        if (stage >= Finished)
            QVERIFY(report.finish(stop));
        if (!dropped) {
            report.cancel();
            QCOMPARE(snapshot(dir.path()), before);
        }
    }

    QCOMPARE(snapshot(dir.path()), before);
}

void tst_ReportFile::fifoWriteEnds_data()
{
    QTest::addColumn<bool>("readerLeaves");

    // Nothing but the stop flag ends a write that waits for room.
    QTest::newRow("reader reading nothing, stopped") << false;
    QTest::newRow("reader gone") << true;
}

// Written from a thread of its own, as the window's writer does, a report to a FIFO that takes no more
// ends with a failed write, and the writing thread's signal mask is as it was.
void tst_ReportFile::fifoWriteEnds()
{
    QFETCH(bool, readerLeaves);

    QVERIFY2(!pipeSignalIgnored(), "with SIGPIPE ignored, this test would show nothing");
    ReportFolder fixture;
    const QByteArray problem = fixture.prepare(Placement::Fifo, {});
    QVERIFY2(problem.isEmpty(), problem.constData());
    const int capacity = ::fcntl(fixture.reader.fd, F_GETPIPE_SZ);
    QVERIFY(capacity > 0);

    ReportFile report(fixture.output);
    QVERIFY(report.open());
    if (readerLeaves)
        fixture.reader.close();

    std::atomic<bool> stop(false);
    bool written = true;
    bool finished = true;
    bool pipeSignalBlockedAfter = true;
    WriterThread writer(
        [&] {
            // Whatever this thread took over from the one that started it, a SIGPIPE here is delivered.
            const sigset_t pipeOnly = pipeSignalOnly();
            pthread_sigmask(SIG_UNBLOCK, &pipeOnly, nullptr);
            // A size that divides a page, so that the lines fill the pipe to its last byte however they
            // are grouped into writes.
            const QByteArray line = QByteArray(127, 'x') + '\n';
            for (qsizetype sent = 0; written && sent < 4 * qsizetype(capacity); sent += line.size())
                written = report.writeLine(line, stop);
            finished = report.finish(stop);
            pipeSignalBlockedAfter = pipeSignalBlocked();
        },
        stop, fixture.reader);

    if (!readerLeaves) {
        // Once the pipe is full, the writer can only wait for room that never comes.
        QTRY_COMPARE_WITH_TIMEOUT(bytesInPipe(fixture.reader.fd), capacity, 10000);
        QVERIFY2(!writer.done, "the writer gave up while it could still wait for the reader");
        stop = true;
    }
    QTRY_VERIFY2_WITH_TIMEOUT(writer.done, "the write did not end", 10000);

    QVERIFY(!written);
    QVERIFY(!finished);
    QVERIFY(!pipeSignalBlockedAfter);
    report.cancel();
    QVERIFY(S_ISFIFO(linkStatus(fixture.output).st_mode));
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

    QVERIFY2(!pipeSignalIgnored(), "with SIGPIPE ignored, this test would show nothing");
    ReportFolder fixture;
    const QByteArray problem = fixture.prepare(Placement::Fifo, {});
    QVERIFY2(problem.isEmpty(), problem.constData());
    ReportFile report(fixture.output);
    QVERIFY(report.open());
    fixture.reader.close();

    std::atomic<bool> stop(false);
    bool written = true;
    bool blockedAfter = !blockedBefore;
    bool pendingAfter = true;
    WriterThread writer(
        [&] {
            const sigset_t pipeOnly = pipeSignalOnly();
            pthread_sigmask(blockedBefore ? SIG_BLOCK : SIG_UNBLOCK, &pipeOnly, nullptr);
            written = report.writeLine("a line for nobody\n", stop) && report.finish(stop);
            blockedAfter = pipeSignalBlocked();
            sigset_t pending;
            sigpending(&pending);
            pendingAfter = pipeSignalIn(pending);
            if (pendingAfter && blockedAfter) {
                const timespec noWait = {};
                sigtimedwait(&pipeOnly, nullptr, &noWait);
            }
        },
        stop, fixture.reader);
    QTRY_VERIFY(writer.done);

    QVERIFY(!written);
    QCOMPARE(blockedAfter, blockedBefore);
    if (!blockedBefore)
        QVERIFY(!pendingAfter);
    report.cancel();
}

void tst_ReportFile::refusedChangeKeepsPreviousReport_data()
{
    QTest::addColumn<Placement>("placement");
    QTest::addColumn<bool>("allowed");

    const QList<QPair<const char *, Placement>> placements = {
        {"new report", Placement::NewReport},
        {"replaced by rename", Placement::Renamed},
        {"hard link", Placement::HardLinked},
        {"folder without write permission", Placement::UnwritableFolder},
        {"symbolic link to a hard link", Placement::LinkToHardLinked},
        {"FIFO", Placement::Fifo},
    };
    for (const auto &[name, placement] : placements) {
        QTest::addRow("%s, change allowed", name) << placement << true;
        QTest::addRow("%s, change refused", name) << placement << false;
    }
}

// commit() asks once, and only while the previous report is still whole; refused, it changes nothing.
void tst_ReportFile::refusedChangeKeepsPreviousReport()
{
    QFETCH(Placement, placement);
    QFETCH(bool, allowed);

    ReportFolder fixture;
    const QByteArray problem = fixture.prepare(placement, "previous report\n");
    QVERIFY2(problem.isEmpty(), problem.constData());
    const QStringList before = snapshot(fixture.folder, Inodes::Shown);

    ReportFile report(fixture.output);
    QVERIFY(report.open());
    const std::atomic<bool> stop(false);
    const QByteArray content = reportOf(8);
    QVERIFY(report.writeLine(content, stop));
    QVERIFY(report.finish(stop));
    int asked = 0;
    QStringList whenAsked;
    const bool committed = report.commit([&] {
        ++asked;
        whenAsked = snapshot(fixture.folder, Inodes::Shown);
        return allowed;
    });

    QCOMPARE(asked, 1);
    QCOMPARE(whenAsked, before);
    QCOMPARE(committed, allowed);
    QVERIFY(!report.replacedMeanwhile());
    if (!allowed)
        QCOMPARE(snapshot(fixture.folder, Inodes::Shown), before);
    else if (placement != Placement::Fifo)
        QCOMPARE(readFile(fixture.output), content);
}

void tst_ReportFile::temporaryFileNeverLeft_data()
{
    QTest::addColumn<bool>("unnamedFiles");
    QTest::addColumn<RunEnd>("end");

    const QList<QPair<const char *, RunEnd>> ends = {
        {"committed", RunEnd::Committed},
        {"file-size limit hit", RunEnd::SizeLimitHit},
        {"cancelled", RunEnd::Cancelled},
        {"folder renamed during the run", RunEnd::FolderRenamed},
        {"change refused", RunEnd::ChangeRefused},
    };
    for (const auto &[name, end] : ends) {
        QTest::addRow("files with no name, %s", name) << true << end;
        QTest::addRow("named temporary file, %s", name) << false << end;
    }
}

// Replaced by rename, on a file system that can make files with no name and on one that cannot: while
// the report is written, a temporary file is seen only where the file system has to name it, and
// whatever the end, none is left.
void tst_ReportFile::temporaryFileNeverLeft()
{
    QFETCH(bool, unnamedFiles);
    QFETCH(RunEnd, end);

    ReportFolder fixture;
    const QByteArray previous = "previous report\n";
    const QByteArray problem = fixture.prepare(Placement::Renamed, previous);
    QVERIFY2(problem.isEmpty(), problem.constData());
    const QString moved = QFileInfo(fixture.folder).path() + QStringLiteral("/moved");
    const QByteArray content = reportOf(100);
    const FileSizeLimit limit(
        end == RunEnd::SizeLimitHit ? rlim_t(content.size() / 2) : rlim_t(RLIM_INFINITY));
    QVERIFY(limit.active);

    QStringList seenMeanwhile;
    bool committed = false;
    bool replaced = false;
    const auto run = [&] {
        ReportFile report(fixture.output);
        const std::atomic<bool> stop(false);
        if (!report.open() || !report.writeLine(content.left(content.size() / 4), stop))
            return;
        seenMeanwhile = othersIn(fixture.folder, fixture.reportNames);
        if (!report.writeLine(content.mid(content.size() / 4), stop) || !report.finish(stop))
            return;
        if (end == RunEnd::Cancelled) {
            report.cancel();
            return;
        }
        if (end == RunEnd::FolderRenamed)
            QDir().rename(fixture.folder, moved);
        committed = report.commit([end] { return end != RunEnd::ChangeRefused; });
        replaced = report.replacedMeanwhile();
    };
    if (unnamedFiles)
        run();
    else
        QVERIFY2(runFiltered(withoutUnnamedFiles(), run), "no seccomp filter");

    QCOMPARE(seenMeanwhile.size(), unnamedFiles ? 0 : 1);
    QCOMPARE(committed, end == RunEnd::Committed);
    QCOMPARE(replaced, end == RunEnd::FolderRenamed);
    const QString folder = end == RunEnd::FolderRenamed ? moved : fixture.folder;
    QCOMPARE(othersIn(folder, fixture.reportNames), QStringList());
    QCOMPARE(readFile(folder + QStringLiteral("/report.txt")), committed ? content : previous);
}

// Cancelled after its last line, the temporary file goes without a sync: on a slow medium, one would
// hold the run for as long as the medium takes. The lines are synced by finish(), and by nothing else.
void tst_ReportFile::cancelDoesNotSync()
{
    ReportFolder fixture;
    const QByteArray problem = fixture.prepare(Placement::Renamed, "previous report\n");
    QVERIFY2(problem.isEmpty(), problem.constData());
    const QStringList before = snapshot(fixture.folder, Inodes::Shown);
    const SyncNoting noting;
    QVERIFY(noting.installed);

    ReportFile report(fixture.output);
    QVERIFY(report.open());
    const std::atomic<bool> stop(false);
    QVERIFY(report.writeLine(reportOf(2000), stop));
    bool syncedByFinish = false;
    bool syncedByCancel = true;
    QVERIFY2(runFiltered(syncsNoted(),
                 [&] {
                     syncTried = false;
                     report.finish(stop);
                     syncedByFinish = syncTried.exchange(false);
                     report.cancel();
                     syncedByCancel = syncTried;
                 }),
        "no seccomp filter");

    QVERIFY(syncedByFinish);
    QVERIFY(!syncedByCancel);
    QCOMPARE(snapshot(fixture.folder, Inodes::Shown), before);
}

void tst_ReportFile::attributesKept_data()
{
    QTest::addColumn<bool>("acl");
    QTest::addColumn<bool>("attribute");
    QTest::addColumn<bool>("folderDefaultAcl");
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("sameFile");

    QTest::newRow("ACL") << true << false << false << 0640 << false;
    QTest::newRow("user attribute") << false << true << false << 0640 << false;
    QTest::newRow("ACL and user attribute") << true << true << false << 0600 << false;
    QTest::newRow("folder's default ACL, none on the report") << false << false << true << 0640 << false;
    QTest::newRow("user attribute of a report that cannot be read") << false << true << false << 0200 << true;
}

// A report replaced by rename keeps its ACL, its extended attributes and its mode, and gains no ACL from
// its folder: a new file that cannot be given them is not put in its place, and the report is rewritten
// in place instead.
void tst_ReportFile::attributesKept()
{
    QFETCH(bool, acl);
    QFETCH(bool, attribute);
    QFETCH(bool, folderDefaultAcl);
    QFETCH(int, mode);
    QFETCH(bool, sameFile);

    ReportFolder fixture;
    const QByteArray problem = fixture.prepare(Placement::Renamed, "previous report\n");
    QVERIFY2(problem.isEmpty(), problem.constData());
    const QByteArray output = QFile::encodeName(fixture.output);
    QVERIFY(::chmod(output.constData(), mode_t(mode)) == 0);
    struct Wanted
    {
        bool set;
        QString path;
        const char *name;
        QByteArray value;
    };
    const Wanted wanted[] = {{attribute, fixture.output, "user.origin", "downloaded"},
        {acl, fixture.output, "system.posix_acl_access", aclForNobody()},
        {folderDefaultAcl, fixture.folder, "system.posix_acl_default", aclForNobody()}};
    for (const Wanted &each : wanted) {
        if (each.set && !setAttribute(each.path, each.name, each.value)) {
            QVERIFY2(errno == ENOTSUP, each.name);
            QSKIP("the file system for temporary files takes no such attribute");
        }
    }
    if (!(mode & S_IRUSR))
        QVERIFY2(::access(output.constData(), R_OK) != 0, "run this test through tests/unprivileged");
    const QStringList attributes = attributesOf(fixture.output);
    if (acl)
        QCOMPARE(linkStatus(fixture.output).st_mode & 0777, mode_t(0660));
    const struct stat before = linkStatus(fixture.output);

    ReportFile report(fixture.output);
    QVERIFY(report.open());
    const QByteArray content = reportOf(3);
    QVERIFY(writeReport(report, content));

    const struct stat after = linkStatus(fixture.output);
    QCOMPARE(after.st_ino == before.st_ino, sameFile);
    QCOMPARE(after.st_mode, before.st_mode);
    QCOMPARE(after.st_uid, before.st_uid);
    QCOMPARE(after.st_gid, before.st_gid);
    QCOMPARE(attributesOf(fixture.output), attributes);
    QCOMPARE(othersIn(fixture.folder, fixture.reportNames), QStringList());
    QVERIFY(::chmod(output.constData(), 0600) == 0);
    QCOMPARE(readFile(fixture.output), content);
}

// A report that is a mount point (a file bind-mounted onto its name, here from the same file system)
// cannot be renamed over: it is rewritten in place, so the mounted file gets the report and the one
// underneath keeps what it had.
void tst_ReportFile::mountedReportRewrittenInPlace()
{
    ReportFolder fixture;
    const QByteArray problem = fixture.prepare(Placement::Renamed, "hidden by the mount\n");
    QVERIFY2(problem.isEmpty(), problem.constData());
    const QString mounted = QFileInfo(fixture.folder).path() + QStringLiteral("/mounted.txt");
    QVERIFY(writeFile(mounted, "previous report\n"));
    QStringList underneath;
    {
        const Mount bind(mounted, fixture.output, nullptr, MS_BIND);
        if (!bind.active)
            QSKIP("bind mounts need CAP_SYS_ADMIN");
        underneath = othersIn(fixture.folder, {});

        ReportFile report(fixture.output);
        QVERIFY(report.open());
        const QByteArray content = reportOf(3);
        QVERIFY(writeReport(report, content));

        QCOMPARE(readFile(fixture.output), content);
        QCOMPARE(readFile(mounted), content);
        QCOMPARE(othersIn(fixture.folder, {}), underneath);
    }
    QCOMPARE(readFile(fixture.output), QByteArray("hidden by the mount\n"));
}

void tst_ReportFile::replacedReportFailsCommit_data()
{
    QTest::addColumn<Placement>("placement");
    QTest::addColumn<Meanwhile>("meanwhile");

    QTest::newRow("hard-linked report renamed over") << Placement::HardLinked << Meanwhile::RenamedOver;
    QTest::newRow("report renamed over") << Placement::Renamed << Meanwhile::RenamedOver;
    QTest::newRow("new report made meanwhile") << Placement::NewReport << Meanwhile::CreatedMeanwhile;
    QTest::newRow("symbolic link pointed elsewhere")
        << Placement::LinkToHardLinked << Meanwhile::LinkRepointed;
}

// Another program that puts a file of its own at the report's path during the run keeps it: commit()
// fails, tells why, and changes nothing, whether the report was to be renamed over or rewritten in place.
void tst_ReportFile::replacedReportFailsCommit()
{
    QFETCH(Placement, placement);
    QFETCH(Meanwhile, meanwhile);

    ReportFolder fixture;
    const QByteArray problem = fixture.prepare(placement, "previous report\n");
    QVERIFY2(problem.isEmpty(), problem.constData());

    ReportFile report(fixture.output);
    QVERIFY(report.open());
    const std::atomic<bool> stop(false);
    QVERIFY(report.writeLine(reportOf(8), stop));
    const QString others = fixture.folder + QStringLiteral("/other program's.txt");
    QVERIFY(writeFile(others, "another program's file\n"));
    switch (meanwhile) {
    case Meanwhile::RenamedOver:
    case Meanwhile::CreatedMeanwhile:
        QVERIFY(::rename(QFile::encodeName(others).constData(), QFile::encodeName(fixture.output).constData())
            == 0);
        break;
    case Meanwhile::LinkRepointed:
        QVERIFY(QFile::remove(fixture.output));
        QVERIFY(QFile::link(QStringLiteral("other program's.txt"), fixture.output));
        break;
    }
    const QStringList changed = snapshot(fixture.folder, Inodes::Shown);
    QVERIFY(report.finish(stop));
    bool asked = false;

    QVERIFY(!report.commit([&asked] { return asked = true; }));
    QVERIFY(report.replacedMeanwhile());
    QVERIFY(!asked);
    QCOMPARE(snapshot(fixture.folder, Inodes::Shown), changed);
}

void tst_ReportFile::fileSizeLimitFailsWrite_data()
{
    QTest::addColumn<Placement>("placement");

    QTest::newRow("replaced by rename") << Placement::Renamed;
    QTest::newRow("rewritten in place") << Placement::HardLinked;
}

// In a program of its own, where SIGXFSZ ends the process unless something ignores it: a report larger
// than the file-size limit is a failed write, and the previous report stays byte for byte.
void tst_ReportFile::fileSizeLimitFailsWrite()
{
    QFETCH(Placement, placement);

    ReportFolder fixture;
    const QByteArray problem = fixture.prepare(placement, "previous report\n");
    QVERIFY2(problem.isEmpty(), problem.constData());
    const QStringList before = snapshot(fixture.folder, Inodes::Shown);

    QProcess writer;
    writer.setProcessChannelMode(QProcess::ForwardedChannels);
    writer.start(QCoreApplication::applicationFilePath(),
        {QString::fromLatin1(fileSizeLimitOption), fixture.output,
            QString::number(reportOf(100).size() / 2)});
    QVERIFY(writer.waitForFinished(60000));

    QCOMPARE(writer.exitStatus(), QProcess::NormalExit);
    QCOMPARE(writer.exitCode(), 1);
    QCOMPARE(snapshot(fixture.folder, Inodes::Shown), before);
}

void tst_ReportFile::rewriteFindsLackOfRoomFirst_data()
{
    QTest::addColumn<QByteArray>("previous");
    QTest::addColumn<qint64>("previousSize");
    QTest::addColumn<bool>("readable");
    QTest::addColumn<bool>("reservable");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("committed");
    QTest::addColumn<int>("asked");

    const QByteArray longer = reportOf(100);
    const QByteArray shorter = reportOf(3);
    QTest::newRow("longer report") << shorter << qint64(shorter.size()) << true << true << longer << false
                                   << 0;
    QTest::newRow("shorter report") << longer << qint64(longer.size()) << true << true << shorter << true
                                    << 1;
    // Past what is held to be put back, and with nothing on the disk behind most of it.
    QTest::newRow("longer report over a sparse previous one of 65 MiB")
        << shorter << qint64(65) * 1024 * 1024 << true << true << longer << false << 0;
    // Nothing held to put back and no room reserved: the part past the previous end is written first.
    QTest::newRow("longer report over one that cannot be read, where room cannot be reserved")
        << shorter << qint64(shorter.size()) << false << false << longer << false << 1;
}

// On a full file system a hard-linked report is rewritten in place only when the new one fits: a lack
// of room is found before anything is asked or changed, also for a previous report too large to hold.
void tst_ReportFile::rewriteFindsLackOfRoomFirst()
{
    QFETCH(QByteArray, previous);
    QFETCH(qint64, previousSize);
    QFETCH(bool, readable);
    QFETCH(bool, reservable);
    QFETCH(QByteArray, content);
    QFETCH(bool, committed);
    QFETCH(int, asked);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const Mount tiny(
        QStringLiteral("tmpfs"), dir.path(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0700");
    if (!tiny.active)
        QSKIP("mounting needs CAP_SYS_ADMIN");
    const QString output = dir.filePath(QStringLiteral("report.txt"));
    const QByteArray outputName = QFile::encodeName(output);
    const QString secondName = dir.filePath(QStringLiteral("second name.txt"));
    QVERIFY(writeFile(output, previous));
    QVERIFY(QFile::resize(output, previousSize));
    QVERIFY(::link(outputName.constData(), QFile::encodeName(secondName).constData()) == 0);
    QVERIFY(fillUp(dir.filePath(QStringLiteral("filler"))));
    const QByteArray digest = digestOf(output);
    if (!readable) {
        QVERIFY(::chmod(outputName.constData(), 0200) == 0);
        QVERIFY2(::access(outputName.constData(), R_OK) != 0, "run this test through tests/unprivileged");
    }
    const struct stat before = linkStatus(output);

    int timesAsked = 0;
    bool done = false;
    const auto run = [&] {
        ReportFile report(output);
        const std::atomic<bool> stop(false);
        done = report.open() && report.writeLine(content, stop) && report.finish(stop)
            && report.commit([&timesAsked] { return ++timesAsked; });
    };
    if (reservable)
        run();
    else
        QVERIFY2(runFiltered(refusing(__NR_fallocate, EOPNOTSUPP), run), "no seccomp filter");

    QCOMPARE(done, committed);
    QCOMPARE(timesAsked, asked);
    QCOMPARE(linkStatus(output).st_ino, before.st_ino);
    QCOMPARE(linkStatus(secondName).st_ino, before.st_ino);
    QVERIFY(::chmod(outputName.constData(), 0600) == 0);
    if (committed) {
        QCOMPARE(readFile(output), content);
    } else {
        QCOMPARE(linkStatus(output).st_size, before.st_size);
        QCOMPARE(digestOf(output), digest);
    }
}

void tst_ReportFile::unwritableReportFailsOpen_data()
{
    QTest::addColumn<Unwritable>("unwritable");

    QTest::newRow("own report of mode 0444 in a folder that takes new files") << Unwritable::ReadOnlyMode;
    QTest::newRow("immutable report") << Unwritable::Immutable;
    QTest::newRow("append-only report") << Unwritable::AppendOnly;
    QTest::newRow("a folder") << Unwritable::Folder;
    QTest::newRow("FIFO of mode 0400") << Unwritable::ReadOnlyFifo;
}

// A report that its user could not open for writing fails open(), before any file is hashed, even where
// a new file could be renamed over it; and nothing at the path changes.
void tst_ReportFile::unwritableReportFailsOpen()
{
    QFETCH(Unwritable, unwritable);

    const bool inodeFlag = unwritable == Unwritable::Immutable || unwritable == Unwritable::AppendOnly;
    // Inode flags on a file system known to have them, whatever the one of temporary files is.
    std::optional<LoopMount> ext4;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString folder = dir.path();
    if (inodeFlag) {
        ext4.emplace(QStringLiteral("ext4"), qint64(16) * 1024 * 1024);
        if (!ext4->problem.isEmpty())
            QSKIP(ext4->problem.constData());
        folder = ext4->path();
    }
    QString output = folder + QStringLiteral("/report.txt");
    const int flag = unwritable == Unwritable::Immutable ? FS_IMMUTABLE_FL : FS_APPEND_FL;
    switch (unwritable) {
    case Unwritable::ReadOnlyMode:
    case Unwritable::Immutable:
    case Unwritable::AppendOnly:
        QVERIFY(writeFile(output, "previous report\n"));
        break;
    case Unwritable::Folder:
        QVERIFY(QDir(folder).mkdir(QStringLiteral("report.txt")));
        break;
    case Unwritable::ReadOnlyFifo:
        output = folder + QStringLiteral("/report.fifo");
        QVERIFY(makeFifo(output));
        QVERIFY(::chmod(QFile::encodeName(output).constData(), 0400) == 0);
        break;
    }
    if (unwritable == Unwritable::ReadOnlyMode)
        QVERIFY(::chmod(QFile::encodeName(output).constData(), 0444) == 0);
    if (inodeFlag && !setInodeFlag(output, flag, true))
        QSKIP("inode flags need CAP_LINUX_IMMUTABLE");
    const auto clearFlag = qScopeGuard([&] {
        if (inodeFlag)
            setInodeFlag(output, flag, false);
    });
    if (unwritable == Unwritable::ReadOnlyMode || unwritable == Unwritable::ReadOnlyFifo)
        QVERIFY2(::access(QFile::encodeName(output).constData(), W_OK) != 0,
            "run this test through tests/unprivileged");
    if (unwritable == Unwritable::ReadOnlyMode)
        QVERIFY(takesNewFiles(folder));
    const QStringList before = snapshot(folder, Inodes::Shown);

    ReportFile report(output);
    QVERIFY(!report.open());
    const std::atomic<bool> stop(false);
    QVERIFY(!report.writeLine(reportOf(1), stop));
    QVERIFY(!report.finish(stop));
    QVERIFY(!report.commit());

    QCOMPARE(snapshot(folder, Inodes::Shown), before);
}

void tst_ReportFile::fifoOpenedAtFirstLine_data()
{
    QTest::addColumn<bool>("readerThere");

    QTest::newRow("with a reader") << true;
    QTest::newRow("without a reader") << false;
}

// open() only checks a FIFO: opening it for writing would wake its reader, and a run that ends there
// would end what the reader reads. The first line opens it, and without a reader that is a failed open.
void tst_ReportFile::fifoOpenedAtFirstLine()
{
    QFETCH(bool, readerThere);

    ReportFolder fixture;
    const QByteArray problem = fixture.prepare(Placement::Fifo, {});
    QVERIFY2(problem.isEmpty(), problem.constData());
    const std::atomic<bool> stop(false);
    {
        ReportFile refused(fixture.output);
        QVERIFY(refused.open());
        refused.cancel();
    }
    QVERIFY2(!writerCameAndWent(fixture.reader.fd), "a cancelled report opened the FIFO");
    if (!readerThere)
        fixture.reader.close();

    ReportFile report(fixture.output);
    QVERIFY(report.open());
    const bool written = report.writeLine("a line\n", stop) && report.finish(stop) && report.commit();

    QCOMPARE(written, readerThere);
    QCOMPARE(report.openFailed(), !readerThere);
    if (readerThere) {
        QByteArray read(64, Qt::Uninitialized);
        read.truncate(qMax<ssize_t>(::read(fixture.reader.fd, read.data(), size_t(read.size())), 0));
        QCOMPARE(read, QByteArray("a line\n"));
    }
}

void tst_ReportFile::skippedAttributeRewritesInPlace_data()
{
    QTest::addColumn<QByteArray>("attribute");

    // Among what /etc/xattr.conf tells copy tools to skip: written only by the kernel, a file system's own
    // record, and an index of a program's.
    QTest::newRow("security.evm") << QByteArray("security.evm");
    QTest::newRow("trusted.SGI_ACL_FILE") << QByteArray("trusted.SGI_ACL_FILE");
    QTest::newRow("user.Beagle.index") << QByteArray("user.Beagle.index");
}

// An attribute that copies of a file leave behind is never copied to a new file; a report that has one
// is rewritten in place and keeps it as it was.
void tst_ReportFile::skippedAttributeRewritesInPlace()
{
    QFETCH(QByteArray, attribute);

    ReportFolder fixture;
    const QByteArray problem = fixture.prepare(Placement::Renamed, "previous report\n");
    QVERIFY2(problem.isEmpty(), problem.constData());
    if (!setAttribute(fixture.output, attribute.constData(), QByteArray("\x05\x01\x02", 3)))
        QSKIP("this file system or this process cannot set the attribute");
    const QStringList attributes = attributesOf(fixture.output);
    const struct stat before = linkStatus(fixture.output);

    ReportFile report(fixture.output);
    QVERIFY(report.open());
    const QByteArray content = reportOf(3);
    QVERIFY(writeReport(report, content));

    QCOMPARE(linkStatus(fixture.output).st_ino, before.st_ino);
    QCOMPARE(attributesOf(fixture.output), attributes);
    QCOMPARE(readFile(fixture.output), content);
    QCOMPARE(othersIn(fixture.folder, fixture.reportNames), QStringList());
}

void tst_ReportFile::fullCopyOnWriteDiskKeepsReport_data()
{
    QTest::addColumn<int>("lineCount");
    QTest::addColumn<bool>("committed");

    // The previous report has 60,000 lines (about 6 MB), and about 3 MB are free.
    QTest::newRow("longer report, more than the free room") << 70000 << false;
    QTest::newRow("shorter report, within the free room") << 10000 << true;
}

// On a file system that writes every change to new blocks (btrfs), writing over a hard-linked report
// needs as much new room as is written, and so would putting the previous report back after a write
// that found no room: a full disk leaves the previous report as it was all the same, with nothing beside
// it.
void tst_ReportFile::fullCopyOnWriteDiskKeepsReport()
{
    QFETCH(int, lineCount);
    QFETCH(bool, committed);

    const LoopMount btrfs(QStringLiteral("btrfs"), qint64(128) * 1024 * 1024);
    if (!btrfs.problem.isEmpty())
        QSKIP(btrfs.problem.constData());
    const QString output = btrfs.path() + QStringLiteral("/report.txt");
    const QString secondName = btrfs.path() + QStringLiteral("/second name.txt");
    const QString filler = btrfs.path() + QStringLiteral("/filler");
    QByteArray previous = reportOf(60000);
    previous.replace("/files/", "/older/");
    QVERIFY(writeFile(output, previous));
    QVERIFY(::link(QFile::encodeName(output).constData(), QFile::encodeName(secondName).constData()) == 0);
    QVERIFY(fillUp(filler));
    constexpr qint64 freeRoom = 3 * 1024 * 1024;
    QVERIFY(QFile::resize(filler, QFileInfo(filler).size() - freeRoom));
    {
        const FileDescriptor mount(::open(QFile::encodeName(btrfs.path()).constData(), O_RDONLY | O_CLOEXEC));
        QVERIFY(mount.fd >= 0 && ::syncfs(mount.fd) == 0);
    }
    const QStringList others = {QStringLiteral("second name.txt"), QStringLiteral("filler")};
    const struct stat before = linkStatus(output);
    const QByteArray content = reportOf(lineCount);

    ReportFile report(output);
    QVERIFY(report.open());
    QCOMPARE(writeReport(report, content), committed);

    QCOMPARE(readFile(output), committed ? content : previous);
    QCOMPARE(linkStatus(output).st_ino, before.st_ino);
    QCOMPARE(linkStatus(secondName).st_ino, before.st_ino);
    QCOMPARE(othersIn(btrfs.path(), others), QStringList{QStringLiteral("report.txt")});
}

// A new report goes on to the disk as it is written, long before the sync at the end, which then waits
// for its last quarter of a megabyte at most. Unasked, the system would keep it in memory for many seconds.
void tst_ReportFile::writtenReportHeadsForTheDisk()
{
    const LoopMount ext4(QStringLiteral("ext4"), qint64(64) * 1024 * 1024);
    if (!ext4.problem.isEmpty())
        QSKIP(ext4.problem.constData());
    ReportFile report(ext4.path() + QStringLiteral("/report.txt"));
    QVERIFY(report.open());
    const std::atomic<bool> stop(false);
    const QByteArray line = QByteArray(64, 'a') + "  /a/path/of/the/length/that/many/have\n";
    for (int count = 0; count < 16384; ++count)
        QVERIFY(report.writeLine(line, stop));
    const int written = descriptorInto(ext4.path());
    QVERIFY(written >= 0);
    if (dirtyPages(written) < 0)
        QSKIP("cachestat(2) is not there to tell the dirty pages");
    // The page that the next line goes on filling, too.
    const qint64 pageSize = ::sysconf(_SC_PAGESIZE);
    QTRY_VERIFY(dirtyPages(written) * pageSize <= 256 * 1024 + pageSize);
    report.cancel();
}

// A long report is synced in parts while it is written, and the system tells of a failed write-back once
// only, to the first sync that asks. So a sync that fails while the report is written fails the report,
// though the sync at its end passes.
void tst_ReportFile::failedSyncWhileWritingFailsReport()
{
    ReportFolder fixture;
    const QByteArray problem = fixture.prepare(Placement::Renamed, "previous report\n");
    QVERIFY2(problem.isEmpty(), problem.constData());
    const QStringList before = snapshot(fixture.folder, Inodes::Shown);
    const SyncNoting noting;
    QVERIFY(noting.installed);

    bool written = false;
    bool syncedWhileWriting = false;
    bool finished = true;
    // The parts are synced with fdatasync(), the whole report at its end with fsync().
    QVERIFY2(runFiltered(callsNoted({__NR_fdatasync}),
                 [&] {
                     syncTried = false;
                     ReportFile report(fixture.output);
                     const std::atomic<bool> stop(false);
                     written = report.open();
                     // Megabytes of lines, some of which are synced before the report is finished.
                     const QByteArray lines = reportOf(1000);
                     for (qint64 size = 0; written && size < 3 * 1024 * 1024; size += lines.size())
                         written = report.writeLine(lines, stop);
                     const QDeadlineTimer deadline(30000);
                     while (!syncTried && !deadline.hasExpired())
                         std::this_thread::sleep_for(std::chrono::milliseconds(1));
                     syncedWhileWriting = syncTried;
                     finished = report.finish(stop);
                     report.cancel();
                 }),
        "no seccomp filter");

    QVERIFY(written);
    QVERIFY(syncedWhileWriting);
    QVERIFY(!finished);
    QCOMPARE(snapshot(fixture.folder, Inodes::Shown), before);
}

int main(int argc, char *argv[])
{
    if (argc == 4 && qstrcmp(argv[1], fileSizeLimitOption) == 0)
        return writeUnderFileSizeLimit(argv[2], argv[3]);
    QCoreApplication app(argc, argv);
    tst_ReportFile test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_reportfile.moc"
