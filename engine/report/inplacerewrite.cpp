#include "inplacerewrite.h"

#include "reporttarget.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace {

// The largest previous report held in memory so that a failed rewrite in place can put it back.
constexpr qsizetype previousHoldLimit = 64 * 1024 * 1024;

bool writeAt(int fd, const char *data, qint64 size, qint64 offset)
{
    qint64 done = 0;
    while (done < size) {
        const ssize_t count = ::pwrite(fd, data + done, size_t(size - done), off_t(offset + done));
        if (count > 0)
            done += count;
        else if (count == 0 || errno != EINTR)
            return false;
    }
    return true;
}

// Makes sure that a report of this size can be written over the file without a write failing for want of
// room or for the file-size limit. The room is reserved past the end without moving it, so that nothing a
// reader of the file sees has changed; posix_fallocate() would move it. A file system that cannot reserve
// is left to the order of the writes (see overwrite()).
bool reserve(int fd, qint64 size)
{
    struct rlimit limit;
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
        && rlim_t(size) > limit.rlim_cur)
        return false;
    if (size == 0)
        return true;
    int result;
    do {
        result = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, off_t(size));
    } while (result != 0 && errno == EINTR);
    return result == 0 || errno == EOPNOTSUPP || errno == ENOSYS;
}

// Writes content over a file that held previousSize bytes, the part past the previous end first: should
// that find no room, the file is cut back to what it was, and the previous content is still whole. Only
// then is the previous content written over, and what is left of it past the new end cut off, rather
// than the file emptied first, so that the room it had is never given up.
bool overwrite(int fd, const QByteArray &content, qint64 previousSize)
{
    const qint64 kept = qMin(previousSize, qint64(content.size()));
    if (!writeAt(fd, content.constData() + kept, content.size() - kept, kept)) {
        ::ftruncate(fd, off_t(previousSize));
        return false;
    }
    return writeAt(fd, content.constData(), kept, 0)
        && (previousSize <= content.size() || ::ftruncate(fd, off_t(content.size())) == 0)
        && ::fsync(fd) == 0;
}

enum class Previous { Held, GivenUp, ReadFailed };

Previous readPrevious(int fd, QByteArray &content)
{
    struct stat status;
    if (::fstat(fd, &status) != 0)
        return Previous::ReadFailed;
    if (status.st_size > previousHoldLimit)
        return Previous::GivenUp;
    constexpr qsizetype chunk = 1024 * 1024;
    for (;;) {
        const qsizetype held = content.size();
        // It may have grown since.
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

// The answers of a file system that cannot share blocks between files, or not between these two.
bool cannotShareBlocks(int error)
{
    return error == EOPNOTSUPP || error == ENOTTY || error == EXDEV || error == EINVAL || error == ENOSYS;
}

// Asked of the file alone, so that where blocks cannot be shared no file is made in the folder only to
// find that out: a file system without the call says so before it looks at the ranges, which here
// overlap and are refused by one that has it.
bool mayShareBlocks(int fd)
{
    file_clone_range itself = {};
    itself.src_fd = fd;
    return ::ioctl(fd, FICLONERANGE, &itself) == 0 || !cannotShareBlocks(errno) || errno == EINVAL;
}

} // namespace

InPlaceRewrite::InPlaceRewrite(const ReportTarget &target) : target(target) { }

InPlaceRewrite::~InPlaceRewrite()
{
    close();
}

// Read access lets the rewrite keep the previous content; a file that may only be written is rewritten
// without that.
bool InPlaceRewrite::open(const struct stat &previous)
{
    const int at = target.descriptor();
    fd = ReportTarget::openExisting(at, target.name(), O_RDWR | O_NOFOLLOW, previous);
    readable = fd >= 0;
    if (fd < 0 && errno == EACCES)
        fd = ReportTarget::openExisting(at, target.name(), O_WRONLY | O_NOFOLLOW, previous);
    return fd >= 0;
}

void InPlaceRewrite::close()
{
    dropKeeper();
    previousContent.clear();
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// A previous report that is not kept (one past the memory limit where no file can share its blocks, or
// a file this process may only write) is given up should the rewrite fail once begun: the report is
// still written, as the user asked, and room and the file-size limit are still made sure of before
// anything changes, but a write that fails after that (an I/O error) leaves what reached the file.
// Refusing would leave such a file without any way to a new report, and holding any size would let a
// path to a large file take its size in memory. A previous report that fails to be kept is left as it
// is, since whatever the disk still has of it is worth more than a report that may fail to be written.
bool InPlaceRewrite::rewrite(const QByteArray &content, const std::function<bool()> &mayChange)
{
    const Kept kept = keepPrevious();
    struct stat status;
    if (kept == Kept::Failed || ::fstat(fd, &status) != 0 || !reserve(fd, content.size()))
        return false;
    if (mayChange && !mayChange())
        return false;
    if (overwrite(fd, content, status.st_size)) {
        dropKeeper();
        return true;
    }
    putBack(kept, status.st_size, content.size());
    return false;
}

InPlaceRewrite::Kept InPlaceRewrite::keepPrevious()
{
    if (!readable)
        return Kept::GivenUp;
    const Kept inFile = keepInFile();
    if (inFile != Kept::GivenUp)
        return inFile;
    switch (readPrevious(fd, previousContent)) {
    case Previous::Held:
        return Kept::InMemory;
    case Previous::GivenUp:
        return Kept::GivenUp;
    case Previous::ReadFailed:
        break;
    }
    return Kept::Failed;
}

// A file that shares the report's blocks costs no room for its content, and is synced, so that the
// previous report survives in it whatever happens to the rewrite. Where the folder takes no new file, or
// blocks cannot be shared, the previous content is held in memory instead.
InPlaceRewrite::Kept InPlaceRewrite::keepInFile()
{
    if (!mayShareBlocks(fd))
        return Kept::GivenUp;
    keeper = target.createTemporaryFile(keeperName, 0600);
    if (keeper < 0)
        return Kept::GivenUp;
    if (::ioctl(keeper, FICLONE, fd) == 0 && ::fsync(keeper) == 0)
        return Kept::InFile;
    const bool shareable = !cannotShareBlocks(errno);
    dropKeeper();
    return shareable ? Kept::Failed : Kept::GivenUp;
}

void InPlaceRewrite::putBack(Kept kept, qint64 previousSize, qint64 writtenSize)
{
    if (kept == Kept::InFile && putBackFromFile(previousSize))
        dropKeeper();
    else if (kept == Kept::InMemory)
        overwrite(fd, previousContent, qMax(previousSize, writtenSize));
    // A keeper that could not be put back stays beside the report: it is then the one whole copy of the
    // previous report.
    if (keeper >= 0)
        ::close(keeper);
    keeper = -1;
    keeperName.clear();
}

// The report's blocks are made the keeper's again, which writes no data. The report is cut back first,
// as blocks shared up to the keeper's end may not end short of the report's.
bool InPlaceRewrite::putBackFromFile(qint64 previousSize)
{
    struct stat status;
    if (::fstat(fd, &status) != 0
        || (status.st_size > previousSize && ::ftruncate(fd, off_t(previousSize)) != 0))
        return false;
    file_clone_range whole = {};
    whole.src_fd = keeper;
    return ::ioctl(fd, FICLONERANGE, &whole) == 0 && ::ftruncate(fd, off_t(previousSize)) == 0
        && ::fsync(fd) == 0;
}

void InPlaceRewrite::dropKeeper()
{
    if (!keeperName.isEmpty())
        ::unlinkat(target.descriptor(), keeperName.constData(), 0);
    keeperName.clear();
    if (keeper >= 0)
        ::close(keeper);
    keeper = -1;
}
