#include "reportfile.h"

#include "attributecopy.h"

#include <QFile>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Lines go to the file in batches of about this size, so that a report of many short lines takes few
// writes.
constexpr qsizetype writeBatch = 64 * 1024;

// How long a write to a device or FIFO waits for room before it looks at the stop flag again.
constexpr int roomWaitMs = 50;

// A write past the file-size limit raises SIGXFSZ, which would end the program with the previous report
// rewritten only in part. Ignored, the write fails with EFBIG like any failed write. The program owns its
// process, so this is set once for all of it.
void ignoreFileSizeSignal()
{
    static const bool ignored = [] {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        return ::sigaction(SIGXFSZ, &ignore, nullptr) == 0;
    }();
    Q_UNUSED(ignored)
}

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

// Writes all of data. A device or FIFO is open non-blocking: while its other end takes nothing, this
// waits for room in short slices, so that the stop flag ends the wait.
bool writeAll(int fd, const QByteArray &data, const std::atomic<bool> &stop)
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

} // namespace

ReportFile::ReportFile(const QString &path) : path(path) { }

ReportFile::~ReportFile()
{
    cancel();
}

bool ReportFile::open()
{
    ignoreFileSizeSignal();
    const QByteArray name = QFile::encodeName(path);
    // stat() follows symbolic links: a device or FIFO is written through whatever leads to it.
    struct stat named;
    const bool exists = ::stat(name.constData(), &named) == 0;
    if (exists && S_ISFIFO(named.st_mode))
        return checkFifo(name, named);
    if (exists && !S_ISREG(named.st_mode))
        return openDirect(name, named);
    if (!target.open(name) || !openRegular(exists, named)) {
        close();
        return false;
    }
    return true;
}

// The previous report is opened for writing whatever then happens to it: a file that its user may not
// write (by its mode, or made immutable or append-only) is not replaced either.
bool ReportFile::openRegular(bool exists, const struct stat &named)
{
    if (!target.find(previous)) {
        if (errno != ENOENT || exists || !placement.open())
            return false;
        mode = Mode::Replace;
        return true;
    }
    // The path and the file its links were followed to must be one, a regular file.
    if (!S_ISREG(previous.st_mode) || (exists && !ReportTarget::sameFile(previous, named)))
        return false;
    hadPrevious = true;
    if (!rewrite.open(previous))
        return false;
    if (mayReplace(previous) && placement.open()) {
        if (AttributeCopy(target, previous).copyTo(placement.descriptor())) {
            rewrite.close();
            mode = Mode::Replace;
            return true;
        }
        placement.discard();
    }
    mode = Mode::InPlace;
    return true;
}

bool ReportFile::openDirect(const QByteArray &name, const struct stat &existing)
{
    direct = ReportTarget::openExisting(AT_FDCWD, name, O_WRONLY, existing);
    if (direct < 0)
        return false;
    mode = Mode::Direct;
    return true;
}

// Opening a FIFO for writing wakes a reader waiting for a writer, and closing it again ends what that
// reader reads; so a run that writes nothing must not open it. Here it is only checked that this process
// may write it.
bool ReportFile::checkFifo(const QByteArray &name, const struct stat &existing)
{
    if (::faccessat(AT_FDCWD, name.constData(), W_OK, AT_EACCESS) != 0)
        return false;
    previous = existing;
    mode = Mode::DirectLater;
    return true;
}

bool ReportFile::openFifo()
{
    direct = ReportTarget::openExisting(AT_FDCWD, QFile::encodeName(path), O_WRONLY, previous);
    notOpened = direct < 0;
    if (notOpened)
        return false;
    mode = Mode::Direct;
    return true;
}

// A new file stands in only for a report with no other name, in a folder that lets it be renamed over,
// and not mounted there on its own (a rename over a mount point fails).
bool ReportFile::mayReplace(const struct stat &report) const
{
    return report.st_nlink == 1 && target.allowsRenameOver(report) && target.onFolderMount();
}

int ReportFile::descriptor() const
{
    return mode == Mode::Replace ? placement.descriptor() : direct;
}

bool ReportFile::writable(const std::atomic<bool> &stop)
{
    if (!failed && (mode == Mode::Closed || stop || (mode == Mode::DirectLater && !openFifo())))
        failed = true;
    return !failed;
}

bool ReportFile::writeLine(const QByteArray &line, const std::atomic<bool> &stop)
{
    if (!writable(stop))
        return false;
    pending += line;
    // A rewrite in place takes the whole report at once, in commit().
    if (mode != Mode::InPlace && pending.size() >= writeBatch && !writePending(stop))
        failed = true;
    return !failed;
}

bool ReportFile::finish(const std::atomic<bool> &stop)
{
    if (writable(stop) && mode != Mode::InPlace && !writePending(stop))
        failed = true;
    behind.stop();
    if (!failed && mode == Mode::Replace && ::fsync(descriptor()) != 0)
        failed = true;
    if (!behind.end())
        failed = true;
    finished = !failed;
    return finished;
}

bool ReportFile::commit(const std::function<bool()> &mayChange)
{
    bool committed = false;
    if (finished && mode == Mode::Replace)
        committed = putInPlace(mayChange);
    else if (finished && mode == Mode::InPlace)
        committed = rewriteInPlace(mayChange);
    else if (finished && mode == Mode::Direct)
        committed = !mayChange || mayChange();
    // Whatever the outcome, nothing is left to put in place.
    cancel();
    return committed;
}

void ReportFile::cancel()
{
    close();
    pending.clear();
    finished = false;
}

// A new file is sent on to the disk as it is written (WriteBehind): a report of 100,000 lines holds about
// 10 MB, whose writing out would otherwise begin once every file is hashed, and keep the user waiting for
// tens of milliseconds more.
bool ReportFile::writePending(const std::atomic<bool> &stop)
{
    const bool written = writeAll(descriptor(), pending, stop);
    bytesWritten += pending.size();
    if (written && mode == Mode::Replace)
        behind.written(descriptor(), bytesWritten);
    // Emptied, not freed: the next batch fills the same room.
    pending.resize(0);
    return written;
}

bool ReportFile::namesWrittenFile()
{
    struct stat written, named;
    const int fd = mode == Mode::InPlace ? rewrite.descriptor() : placement.descriptor();
    replaced = ::fstat(fd, &written) != 0 || ::stat(QFile::encodeName(path).constData(), &named) != 0
        || !ReportTarget::sameFile(written, named);
    return !replaced;
}

bool ReportFile::putInPlace(const std::function<bool()> &mayChange)
{
    if (!target.leadsTo(QFile::encodeName(path), hadPrevious ? &previous : nullptr)) {
        replaced = true;
        return false;
    }
    if (mayChange && !mayChange())
        return false;
    return placement.putInPlace() && namesWrittenFile();
}

int ReportFile::takeReplaced()
{
    return placement.takeReplaced();
}

bool ReportFile::rewriteInPlace(const std::function<bool()> &mayChange)
{
    if (!target.leadsTo(QFile::encodeName(path), &previous)) {
        replaced = true;
        return false;
    }
    return rewrite.rewrite(pending, mayChange) && namesWrittenFile();
}

void ReportFile::close()
{
    behind.end();
    placement.discard();
    rewrite.close();
    if (direct >= 0)
        ::close(direct);
    direct = -1;
    bytesWritten = 0;
    target.close();
    mode = Mode::Closed;
}
