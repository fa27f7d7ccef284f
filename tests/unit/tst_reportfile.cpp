#include "reportfile.h"

#include <QtTest>

#include <QDirIterator>
#include <QTemporaryDir>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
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
// with the same bytes under a new inode, or a temporary file left beside it, shows. Taken before a run,
// with the names in rewritten shown holding content, it is how the folder should look after the run;
// without inodes where a new file may stand in for the report.
QStringList snapshot(const QString &folder, const QStringList &rewritten = {}, const QByteArray &content = {},
    bool withInodes = true)
{
    QStringList entries;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString name = QDir(folder).relativeFilePath(path);
        const struct stat status = linkStatus(path);
        QString entry = QStringLiteral("%1 mode %2 owner %3:%4 links %5")
                            .arg(name)
                            .arg(status.st_mode, 0, 8)
                            .arg(status.st_uid)
                            .arg(status.st_gid)
                            .arg(status.st_nlink);
        if (withInodes)
            entry += QStringLiteral(" inode %1").arg(status.st_ino);
        if (S_ISLNK(status.st_mode))
            entry += QStringLiteral(" -> ") + QFile::symLinkTarget(path);
        else if (S_ISREG(status.st_mode))
            entry += QStringLiteral(" ")
                + QString::fromLatin1((rewritten.contains(name) ? content : readFile(path)).toHex());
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
            if (::mkfifo(QFile::encodeName(output).constData(), 0600) != 0)
                return "no FIFO";
            reader.fd = openIdleReader(output);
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
            if (!refusesNewFiles(folder))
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

// A limit on the size of the files this process writes, so that a write of the report fails for real.
// SIGXFSZ is ignored meanwhile, so that the write returns an error instead of ending the process.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        signalIgnored = ::sigaction(SIGXFSZ, &ignore, &previousAction) == 0;
        if (!signalIgnored || ::getrlimit(RLIMIT_FSIZE, &previousLimit) != 0)
            return;
        struct rlimit lowered = previousLimit;
        lowered.rlim_cur = bytes;
        active = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
    }
    ~FileSizeLimit()
    {
        if (active)
            ::setrlimit(RLIMIT_FSIZE, &previousLimit);
        if (signalIgnored)
            ::sigaction(SIGXFSZ, &previousAction, nullptr);
    }

    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

    bool active = false;

private:
    bool signalIgnored = false;
    struct rlimit previousLimit = {};
    struct sigaction previousAction = {};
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

bool pipeSignalIn(const sigset_t &set)
{
    return sigismember(&set, SIGPIPE) == 1;
}

enum class Ending { CancelAfterOpen, CancelAfterFinish, DestroyAfterLines, StopThenCancel };

} // namespace

Q_DECLARE_METATYPE(Placement)
Q_DECLARE_METATYPE(Ending)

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
    void stopEndsWaitForIdleReader();
    void pipeSignalStaysInWriter_data();
    void pipeSignalStaysInWriter();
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
// nothing else in the folder changes. A file with other names keeps its inode.
void tst_ReportFile::commitPutsReportInPlace()
{
    QFETCH(Placement, placement);
    QFETCH(QByteArray, previous);
    QFETCH(bool, sameFile);

    ReportFolder fixture;
    const QByteArray problem = fixture.prepare(placement, previous);
    QVERIFY2(problem.isEmpty(), problem.constData());
    const QByteArray content = reportOf(8);
    QStringList expected = snapshot(fixture.folder, fixture.reportNames, content, sameFile);
    // A new report is what any new file gets: the mode the umask leaves, this process's owner and group.
    ReportFolder reference;
    if (placement == Placement::NewReport) {
        QVERIFY(reference.prepare(Placement::NewReport, {}).isEmpty());
        QVERIFY(writeFile(reference.output, content));
        expected = snapshot(reference.folder, {}, {}, false);
    }

    ReportFile report(fixture.output);
    QVERIFY(report.open());
    QVERIFY(writeReport(report, content));

    QCOMPARE(readFile(fixture.output), content);
    QCOMPARE(snapshot(fixture.folder, {}, {}, sameFile), expected);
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
    const QStringList before = snapshot(fixture.folder);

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

    QCOMPARE(snapshot(fixture.folder), before);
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
    const QStringList before = snapshot(fixture.folder);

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

    QCOMPARE(snapshot(fixture.folder), before);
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
    // A size that divides a page, so that the lines fill the pipe to its last byte however they are
    // grouped into writes.
    const QByteArray line = QByteArray(127, 'x') + '\n';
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
