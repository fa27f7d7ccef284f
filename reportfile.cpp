#include "reportfile.h"

#include <QFileInfo>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Lines go to the file in batches of about this size, so that a report of many short lines takes few
// writes.
constexpr qsizetype writeBatch = 64 * 1024;

// How long a write to a device or FIFO waits for room before it looks at the stop flag again.
constexpr int roomWaitMs = 50;

// The largest previous report held in memory so that a failed rewrite in place can put it back.
constexpr qsizetype previousHoldLimit = 64 * 1024 * 1024;

// A FIFO whose reader has gone raises SIGPIPE at the next write, and that signal would end the program.
// Blocked in the writing thread for the time of a write, it leaves the write failing with EPIPE; the
// signal that the write left pending is taken before the thread's mask is restored.
class PipeSignalBlock
{
public:
    PipeSignalBlock()
    {
        sigemptyset(&pipeOnly);
        sigaddset(&pipeOnly, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeOnly, &previousMask);
    }
    ~PipeSignalBlock()
    {
        // Where SIGPIPE was blocked already, a pending one is not ours to take.
        if (!sigismember(&previousMask, SIGPIPE)) {
            const timespec noWait = {};
            sigtimedwait(&pipeOnly, nullptr, &noWait);
        }
        pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    }

    PipeSignalBlock(const PipeSignalBlock &) = delete;
    PipeSignalBlock &operator=(const PipeSignalBlock &) = delete;

private:
    sigset_t pipeOnly;
    sigset_t previousMask;
};

// Opens what stat() found at the path, and refuses it should a file of the other kind have taken its
// place since. O_NONBLOCK makes the open of a FIFO that nobody reads fail at once instead of waiting
// for a reader.
int openExisting(const QByteArray &name, int access, bool regular)
{
    const int fd = ::open(name.constData(), access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat status;
    if (fd >= 0 && (::fstat(fd, &status) != 0 || S_ISREG(status.st_mode) != regular)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// In a sticky folder only the owner of a file or of the folder may rename another file over it. A
// process with CAP_FOWNER may too, but a rewrite in place serves it as well, so that is not looked into.
bool stickyFolderForbidsRename(const QString &path, const struct stat &file)
{
    const QString target = QFileInfo(path).canonicalFilePath();
    struct stat folder;
    if (target.isEmpty() || ::stat(QFile::encodeName(QFileInfo(target).path()).constData(), &folder) != 0)
        return true;
    const uid_t user = ::geteuid();
    return (folder.st_mode & S_ISVTX) && file.st_uid != user && folder.st_uid != user;
}

// The temporary file belongs to this process's user and group. Giving it those of the previous report
// takes root, or for the group alone membership in it; without that, a new file would change who owns
// the report.
bool keepOwnership(int fd, const struct stat &previous)
{
    struct stat created;
    if (::fstat(fd, &created) != 0)
        return false;
    return (created.st_uid == previous.st_uid && created.st_gid == previous.st_gid)
        || ::fchown(fd, previous.st_uid, previous.st_gid) == 0;
}

// Writes all of data to a non-blocking descriptor. While the other end takes nothing, waits for room in
// short slices, so that the stop flag ends the wait.
bool writeToDevice(int fd, const QByteArray &data, const std::atomic<bool> &stop)
{
    const PipeSignalBlock pipeSignalBlocked;
    const char *next = data.constData();
    size_t left = size_t(data.size());
    while (left > 0) {
        if (stop)
            return false;
        const ssize_t count = ::write(fd, next, left);
        if (count > 0) {
            next += count;
            left -= size_t(count);
        } else if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd room = {fd, POLLOUT, 0};
            if (::poll(&room, 1, roomWaitMs) < 0 && errno != EINTR)
                return false;
        } else if (count == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;
}

bool writeAt(int fd, const QByteArray &data)
{
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t count = ::pwrite(fd, data.constData() + done, size_t(data.size() - done), off_t(done));
        if (count > 0)
            done += count;
        else if (count == 0 || errno != EINTR)
            return false;
    }
    return true;
}

// Empties the file first, so that the space of what it held is free for the new content.
bool replaceContent(int fd, const QByteArray &content)
{
    return ::ftruncate(fd, 0) == 0 && writeAt(fd, content) && ::fsync(fd) == 0;
}

enum class Previous { Held, GivenUp, ReadFailed };

Previous readPrevious(int fd, QByteArray &content)
{
    constexpr qsizetype chunk = 1024 * 1024;
    for (;;) {
        const qsizetype held = content.size();
        if (held > previousHoldLimit) {
            content.clear();
            return Previous::GivenUp;
        }
        content.resize(held + chunk);
        const ssize_t count = ::pread(fd, content.data() + held, size_t(chunk), off_t(held));
        content.resize(held + qMax<ssize_t>(count, 0));
        if (count == 0)
            return Previous::Held;
        if (count < 0 && errno != EINTR)
            return Previous::ReadFailed;
    }
}

} // namespace

ReportFile::ReportFile(const QString &path) : path(path) { }

ReportFile::~ReportFile()
{
    cancel();
}

bool ReportFile::open()
{
    const QByteArray name = QFile::encodeName(path);
    // stat() rather than lstat(): through a symbolic link, the file it leads to is the report.
    struct stat existing;
    if (::stat(name.constData(), &existing) != 0)
        return errno == ENOENT && openTemporaryFile();
    if (!S_ISREG(existing.st_mode))
        return openDirect(name);
    if (existing.st_nlink == 1 && !stickyFolderForbidsRename(path, existing) && openTemporaryFile()) {
        if (keepOwnership(saveFile.handle(), existing))
            return true;
        discardTemporaryFile();
    }
    return openInPlace(name);
}

// A folder that does not take the temporary file is found out by trying, which answers for ACLs,
// read-only mounts and a root without CAP_DAC_OVERRIDE alike.
bool ReportFile::openTemporaryFile()
{
    saveFile.setFileName(path);
    // QSaveFile's direct-write fallback stays off: it empties the previous report before the first line,
    // with no way back. Rewriting in place keeps the previous content until commit().
    if (!saveFile.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return false;
    mode = Mode::Replace;
    return true;
}

// Without O_TRUNC, so that the previous report stays whole until commit(). Read access lets commit() put
// it back should the rewrite fail; a file that may only be written is rewritten without that.
bool ReportFile::openInPlace(const QByteArray &name)
{
    descriptor = openExisting(name, O_RDWR, true);
    previousReadable = descriptor >= 0;
    if (descriptor < 0 && errno == EACCES)
        descriptor = openExisting(name, O_WRONLY, true);
    if (descriptor < 0)
        return false;
    mode = Mode::InPlace;
    return true;
}

bool ReportFile::openDirect(const QByteArray &name)
{
    descriptor = openExisting(name, O_WRONLY, false);
    if (descriptor < 0)
        return false;
    mode = Mode::Direct;
    return true;
}

bool ReportFile::writeLine(const QByteArray &line, const std::atomic<bool> &stop)
{
    if (mode == Mode::Closed || stop)
        failed = true;
    if (failed)
        return false;
    pending += line;
    // A rewrite in place takes the whole report at once, in commit().
    if (mode != Mode::InPlace && pending.size() >= writeBatch && !writePending(stop))
        failed = true;
    return !failed;
}

bool ReportFile::finish(const std::atomic<bool> &stop)
{
    if (mode == Mode::Closed || stop)
        failed = true;
    if (!failed && mode != Mode::InPlace && !writePending(stop))
        failed = true;
    // The sync waits for the disk, so it happens here in the writer's thread; commit() only renames.
    if (!failed && mode == Mode::Replace && ::fsync(saveFile.handle()) != 0)
        failed = true;
    finished = !failed;
    return finished;
}

bool ReportFile::commit()
{
    bool committed = false;
    if (finished && mode == Mode::Replace) {
        // A rename that fails removes the temporary file too.
        committed = saveFile.commit();
        mode = Mode::Closed;
    } else if (finished && mode == Mode::InPlace) {
        committed = rewriteInPlace();
    } else {
        committed = finished && mode == Mode::Direct;
    }
    // Whatever the outcome, nothing is left to put in place.
    cancel();
    return committed;
}

void ReportFile::cancel()
{
    if (mode == Mode::Replace)
        discardTemporaryFile();
    closeDescriptor();
    pending.clear();
    mode = Mode::Closed;
}

bool ReportFile::writePending(const std::atomic<bool> &stop)
{
    const bool written = mode == Mode::Replace ? saveFile.write(pending) == pending.size()
                                               : writeToDevice(descriptor, pending, stop);
    pending.clear();
    return written;
}

// A previous report that is not held (one past the limit, or a file this process may only write) is
// given up: the report is still written, as the user asked, but a failed rewrite leaves what reached the
// file. Refusing would leave such a file without any way to a new report, and holding any size would let
// a path to a large file take its size in memory. A previous report that fails to be read is left as it
// is, since whatever the disk still has of it is worth more than a report that may fail to be written.
bool ReportFile::rewriteInPlace()
{
    QByteArray previous;
    const Previous held = previousReadable ? readPrevious(descriptor, previous) : Previous::GivenUp;
    if (held == Previous::ReadFailed)
        return false;
    if (replaceContent(descriptor, pending))
        return true;
    if (held == Previous::Held)
        replaceContent(descriptor, previous);
    return false;
}

// commit() after cancelWriting() removes the temporary file at once rather than when the object goes.
void ReportFile::discardTemporaryFile()
{
    saveFile.cancelWriting();
    saveFile.commit();
    mode = Mode::Closed;
}

void ReportFile::closeDescriptor()
{
    if (descriptor >= 0)
        ::close(descriptor);
    descriptor = -1;
}
