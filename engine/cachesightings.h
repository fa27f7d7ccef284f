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
class CacheSightings
{
public:
    void cachedFile(dev_t device);
    // Whether a file of size bytes of device, not in the page cache, is read at once rather than queued.
    // It is counted either way.
    bool readUncachedAtOnce(dev_t device, qint64 size);

    // At most this large: one request of the disk's, whose time is mostly its head's seek.
    static constexpr qint64 strayBytes = 256 * 1024;
    // At most one file in this many of a device's, counting the one asked about, may be read so.
    static constexpr int strayShare = 64;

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
