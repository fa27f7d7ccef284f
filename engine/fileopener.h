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
// /proc entry, held open once. In a table of its own the descriptors given back are closed a batch at a
// time, by one close_range(), once none is in use. Where the system refuses a table of its own (a seccomp
// filter, as some sandboxes have), the thread shares the process's table as any other does, and each
// descriptor is closed when it is given back. Where /proc is not mounted (some chroots and sandboxes),
// the looked-up path is opened directly, in a way that cannot block or act (O_NONBLOCK, O_NOCTTY), and
// checked against the look-up: a FIFO put in the path's place between the look-up and the open is then
// the one thing that can be woken.
class FileOpener
{
public:
    enum class Table { Shared, OwnWherePossible };
    enum class Way { OwnTable, SharedTable, DirectOpen };

    // A descriptor from open(), given back to the opener on every way out of the scope that opened it;
    // -1 for none.
    class File
    {
    public:
        File(FileOpener &opener, int descriptor) : descriptor(descriptor), opener(opener) { }
        ~File() { opener.close(descriptor); }
        File(const File &) = delete;
        File &operator=(const File &) = delete;

        const int descriptor;

    private:
        FileOpener &opener;
    };

    // Called on the thread that will use the opener; OwnWherePossible gives that thread a descriptor
    // table of its own for the rest of its life, holding none of the process's descriptors but the
    // standard three, which is for threads that use no other descriptor of the process.
    explicit FileOpener(Table table = Table::Shared);
    ~FileOpener();

    FileOpener(const FileOpener &) = delete;
    FileOpener &operator=(const FileOpener &) = delete;

    // A descriptor, or -1. lookedUp is what a stat() of path found; opened, when given, receives what the
    // node opened is. While the process is out of descriptors, waits for one to come free (giving up
    // when stop is set or none comes in time), since other threads of a run close theirs all the time.
    // The descriptor is given back with close(), never closed by the caller.
    int open(const QByteArray &path, const struct stat &lookedUp, struct stat *opened = nullptr,
        const std::atomic<bool> *stop = nullptr);
    // The two halves of open(), for a caller that looks the path up by locating it. locate() resolves
    // path without opening what it names: a descriptor of the node, or -1, with found receiving what the
    // node is. openLocated() opens for reading the node that such a descriptor stands for, found being
    // what locate() found: -1 unless it is a regular file or a block device, and also while the process
    // is out of descriptors, which open() would wait out.
    int locate(const QByteArray &path, struct stat *found);
    int openLocated(int located, const QByteArray &path, const struct stat &found);
    // Gives back a descriptor from open(), locate() or openLocated(); -1 is ignored.
    void close(int descriptor);

    Way way() const { return taken; }

private:
    int tryOpen(
        const QByteArray &path, const struct stat &lookedUp, struct stat *opened, bool *lackedDescriptors);
    int reopen(int located, const QByteArray &path, const struct stat &found) const;
    bool closeBatch();

    Way taken = Way::SharedTable;
    // This thread's /proc/thread-self/fd, or -1.
    int nodes = -1;
    // In a table of the thread's own that holds nothing below nodes but the standard descriptors, every
    // descriptor above nodes is one of this opener's, and those given back wait for a batch.
    bool batched = false;
    int inUse = 0;
    int givenBack = 0;
};

#endif
