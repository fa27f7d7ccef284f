#ifndef CACHESIGHTINGS_H
#define CACHESIGHTINGS_H

#include <QtGlobal>

#include <sys/types.h>

#include <vector>

// What one worker has found of the page cache on each spinning device: how many of the device's files
// that it took were nearly all there, and how many were not. A small file that is not there among many
// that were (pages that the system dropped since the files were read) costs the disk one short request
// now; in the device's queue it would wait until the whole list is looked up, and every later line of
// the report with it. Where more of the files are missing, they go to the queue, to be read in the order
// of their places on the disk.
//
// Asking the page cache about a file costs a system call, which for a tiny file costs as much as its
// read. A tiny file that would be read at once even if it were not there is read without asking, and the
// read's time tells where it came from: from memory it takes microseconds, from a disk whose head moves
// milliseconds. A read quicker than the bound, wherever it came from, cost the disk nothing worth
// keeping an order for, and counts as cached.
class CacheSightings
{
public:
    void cachedFile(dev_t device);
    // Whether a file of size bytes of device, not in the page cache, is read at once rather than queued.
    // It is counted either way.
    bool readUncachedAtOnce(dev_t device, qint64 size);

    // Whether a file of size bytes of device is read at once without asking the page cache: its read
    // must then be timed and told to readTook().
    bool readsUnasked(dev_t device, qint64 size);
    // How long the reading of a file read unasked took, which counts it as cached or not.
    void readTook(dev_t device, qint64 nanoseconds);

    // At most this large: one request of the disk's, whose time is mostly its head's seek.
    static constexpr qint64 strayBytes = 256 * 1024;
    // At most one file in this many of a device's, counting the one asked about, may be read so.
    static constexpr int strayShare = 64;
    // A file read unasked is at most this large, so that its copy from memory takes microseconds on any
    // machine, and reading it took at most this long if it came from memory.
    static constexpr qint64 unaskedBytes = 64 * 1024;
    static constexpr qint64 memoryReadNanoseconds = 100'000;

private:
    struct Device
    {
        dev_t device;
        int cached;
        int uncached;
    };

    Device &of(dev_t device);

    std::vector<Device> devices;
};

#endif
