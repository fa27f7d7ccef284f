#ifndef DISKLANE_H
#define DISKLANE_H

#include <QByteArray>

#include <sys/types.h>

// How many files of one device may be read at once. Parallel reads make a spinning disk seek between
// them, so a device that calls itself rotational starts with a single reader; many virtual disks call
// themselves rotational although nothing spins, so that one reader's timings can open the device to all.
class DiskLane
{
public:
    // Whether the block device says it spins. A partition answers for its whole disk. A device that the
    // kernel does not describe (tmpfs, a network file system) does not spin.
    static bool isRotational(dev_t device, const QByteArray &sysfs = QByteArrayLiteral("/sys"));

    // Whether a reader that spent readNanoseconds of busyNanoseconds waiting in read() is held back by
    // the hashing rather than by the device: then more readers cost the device nothing.
    static bool readerWaitsLittle(qint64 readNanoseconds, qint64 busyNanoseconds);

    // Whether one read brought its bytes faster than any spinning disk delivers them: they came from the
    // page cache, where more readers seek nothing.
    static bool readFromMemory(qint64 bytes, qint64 readNanoseconds);

    // Less than this much busy time says too little about the device to open it to every reader.
    static constexpr qint64 sampleNanoseconds = 2'000'000;
    // A read this large says how fast the data came; a smaller one mostly times the system call.
    static constexpr qint64 telltaleBytes = 256 * 1024;
    // Bytes a second that no spinning disk reaches, even from its own cache over its link.
    static constexpr qint64 memorySpeed = 2'000'000'000;
};

#endif
