#include "reportfile.h"

#include "testfiles.h"

#include <QtTest>

#include <QTemporaryDir>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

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

enum class Ending { CancelAfterOpen, CancelAfterFinish, DestroyAfterLines, StopThenCancel };

// How far a report gets before it is cancelled.
enum Stage { Opened, LinesWritten, Finished };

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
    void cancelKeepsPreviousReport_data();
    void cancelKeepsPreviousReport();
    void fifoWriteEnds_data();
    void fifoWriteEnds();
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
    const Inodes inodes = sameFile ? Inodes::Shown : Inodes::Ignored;
    QStringList expected = snapshot(fixture.folder, inodes, fixture.reportNames, content);
    // A new report is what any new file gets: the mode the umask leaves, this process's owner and group.
    ReportFolder reference;
    if (placement == Placement::NewReport) {
        QVERIFY(reference.prepare(Placement::NewReport, {}).isEmpty());
        QVERIFY(writeFile(reference.output, content));
        expected = snapshot(reference.folder);
    }

    ReportFile report(fixture.output);
    QVERIFY(report.open());
    QVERIFY(writeReport(report, content));

    QCOMPARE(readFile(fixture.output), content);
    QCOMPARE(snapshot(fixture.folder, inodes), expected);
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

QTEST_GUILESS_MAIN(tst_ReportFile)
#include "tst_reportfile.moc"
