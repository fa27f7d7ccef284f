#ifndef RUNLIST_H
#define RUNLIST_H

#include <QByteArray>
#include <QList>

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>

// The paths of one run and what the run learns of each, shared by all its threads. An entry is written
// by the one thread that looks its path up, before the path's state says LookedUp; from then on it is
// read by any (the queue of a spinning device is the one thing set later, by the worker that queues the
// file). The state hands each path on, from the look-up to the worker that takes it to the writing of
// its line.
class RunList
{
public:
    enum State : quint8 { Waiting, LookedUp, Taken, Hashed };

    // What looking a path up found, in as little room as a long list needs; all zero until then.
    struct Entry
    {
        dev_t device;
        ino_t inode;
        // The device that a device node stands for.
        dev_t nodeDevice;
        mode_t mode;
        bool found;
        qint64 size;
        dev_t storage;
        bool onSpinningDevice;
        // The queue of the spinning device that holds the file, once it has gone there.
        int spinningQueue;
        quint64 physicalByte;

        // As much of the look-up's stat() as opening the file again checks.
        struct stat lookedUp() const
        {
            struct stat status = {};
            status.st_dev = device;
            status.st_ino = inode;
            status.st_mode = mode;
            return status;
        }
    };

    static_assert(std::is_trivial_v<Entry>, "an entry must be valid as zero bytes");

    // The entries are made by calloc(), whose large blocks come from the system already zero: the GUI
    // thread that makes the list would otherwise write megabytes of zeros for a long list before its
    // run could start, where now each page costs the thread that first looks up one of its paths.
    explicit RunList(const QList<QByteArray> &paths)
        : paths(paths),
          entries(static_cast<Entry *>(std::calloc(size_t(paths.size()), sizeof(Entry)))),
          states(new std::atomic<quint8>[size_t(paths.size())]())
    {
        if (!entries && !paths.isEmpty())
            throw std::bad_alloc();
    }

    int count() const { return int(paths.size()); }
    const QByteArray &path(int index) const { return paths.at(index); }
    Entry &entry(int index) { return entries.get()[index]; }
    const Entry &entry(int index) const { return entries.get()[index]; }

    State state(int index) const { return State(states[size_t(index)].load()); }
    void setState(int index, State state) { states[size_t(index)] = state; }
    // Whether this caller is the one that takes the looked-up path at index to hash it.
    bool take(int index)
    {
        quint8 expected = LookedUp;
        return states[size_t(index)].compare_exchange_strong(expected, Taken);
    }

private:
    struct FreeDeleter
    {
        void operator()(Entry *entries) const { std::free(entries); }
    };

    const QList<QByteArray> paths;
    std::unique_ptr<Entry, FreeDeleter> entries;
    std::unique_ptr<std::atomic<quint8>[]> states;
};

#endif
