/*
 * Passes a growing file to the disk in stretches, on one background thread. written() advances a
 * mark under the mutex, run() makes the slow system calls with the mutex released, and end() joins
 * the thread and resets the counters for another file. The descriptor must stay open until end()
 * returns, as the thread may still be using it.
 */
#include "writebehind.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

// The unit in which the system writes a file out.
const off_t pageBytes = ::sysconf(_SC_PAGESIZE);

} // namespace

WriteBehind::~WriteBehind()
{
    end();
}

void WriteBehind::written(int file, off_t bytes)
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        descriptor = file;
        // With 4096-byte pages, 300000 bytes round down to 299008, which is enough for a first
        // send.
        wholePages = bytes / pageBytes * pageBytes;
        if (wholePages - sentOn < sendOnBytes)
            return;
    }
    // A newly started thread needs no wake-up: its wait finds the condition already true.
    if (thread.joinable())
        changed.notify_one();
    else
        thread = std::thread(&WriteBehind::run, this);
}

void WriteBehind::stop()
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    changed.notify_one();
}

bool WriteBehind::end()
{
    stop();
    if (thread.joinable())
        thread.join();
    const std::lock_guard<std::mutex> lock(mutex);
    const bool allSynced = !failed;
    descriptor = -1;
    wholePages = 0;
    sentOn = 0;
    synced = 0;
    stopping = false;
    failed = false;
    return allSynced;
}

void WriteBehind::run()
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        changed.wait(lock, [this] { return stopping || wholePages - sentOn >= sendOnBytes; });
        // Stopping wins over pages still unsent; those are left to the file's own sync.
        if (stopping)
            return;
        // Copied under the lock, since written() may move the mark during the calls below; the
        // next round picks up from there.
        const int file = descriptor;
        const off_t from = sentOn;
        const off_t to = wholePages;
        const bool sync = to - synced >= syncBytes;
        lock.unlock();
        ::sync_file_range(file, from, to - from, SYNC_FILE_RANGE_WRITE);
        const bool syncFailed = sync && ::fdatasync(file) != 0;
        lock.lock();
        sentOn = to;
        if (sync)
            synced = to;
        // One failure sticks until end() reports it, whatever later syncs return.
        failed = failed || syncFailed;
    }
}
