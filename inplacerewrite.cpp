#include "inplacerewrite.h"

#include "reporttarget.h"

#include <fcntl.h>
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
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// A previous report that is not held (one past the limit, or a file this process may only write) is
// given up should the rewrite fail once begun: the report is still written, as the user asked, and room
// and the file-size limit are still made sure of before anything changes, but a write that fails after
// that (an I/O error) leaves what reached the file. Refusing would leave such a file without any way to a
// new report, and holding any size would let a path to a large file take its size in memory. A previous
// report that fails to be read is left as it is, since whatever the disk still has of it is worth more
// than a report that may fail to be written.
bool InPlaceRewrite::rewrite(const QByteArray &content, const std::function<bool()> &mayChange)
{
    QByteArray previousContent;
    const Previous held = readable ? readPrevious(fd, previousContent) : Previous::GivenUp;
    struct stat status;
    if (held == Previous::ReadFailed || ::fstat(fd, &status) != 0 || !reserve(fd, content.size()))
        return false;
    if (mayChange && !mayChange())
        return false;
    if (overwrite(fd, content, status.st_size))
        return true;
    if (held == Previous::Held)
        overwrite(fd, previousContent, qMax(qint64(status.st_size), qint64(content.size())));
    return false;
}
