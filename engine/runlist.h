#ifndef RUNLIST_H
#define RUNLIST_H

#include <QByteArray>
#include <QList>

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <vector>

// The paths of one run and what the run learns of each, shared by all its threads. An entry is written
// by the one thread that looks its path up, before the path's state says LookedUp; from then on it is
// read by any (the place on the disk of a file bound for a spinning device's queue is the one thing set
// later, by the worker that queues the file). The state hands each path on, from the look-up to the
// worker that takes it to the writing of its line.
class RunList
{
public:
    enum State : quint8 { Waiting, LookedUp, Taken, Hashed };

    // What looking a path up found, in as little room as a long list needs.
    struct Entry
    {
        dev_t device = 0;
        ino_t inode = 0;
        // The device that a device node stands for.
        dev_t nodeDevice = 0;
        mode_t mode = 0;
        bool found = false;
        qint64 size = 0;
        dev_t storage = 0;
        bool onSpinningDevice = false;
        quint64 physicalByte = 0;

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

    explicit RunList(const QList<QByteArray> &paths)
        : paths(paths), entries(size_t(paths.size())), states(new std::atomic<quint8>[size_t(paths.size())]())
    { }

    int count() const { return int(paths.size()); }
    const QByteArray &path(int index) const { return paths.at(index); }
    Entry &entry(int index) { return entries[size_t(index)]; }
    const Entry &entry(int index) const { return entries[size_t(index)]; }
    const std::vector<Entry> &allEntries() const { return entries; }

    State state(int index) const { return State(states[size_t(index)].load()); }
    void setState(int index, State state) { states[size_t(index)] = state; }
    // Whether this caller is the one that takes the looked-up path at index to hash it.
    bool take(int index)
    {
        quint8 expected = LookedUp;
        return states[size_t(index)].compare_exchange_strong(expected, Taken);
    }

private:
    const QList<QByteArray> paths;
    std::vector<Entry> entries;
    std::unique_ptr<std::atomic<quint8>[]> states;
};

#endif
