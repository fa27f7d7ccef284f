#ifndef FILEOPENER_H
#define FILEOPENER_H

#include <QByteArray>

#include <sys/stat.h>

#include <atomic>

// Opens for reading the regular file or block device that a look-up of a path found, and nothing else:
// the path is first resolved without opening what it names (O_PATH), and only if that node is still what
// the look-up saw is it reopened through its descriptor's entry in /proc, so that a FIFO or a device that
// took the path's place since is never opened (opening a FIFO releases a writer blocked on it, and some
// devices act when opened or closed).
//
// An opener belongs to one thread. A worker of a run asks for a descriptor table of its own: opening and
// closing then take no lock that the other workers wait for, and the reopen goes through the thread's own
// /proc entry, held open once. Where the system refuses a table of its own (a seccomp filter, as some
// sandboxes have), the thread shares the process's table as any other does. Where /proc is not mounted
// (some chroots and sandboxes), the looked-up path is opened directly, in a way that cannot block or act
// (O_NONBLOCK, O_NOCTTY), and checked against the look-up: a FIFO put in the path's place between the
// look-up and the open is then the one thing that can be woken.
class FileOpener
{
public:
    enum class Table { Shared, OwnWherePossible };
    enum class Way { OwnTable, SharedTable, DirectOpen };

    // Called on the thread that will use the opener; OwnWherePossible gives that thread a descriptor
    // table of its own for the rest of its life, which is for threads that open nothing else to hand
    // over.
    explicit FileOpener(Table table = Table::Shared);
    ~FileOpener();

    FileOpener(const FileOpener &) = delete;
    FileOpener &operator=(const FileOpener &) = delete;

    // A descriptor, or -1. lookedUp is what a stat() of path found; opened, when given, receives what the
    // node opened is. While the process is out of descriptors, waits for one to come free (giving up
    // when stop is set or none comes in time), since other threads of a run close theirs all the time.
    int open(const QByteArray &path, const struct stat &lookedUp, struct stat *opened = nullptr,
        const std::atomic<bool> *stop = nullptr) const;

    Way way() const { return taken; }

private:
    int tryOpen(const QByteArray &path, const struct stat &lookedUp, struct stat *opened,
        bool *lackedDescriptors) const;
    int reopen(int located, const QByteArray &path, const struct stat &found) const;

    Way taken = Way::SharedTable;
    // This thread's /proc/thread-self/fd, or -1.
    int nodes = -1;
};

#endif
