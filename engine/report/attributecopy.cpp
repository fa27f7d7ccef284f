#include "attributecopy.h"

#include "reporttarget.h"

#include <attr/libattr.h>

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

namespace {

const char aclAttribute[] = "system.posix_acl_access";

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

// Attributes that carry permissions (ACLs) are copied, since the report's permissions are; those that
// copy tools skip are not. The policy is read by libattr, once.
bool copyable(const QByteArray &name)
{
    return attr_copy_action(name.constData(), nullptr) != ATTR_ACTION_SKIP;
}

} // namespace

AttributeCopy::AttributeCopy(const ReportTarget &target, const struct stat &report) : report(report)
{
    const int source
        = ::openat(target.descriptor(), target.name().constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat opened;
    complete = source >= 0 && ::fstat(source, &opened) == 0 && ReportTarget::sameFile(opened, report)
        && read(ReportTarget::descriptorPath(source));
    if (source >= 0)
        ::close(source);
}

// Every extended attribute of the file at the path, its ACL included. Incomplete when one cannot be
// read, or must not be copied.
bool AttributeCopy::read(const QByteArray &path)
{
    const auto names = attributeNames(readSized(
        [&path](char *buffer, size_t size) { return ::listxattr(path.constData(), buffer, size); }));
    if (!names)
        return false;
    for (const QByteArray &name : *names) {
        if (!copyable(name))
            return false;
        const auto value = readSized([&](char *buffer, size_t size) {
            return ::getxattr(path.constData(), name.constData(), buffer, size);
        });
        if (!value)
            return false;
        attributes.append({name, *value});
    }
    const auto found = std::find_if(attributes.cbegin(), attributes.cend(),
        [](const Attribute &attribute) { return attribute.name == aclAttribute; });
    acl = found == attributes.cend() ? nullptr : &*found;
    return true;
}

// The ACL is set last, which sets the group's part of the mode from the ACL's mask as the report had it.
bool AttributeCopy::copyTo(int fd) const
{
    if (!complete || !dropInherited(fd) || !setAttributes(fd))
        return false;
    constexpr mode_t modeBits = 07777;
    struct stat created;
    if (::fstat(fd, &created) != 0)
        return false;
    // Giving the file the report's owner and group takes root, or for the group alone membership in it;
    // without that, a new file would change who owns the report.
    const bool owned = (created.st_uid == report.st_uid && created.st_gid == report.st_gid)
        || ::fchown(fd, report.st_uid, report.st_gid) == 0;
    if (!owned || ::fchmod(fd, report.st_mode & modeBits) != 0)
        return false;
    if (acl && ::fsetxattr(fd, aclAttribute, acl->value.constData(), size_t(acl->value.size()), 0) != 0)
        return false;
    struct stat result;
    return ::fstat(fd, &result) == 0 && (result.st_mode & modeBits) == (report.st_mode & modeBits)
        && result.st_uid == report.st_uid && result.st_gid == report.st_gid;
}

// Those that the policy skips are the system's own, and stay as the system made them.
bool AttributeCopy::dropInherited(int fd) const
{
    const auto inherited = attributeNames(
        readSized([fd](char *buffer, size_t size) { return ::flistxattr(fd, buffer, size); }));
    if (!inherited)
        return false;
    for (const QByteArray &name : *inherited) {
        const bool kept = std::any_of(attributes.cbegin(), attributes.cend(),
            [&name](const Attribute &attribute) { return attribute.name == name; });
        if (!kept && copyable(name) && ::fremovexattr(fd, name.constData()) != 0)
            return false;
    }
    return true;
}

// Set while the file is still this process's and writable, which user attributes need.
bool AttributeCopy::setAttributes(int fd) const
{
    return std::all_of(attributes.cbegin(), attributes.cend(), [this, fd](const Attribute &attribute) {
        return &attribute == acl
            || ::fsetxattr(fd, attribute.name.constData(), attribute.value.constData(),
                   size_t(attribute.value.size()), 0)
            == 0;
    });
}
