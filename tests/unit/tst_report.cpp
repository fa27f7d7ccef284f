/*
 * Checks the reports of SHA-256 digests that a window writes for the files dropped on it, down to
 * file names, permissions and message boxes. A window test builds files in a temporary folder,
 * drops them on a DropWidget, sets the output path, triggers the save while a timer answers the
 * boxes, and then compares the boxes and the files with what it expects. Two tests drive
 * ReportFile directly instead, to stop, cancel or drop a report at a chosen point. Guard objects
 * change the current directory, the file size limit or a capability for one scope and put it back
 * on leaving, also when a failed check returns early. Snapshots of the folder have to be taken
 * after the files are in place and before the run. Some cases need root, others need permission
 * checks that root would normally pass, and they skip or fail where that is not given.
 */
#include "dropwidget.h"
#include "reportfile.h"

#include "fiforescue.h"

#include <QtTest>

#include <QCheckBox>
#include <QDirIterator>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QMimeData>
#include <QProcess>
#include <QTemporaryDir>

#include <fcntl.h>
#include <linux/capability.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace {

// The digest of no bytes at all, expected wherever a test hashes an empty file.
const QString emptyDigest
    = QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
const QString abcDigest = QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
// 56 bytes long. SHA-256 padding adds at least 9 more, which makes 65 and no longer fits one
// 64-byte block, so hashing it takes two blocks.
const QByteArray twoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const QString twoBlocksDigest
    = QStringLiteral("248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");

// True only when the whole content was accepted and the flush succeeded, so a fixture cut short
// fails the test at once. An existing file is truncated first.
bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size() && file.flush();
}

// A file that cannot be opened gives a marker text, so that a comparison tells it from a file that
// is empty.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Clears all permission bits and then tries to open the file, because a process with the right
// capabilities can read it regardless. True only when the open is refused with EACCES, any other
// outcome meaning that the test could not show what it is for.
bool makeUnreadable(const QString &path)
{
    if (!QFile::setPermissions(path, QFileDevice::Permissions()))
        return false;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    // Copied right after the open, before another call can overwrite errno.
    const int openError = errno;
    if (fd >= 0)
        ::close(fd);
    return fd < 0 && openError == EACCES;
}

// Describes the entry itself and not what a symbolic link points to, which is how the tests notice
// that a link was replaced by a regular file. The struct starts zeroed, so for a missing path the
// mode matches none of the S_IS checks.
struct stat linkStatus(const QString &path)
{
    struct stat status = {};
    ::lstat(QFile::encodeName(path).constData(), &status);
    return status;
}

// Every entry under a folder with its type, mode, owner, group, link count and content, to show that
// nothing there changed. The files named in rewritten (relative to the folder) are shown holding content
// instead of what they hold: taken before a run, that is how the folder should look after it.
QStringList snapshot(const QString &folder, const QStringList &rewritten = {}, const QByteArray &content = {})
{
    QStringList entries;
    // Hidden and System bring in dot files, device nodes, FIFOs and dangling links, so a leftover
    // temporary file shows up whatever its name. Links to folders are listed but not entered.
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(folder).relativeFilePath(path);
        const struct stat status = linkStatus(path);
        QString entry = QStringLiteral("%1 %2 %3:%4 links %5")
                            .arg(relative)
                            .arg(status.st_mode, 0, 8)
                            .arg(status.st_uid)
                            .arg(status.st_gid)
                            .arg(status.st_nlink);
        // Only regular files are read. For a FIFO or a device the status has to do, since reading
        // one could block or never end.
        if (S_ISLNK(status.st_mode))
            entry += QStringLiteral(" -> ") + QFile::symLinkTarget(path);
        else if (S_ISREG(status.st_mode))
            entry += QStringLiteral(" ")
                + QString::fromLatin1((rewritten.contains(relative) ? content : readFile(path)).toHex());
        entries.append(entry);
    }
    // The iterator promises no order, and two snapshots are compared entry by entry.
    entries.sort();
    return entries;
}

// The type is S_IFBLK or S_IFCHR, to which read and write for the owner are added. Returns false
// where the process may not create nodes, and the caller then skips the rows that need them.
bool makeDeviceNode(const QString &path, mode_t type, dev_t device)
{
    return ::mknod(QFile::encodeName(path).constData(), type | 0600, device) == 0;
}

// Bytes written to the pipe and not yet read. Stays at -1 when the query fails, which can equal no
// pipe capacity.
int queuedBytes(int pipeEnd)
{
    int queued = -1;
    ::ioctl(pipeEnd, FIONREAD, &queued);
    return queued;
}

// Tries to create a file instead of looking at the mode bits, as those do not bind root. O_EXCL
// keeps it from opening, and then removing, a file that already has the probe's name. The probe is
// gone again on return, so a later snapshot does not hold it.
bool canCreateIn(const QString &folder)
{
    const QByteArray probe = QFile::encodeName(folder + QStringLiteral("/probe"));
    const int fd = ::open(probe.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    ::close(fd);
    ::unlink(probe.constData());
    return true;
}

// Turns a box into one line of text. Expected boxes and boxes really shown both pass through here,
// so they can be compared as strings. The three values go in with a single arg() call, which
// leaves a percent sign in a path alone.
QString message(QMessageBox::Icon icon, const QString &title, const QString &text)
{
    QString kind = QStringLiteral("other box");
    if (icon == QMessageBox::Warning)
        kind = QStringLiteral("warning");
    else if (icon == QMessageBox::Information)
        kind = QStringLiteral("information");
    return QStringLiteral("%1: %2 / %3").arg(kind, title, text);
}

// The path appears as it was typed into the window: relative paths stay relative, and a link is
// named instead of its target.
QString success(const QString &outputPath)
{
    return message(QMessageBox::Information, QStringLiteral("Success"),
        QStringLiteral("Hashes saved to:\n") + outputPath);
}

QString openFailure()
{
    return message(QMessageBox::Warning, QStringLiteral("Error"),
        QStringLiteral("Failed to open output file for writing."));
}

QString writeFailure()
{
    return message(
        QMessageBox::Warning, QStringLiteral("Error"), QStringLiteral("Failed to write output file."));
}

// Runs the window's "Hash and Save" action and answers every message box it opens with OK, as the user
// would. The boxes are modal, so their own event loop runs the timer that answers them.
QStringList hashAndSave(DropWidget &window)
{
    // Filled by the timer while the save runs and complete when the call below returns. A test
    // compares the whole list, so one box too many fails it just as a missing one does.
    QStringList shown;
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, &answer, [&shown] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        // No box is up yet, or the last one has just been closed. The next tick, 10 ms later,
        // looks again.
        if (!box || !box->isVisible())
            return;
        // Recorded before the box is closed. Closing hides it, so a later tick does not record the
        // same box twice.
        shown.append(message(box->icon(), box->windowTitle(), box->text()));
        box->done(QMessageBox::Ok);
    });
    answer.start(10);
    // The slot is called by name and, as the window lives in this thread, directly: control comes
    // back only when the slot has returned.
    QMetaObject::invokeMethod(&window, "hashAndSave");
    return shown;
}

// Adds files as a file manager does: a drag that enters the window and is dropped on it. Tells whether
// every path became a row of the list.
bool dropFiles(DropWidget &window, const QStringList &paths)
{
    const auto *list = window.findChild<QListWidget *>();
    const int rowsBefore = list->count();
    QList<QUrl> urls;
    for (const QString &path : paths)
        urls.append(QUrl::fromLocalFile(path));
    QMimeData data;
    data.setUrls(urls);
    const QPoint centre = window.rect().center();
    QDragEnterEvent enter(centre, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&window, &enter);
    // A drag that is refused on entering never becomes a drop, so the drop is not sent either.
    if (!enter.isAccepted())
        return false;
    QDropEvent drop(QPointF(centre), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    // sendEvent() delivers before it returns, so the row count below already reflects the drop.
    QCoreApplication::sendEvent(&window, &drop);
    return list->count() == rowsBefore + paths.size();
}

// Finds the field by its type alone, as do the helpers for the check box and the list. A second
// widget of the same type in the window could make them pick the wrong one.
void setOutputPath(DropWidget &window, const QString &path)
{
    window.findChild<QLineEdit *>()->setText(path);
}

void setIncludeFilename(DropWidget &window, bool include)
{
    window.findChild<QCheckBox *>()->setChecked(include);
}

// What the user sees in the window, as text: the rows in order, the output path and the check box.
// Taken before and after a run, it shows that saving changed none of it.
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

// Two spaces separate digest and path, the form that sha256sum --check reads. With a 64-digit
// digest the line has 67 bytes plus the path in UTF-8. The digest may also be the word ERROR, for
// a file that could not be read.
QByteArray reportLine(const QString &digest, const QString &path)
{
    return (digest + QStringLiteral("  ") + path + QLatin1Char('\n')).toUtf8();
}

// The form without file names: 64 digits and a line feed, 65 bytes.
QByteArray reportLine(const QString &digest)
{
    return (digest + QLatin1Char('\n')).toUtf8();
}

// How far a report gets before it is cancelled.
enum Stage { Opened, LinesWritten, Finished };

// Changes the current directory for its lifetime. The directory belongs to the whole process, so
// without the way back the following tests would run in a temporary folder that no longer exists.
class CurrentDirectory
{
public:
    // The old directory is stored in the initialiser list, before the body moves away from it.
    explicit CurrentDirectory(const QString &path) : previous(QDir::currentPath())
    {
        changed = QDir::setCurrent(path);
    }
    ~CurrentDirectory() { QDir::setCurrent(previous); }

    CurrentDirectory(const CurrentDirectory &) = delete;
    CurrentDirectory &operator=(const CurrentDirectory &) = delete;

    // To be checked by the caller, since a constructor cannot return that the change failed.
    bool changed = false;

private:
    const QString previous;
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
        // Done before the limit is lowered, so that at no moment a write over the limit can end
        // the process.
        signalIgnored = ::sigaction(SIGXFSZ, &ignore, &previousAction) == 0;
        if (!signalIgnored || ::getrlimit(RLIMIT_FSIZE, &previousLimit) != 0)
            return;
        struct rlimit lowered = previousLimit;
        // Only the soft limit goes down. The hard limit stays, so the destructor can raise the
        // soft one again without privileges.
        lowered.rlim_cur = bytes;
        active = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
    }
    ~FileSizeLimit()
    {
        // Undone in the reverse order, and only what was really set: the limit goes first, while
        // SIGXFSZ is still ignored.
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

// Takes a capability out of the calling thread's effective set for its lifetime, so that root meets a
// check that it would otherwise pass. Threads started meanwhile go without it too.
class WithoutCapability
{
public:
    explicit WithoutCapability(int capability)
    {
        if (::syscall(SYS_capget, &header, saved) != 0)
            return;
        // Version 3 of the interface splits the capabilities over two structs of 32 bits each,
        // hence the array.
        __user_cap_data_struct lowered[2] = {saved[0], saved[1]};
        // Picks the struct and the bit in it: CAP_FOWNER is 3, so struct 0 and mask 0x8. Only the
        // effective set loses the bit. It stays in the permitted set, without which the destructor
        // could not put it back.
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

    // True when the kernel accepted the lowered set, also if the thread did not have the
    // capability in the first place.
    bool dropped = false;

private:
    // The 0 is the thread id and stands for the calling thread, so the object has to be destroyed
    // by the thread that made it.
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved[2] = {};
};

// Owns one descriptor and closes it at the end of the scope. Code that closes it earlier must set
// fd back to -1, or the destructor would close the number a second time, by then perhaps in use
// for another file. Copying is ruled out for the same reason.
class FileDescriptor
{
public:
    FileDescriptor() = default;
    ~FileDescriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }

    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;

    int fd = -1;
};

// A process that reads a FIFO, the program and its arguments given, with the FIFO's path last. A write
// end of the test's own opens only once the process is there, and keeps it from seeing the end of its
// input before the window has written.
class FifoReader
{
public:
    bool start(const QString &fifo, const QStringList &command)
    {
        process.start(command.first(), command.mid(1) + QStringList{fifo});
        if (!process.waitForStarted())
            return false;
        const QByteArray name = QFile::encodeName(fifo);
        // Opening a FIFO for writing with O_NONBLOCK fails as long as nobody reads it. The attempt
        // is therefore repeated, for up to 30 seconds, until the process has come to its own open.
        // From then on the FIFO has both a reader and a writer.
        return QTest::qWaitFor(
            [this, &name] {
                // Once open, the descriptor is kept, and no further attempt may replace it.
                if (writer.fd < 0)
                    writer.fd = ::open(name.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                return writer.fd >= 0;
            },
            30000);
    }

    // Valid between a successful start() and finish(), while the write end is open.
    int pipeCapacity() const { return ::fcntl(writer.fd, F_GETPIPE_SZ); }

    // What the process read, once it has seen the end of its input.
    QByteArray finish()
    {
        ::close(writer.fd);
        // The process sees the end of its input only when the last write end is closed, so the
        // close has to come before the wait. The reset keeps the destructor from closing again.
        writer.fd = -1;
        process.waitForFinished();
        return process.readAllStandardOutput();
    }

private:
    QProcess process;
    // Declared after the process and so destroyed before it: if a test returns early, the reader
    // gets the end of its input before QProcess cleans up.
    FileDescriptor writer;
};

} // namespace

// QtTest calls the private slots in turn, and a test with a _data function runs once for each row.
// Each test builds its own temporary folder, so none relies on files another one left.
class tst_Report : public QObject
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
    void fifoWriteEnds_data();
    void fifoWriteEnds();
    void cancelKeepsPreviousReport_data();
    void cancelKeepsPreviousReport();
};

void tst_Report::lineForms_data()
{
    QTest::addColumn<bool>("includeFilename");

    QTest::newRow("with file names") << true;
    QTest::newRow("digests only") << false;
}

void tst_Report::lineForms()
{
    QFETCH(bool, includeFilename);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString abc = dir.filePath(QStringLiteral("abc.txt"));
    const QString empty = dir.filePath(QStringLiteral("empty file.txt"));
    // Letters outside ASCII, and %1 and %2, which would be filled in by mistake if a line were
    // built by putting the path in first and calling arg() again.
    const QString unusual = dir.filePath(QStringLiteral("ünï 100%1 %2.txt"));
    QVERIFY(writeFile(abc, "abc"));
    QVERIFY(writeFile(empty, QByteArray()));
    QVERIFY(writeFile(unusual, twoBlocks));
    const QString output = dir.filePath(QStringLiteral("report.txt"));

    DropWidget window;
    QVERIFY(dropFiles(window, {abc, empty, unusual}));
    setOutputPath(window, output);
    setIncludeFilename(window, includeFilename);
    const QStringList stateBefore = windowState(window);

    QCOMPARE(hashAndSave(window), QStringList{success(output)});

    // The lines have to come in the order in which the files were dropped.
    const QByteArray expected = includeFilename
        ? reportLine(abcDigest, abc) + reportLine(emptyDigest, empty) + reportLine(twoBlocksDigest, unusual)
        : reportLine(abcDigest) + reportLine(emptyDigest) + reportLine(twoBlocksDigest);
    QCOMPARE(readFile(output), expected);
    // Saving leaves the list, the path and the check box as they were, so the user can save again.
    QCOMPARE(windowState(window), stateBefore);
}

// Has the report checked by another program, which has to find each file again by the path written
// in it. The check box is not touched, so the test relies on file names being included by default.
void tst_Report::passesSha256sumCheck()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QStringList names = {QStringLiteral("name with  spaces.txt"), QStringLiteral("naïve ☃ café.bin"),
        QStringLiteral("%1 and %2 of 100%.txt")};
    QStringList paths;
    for (const QString &name : names) {
        paths.append(dir.filePath(name));
        // The content comes from the name, which gives each file a digest of its own. Lines with
        // swapped paths would fail the check.
        QVERIFY(writeFile(paths.last(), name.toUtf8().repeated(1000)));
    }
    const QString output = dir.filePath(QStringLiteral("report.sha256"));

    DropWidget window;
    QVERIFY(dropFiles(window, paths));
    setOutputPath(window, output);
    QCOMPARE(hashAndSave(window), QStringList{success(output)});

    QProcess check;
    // Without --strict, a badly formed line only brings a warning and the exit code can still be
    // 0.
    check.start(QStringLiteral("sha256sum"), {QStringLiteral("--check"), QStringLiteral("--strict"), output});
    QVERIFY(check.waitForFinished());
    const QByteArray verdict = check.readAllStandardOutput() + check.readAllStandardError();
    QVERIFY2(check.exitStatus() == QProcess::NormalExit && check.exitCode() == 0, verdict.constData());
    // Counts the files confirmed, since an exit code of 0 does not tell how many lines were
    // checked.
    QCOMPARE(verdict.count(": OK\n"), 3);
}

// A file that cannot be read costs only its own digest: its line says ERROR, the file after it is
// still hashed, and the run ends with the usual success box.
void tst_Report::unreadableFileInTheMiddle()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString first = dir.filePath(QStringLiteral("first"));
    const QString unreadable = dir.filePath(QStringLiteral("unreadable"));
    const QString last = dir.filePath(QStringLiteral("last"));
    QVERIFY(writeFile(first, "abc"));
    QVERIFY(writeFile(unreadable, "abc"));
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

// Files and output are relative to the folder the test builds. An output of no characters is
// passed on as an empty path, not as the folder.
void tst_Report::warningsWriteNothing_data()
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
    // With both missing, the warning about the files is the one shown.
    QTest::newRow("empty list and output path") << QStringList() << QString() << noFiles << addFiles;
    QTest::newRow("folder that does not exist")
        << QStringList{abc} << QStringLiteral("missing/report.txt") << error << cannotOpen;
    QTest::newRow("output names a directory")
        << QStringList{abc} << QStringLiteral("folder") << error << cannotOpen;
    QTest::newRow("output is a listed file") << QStringList{abc, report} << report << error << listed;
    QTest::newRow("output links to a listed file")
        << QStringList{abc, report} << QStringLiteral("link.txt") << error << listed;
    QTest::newRow("listed link to the output")
        << QStringList{QStringLiteral("link.txt")} << report << error << listed;
    // The same file under a different text, so comparing path strings would not find it.
    QTest::newRow("listed file spelt another way")
        << QStringList{report} << QStringLiteral("folder/../report.txt") << error << listed;
    QTest::newRow("second node of a listed block device")
        << QStringList{QStringLiteral("disk")} << QStringLiteral("same-disk") << error << listed;
    QTest::newRow("second node of a listed character device")
        << QStringList{QStringLiteral("null")} << QStringLiteral("same-null") << error << listed;
}

void tst_Report::warningsWriteNothing()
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
    // The link holds the bare name and is resolved from its own folder, so it leads to the
    // report.txt beside it.
    QVERIFY(QFile::link(QStringLiteral("report.txt"), dir.filePath(QStringLiteral("link.txt"))));
    // Two nodes for each device: a node is a name, what it stands for is the device.
    const bool nodes = makeDeviceNode(dir.filePath(QStringLiteral("disk")), S_IFBLK, makedev(7, 0))
        && makeDeviceNode(dir.filePath(QStringLiteral("same-disk")), S_IFBLK, makedev(7, 0))
        && makeDeviceNode(dir.filePath(QStringLiteral("null")), S_IFCHR, makedev(1, 3))
        && makeDeviceNode(dir.filePath(QStringLiteral("same-null")), S_IFCHR, makedev(1, 3));
    // Without root only the two rows with "node" in their name are skipped. The others do not use
    // the nodes and run all the same.
    if (!nodes && QString::fromLatin1(QTest::currentDataTag()).contains(QLatin1String("node")))
        QSKIP("making device nodes needs root");
    const QStringList before = snapshot(dir.path());
    // Whatever a relative path might create would land here, where the snapshot sees it.
    const CurrentDirectory inFixture(dir.path());
    QVERIFY(inFixture.changed);

    DropWidget window;
    QStringList paths;
    // Joined as plain text, so that "folder/../report.txt" reaches the window in that spelling.
    for (const QString &file : std::as_const(files))
        paths.append(dir.path() + QLatin1Char('/') + file);
    if (!paths.isEmpty())
        QVERIFY(dropFiles(window, paths));
    setOutputPath(window, output.isEmpty() ? QString() : dir.path() + QLatin1Char('/') + output);
    const QStringList stateBefore = windowState(window);

    QCOMPARE(hashAndSave(window), QStringList{message(QMessageBox::Warning, title, text)});
    // Covers the previous report, the listed files and the folder's own content, and would also
    // show a new or temporary file.
    QCOMPARE(snapshot(dir.path()), before);
    QCOMPARE(windowState(window), stateBefore);
}

// /dev/full can be opened but refuses each write for lack of space, so the expected warning is the
// one about writing, not the one about opening.
void tst_Report::deviceOutput_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("shown");

    QTest::newRow("full device") << QStringLiteral("/dev/full") << writeFailure();
    QTest::newRow("null device") << QStringLiteral("/dev/null") << success(QStringLiteral("/dev/null"));
}

void tst_Report::deviceOutput()
{
    QFETCH(QString, device);
    QFETCH(QString, shown);

    const struct stat before = linkStatus(device);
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
    // Same device number and same inode: the node itself is still there and was not replaced by
    // another file of that name, which a process run as root could do in /dev.
    QCOMPARE(after.st_rdev, before.st_rdev);
    QCOMPARE(after.st_ino, before.st_ino);
}

void tst_Report::failedWriteKeepsPreviousReport_data()
{
    QTest::addColumn<QByteArray>("previous");
    QTest::addColumn<int>("fileCount");

    // 64 digits, two spaces, 8 characters of path and a line feed make 75 bytes, which is below
    // the limit of 256 used in the test. The larger report in the next row has 500 times 14, or
    // 7000 bytes, and is above it.
    const QByteArray smaller = reportLine(abcDigest, QStringLiteral("/old/abc"));
    QTest::newRow("smaller previous report") << smaller << 8;
    QTest::newRow("larger previous report") << QByteArray("previous line\n").repeated(500) << 8;
    // The write fails while lines are still being handed over, not only at the final flush.
    QTest::newRow("report beyond the write buffer") << smaller << 200;
}

void tst_Report::failedWriteKeepsPreviousReport()
{
    QFETCH(QByteArray, previous);
    QFETCH(int, fileCount);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QStringList paths;
    for (int i = 0; i < fileCount; ++i) {
        // The name has at least 34 characters, so a line has more than 67 + 34 = 101 bytes. Eight
        // lines pass 800 bytes and 200 lines pass 20,000.
        paths.append(dir.filePath(QStringLiteral("file-%1-with-a-rather-long-name.txt").arg(i)));
        QVERIFY(writeFile(paths.last(), "abc"));
    }
    const QString output = dir.filePath(QStringLiteral("report.txt"));
    QVERIFY(writeFile(output, previous));
    const QStringList before = snapshot(dir.path());

    DropWidget window;
    QVERIFY(dropFiles(window, paths));
    setOutputPath(window, output);
    // Every line of the new report has more than a hundred bytes; only part of it fits.
    QStringList shown;
    {
        // Applies to the whole process, so the scope holds nothing but the run. The checks below
        // may write to a test log and must not meet the limit.
        const FileSizeLimit limit(256);
        QVERIFY(limit.active);
        shown = hashAndSave(window);
    }

    QCOMPARE(shown, QStringList{writeFailure()});
    QCOMPARE(readFile(output), previous);
    // Beyond the content, this shows that mode, owner and link count are unchanged and that no
    // temporary file was left behind.
    QCOMPARE(snapshot(dir.path()), before);
}

void tst_Report::secondReportReplacesFirst()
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
    // The second report has 2 times 65 = 130 bytes and is shorter than the first, so a file that
    // was overwritten without being cut would still end in old text.
    QCOMPARE(hashAndSave(window), QStringList{success(output)});
    QCOMPARE(readFile(output), reportLine(abcDigest) + reportLine(emptyDigest));
}

void tst_Report::relativeOutputPath_data()
{
    QTest::addColumn<QString>("output");

    QTest::newRow("file name") << QStringLiteral("report.txt");
    QTest::newRow("below a subfolder") << QStringLiteral("nested/report.txt");
    // A valid file name, though an odd one. Trimming the path would turn it into an empty one and
    // bring up a warning.
    QTest::newRow("spaces only") << QStringLiteral("   ");
}

void tst_Report::relativeOutputPath()
{
    QFETCH(QString, output);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("nested")));
    const QString abc = dir.filePath(QStringLiteral("abc.txt"));
    QVERIFY(writeFile(abc, "abc"));

    DropWidget window;
    QVERIFY(dropFiles(window, {abc}));
    setOutputPath(window, output);
    {
        // Entered only after the path was set, so the path has to be resolved against the
        // directory that is current when saving.
        const CurrentDirectory inFixture(dir.path());
        QVERIFY(inFixture.changed);
        QCOMPARE(hashAndSave(window), QStringList{success(output)});
    }

    // Read through the absolute path, as the former directory is current again by now.
    QCOMPARE(readFile(dir.path() + QLatin1Char('/') + output), reportLine(abcDigest, abc));
}

void tst_Report::permissionsKept_data()
{
    QTest::addColumn<int>("mode");

    // Neither what a new file gets under the usual umask (0644) nor what a temporary file gets (0600).
    QTest::newRow("0640") << 0640;
    // Wider than the usual umask lets a new file be.
    QTest::newRow("0666") << 0666;
}

void tst_Report::permissionsKept()
{
    QFETCH(int, mode);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString abc = dir.filePath(QStringLiteral("abc.txt"));
    QVERIFY(writeFile(abc, "abc"));
    const QString output = dir.filePath(QStringLiteral("report.txt"));
    QVERIFY(writeFile(output, "previous report\n"));
    // chmod() is not subject to the umask, so the file really gets 0666 even where a new file
    // could not.
    QVERIFY(::chmod(QFile::encodeName(output).constData(), mode_t(mode)) == 0);

    DropWidget window;
    QVERIFY(dropFiles(window, {abc}));
    setOutputPath(window, output);
    QCOMPARE(hashAndSave(window), QStringList{success(output)});

    QCOMPARE(readFile(output), reportLine(abcDigest, abc));
    // The mask cuts off the file type. Compared as octal text, a failure prints 640 and not the
    // decimal 416.
    QCOMPARE(QString::number(linkStatus(output).st_mode & 07777, 8), QString::number(mode, 8));
}

void tst_Report::symbolicLinkOutput_data()
{
    QTest::addColumn<bool>("relativeTarget");

    QTest::newRow("absolute target") << false;
    QTest::newRow("relative target") << true;
}

void tst_Report::symbolicLinkOutput()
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
    const QByteArray linkText
        = QFile::encodeName(relativeTarget ? QStringLiteral("reports/real.txt") : target);
    // Called directly so that the link holds exactly this text, to be compared again after the
    // run. A relative text counts from the link's folder, not from the current directory.
    QVERIFY(::symlink(linkText.constData(), QFile::encodeName(link).constData()) == 0);

    DropWidget window;
    QVERIFY(dropFiles(window, {abc}));
    setOutputPath(window, link);
    QCOMPARE(hashAndSave(window), QStringList{success(link)});

    QVERIFY(S_ISLNK(linkStatus(link).st_mode));
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink(QFile::encodeName(link).constData(), buffer, sizeof buffer);
    // readlink() adds no terminating zero, so the length has to come from its result. A failure
    // gives -1, which becomes an empty text and fails the comparison.
    QCOMPARE(QByteArray(buffer, int(qMax<ssize_t>(length, 0))), linkText);
    // The report went through the link: the target is still a regular file and holds the new
    // lines.
    QVERIFY(S_ISREG(linkStatus(target).st_mode));
    QCOMPARE(readFile(target), reportLine(abcDigest, abc));
}

void tst_Report::fifoOutputWithReader()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString abc = dir.filePath(QStringLiteral("abc.txt"));
    QVERIFY(writeFile(abc, "abc"));
    const QString fifo = dir.filePath(QStringLiteral("report.fifo"));
    QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);

    FifoReader reader;
    // Has to be reading before the window opens the FIFO, as without a reader the open would wait
    // or fail.
    QVERIFY(reader.start(fifo, {QStringLiteral("cat")}));

    DropWidget window;
    QVERIFY(dropFiles(window, {abc}));
    setOutputPath(window, fifo);
    QCOMPARE(hashAndSave(window), QStringList{success(fifo)});

    QCOMPARE(reader.finish(), reportLine(abcDigest, abc));
    // Still a FIFO, not a regular file put in its place.
    QVERIFY(S_ISFIFO(linkStatus(fifo).st_mode));
}

void tst_Report::fifoOutputWithoutReader()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString abc = dir.filePath(QStringLiteral("abc.txt"));
    QVERIFY(writeFile(abc, "abc"));
    const QString fifo = dir.filePath(QStringLiteral("report.fifo"));
    QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);

    DropWidget window;
    QVERIFY(dropFiles(window, {abc}));
    setOutputPath(window, fifo);
    // Set up before the run, because a plain open of a FIFO for writing blocks until a reader
    // comes, and the test would hang in it.
    FifoRescue rescue(fifo, O_RDONLY);
    const QStringList shown = hashAndSave(window);
    QVERIFY2(!rescue.steppedIn(), "the window waited for a reader to come");
    // With nobody reading, the window has to report that it could not open the output.
    QCOMPARE(shown, QStringList{openFailure()});
    QVERIFY(S_ISFIFO(linkStatus(fifo).st_mode));
}

void tst_Report::fifoReaderLeavingEarly()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(writeFile(dir.filePath(QStringLiteral("abc.txt")), "abc"));
    const QString fifo = dir.filePath(QStringLiteral("report.fifo"));
    QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
    FifoReader reader;
    // Takes a single byte and exits, which leaves the FIFO without a reader in the middle of the
    // report.
    QVERIFY(reader.start(fifo, {QStringLiteral("head"), QStringLiteral("-c"), QStringLiteral("1")}));
    const int capacity = reader.pipeCapacity();
    QVERIFY(capacity > 0);

    // One file under ever longer spellings of its path makes a report several times what the pipe
    // holds, so the window is still writing when head has gone.
    QStringList paths;
    // Each "./" makes the path two bytes longer and still names the same file. After n rounds
    // these bytes alone add up to more than n times n, so for a pipe of 65,536 bytes the loop ends
    // within 512 rounds, at 262,144 bytes, and the path has grown by at most 1024 bytes.
    QString spelling = dir.path() + QLatin1Char('/');
    for (qsizetype reportSize = 0; reportSize < 4 * capacity;) {
        spelling += QStringLiteral("./");
        paths.append(spelling + QStringLiteral("abc.txt"));
        reportSize += reportLine(abcDigest, paths.last()).size();
    }
    DropWidget window;
    QVERIFY(dropFiles(window, paths));
    setOutputPath(window, fifo);
    // Writing to a FIFO that has lost its reader raises SIGPIPE, which by default ends the
    // process. The window has to come out of it with a warning.
    QCOMPARE(hashAndSave(window), QStringList{writeFailure()});

    // The first digit of the digest of "abc", the one byte that head took.
    QCOMPARE(reader.finish(), QByteArray("b"));
    QVERIFY(S_ISFIFO(linkStatus(fifo).st_mode));
}

void tst_Report::outputFileKept_data()
{
    QTest::addColumn<int>("folderMode");
    QTest::addColumn<bool>("othersReport");
    QTest::addColumn<bool>("othersFolder");
    QTest::addColumn<bool>("hardLink");
    QTest::addColumn<bool>("failingWrite");

    // Moving a new file over the report would leave the other name with the old content.
    QTest::newRow("hard link") << 0755 << false << false << true << false;
    QTest::newRow("report of someone else, written as root") << 0755 << true << false << false << false;
    // No temporary file can be created in this folder, and yet the previous report has to survive
    // the failure.
    QTest::newRow("folder without write permission, failing write")
        << 0555 << false << false << false << true;
    QTest::newRow("folder without write permission") << 0555 << false << false << false << false;
    // In a sticky folder only the owner of a file, the owner of the folder or a holder of
    // CAP_FOWNER may rename or remove an entry, so the report cannot be replaced, only written to.
    QTest::newRow("sticky folder, report of someone else") << 01777 << true << true << false << false;
}

// The report's file stays the one it was, with its other names, owner, group and mode, or the previous
// report stays whole when the write fails.
void tst_Report::outputFileKept()
{
    QFETCH(int, folderMode);
    QFETCH(bool, othersReport);
    QFETCH(bool, othersFolder);
    QFETCH(bool, hardLink);
    QFETCH(bool, failingWrite);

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
        report += reportLine(abcDigest, paths.last());
    }
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("reports")));
    const QString folder = dir.filePath(QStringLiteral("reports"));
    const QString output = folder + QStringLiteral("/report.txt");
    const QByteArray outputName = QFile::encodeName(output);
    QVERIFY(writeFile(output, "previous report\n"));
    // Writable by anyone, so that root without CAP_DAC_OVERRIDE may write a report of someone else.
    QVERIFY(::chmod(outputName.constData(), 0666) == 0);
    // The names under which the new content should appear. With a hard link there are two, both
    // for the same file.
    QStringList rewritten{QStringLiteral("reports/report.txt")};
    if (hardLink) {
        const QByteArray otherName = QFile::encodeName(folder + QStringLiteral("/other name.txt"));
        QVERIFY(::link(outputName.constData(), otherName.constData()) == 0);
        rewritten.append(QStringLiteral("reports/other name.txt"));
    }
    if (othersReport)
        QVERIFY(::chown(outputName.constData(), someoneElse, someoneElse) == 0);
    const QByteArray folderName = QFile::encodeName(folder);
    if (othersFolder)
        QVERIFY(::chown(folderName.constData(), someoneElse, someoneElse) == 0);
    // Comes last, because after it nothing more can be created in the folder when the mode is
    // 0555. It also has to run before CAP_FOWNER is dropped, as the folder may belong to someone
    // else by now.
    QVERIFY(::chmod(folderName.constData(), mode_t(folderMode)) == 0);
    // Without write permission for its owner, the folder could not be emptied at the end.
    const auto unlock = qScopeGuard([&] { ::chmod(folderName.constData(), mode_t(folderMode) | S_IWUSR); });
    // Root can pass a missing write permission. The case means something only if the folder really
    // refuses a new file.
    if (!(folderMode & S_IWUSR))
        QVERIFY2(!canCreateIn(folder), "run this test through tests/unprivileged");
    // Differs from the present state in the report's content alone, so a changed owner, mode or
    // link count fails as well.
    const QStringList expected
        = failingWrite ? snapshot(dir.path()) : snapshot(dir.path(), rewritten, report);

    DropWidget window;
    QVERIFY(dropFiles(window, paths));
    setOutputPath(window, output);
    QStringList shown;
    {
        // Root keeps CAP_FOWNER under tests/unprivileged, and with it the sticky folder would not bind it.
        const WithoutCapability likeAUser(CAP_FOWNER);
        // A process that is not root does not need the drop to succeed, root does.
        QVERIFY(likeAUser.dropped || ::geteuid() != 0);
        if (failingWrite) {
            // The eight lines come to more than 800 bytes, so 256 cannot hold the report.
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

void tst_Report::fifoWriteEnds_data()
{
    QTest::addColumn<bool>("readerLeaves");

    // Nothing but the stop flag ends a write that waits for room.
    QTest::newRow("reader reading nothing, stopped") << false;
    QTest::newRow("reader gone") << true;
}

// Written from a thread of its own, as the window's writer does, a report to a FIFO that takes no more
// ends with a failed write, and the writing thread's signal mask is as it was.
void tst_Report::fifoWriteEnds()
{
    QFETCH(bool, readerLeaves);

    // Asked with a null action, sigaction() reports the present handling and changes nothing.
    struct sigaction pipeAction = {};
    QVERIFY(::sigaction(SIGPIPE, nullptr, &pipeAction) == 0);
    QVERIFY2(pipeAction.sa_handler != SIG_IGN, "an ignored SIGPIPE would hide what the writes do");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString fifo = dir.filePath(QStringLiteral("report.fifo"));
    QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
    FileDescriptor reader;
    // O_NONBLOCK lets this open succeed with no writer there yet, and later lets reads from the
    // empty FIFO return at once. The read end has to exist before the report is opened.
    reader.fd = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    QVERIFY(reader.fd >= 0);
    const int capacity = ::fcntl(reader.fd, F_GETPIPE_SZ);
    QVERIFY(capacity > 0);

    ReportFile report(fifo);
    QVERIFY(report.open());
    // Closed only after the report is open, so it is the writes that meet a FIFO without a reader,
    // not the open.
    if (readerLeaves) {
        ::close(reader.fd);
        reader.fd = -1;
    }

    std::atomic<bool> stop(false);
    // Set as the thread's last step. The plain variables below may be read by the test only after
    // it has seen this flag, which orders their values before it.
    std::atomic<bool> done(false);
    // This and the next two start with the value the test rejects, so a result that was never set
    // cannot pass.
    bool written = true;
    bool finished = true;
    bool pipeSignalBlockedAfter = true;
    std::thread writer([&] {
        // Whatever this thread took over from the one that started it, a SIGPIPE here would be delivered.
        sigset_t pipeOnly;
        sigemptyset(&pipeOnly);
        sigaddset(&pipeOnly, SIGPIPE);
        pthread_sigmask(SIG_UNBLOCK, &pipeOnly, nullptr);
        const QByteArray line = QByteArray(99, 'x') + '\n';
        // Four times what the pipe holds, so the report cannot fit, and yet the loop ends if no
        // write ever fails.
        for (qsizetype sent = 0; written && sent < 4 * qsizetype(capacity); sent += line.size())
            written = report.writeLine(line, stop);
        // Called after the failed write too, as finish() has to report the failure and not hide
        // it.
        finished = report.finish(stop);
        sigset_t mask;
        // With a null set the mask is only read.
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        pipeSignalBlockedAfter = sigismember(&mask, SIGPIPE) == 1;
        done = true;
    });
    // Should the writer not end, reading the FIFO dry lets it, so that the test fails instead of hanging.
    const auto rescue = qScopeGuard([&] {
        stop = true;
        char sink[4096];
        while (!done) {
            // Reading makes room for a write that is still waiting. With nothing to read, or no
            // read end left, it just gives way until the thread is done.
            if (reader.fd < 0 || ::read(reader.fd, sink, sizeof sink) <= 0)
                std::this_thread::yield();
        }
        // A std::thread destroyed before it is joined ends the process, so this has to happen on
        // early returns as well. The guard is declared after everything the thread uses and
        // therefore runs before any of it is destroyed.
        writer.join();
    });

    if (!readerLeaves) {
        // Nobody reads, so the FIFO fills up. Once it holds its full capacity, the writer has no
        // room left, and the next line shows that it waits and has not given up. Only then is the
        // stop flag set.
        QTRY_COMPARE_WITH_TIMEOUT(queuedBytes(reader.fd), capacity, 10000);
        QVERIFY(!done);
        stop = true;
    }
    QTRY_VERIFY_WITH_TIMEOUT(done, 10000);

    QVERIFY(!written);
    QVERIFY(!finished);
    // SIGPIPE was unblocked at the start of the thread and has to be unblocked again at the end,
    // even if it was blocked during the writes.
    QVERIFY(!pipeSignalBlockedAfter);
    report.cancel();
    QVERIFY(S_ISFIFO(linkStatus(fifo).st_mode));
}

// With dropped set, the report is left to its destructor, without a call to cancel(). The hard
// link and locked folder rows repeat the check where the file cannot simply be replaced by a new
// one.
void tst_Report::cancelKeepsPreviousReport_data()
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
void tst_Report::cancelKeepsPreviousReport()
{
    QFETCH(bool, hardLink);
    QFETCH(bool, lockedFolder);
    // Compared by order: Opened is 0, LinesWritten 1 and Finished 2, so a later stage includes the
    // steps of the earlier ones.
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
    // Gives the owner write permission again, without which the folder could not be emptied.
    // Declared after dir, it runs before the temporary folder is removed.
    const auto unlock = qScopeGuard([&folderName] { ::chmod(folderName.constData(), 0755); });
    if (lockedFolder)
        QVERIFY2(!canCreateIn(folder), "run this test through tests/unprivileged");
    // Taken before open(), which may already create a file.
    const QStringList before = snapshot(dir.path());

    {
        // The inner scope makes the destructor run before the last comparison.
        ReportFile report(output);
        QVERIFY(report.open());
        const std::atomic<bool> stop(false);
        // Past what the report holds back before writing, so that lines reach the temporary file.
        const QByteArray line = QByteArray(99, 'x') + '\n';
        // 2000 lines of 100 bytes are 200,000 bytes. At the Opened stage the condition is false
        // from the start and no line is written.
        for (int i = 0; stage >= LinesWritten && i < 2000; ++i)
            QVERIFY(report.writeLine(line, stop));
        if (stage >= Finished)
            QVERIFY(report.finish(stop));
        if (!dropped) {
            report.cancel();
            // Checked while the object still exists, so cancel() itself has to have tidied up. The
            // comparison after the scope then shows that the destructor does no harm either.
            QCOMPARE(snapshot(dir.path()), before);
        }
    }

    QCOMPARE(snapshot(dir.path()), before);
}

// Supplies main(), with the application object that the widgets need. The include after it brings
// in the moc output, which is needed because a class with Q_OBJECT is declared in this source and
// not in a header.
QTEST_MAIN(tst_Report)
#include "tst_report.moc"
