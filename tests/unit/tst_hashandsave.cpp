// DropWidget::hashAndSave(): the report's lines in both forms, the checks and boxes in their order, and
// every kind of output the report can go to.
#include "dropwidget.h"

#include "fiforescue.h"
#include "hashandsave.h"
#include "referencedigests.h"
#include "testfiles.h"

#include <QtTest>

#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProcess>
#include <QTemporaryDir>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Taking the mode bits away does not stop a root that has CAP_DAC_OVERRIDE, so the file is opened
// to see. Only a refusal with EACCES counts; a file that is missing, for example, gives false.
bool makeUnreadable(const QString &path)
{
    if (!QFile::setPermissions(path, QFileDevice::Permissions()))
        return false;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    // Kept at once, since a later call may change errno.
    const int openError = errno;
    if (fd >= 0)
        ::close(fd);
    return fd < 0 && openError == EACCES;
}

// The type is S_IFBLK or S_IFCHR, joined with the mode bits. The result is false where the process
// may not make nodes, which the caller turns into a skip.
bool makeDeviceNode(const QString &path, mode_t type, dev_t device)
{
    return ::mknod(QFile::encodeName(path).constData(), type | 0600, device) == 0;
}

// findChild() without a name takes the first check box it comes to, so this relies on the window
// having just one.
void setIncludeFilename(DropWidget &window, bool include)
{
    window.findChild<QCheckBox *>()->setChecked(include);
}

// Puts what the user sees in the window into lines that can be compared: the rows in their order,
// the output path and the check box. Taken before and after a run, it shows whether saving changed
// any of them.
QStringList windowState(const DropWidget &window)
{
    const auto *list = window.findChild<QListWidget *>();
    QStringList state;
    for (int row = 0; row < list->count(); ++row)
        state.append(QStringLiteral("row: ") + list->item(row)->text());
    state.append(QStringLiteral("output: ") + window.findChild<QLineEdit *>()->text());
    state.append(QStringLiteral("include filename: ")
        + (window.findChild<QCheckBox *>()->isChecked() ? QStringLiteral("yes") : QStringLiteral("no")));
    return state;
}

// The line form that sha256sum --check reads: digest, two spaces, path, line end. The parts are
// joined with + and not with arg(), so a path holding %1 stays as it is.
QByteArray reportLine(const QString &digest, const QString &path)
{
    return (digest + QStringLiteral("  ") + path + QLatin1Char('\n')).toUtf8();
}

QByteArray reportLine(const QString &digest)
{
    return (digest + QLatin1Char('\n')).toUtf8();
}

// Changes the working directory for its lifetime. The directory belongs to the whole process, so
// an object is declared after the QTemporaryDir it enters: it is then destroyed first, and the
// process has left the folder before the folder is removed.
class CurrentDirectory
{
public:
    // The old directory is read in the initialiser, before setCurrent() replaces it.
    explicit CurrentDirectory(const QString &path) : previous(QDir::currentPath())
    {
        changed = QDir::setCurrent(path);
    }
    ~CurrentDirectory() { QDir::setCurrent(previous); }

    CurrentDirectory(const CurrentDirectory &) = delete;
    CurrentDirectory &operator=(const CurrentDirectory &) = delete;

    // False when the directory could not be entered. The tests check it, as a relative path would
    // otherwise land wherever the test was started.
    bool changed = false;

private:
    const QString previous;
};

// Takes a capability out of the calling thread's effective set for its lifetime, so that root meets a
// check that it would otherwise pass. Threads started meanwhile go without it too.
class WithoutCapability
{
public:
    // Uses the raw system calls, which act on the calling thread alone, so the object has to be
    // destroyed on the thread that made it. On failure dropped stays false and nothing is changed.
    explicit WithoutCapability(int capability)
    {
        if (::syscall(SYS_capget, &header, saved) != 0)
            return;
        __user_cap_data_struct lowered[2] = {saved[0], saved[1]};
        // Each set is spread over two words of 32 bits. CAP_FOWNER is 3, so it is bit 3 of word 0,
        // and the mask clears the value 8. The permitted set is left alone; without the capability
        // there, the destructor could not raise it again.
        lowered[capability / 32].effective &= ~(1u << (capability % 32));
        dropped = ::syscall(SYS_capset, &header, lowered) == 0;
    }
    ~WithoutCapability()
    {
        if (dropped)
            ::syscall(SYS_capset, &header, saved);
    }

    WithoutCapability(const WithoutCapability &) = delete;
    WithoutCapability &operator=(const WithoutCapability &) = delete;

    // Also true for a thread that never had the capability, because setting the unchanged sets
    // succeeds.
    bool dropped = false;

private:
    // Process id 0 means the calling thread. This version of the interface goes with arrays of two
    // elements, as saved and lowered are.
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved[2] = {};
};

// A process that reads a FIFO, the program and its arguments given, with the FIFO's path last. A write
// end of the test's own opens only once the process is there, and keeps it from seeing the end of its
// input before the window has written.
class FifoReader
{
public:
    // The command needs at least the program's name. True means that the reader has the FIFO open
    // and that the test holds a write end.
    bool start(const QString &fifo, const QStringList &command)
    {
        process.start(command.first(), command.mid(1) + QStringList{fifo});
        if (!process.waitForStarted())
            return false;
        const QByteArray name = QFile::encodeName(fifo);
        return QTest::qWaitFor(
            [this, &name] {
                // A non-blocking open for writing fails with ENXIO while no process has the FIFO
                // open for reading, so it is tried again until it succeeds. Once open, the
                // descriptor is kept and not opened a second time.
                if (writer.fd < 0)
                    writer.fd = ::open(name.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                return writer.fd >= 0;
            },
            30000);
    }

    // Works only after start() has succeeded, as it asks through the test's own write end. It
    // gives -1 on failure.
    int pipeCapacity() const { return ::fcntl(writer.fd, F_GETPIPE_SZ); }

    // What the process read, once it has seen the end of its input.
    QByteArray finish()
    {
        // Closed before the wait: while any write end is open the reader sees no end of input, and
        // a program such as cat would not finish.
        writer.close();
        process.waitForFinished();
        return process.readAllStandardOutput();
    }

private:
    QProcess process;
    // Declared after the process, so it is closed first: when a test returns early, the reader
    // gets its end of input before QProcess is destroyed.
    FileDescriptor writer;
};

} // namespace

// The tests share one order: make the files in a temporary folder, fill a DropWidget, set the
// output path, run hashAndSave() and compare the boxes it returns, then look at what is on the
// disk. The expected list has a single entry, so a second box fails a test just as a missing one
// does. Where a test leaves the check box alone, the report is expected in the form with file
// names, which ties these tests to the window's default.
class tst_HashAndSave : public QObject
{
    Q_OBJECT

private slots:
    void lineForms_data();
    void lineForms();
    void passesSha256sumCheck();
    void unreadableFileInTheMiddle();
    void warningsWriteNothing_data();
    void warningsWriteNothing();
    void deviceOutput_data();
    void deviceOutput();
    void failedWriteKeepsPreviousReport_data();
    void failedWriteKeepsPreviousReport();
    void secondReportReplacesFirst();
    void relativeOutputPath_data();
    void relativeOutputPath();
    void permissionsKept_data();
    void permissionsKept();
    void symbolicLinkOutput_data();
    void symbolicLinkOutput();
    void fifoOutputWithReader();
    void fifoOutputWithoutReader();
    void fifoReaderLeavingEarly();
    void outputFileKept_data();
    void outputFileKept();
};

void tst_HashAndSave::lineForms_data()
{
    QTest::addColumn<bool>("includeFilename");

    QTest::newRow("with file names") << true;
    QTest::newRow("digests only") << false;
}

// The three files have known digests, and the expected report lists them in the order in which
// they were dropped.
void tst_HashAndSave::lineForms()
{
    QFETCH(bool, includeFilename);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString abc = dir.filePath(QStringLiteral("abc.txt"));
    const QString empty = dir.filePath(QStringLiteral("empty file.txt"));
    // Letters outside ASCII show whether the path is written as UTF-8, and %1 and %2 would be
    // filled in if the path went through arg() as a pattern.
    const QString unusual = dir.filePath(QStringLiteral("ünï 100%1 %2.txt"));
    QVERIFY(writeFile(abc, "abc"));
    QVERIFY(writeFile(empty, QByteArray()));
    QVERIFY(writeFile(unusual, twoBlocks));
    const QString output = dir.filePath(QStringLiteral("report.txt"));

    DropWidget window;
    QVERIFY(dropFiles(window, {abc, empty, unusual}));
    setOutputPath(window, output);
    // Set in both rows, so that neither depends on how the window starts.
    setIncludeFilename(window, includeFilename);
    const QStringList stateBefore = windowState(window);

    QCOMPARE(hashAndSave(window), QStringList{success(output)});

    const QByteArray expected = includeFilename
        ? reportLine(abcDigest, abc) + reportLine(emptyDigest, empty) + reportLine(twoBlocksDigest, unusual)
        : reportLine(abcDigest) + reportLine(emptyDigest) + reportLine(twoBlocksDigest);
    QCOMPARE(readFile(output), expected);
    QCOMPARE(windowState(window), stateBefore);
}

// Lets sha256sum judge the report instead of comparing it with lines made here, so a mistake
// shared by reportLine() and the window would show.
void tst_HashAndSave::passesSha256sumCheck()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The first name holds two spaces in a row, the same as the separator between digest and path.
    const QStringList names = {QStringLiteral("name with  spaces.txt"), QStringLiteral("naïve ☃ café.bin"),
        QStringLiteral("%1 and %2 of 100%.txt")};
    QStringList paths;
    for (const QString &name : names) {
        paths.append(dir.filePath(name));
        // The content comes from the name, so the files differ and digests given to the wrong
        // files would fail the check. The first one has 21 characters and makes a file of 21,000
        // bytes.
        QVERIFY(writeFile(paths.last(), name.toUtf8().repeated(1000)));
    }
    const QString output = dir.filePath(QStringLiteral("report.sha256"));

    DropWidget window;
    QVERIFY(dropFiles(window, paths));
    setOutputPath(window, output);
    QCOMPARE(hashAndSave(window), QStringList{success(output)});

    const Sha256sumVerdict verdict = sha256sumCheck(output);
    QVERIFY2(verdict.passed, verdict.output.constData());
    // Counted as well, since a report that lacks a file could still pass the check.
    QCOMPARE(verdict.linesOk(), 3);
}

// A file that cannot be read gets the word ERROR in place of its digest. The file after it is
// still hashed, and the run still ends with the success box.
void tst_HashAndSave::unreadableFileInTheMiddle()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString first = dir.filePath(QStringLiteral("first"));
    const QString unreadable = dir.filePath(QStringLiteral("unreadable"));
    const QString last = dir.filePath(QStringLiteral("last"));
    QVERIFY(writeFile(first, "abc"));
    QVERIFY(writeFile(unreadable, "abc"));
    // Done after the content is written, because the file cannot be opened for writing afterwards
    // either.
    QVERIFY2(makeUnreadable(unreadable), "run this test through tests/unprivileged");
    QVERIFY(writeFile(last, QByteArray()));
    const QString output = dir.filePath(QStringLiteral("report.txt"));

    DropWidget window;
    QVERIFY(dropFiles(window, {first, unreadable, last}));
    setOutputPath(window, output);
    QCOMPARE(hashAndSave(window), QStringList{success(output)});

    QCOMPARE(readFile(output),
        reportLine(abcDigest, first) + reportLine(QStringLiteral("ERROR"), unreadable)
            + reportLine(emptyDigest, last));
}

// Files and outputs are named relative to the fixture that warningsWriteNothing() builds, the same
// one for all rows. An empty output stands for an empty path.
void tst_HashAndSave::warningsWriteNothing_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");

    const QString noFiles = QStringLiteral("No files");
    const QString addFiles = QStringLiteral("Please add some files first.");
    const QString error = QStringLiteral("Error");
    const QString cannotOpen = QStringLiteral("Failed to open output file for writing.");
    const QString listed = QStringLiteral("The output file is also in the list of files to hash.");
    const QString abc = QStringLiteral("abc.txt");
    const QString report = QStringLiteral("report.txt");

    QTest::newRow("empty list") << QStringList() << report << noFiles << addFiles;
    QTest::newRow("empty output path") << QStringList{abc} << QString() << QStringLiteral("No output path")
                                       << QStringLiteral("Please set a valid output file path.");
    // With both missing, the box about the files is expected, which fixes the order of the two
    // checks.
    QTest::newRow("empty list and output path") << QStringList() << QString() << noFiles << addFiles;
    QTest::newRow("folder that does not exist")
        << QStringList{abc} << QStringLiteral("missing/report.txt") << error << cannotOpen;
    QTest::newRow("output names a directory")
        << QStringList{abc} << QStringLiteral("folder") << error << cannotOpen;
    QTest::newRow("output is a listed file") << QStringList{abc, report} << report << error << listed;
    // link.txt points to report.txt, so comparing the paths as text would not find the match. The
    // next two rows reach the same file by a listed link and by a detour through a folder.
    QTest::newRow("output links to a listed file")
        << QStringList{abc, report} << QStringLiteral("link.txt") << error << listed;
    QTest::newRow("listed link to the output")
        << QStringList{QStringLiteral("link.txt")} << report << error << listed;
    QTest::newRow("listed file spelt another way")
        << QStringList{report} << QStringLiteral("folder/../report.txt") << error << listed;
    // The word "node" in this tag and the one below is what the test looks for when it skips rows
    // for want of device nodes; a new row that needs them has to carry it too.
    QTest::newRow("second node of a listed block device")
        << QStringList{QStringLiteral("disk")} << QStringLiteral("same-disk") << error << listed;
    QTest::newRow("second node of a listed character device")
        << QStringList{QStringLiteral("null")} << QStringLiteral("same-null") << error << listed;
}

void tst_HashAndSave::warningsWriteNothing()
{
    QFETCH(QStringList, files);
    QFETCH(QString, output);
    QFETCH(QString, title);
    QFETCH(QString, text);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(writeFile(dir.filePath(QStringLiteral("abc.txt")), "abc"));
    QVERIFY(writeFile(dir.filePath(QStringLiteral("report.txt")), "previous report\n"));
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("folder")));
    QVERIFY(writeFile(dir.filePath(QStringLiteral("folder/kept.txt")), "kept\n"));
    // The target is relative, so it is found from the link's own folder, whatever the working
    // directory is.
    QVERIFY(QFile::link(QStringLiteral("report.txt"), dir.filePath(QStringLiteral("link.txt"))));
    // Two nodes for each device: a node is a name, what it stands for is the device.
    const bool nodes = makeDeviceNode(dir.filePath(QStringLiteral("disk")), S_IFBLK, makedev(7, 0))
        && makeDeviceNode(dir.filePath(QStringLiteral("same-disk")), S_IFBLK, makedev(7, 0))
        && makeDeviceNode(dir.filePath(QStringLiteral("null")), S_IFCHR, makedev(1, 3))
        && makeDeviceNode(dir.filePath(QStringLiteral("same-null")), S_IFCHR, makedev(1, 3));
    // The other rows run without the nodes, so a missing right to make them costs only the rows
    // that use them.
    if (!nodes && QString::fromLatin1(QTest::currentDataTag()).contains(QLatin1String("node")))
        QSKIP("making device nodes needs root");
    // Taken once the fixture is complete and before the window exists, so whatever the run adds,
    // removes or rewrites shows as a difference.
    const QStringList before = snapshot(dir.path());
    // Whatever a relative path might create would land here, where the snapshot sees it.
    const CurrentDirectory inFixture(dir.path());
    QVERIFY(inFixture.changed);

    DropWidget window;
    QStringList paths;
    for (const QString &file : std::as_const(files))
        paths.append(dir.path() + QLatin1Char('/') + file);
    if (!paths.isEmpty())
        QVERIFY(dropFiles(window, paths));
    // An empty output must stay empty; with the folder put before it, it would name the folder
    // itself and meet another check.
    setOutputPath(window, output.isEmpty() ? QString() : dir.path() + QLatin1Char('/') + output);
    const QStringList stateBefore = windowState(window);

    QCOMPARE(hashAndSave(window), QStringList{message(QMessageBox::Warning, title, text)});
    QCOMPARE(snapshot(dir.path()), before);
    QCOMPARE(windowState(window), stateBefore);
}

void tst_HashAndSave::deviceOutput_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("shown");

    // /dev/full opens for writing, but each write to it fails with ENOSPC, so the failure comes
    // after a successful open.
    QTest::newRow("full device") << QStringLiteral("/dev/full") << writeFailure();
    QTest::newRow("null device") << QStringLiteral("/dev/null") << success(QStringLiteral("/dev/null"));
}

void tst_HashAndSave::deviceOutput()
{
    QFETCH(QString, device);
    QFETCH(QString, shown);

    const struct stat before = linkStatus(device);
    // linkStatus() gives all zeros when lstat() fails, so a missing device stops the test here.
    QVERIFY(S_ISCHR(before.st_mode));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString abc = dir.filePath(QStringLiteral("abc.txt"));
    QVERIFY(writeFile(abc, "abc"));

    DropWidget window;
    QVERIFY(dropFiles(window, {abc}));
    setOutputPath(window, device);
    QCOMPARE(hashAndSave(window), QStringList{shown});

    const struct stat after = linkStatus(device);
    QVERIFY(S_ISCHR(after.st_mode));
    // The device number and the inode are both compared: a regular file put in the device's place,
    // or a node made anew, would show.
    QCOMPARE(after.st_rdev, before.st_rdev);
    QCOMPARE(after.st_ino, before.st_ino);
}

void tst_HashAndSave::failedWriteKeepsPreviousReport_data()
{
    QTest::addColumn<QByteArray>("previous");
    QTest::addColumn<int>("fileCount");

    // One short line, well below the limit of 256 bytes that the test sets.
    const QByteArray smaller = reportLine(abcDigest, QStringLiteral("/old/abc"));
    QTest::newRow("smaller previous report") << smaller << 8;
    // 500 lines of 14 bytes make 7000 bytes. The old report is thus longer than the limit, and
    // could not be written again while the limit holds.
    QTest::newRow("larger previous report") << QByteArray("previous line\n").repeated(500) << 8;
    // The write fails while lines are still being handed over, not only at the final flush.
    QTest::newRow("report beyond the write buffer") << smaller << 200;
}

void tst_HashAndSave::failedWriteKeepsPreviousReport()
{
    QFETCH(QByteArray, previous);
    QFETCH(int, fileCount);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QStringList paths;
    for (int i = 0; i < fileCount; ++i) {
        paths.append(dir.filePath(QStringLiteral("file-%1-with-a-rather-long-name.txt").arg(i)));
        QVERIFY(writeFile(paths.last(), "abc"));
    }
    const QString output = dir.filePath(QStringLiteral("report.txt"));
    QVERIFY(writeFile(output, previous));
    // Covers the whole folder, so a temporary file left beside the report fails the test too.
    const QStringList before = snapshot(dir.path());

    DropWidget window;
    QVERIFY(dropFiles(window, paths));
    setOutputPath(window, output);
    // Every line of the new report has more than a hundred bytes; only part of it fits.
    QStringList shown;
    {
        // The limit holds for the whole process, so its scope ends right after the run: the
        // checks, and any log they write to a file, are not bound by it.
        const FileSizeLimit limit(256);
        QVERIFY(limit.active);
        shown = hashAndSave(window);
    }

    QCOMPARE(shown, QStringList{writeFailure()});
    QCOMPARE(readFile(output), previous);
    QCOMPARE(snapshot(dir.path()), before);
}

// The second report has the same digests without the paths and is therefore shorter. If the file
// were overwritten without being cut, the end of the first report would still be there.
void tst_HashAndSave::secondReportReplacesFirst()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString abc = dir.filePath(QStringLiteral("abc.txt"));
    const QString empty = dir.filePath(QStringLiteral("empty.txt"));
    QVERIFY(writeFile(abc, "abc"));
    QVERIFY(writeFile(empty, QByteArray()));
    const QString output = dir.filePath(QStringLiteral("report.txt"));

    DropWidget window;
    QVERIFY(dropFiles(window, {abc, empty}));
    setOutputPath(window, output);
    QCOMPARE(hashAndSave(window), QStringList{success(output)});
    QCOMPARE(readFile(output), reportLine(abcDigest, abc) + reportLine(emptyDigest, empty));

    setIncludeFilename(window, false);
    QCOMPARE(hashAndSave(window), QStringList{success(output)});
    QCOMPARE(readFile(output), reportLine(abcDigest) + reportLine(emptyDigest));
}

void tst_HashAndSave::relativeOutputPath_data()
{
    QTest::addColumn<QString>("output");

    QTest::newRow("file name") << QStringLiteral("report.txt");
    QTest::newRow("below a subfolder") << QStringLiteral("nested/report.txt");
    // Three spaces are a valid file name on Linux. The path must be neither trimmed nor taken for
    // an empty one.
    QTest::newRow("spaces only") << QStringLiteral("   ");
}

void tst_HashAndSave::relativeOutputPath()
{
    QFETCH(QString, output);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("nested")));
    const QString abc = dir.filePath(QStringLiteral("abc.txt"));
    QVERIFY(writeFile(abc, "abc"));

    DropWidget window;
    QVERIFY(dropFiles(window, {abc}));
    // Set while another directory is current. The report is expected in the directory that is
    // current when it is saved, and the success box shows the path as it was entered.
    setOutputPath(window, output);
    {
        const CurrentDirectory inFixture(dir.path());
        QVERIFY(inFixture.changed);
        QCOMPARE(hashAndSave(window), QStringList{success(output)});
    }

    // Read by its full path, as the working directory has been put back by now.
    QCOMPARE(readFile(dir.path() + QLatin1Char('/') + output), reportLine(abcDigest, abc));
}

void tst_HashAndSave::permissionsKept_data()
{
    QTest::addColumn<int>("mode");

    // Neither what a new file gets under the usual umask (0644) nor what a temporary file gets (0600).
    QTest::newRow("0640") << 0640;
    // Wider than the usual umask lets a new file be.
    QTest::newRow("0666") << 0666;
}

void tst_HashAndSave::permissionsKept()
{
    QFETCH(int, mode);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString abc = dir.filePath(QStringLiteral("abc.txt"));
    QVERIFY(writeFile(abc, "abc"));
    const QString output = dir.filePath(QStringLiteral("report.txt"));
    QVERIFY(writeFile(output, "previous report\n"));
    // A separate chmod(), because the umask would take bits away from a mode given when the file
    // is made.
    QVERIFY(::chmod(QFile::encodeName(output).constData(), mode_t(mode)) == 0);

    DropWidget window;
    QVERIFY(dropFiles(window, {abc}));
    setOutputPath(window, output);
    QCOMPARE(hashAndSave(window), QStringList{success(output)});

    QCOMPARE(readFile(output), reportLine(abcDigest, abc));
    // The mask drops the file type and keeps the permission and special bits: 0100640 becomes
    // 0640. Compared as octal text, a failure prints modes in their usual form.
    QCOMPARE(QString::number(linkStatus(output).st_mode & 07777, 8), QString::number(mode, 8));
}

void tst_HashAndSave::symbolicLinkOutput_data()
{
    QTest::addColumn<bool>("relativeTarget");

    QTest::newRow("absolute target") << false;
    QTest::newRow("relative target") << true;
}

// Saving through a link has to write the file behind it: the link stays a link with the same text,
// the target stays a regular file, and the box names the link and not the target.
void tst_HashAndSave::symbolicLinkOutput()
{
    QFETCH(bool, relativeTarget);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("reports")));
    const QString abc = dir.filePath(QStringLiteral("abc.txt"));
    QVERIFY(writeFile(abc, "abc"));
    const QString target = dir.filePath(QStringLiteral("reports/real.txt"));
    QVERIFY(writeFile(target, "previous report\n"));
    const QString link = dir.filePath(QStringLiteral("report-link.txt"));
    // A relative target is resolved from the folder that holds the link, here the temporary
    // folder, and not from the working directory.
    const QByteArray linkText
        = QFile::encodeName(relativeTarget ? QStringLiteral("reports/real.txt") : target);
    QVERIFY(::symlink(linkText.constData(), QFile::encodeName(link).constData()) == 0);

    DropWidget window;
    QVERIFY(dropFiles(window, {abc}));
    setOutputPath(window, link);
    QCOMPARE(hashAndSave(window), QStringList{success(link)});

    QVERIFY(S_ISLNK(linkStatus(link).st_mode));
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink(QFile::encodeName(link).constData(), buffer, sizeof buffer);
    // readlink() adds no terminating zero, so the length it returns sets the size. A failure gives
    // -1, which becomes an empty array and fails the comparison.
    QCOMPARE(QByteArray(buffer, int(qMax<ssize_t>(length, 0))), linkText);
    QVERIFY(S_ISREG(linkStatus(target).st_mode));
    QCOMPARE(readFile(target), reportLine(abcDigest, abc));
}

void tst_HashAndSave::fifoOutputWithReader()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString abc = dir.filePath(QStringLiteral("abc.txt"));
    QVERIFY(writeFile(abc, "abc"));
    const QString fifo = dir.filePath(QStringLiteral("report.fifo"));
    QVERIFY(makeFifo(fifo));

    FifoReader reader;
    // The reader has to be there before the window saves, because the window is expected to fail
    // on a FIFO that nobody reads.
    QVERIFY(reader.start(fifo, {QStringLiteral("cat")}));

    DropWidget window;
    QVERIFY(dropFiles(window, {abc}));
    setOutputPath(window, fifo);
    QCOMPARE(hashAndSave(window), QStringList{success(fifo)});

    QCOMPARE(reader.finish(), reportLine(abcDigest, abc));
    // Still a FIFO: a report saved by renaming a finished file over the path would have left a
    // regular file here.
    QVERIFY(S_ISFIFO(linkStatus(fifo).st_mode));
}

// A blocking open of a FIFO for writing would wait until a reader comes. The window is expected to
// show the failure to open instead, and to leave the FIFO in place.
void tst_HashAndSave::fifoOutputWithoutReader()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString abc = dir.filePath(QStringLiteral("abc.txt"));
    QVERIFY(writeFile(abc, "abc"));
    const QString fifo = dir.filePath(QStringLiteral("report.fifo"));
    QVERIFY(makeFifo(fifo));

    DropWidget window;
    QVERIFY(dropFiles(window, {abc}));
    setOutputPath(window, fifo);
    FifoRescue rescue(fifo, O_RDONLY);
    const QStringList shown = hashAndSave(window);
    // Checked before the box: once the rescue has stepped in, the box no longer tells what the
    // window does without a reader.
    QVERIFY2(!rescue.steppedIn(), "the window waited for a reader to come");
    QCOMPARE(shown, QStringList{openFailure()});
    QVERIFY(S_ISFIFO(linkStatus(fifo).st_mode));
}

void tst_HashAndSave::fifoReaderLeavingEarly()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(writeFile(dir.filePath(QStringLiteral("abc.txt")), "abc"));
    const QString fifo = dir.filePath(QStringLiteral("report.fifo"));
    QVERIFY(makeFifo(fifo));
    FifoReader reader;
    // head prints one byte and exits. The test itself holds only a write end, so then no reader is
    // left, and writing fails with EPIPE instead of waiting for room.
    QVERIFY(reader.start(fifo, {QStringLiteral("head"), QStringLiteral("-c"), QStringLiteral("1")}));
    const int capacity = reader.pipeCapacity();
    QVERIFY(capacity > 0);

    // One file under ever longer spellings of its path makes a report several times what the pipe
    // holds, so the window is still writing when head has gone.
    QStringList paths;
    QString spelling = dir.path() + QLatin1Char('/');
    // With a usual pipe of 65,536 bytes the loop goes on until the report has at least 262,144
    // bytes. Each round makes the path two characters longer, so a few hundred paths are enough.
    for (qsizetype reportSize = 0; reportSize < 4 * capacity;) {
        spelling += QStringLiteral("./");
        paths.append(spelling + QStringLiteral("abc.txt"));
        reportSize += reportLine(abcDigest, paths.last()).size();
    }
    DropWidget window;
    QVERIFY(dropFiles(window, paths));
    setOutputPath(window, fifo);
    QCOMPARE(hashAndSave(window), QStringList{writeFailure()});

    // The first character of the SHA-256 digest of "abc", which is all that head passes on.
    QCOMPARE(reader.finish(), QByteArray("b"));
    QVERIFY(S_ISFIFO(linkStatus(fifo).st_mode));
}

void tst_HashAndSave::outputFileKept_data()
{
    QTest::addColumn<int>("folderMode");
    QTest::addColumn<bool>("othersReport");
    QTest::addColumn<bool>("othersFolder");
    QTest::addColumn<bool>("hardLink");
    QTest::addColumn<bool>("failingWrite");

    // Replacing the file by a rename would leave the other name with the old report, and each with
    // a link count of one.
    QTest::newRow("hard link") << 0755 << false << false << true << false;
    QTest::newRow("report of someone else, written as root") << 0755 << true << false << false << false;
    // No temporary file can be made in this folder, yet the previous report has to survive the
    // failed write.
    QTest::newRow("folder without write permission, failing write")
        << 0555 << false << false << false << true;
    QTest::newRow("folder without write permission") << 0555 << false << false << false << false;
    // In a sticky folder a file may be renamed over or removed only by its owner, the folder's
    // owner or a process with CAP_FOWNER. The test is none of these, so a new file cannot take the
    // report's place.
    QTest::newRow("sticky folder, report of someone else") << 01777 << true << true << false << false;
}

// The report's file stays the one it was, with its other names, owner, group and mode, or the previous
// report stays whole when the write fails.
void tst_HashAndSave::outputFileKept()
{
    QFETCH(int, folderMode);
    QFETCH(bool, othersReport);
    QFETCH(bool, othersFolder);
    QFETCH(bool, hardLink);
    QFETCH(bool, failingWrite);

    // It only has to differ from root's id, under which the rows that use it run. chown() takes
    // the number without an account for it.
    const uid_t someoneElse = 65534;
    if ((othersReport || othersFolder) && ::geteuid() != 0)
        QSKIP("giving a file to another user takes root");

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QStringList paths;
    QByteArray report;
    for (int i = 0; i < 8; ++i) {
        paths.append(dir.filePath(QStringLiteral("file-%1-with-a-rather-long-name.txt").arg(i)));
        QVERIFY(writeFile(paths.last(), "abc"));
        // The expected report is put together in advance, as the snapshot taken before the run
        // needs its content.
        report += reportLine(abcDigest, paths.last());
    }
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("reports")));
    const QString folder = dir.filePath(QStringLiteral("reports"));
    const QString output = folder + QStringLiteral("/report.txt");
    const QByteArray outputName = QFile::encodeName(output);
    QVERIFY(writeFile(output, "previous report\n"));
    // Writable by anyone, so that root without CAP_DAC_OVERRIDE may write a report of someone else.
    QVERIFY(::chmod(outputName.constData(), 0666) == 0);
    // Relative to the temporary folder, as snapshot() compares these names with the relative ones
    // it makes.
    QStringList rewritten{QStringLiteral("reports/report.txt")};
    if (hardLink) {
        const QByteArray otherName = QFile::encodeName(folder + QStringLiteral("/other name.txt"));
        QVERIFY(::link(outputName.constData(), otherName.constData()) == 0);
        // Both names lead to one file, so the new report is expected under each of them.
        rewritten.append(QStringLiteral("reports/other name.txt"));
    }
    if (othersReport)
        QVERIFY(::chown(outputName.constData(), someoneElse, someoneElse) == 0);
    const QByteArray folderName = QFile::encodeName(folder);
    if (othersFolder)
        QVERIFY(::chown(folderName.constData(), someoneElse, someoneElse) == 0);
    // The folder's mode comes after the other changes: at 0555 the second name could no longer be
    // made in it.
    QVERIFY(::chmod(folderName.constData(), mode_t(folderMode)) == 0);
    // Without write permission for its owner, the folder could not be emptied at the end.
    const auto unlock = qScopeGuard([&] { ::chmod(folderName.constData(), mode_t(folderMode) | S_IWUSR); });
    // 0555 has no write bit for the owner, so the rows with it first prove that the folder really
    // refuses new files; otherwise they would pass without testing anything.
    if (!(folderMode & S_IWUSR))
        QVERIFY2(!takesNewFiles(folder), "run this test through tests/unprivileged");
    // For a successful run only the content of the rewritten files is replaced. Mode, owner, group
    // and link count are those from before the run, and must be the same after it.
    const QStringList expected
        = failingWrite ? snapshot(dir.path()) : snapshot(dir.path(), Inodes::Ignored, rewritten, report);

    DropWidget window;
    QVERIFY(dropFiles(window, paths));
    setOutputPath(window, output);
    QStringList shown;
    {
        // Root keeps CAP_FOWNER under tests/unprivileged, and with it the sticky folder would not bind it.
        const WithoutCapability likeAUser(CAP_FOWNER);
        // Root must have lost the capability for the sticky row to mean anything; for other users
        // a failure to lower it does not matter.
        QVERIFY(likeAUser.dropped || ::geteuid() != 0);
        if (failingWrite) {
            // The eight lines come to more than 800 bytes, so the write fails partway. The limit
            // ends with this branch, before the checks.
            const FileSizeLimit limit(256);
            QVERIFY(limit.active);
            shown = hashAndSave(window);
        } else {
            shown = hashAndSave(window);
        }
    }

    QCOMPARE(shown, QStringList{failingWrite ? writeFailure() : success(output)});
    QCOMPARE(snapshot(dir.path()), expected);
}

// The tests create widgets and message boxes, so they need the QApplication that this macro sets
// up.
QTEST_MAIN(tst_HashAndSave)
#include "tst_hashandsave.moc"
