#include "reportfile.h"

#include <QFile>
#include <QList>
#include <QRandomGenerator>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>

namespace {

// Lines go to the file in batches of about this size, so that a report of many short lines takes few
// writes.
constexpr qsizetype writeBatch = 64 * 1024;

// How long a write to a device or FIFO waits for room before it looks at the stop flag again.
constexpr int roomWaitMs = 50;

// The largest previous report held in memory so that a failed rewrite in place can put it back.
constexpr qsizetype previousHoldLimit = 64 * 1024 * 1024;

// As the kernel does, a chain of symbolic links longer than this is taken for a loop.
constexpr int symbolicLinkLimit = 40;

// A temporary file is named after the report, with a dot and this many random letters and digits.
constexpr int temporarySuffixLength = 6;
constexpr int temporaryNameAttempts = 100;

const char aclAttribute[] = "system.posix_acl_access";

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

bool sameFile(const struct stat &one, const struct stat &other)
{
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

QByteArray folderOf(const QByteArray &path)
{
    const qsizetype slash = path.lastIndexOf('/');
    return slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : path.left(slash);
}

// The file that the path names once every symbolic link at its end is followed, whether it exists or
// not: the report goes there, and the links stay.
QByteArray followLinks(QByteArray path)
{
    for (int followed = 0; followed < symbolicLinkLimit; ++followed) {
        struct stat status;
        if (::lstat(path.constData(), &status) != 0 || !S_ISLNK(status.st_mode))
            return path;
        QByteArray link(PATH_MAX, Qt::Uninitialized);
        const ssize_t length = ::readlink(path.constData(), link.data(), size_t(link.size()));
        if (length < 0 || length == link.size())
            return {};
        link.truncate(length);
        path = link.startsWith('/') ? link : folderOf(path) + '/' + link;
    }
    return {};
}

// Opens what stat() found at the path, and refuses it should a file of another kind have taken its place
// since. O_NONBLOCK makes the open of a FIFO that nobody reads fail at once instead of waiting for a
// reader.
int openExisting(int folder, const QByteArray &name, int access, const struct stat &found)
{
    const int fd = ::openat(folder, name.constData(), access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat opened;
    if (fd >= 0 && (::fstat(fd, &opened) != 0 || !sameFile(opened, found))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// In a sticky folder only the owner of a file or of the folder may rename another file over it. A
// process with CAP_FOWNER may too, but a rewrite in place serves it as well, so that is not looked into.
bool stickyFolderForbidsRename(const struct stat &folder, const struct stat &file)
{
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

// Fills a buffer through a call that, given no room, tells how much it needs; again should the answer
// have grown meanwhile.
template <typename Call> std::optional<QByteArray> readSized(Call call)
{
    for (;;) {
        const ssize_t needed = call(nullptr, 0);
        if (needed < 0)
            return std::nullopt;
        QByteArray buffer(needed, Qt::Uninitialized);
        const ssize_t length = call(buffer.data(), size_t(buffer.size()));
        if (length >= 0) {
            buffer.truncate(length);
            return buffer;
        }
        if (errno != ERANGE)
            return std::nullopt;
    }
}

// The names of a file's extended attributes; none where the file system has no such thing.
std::optional<QList<QByteArray>> attributeNames(const std::optional<QByteArray> &list)
{
    if (!list)
        return errno == ENOTSUP ? std::optional<QList<QByteArray>>(QList<QByteArray>()) : std::nullopt;
    QList<QByteArray> names = list->split('\0');
    names.removeAll(QByteArray());
    return names;
}

struct Attribute
{
    QByteArray name;
    QByteArray value;
};

// Every extended attribute of the file at the path, its ACL included; nothing when one cannot be read.
std::optional<QList<Attribute>> readAttributes(const QByteArray &path)
{
    const auto names = attributeNames(readSized(
        [&path](char *buffer, size_t size) { return ::listxattr(path.constData(), buffer, size); }));
    if (!names)
        return std::nullopt;
    QList<Attribute> attributes;
    for (const QByteArray &name : *names) {
        const auto value = readSized([&](char *buffer, size_t size) {
            return ::getxattr(path.constData(), name.constData(), buffer, size);
        });
        if (!value)
            return std::nullopt;
        attributes.append({name, *value});
    }
    return attributes;
}

QByteArray descriptorPath(int fd)
{
    return "/proc/self/fd/" + QByteArray::number(fd);
}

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
    if (exists && !S_ISREG(named.st_mode))
        return openDirect(name, named);
    if (!openFolder(name))
        return false;
    if (::fstatat(folder, fileName.constData(), &previous, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT && !exists && openTemporaryFile();
    // The path and the file its links were followed to must be one, a regular file.
    if (!S_ISREG(previous.st_mode) || (exists && !sameFile(previous, named)))
        return false;
    hadPrevious = true;
    if (mayReplace(previous) && openTemporaryFile()) {
        if (takeOverAttributes(previous))
            return true;
        discardFile();
    }
    return openInPlace();
}

bool ReportFile::openFolder(const QByteArray &name)
{
    target = followLinks(name);
    folderName = folderOf(target);
    fileName = target.mid(target.lastIndexOf('/') + 1);
    if (fileName.isEmpty() || fileName == "." || fileName == "..")
        return false;
    folder = ::open(folderName.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return folder >= 0 && ::fstat(folder, &folderStatus) == 0;
}

// A folder that does not take the temporary file is found out by trying, which answers for ACLs,
// read-only mounts and a root without CAP_DAC_OVERRIDE alike.
bool ReportFile::openTemporaryFile()
{
    if (!openUnnamedFile() && !openNamedTemporaryFile())
        return false;
    mode = Mode::Replace;
    return true;
}

// A file with no name in the folder vanishes with the process, however it ends. It is given a name
// through its entry in /proc (a link made from the descriptor alone takes a privilege), so that entry must
// be there too.
bool ReportFile::openUnnamedFile()
{
    descriptor = ::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    struct stat opened, named;
    unnamed = descriptor >= 0 && ::fstat(descriptor, &opened) == 0
        && ::stat(descriptorPath(descriptor).constData(), &named) == 0 && sameFile(opened, named);
    if (!unnamed && descriptor >= 0) {
        ::close(descriptor);
        descriptor = -1;
    }
    return unnamed;
}

// Where the file system cannot make a file with no name: one with a fresh name beside the report, made
// as any new file is (0666 less the umask), that every way out but a killed process removes.
bool ReportFile::openNamedTemporaryFile()
{
    return takeTemporaryName([this](const QByteArray &name) {
        descriptor
            = ::openat(folder, name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        return descriptor >= 0;
    });
}

// Tries fresh names beside the report, as mkstemp() does, until take() gets one.
bool ReportFile::takeTemporaryName(const std::function<bool(const QByteArray &)> &take)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    const QByteArray stem = fileName.left(NAME_MAX - 1 - temporarySuffixLength) + '.';
    for (int attempt = 0; attempt < temporaryNameAttempts; ++attempt) {
        QByteArray candidate = stem;
        for (int i = 0; i < temporarySuffixLength; ++i)
            candidate += letters[QRandomGenerator::global()->bounded(int(sizeof letters) - 1)];
        if (take(candidate)) {
            temporaryName = candidate;
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

// Without O_TRUNC, so that the previous report stays whole until commit(). Read access lets commit() put
// it back should the rewrite fail; a file that may only be written is rewritten without that.
bool ReportFile::openInPlace()
{
    descriptor = openExisting(folder, fileName, O_RDWR | O_NOFOLLOW, previous);
    previousReadable = descriptor >= 0;
    if (descriptor < 0 && errno == EACCES)
        descriptor = openExisting(folder, fileName, O_WRONLY | O_NOFOLLOW, previous);
    if (descriptor < 0)
        return false;
    mode = Mode::InPlace;
    return true;
}

bool ReportFile::openDirect(const QByteArray &name, const struct stat &existing)
{
    descriptor = openExisting(AT_FDCWD, name, O_WRONLY, existing);
    if (descriptor < 0)
        return false;
    mode = Mode::Direct;
    return true;
}

// A new file stands in only for a report with no other name, in a folder that lets it be renamed over,
// and not mounted there on its own (a rename over a mount point fails).
bool ReportFile::mayReplace(const struct stat &report) const
{
    return report.st_nlink == 1 && !stickyFolderForbidsRename(folderStatus, report) && onFolderMount();
}

// A file bind-mounted onto the report's name may even come from the folder's own file system, so the
// mounts are compared where the kernel tells them, and the devices always.
bool ReportFile::onFolderMount() const
{
    struct statx report, ofFolder;
    if (::statx(folder, fileName.constData(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &report) != 0
        || ::statx(folder, "", AT_EMPTY_PATH, STATX_MNT_ID, &ofFolder) != 0)
        return false;
    const bool mountsKnown = report.stx_mask & ofFolder.stx_mask & STATX_MNT_ID;
    return report.stx_dev_major == ofFolder.stx_dev_major && report.stx_dev_minor == ofFolder.stx_dev_minor
        && (!mountsKnown || report.stx_mnt_id == ofFolder.stx_mnt_id);
}

// Gives the temporary file the previous report's extended attributes (and none it lacked, such as an ACL
// taken from the folder's default), its owner and group, its mode and last its ACL, which sets the
// group's part of the mode from the ACL's mask as the previous report had it. False when any of that
// cannot be done, or the file does not end up as the previous one was.
bool ReportFile::takeOverAttributes(const struct stat &report)
{
    const int source = ::openat(folder, fileName.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat opened;
    const bool same = source >= 0 && ::fstat(source, &opened) == 0 && sameFile(opened, report);
    const auto attributes = same ? readAttributes(descriptorPath(source)) : std::nullopt;
    if (source >= 0)
        ::close(source);
    if (!attributes)
        return false;

    const auto inherited = attributeNames(
        readSized([this](char *buffer, size_t size) { return ::flistxattr(descriptor, buffer, size); }));
    if (!inherited)
        return false;
    for (const QByteArray &name : *inherited) {
        const auto kept = std::find_if(attributes->cbegin(), attributes->cend(),
            [&name](const Attribute &attribute) { return attribute.name == name; });
        if (kept == attributes->cend() && ::fremovexattr(descriptor, name.constData()) != 0)
            return false;
    }
    // Set while the file is still this process's and writable, which user attributes need.
    const Attribute *acl = nullptr;
    for (const Attribute &attribute : *attributes) {
        if (attribute.name == aclAttribute)
            acl = &attribute;
        else if (::fsetxattr(descriptor, attribute.name.constData(), attribute.value.constData(),
                     size_t(attribute.value.size()), 0)
            != 0)
            return false;
    }
    constexpr mode_t modeBits = 07777;
    if (!keepOwnership(descriptor, report) || ::fchmod(descriptor, report.st_mode & modeBits) != 0)
        return false;
    if (acl
        && ::fsetxattr(descriptor, aclAttribute, acl->value.constData(), size_t(acl->value.size()), 0) != 0)
        return false;
    struct stat result;
    return ::fstat(descriptor, &result) == 0 && (result.st_mode & modeBits) == (report.st_mode & modeBits)
        && result.st_uid == report.st_uid && result.st_gid == report.st_gid;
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
    if (!failed && mode == Mode::Replace && ::fsync(descriptor) != 0)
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
    discardFile();
    if (folder >= 0)
        ::close(folder);
    folder = -1;
    pending.clear();
    finished = false;
}

bool ReportFile::writePending(const std::atomic<bool> &stop)
{
    const bool written = writeAll(descriptor, pending, stop);
    pending.clear();
    return written;
}

// Whether the path still leads, through the same links and folder, to the report open() found there, or
// still to nothing.
bool ReportFile::leadsToPrevious() const
{
    struct stat status;
    if (followLinks(QFile::encodeName(path)) != target || ::stat(folderName.constData(), &status) != 0
        || !sameFile(status, folderStatus))
        return false;
    if (::fstatat(folder, fileName.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT && !hadPrevious;
    return hadPrevious && sameFile(status, previous);
}

bool ReportFile::namesWrittenFile()
{
    struct stat written, named;
    replaced = ::fstat(descriptor, &written) != 0 || ::stat(QFile::encodeName(path).constData(), &named) != 0
        || !sameFile(written, named);
    return !replaced;
}

bool ReportFile::putInPlace(const std::function<bool()> &mayChange)
{
    if (!leadsToPrevious()) {
        replaced = true;
        return false;
    }
    if (mayChange && !mayChange())
        return false;
    // A name of its own first, since a rename is what replaces a file whole, and a link cannot.
    const QByteArray unnamedPath = descriptorPath(descriptor);
    if (unnamed && !takeTemporaryName([this, &unnamedPath](const QByteArray &name) {
            return ::linkat(AT_FDCWD, unnamedPath.constData(), folder, name.constData(), AT_SYMLINK_FOLLOW)
                == 0;
        }))
        return false;
    if (::renameat(folder, temporaryName.constData(), folder, fileName.constData()) != 0)
        return false;
    temporaryName.clear();
    return namesWrittenFile();
}

// A previous report that is not held (one past the limit, or a file this process may only write) is
// given up should the rewrite fail once begun: the report is still written, as the user asked, and room
// and the file-size limit are still made sure of before anything changes, but a write that fails after
// that (an I/O error) leaves what reached the file. Refusing would leave such a file without any way to a
// new report, and holding any size would let a path to a large file take its size in memory. A previous
// report that fails to be read is left as it is, since whatever the disk still has of it is worth more
// than a report that may fail to be written.
bool ReportFile::rewriteInPlace(const std::function<bool()> &mayChange)
{
    if (!leadsToPrevious()) {
        replaced = true;
        return false;
    }
    QByteArray previousContent;
    const Previous held = previousReadable ? readPrevious(descriptor, previousContent) : Previous::GivenUp;
    struct stat status;
    if (held == Previous::ReadFailed || ::fstat(descriptor, &status) != 0
        || !reserve(descriptor, pending.size()))
        return false;
    if (mayChange && !mayChange())
        return false;
    if (overwrite(descriptor, pending, status.st_size))
        return namesWrittenFile();
    if (held == Previous::Held)
        overwrite(descriptor, previousContent, qMax(qint64(status.st_size), qint64(pending.size())));
    return false;
}

// A temporary file is removed with no sync: its content is of no use to anyone.
void ReportFile::discardFile()
{
    if (!temporaryName.isEmpty())
        ::unlinkat(folder, temporaryName.constData(), 0);
    temporaryName.clear();
    unnamed = false;
    if (descriptor >= 0)
        ::close(descriptor);
    descriptor = -1;
    mode = Mode::Closed;
}
