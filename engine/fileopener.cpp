#include "fileopener.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

// While the process has no descriptor left, how long to wait between tries, and in all.
constexpr auto descriptorRetryInterval = std::chrono::milliseconds(1);
constexpr auto descriptorPatience = std::chrono::seconds(2);

constexpr int readFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// How many descriptors given back are closed together: a close costs about what an open does, and
// closing a batch takes one call.
constexpr int batchSize = 128;
// The descriptors that stay in a table of a thread's own.
constexpr int standardDescriptors = 3;

bool sameNode(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT);
}

bool outOfDescriptors()
{
    return errno == EMFILE || errno == ENFILE;
}

template <typename Open> int retryingInterrupted(const Open &open)
{
    int descriptor;
    do {
        descriptor = open();
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

// ThreadSanitizer keeps one set of descriptors for the whole process, so a table of a thread's own would
// make the same numbers in two threads look like one descriptor used without a lock.
#if defined(__SANITIZE_THREAD__)
constexpr bool ownTablesPossible = false;
#else
constexpr bool ownTablesPossible = true;
#endif

} // namespace

// The copies of the process's descriptors that a table of the thread's own starts with are dropped: the
// thread uses none of them, and a copy would keep its file open after the process closed it (a FIFO's
// reader would not see its end).
FileOpener::FileOpener(Table table)
{
    bool ownTable = false;
    if (table == Table::OwnWherePossible && ownTablesPossible && ::unshare(CLONE_FILES) == 0) {
        taken = Way::OwnTable;
        ownTable = ::close_range(standardDescriptors, ~0U, 0) == 0;
    }
    nodes = ::open("/proc/thread-self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Out of descriptors, the folder is not held but named at each reopen.
    if (nodes < 0 && !outOfDescriptors())
        taken = Way::DirectOpen;
    batched = ownTable && nodes == standardDescriptors;
}

FileOpener::~FileOpener()
{
    if (givenBack > 0 && inUse == 0)
        closeBatch();
    if (nodes >= 0)
        ::close(nodes);
}

int FileOpener::open(
    const QByteArray &path, const struct stat &lookedUp, struct stat *opened, const std::atomic<bool> *stop)
{
    // A name cannot hold a NUL byte; the system would read it as the end of a shorter name.
    if (path.contains('\0') || !(S_ISREG(lookedUp.st_mode) || S_ISBLK(lookedUp.st_mode)))
        return -1;
    // A try that runs out of descriptors holds none while it waits, so that threads waiting for their
    // second descriptor cannot hold all the first ones.
    const auto giveUpAt = std::chrono::steady_clock::now() + descriptorPatience;
    for (;;) {
        bool lacked = false;
        const int descriptor = tryOpen(path, lookedUp, opened, &lacked);
        if (descriptor >= 0)
            return descriptor;
        if (!lacked || (stop && *stop) || std::chrono::steady_clock::now() >= giveUpAt)
            return -1;
        // The descriptors this opener gave back and that wait for their batch come free at once.
        if (!(inUse == 0 && closeBatch()))
            std::this_thread::sleep_for(descriptorRetryInterval);
    }
}

void FileOpener::close(int descriptor)
{
    if (descriptor < 0)
        return;
    --inUse;
    if (!batched) {
        ::close(descriptor);
        return;
    }
    if (++givenBack >= batchSize && inUse == 0)
        closeBatch();
}

// Closes every descriptor given back, which are all those of this opener while none is in use.
bool FileOpener::closeBatch()
{
    if (givenBack == 0)
        return false;
    ::close_range(unsigned(nodes) + 1, ~0U, 0);
    givenBack = 0;
    return true;
}

int FileOpener::tryOpen(
    const QByteArray &path, const struct stat &lookedUp, struct stat *opened, bool *lackedDescriptors)
{
    struct stat found;
    const File located(*this, locate(path, &found));
    if (located.descriptor < 0) {
        *lackedDescriptors = outOfDescriptors();
        return -1;
    }
    if (!sameNode(found, lookedUp))
        return -1;
    const int descriptor = openLocated(located.descriptor, path, found);
    if (descriptor < 0)
        *lackedDescriptors = outOfDescriptors();
    else if (opened)
        *opened = found;
    return descriptor;
}

int FileOpener::locate(const QByteArray &path, struct stat *found)
{
    if (path.contains('\0'))
        return -1;
    const int located = retryingInterrupted([&path] { return ::open(path.constData(), O_PATH | O_CLOEXEC); });
    if (located < 0)
        return -1;
    ++inUse;
    if (::fstat(located, found) != 0) {
        close(located);
        return -1;
    }
    return located;
}

int FileOpener::openLocated(int located, const QByteArray &path, const struct stat &found)
{
    if (!(S_ISREG(found.st_mode) || S_ISBLK(found.st_mode)))
        return -1;
    const int descriptor = reopen(located, path, found);
    if (descriptor >= 0)
        ++inUse;
    return descriptor;
}

// Opens the node that located stands for, whatever the path names by now. The names are made on the stack:
// a list of small files opens one a few microseconds, and an allocation each is worth avoiding there.
int FileOpener::reopen(int located, const QByteArray &path, const struct stat &found) const
{
    char node[48] = "/proc/thread-self/fd/";
    char *const number = node + std::strlen(node);
    *std::to_chars(number, node + sizeof node - 1, located).ptr = '\0';
    if (nodes >= 0)
        return retryingInterrupted([this, number] { return ::openat(nodes, number, readFlags); });
    if (taken != Way::DirectOpen)
        return retryingInterrupted([&node] { return ::open(node, readFlags); });
    const int descriptor = retryingInterrupted([&path] { return ::open(path.constData(), readFlags); });
    struct stat status;
    if (descriptor >= 0 && (::fstat(descriptor, &status) != 0 || !sameNode(status, found))) {
        ::close(descriptor);
        errno = ESTALE;
        return -1;
    }
    return descriptor;
}
