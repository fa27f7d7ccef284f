#ifndef WRITEBEHIND_H
#define WRITEBEHIND_H

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <thread>

// Sends a new file on to the disk while its writer goes on writing, on a thread of its own, so that the
// sync that must follow the file's last line waits for its last part only. The pages written are sent
// on a quarter of a megabyte at a time, and synced a megabyte at a time: a disk that keeps written data
// in a cache of its own (virtual disks do) spends on a sync the time to store all that came since the
// last one, written out before or not (15 ms for the 9 MB of a report of 100,000 lines, on one such
// disk), and the writer would wait for all of it after the last line. The thread starts once there is
// something to send on; a short file never starts it.
class WriteBehind
{
public:
    WriteBehind() = default;
    ~WriteBehind();

    WriteBehind(const WriteBehind &) = delete;
    WriteBehind &operator=(const WriteBehind &) = delete;

    // Told after each write to descriptor: the file now holds bytes bytes.
    void written(int descriptor, off_t bytes);
    // Starts nothing more; what is under way goes on until end().
    void stop();
    // Waits for what is under way, and readies this for another file. False when a sync failed: the
    // system reports a failed write-back once, to the first sync that asks, so the file's own sync
    // afterwards could not tell.
    bool end();

    // How much is sent on at a time: few enough requests that a spinning disk, which may be reading the
    // listed files meanwhile, seeks to the file now and then only, and little enough that the last part
    // is written out in a moment.
    static constexpr off_t sendOnBytes = 256 * 1024;
    // How much is synced at a time.
    static constexpr off_t syncBytes = 1024 * 1024;

private:
    void run();

    std::thread thread;
    std::mutex mutex;
    std::condition_variable changed;
    // Guarded by mutex.
    int descriptor = -1;
    // Whole pages only: a page that the next write goes on filling would be written twice, and while its
    // first writing is under way the system would not start the second.
    off_t wholePages = 0;
    off_t sentOn = 0;
    off_t synced = 0;
    bool stopping = false;
    bool failed = false;
};

#endif
