#include "reporttarget.h"

#include <QRandomGenerator>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace {

// As the kernel does, a chain of symbolic links longer than this is taken for a loop.
constexpr int symbolicLinkLimit = 40;

// A temporary file is named after the report, with a dot and this many random letters and digits.
constexpr int temporarySuffixLength = 6;
constexpr int temporaryNameAttempts = 100;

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

} // namespace

ReportTarget::~ReportTarget()
{
    close();
}

bool ReportTarget::open(const QByteArray &path)
{
    followed = followLinks(path);
    folderName = folderOf(followed);
    fileName = followed.mid(followed.lastIndexOf('/') + 1);
    if (fileName.isEmpty() || fileName == "." || fileName == "..")
        return false;
    folder = ::open(folderName.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return folder >= 0 && ::fstat(folder, &folderStatus) == 0;
}

void ReportTarget::close()
{
    if (folder >= 0)
        ::close(folder);
    folder = -1;
}

bool ReportTarget::find(struct stat &status) const
{
    return ::fstatat(folder, fileName.constData(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

bool ReportTarget::leadsTo(const QByteArray &path, const struct stat *found) const
{
    struct stat status;
    if (followLinks(path) != followed || ::stat(folderName.constData(), &status) != 0
        || !sameFile(status, folderStatus))
        return false;
    if (!find(status))
        return errno == ENOENT && !found;
    return found && sameFile(status, *found);
}

// A file bind-mounted onto the report's name may even come from the folder's own file system, so the
// mounts are compared where the kernel tells them, and the devices always.
bool ReportTarget::onFolderMount() const
{
    struct statx report, ofFolder;
    if (::statx(folder, fileName.constData(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &report) != 0
        || ::statx(folder, "", AT_EMPTY_PATH, STATX_MNT_ID, &ofFolder) != 0)
        return false;
    const bool mountsKnown = report.stx_mask & ofFolder.stx_mask & STATX_MNT_ID;
    return report.stx_dev_major == ofFolder.stx_dev_major && report.stx_dev_minor == ofFolder.stx_dev_minor
        && (!mountsKnown || report.stx_mnt_id == ofFolder.stx_mnt_id);
}

// In a sticky folder only the owner of a file or of the folder may rename another file over it. A
// process with CAP_FOWNER may too, but a rewrite in place serves it as well, so that is not looked into.
bool ReportTarget::allowsRenameOver(const struct stat &file) const
{
    const uid_t user = ::geteuid();
    return !(folderStatus.st_mode & S_ISVTX) || file.st_uid == user || folderStatus.st_uid == user;
}

bool ReportTarget::takeTemporaryName(
    const std::function<bool(const QByteArray &)> &take, QByteArray &taken) const
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    const QByteArray stem = fileName.left(NAME_MAX - 1 - temporarySuffixLength) + '.';
    for (int attempt = 0; attempt < temporaryNameAttempts; ++attempt) {
        QByteArray candidate = stem;
        for (int i = 0; i < temporarySuffixLength; ++i)
            candidate += letters[QRandomGenerator::global()->bounded(int(sizeof letters) - 1)];
        if (take(candidate)) {
            taken = candidate;
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

int ReportTarget::createTemporaryFile(QByteArray &taken, mode_t mode) const
{
    int fd = -1;
    takeTemporaryName(
        [this, &fd, mode](const QByteArray &name) {
            fd = ::openat(folder, name.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
            return fd >= 0;
        },
        taken);
    return fd;
}

int ReportTarget::openExisting(int at, const QByteArray &name, int access, const struct stat &found)
{
    const int fd = ::openat(at, name.constData(), access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat opened;
    if (fd >= 0 && (::fstat(fd, &opened) != 0 || !sameFile(opened, found))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool ReportTarget::sameFile(const struct stat &one, const struct stat &other)
{
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

QByteArray ReportTarget::descriptorPath(int fd)
{
    return "/proc/self/fd/" + QByteArray::number(fd);
}
