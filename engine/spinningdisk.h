#ifndef SPINNINGDISK_H
#define SPINNINGDISK_H

#include <QByteArray>

#include <sys/types.h>

// What the run needs to know to read a spinning disk well. Parallel reads make its head seek between
// them, so the files of a device that calls itself rotational are read one at a time, in the order of
// their places on the disk. A file that is already in the page cache needs no head at all, and many
// virtual disks call themselves rotational although nothing spins: both may be read by every worker. A
// block device that says it does not spin (an SSD) takes many requests at once.
class SpinningDisk
{
public:
    // Whether the block device says it spins. A partition answers for its whole disk. A device that the
    // kernel does not describe (tmpfs, a network file system) does not spin.
    static bool isRotational(dev_t device, const QByteArray &sysfs = QByteArrayLiteral("/sys"));
    // Whether the block device says it does not spin; false for one that the kernel does not describe.
    static bool isSolidState(dev_t device, const QByteArray &sysfs = QByteArrayLiteral("/sys"));

    // About how many of the pages of the first size bytes of an open file are in the page cache, asked
    // without reading any of them (exactly, for files of up to a few megabytes); -1 when the kernel
    // cannot tell.
    static qint64 cachedPages(int descriptor, qint64 size);
    // Whether a file of pages pages with cached of them in the page cache can be read without the
    // disk's head: nearly all of it is there.
    static bool mostlyCached(qint64 cached, qint64 pages);
    static qint64 pagesOf(qint64 size);

    // Where on its device the data of an open file begins, for reading files in the order of their
    // places; 0 when the file system does not say (the files then keep list order).
    static quint64 firstPhysicalByte(int descriptor);

    // Whether a reader that spent readNanoseconds of busyNanoseconds waiting in read() is held back by
    // the hashing rather than by the device: then more readers may bring the files in faster. Only a
    // long sample says so: the kernel's read-ahead lets single reads come at memory speed from a cold
    // disk.
    static bool readerWaitsLittle(qint64 readNanoseconds, qint64 busyNanoseconds);

    // Whether a look-up (a stat()) that took this long, with the thread asleep in it or not, was answered
    // from memory: a spinning disk's head takes milliseconds to bring a file's metadata, and the thread
    // sleeps meanwhile. A slow look-up in which the thread never slept waited for a core (the other
    // threads', or on a virtual machine the host's), not for the disk.
    static bool lookUpFromMemory(qint64 nanoseconds, bool slept);
    // Whether that many look-ups in a row, each answered from memory, show that the device's metadata
    // is in memory, so that several workers may look paths up at once without making its head seek.
    static bool metadataCached(int lookUpsFromMemoryInARow);
    // Whether that many slow look-ups in a row show that the device's metadata must come from its
    // platters after all, so that look-ups go back to one at a time. A single slow one is more often the
    // thread having waited for a core.
    static bool metadataOnDisk(int slowLookUpsInARow);

    // Less than this much busy time says too little about the device to let a second reader read it.
    static constexpr qint64 sampleNanoseconds = 500'000'000;
    static constexpr qint64 memoryLookUpNanoseconds = 100'000;
    static constexpr int cachedLookUpRun = 64;
    static constexpr int diskLookUpRun = 4;
};

#endif
