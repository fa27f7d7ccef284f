#include "reportplacement.h"

#include "reporttarget.h"

#include <fcntl.h>
#include <unistd.h>

ReportPlacement::ReportPlacement(const ReportTarget &target) : target(target) { }

ReportPlacement::~ReportPlacement()
{
    discard();
    closeReplaced();
}

bool ReportPlacement::open()
{
    if (openUnnamed())
        return true;
    // Made as any new file is (0666 less the umask).
    fd = target.createTemporaryFile(temporaryName, 0666);
    return fd >= 0;
}

// Such a file is given a name through its entry in /proc (a link made from the descriptor alone takes a
// privilege), so that entry must be there too.
bool ReportPlacement::openUnnamed()
{
    fd = ::openat(target.descriptor(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    struct stat opened, named;
    unnamed = fd >= 0 && ::fstat(fd, &opened) == 0
        && ::stat(ReportTarget::descriptorPath(fd).constData(), &named) == 0
        && ReportTarget::sameFile(opened, named);
    if (!unnamed && fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    return unnamed;
}

// A name of its own first, since a rename is what replaces a file whole, and a link cannot.
bool ReportPlacement::putInPlace()
{
    const QByteArray unnamedPath = ReportTarget::descriptorPath(fd);
    const int at = target.descriptor();
    if (unnamed
        && !target.takeTemporaryName(
            [&](const QByteArray &name) {
                return ::linkat(AT_FDCWD, unnamedPath.constData(), at, name.constData(), AT_SYMLINK_FOLLOW)
                    == 0;
            },
            temporaryName))
        return false;
    unnamed = false;
    // The file renamed over is held open through the rename: freeing a large file's blocks and pages
    // takes milliseconds (10 ms for a report of 100,000 lines), which the rename would otherwise spend
    // while the user waits for the run to end.
    closeReplaced();
    replaced = ::openat(at, target.name().constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (::renameat(at, temporaryName.constData(), at, target.name().constData()) != 0) {
        closeReplaced();
        return false;
    }
    temporaryName.clear();
    return true;
}

int ReportPlacement::takeReplaced()
{
    const int taken = replaced;
    replaced = -1;
    return taken;
}

void ReportPlacement::discard()
{
    if (!temporaryName.isEmpty())
        ::unlinkat(target.descriptor(), temporaryName.constData(), 0);
    temporaryName.clear();
    unnamed = false;
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

void ReportPlacement::closeReplaced()
{
    if (replaced >= 0)
        ::close(replaced);
    replaced = -1;
}
