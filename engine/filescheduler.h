#ifndef FILESCHEDULER_H
#define FILESCHEDULER_H

#include "runlist.h"
#include "spinningreaders.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

// Which file a worker of a run hashes next. Files are taken in list order as soon as they are looked up,
// but for those that the worker which looked them up hashes itself. A file of a spinning device that the
// worker finds not nearly all in the page cache goes to that device's queue instead; once the whole list is
// looked up and taken, each queue is put in the order of its files' places on the disk and read by one worker
// at a time, so that the head sweeps over them once, unless the readers' timings show that more of them
// bring the files in faster (SpinningReaders). Where a second reader, or more, did not, the files taken
// last wait for those taken before them, so that the head goes back to one file.
//
// Idle workers sleep here. They are woken one at a time as files become ready (a woken worker that
// finds more wakes the next), and all at once when the list's end changes what they may do.
class FileScheduler
{
public:
    explicit FileScheduler(RunList &list);

    // Told of each path once it is looked up, before anyone else hears of it. takenByLooker: the worker
    // that looked it up hashes it itself, as if it had taken it from the list.
    void fileLookedUp(int index, bool takenByLooker);
    // The next looked-up file of the list that no worker has taken, or -1 when the next one is not looked
    // up yet or none is left. A file of a spinning device taken so must then be either queued() or
    // hashedAtOnce().
    int takeFromList();
    bool listFileReady() const;
    // Looked-up files of the list that no worker has taken yet.
    int filesUntaken() const { return untaken; }
    // For a file of a spinning device taken from the list: it is hashed by the worker that took it, or
    // goes to its device's queue.
    void hashedAtOnce();
    void queue(int index);

    // The next file of a spinning device that has fewer readers than it lets read at once; queue
    // receives the queue it came from. -1 while none is ready.
    int takeFromSpinningQueue(int *queue);
    // Told by the reader of a queue's file once it is hashed.
    void spinningFileDone(int queue, int index);
    // Told by the reader of a queue's file of each buffer it hashed: its size, how long the reader waited
    // for the device and how long since the last buffer; now: nanoseconds of a steady clock. Returns
    // once the file may be read on: where the queue has just let fewer readers read at once, the files
    // taken last wait until those taken before them are hashed, or until stop.
    void readerTimed(int queue, int index, qint64 bytes, qint64 readNanoseconds, qint64 busyNanoseconds,
        qint64 now, const std::atomic<bool> &stop);

    // Told once every path of the list is looked up.
    void lookUpEnded();

    bool hasIdleWorkers() const { return idleWorkers > 0; }
    void wakeOne();
    void wakeAll();
    // Sleeps for a while or until work may be ready; otherWork says whether the worker has something
    // else to do (the run stopped, paths to look up). False when every file has been taken, so that the
    // worker may leave.
    bool waitForWork(const std::function<bool()> &otherWork);

private:
    // The files of one spinning device, read by as few workers at a time as the device rewards.
    struct SpinningQueue
    {
        dev_t device = 0;
        std::vector<int> files;
        size_t next = 0;
        // The files being read, in the order they were taken.
        std::vector<int> reading;
        SpinningReaders readers;

        bool fileReady() const { return next < files.size() && int(reading.size()) < readers.limit(); }
        bool mayRead(int index) const;
    };

    bool take(int index);
    void decided();
    bool listTaken() const;
    bool nothingLeft() const;
    bool spinningFileLeft() const;
    bool spinningQueuesReady();
    int spinningQueueFor(dev_t device);

    RunList &list;
    // Looked-up files that no worker has taken yet: while there are none, which is most of the time where
    // the workers take what they look up, taking from the list costs one read.
    std::atomic<int> untaken{0};
    // Every file before this one has been taken.
    std::atomic<int> nextToHash{0};
    std::atomic<bool> lookedUp{false};

    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<int> idleWorkers{0};
    // Guarded by mutex, but for the atomics.
    std::vector<SpinningQueue> spinningQueues;
    // Files of spinning devices taken from the list and not yet hashed or queued.
    std::atomic<int> spinningUndecided{0};
    std::atomic<bool> anySpinningQueued{false};
    bool spinningOrdered = false;
};

#endif
