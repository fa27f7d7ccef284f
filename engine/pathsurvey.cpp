#include "pathsurvey.h"

#include "fileopener.h"
#include "filescheduler.h"
#include "networkshare.h"
#include "spinningdisk.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>

namespace {

// From this size up a file of a solid-state disk takes many requests, and more of them in flight read it
// faster; a smaller one costs little more than its open.
constexpr qint64 largeFileBytes = 1 << 20;

// How often the calling thread has slept since it began, or -1 where the system does not say: waiting
// for a device, it sleeps, where waiting for a core, it does not.
long voluntarySwitches()
{
    rusage usage{};
    return ::getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_nvcsw : -1;
}

// A block device's st_size is 0; the kernel tells its size on an open descriptor.
qint64 blockDeviceSize(int descriptor)
{
    quint64 size = 0;
    if (::ioctl(descriptor, BLKGETSIZE64, &size) != 0)
        return 0;
    return qint64(size);
}

} // namespace

const PathSurvey::KnownDevices::Facts &PathSurvey::KnownDevices::of(dev_t device, const QByteArray &path)
{
    for (const Facts &facts : devices) {
        if (facts.device == device)
            return facts;
    }
    devices.push_back({device, SpinningDisk::isRotational(device), SpinningDisk::isSolidState(device),
        NetworkShare::holds(path)});
    return devices.back();
}

PathSurvey::PathSurvey(RunList &list, FileScheduler &scheduler, const std::atomic<bool> &stop)
    : list(list), scheduler(scheduler), stop(stop)
{ }

int PathSurvey::lookUpNext(bool byRunThread, KnownDevices &devices, FileOpener &opener, Located *located)
{
    const int index = nextToLookUp++;
    if (index >= list.count())
        return -1;
    // Only the run thread's timings decide anything; the clock is not read for the workers' look-ups.
    qint64 took = 0;
    bool slept = false;
    if (byRunThread) {
        const long switches = voluntarySwitches();
        const auto started = std::chrono::steady_clock::now();
        lookUp(index, devices, opener, located);
        took
            = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started)
                  .count();
        // Where the sleeps cannot be told, the time alone tells.
        slept = switches < 0 || voluntarySwitches() != switches;
    } else {
        lookUp(index, devices, opener, located);
    }
    scheduler.fileLookedUp(index, located && located->descriptor >= 0);
    if (byRunThread)
        decideSharing(list.entry(index), took, slept);
    ++lookedUp;
    return index;
}

// A spinning disk answers a look-up from memory in microseconds and from its platters in milliseconds,
// during which this thread sleeps. One slow answer in which it slept may still have waited for something
// else (a lock that another thread held), so only a few in a row take the look-up back from the workers.
void PathSurvey::decideSharing(const RunList::Entry &entry, qint64 tookNanoseconds, bool slept)
{
    const bool quick = SpinningDisk::lookUpFromMemory(tookNanoseconds, slept);
    quickInARow = quick ? quickInARow + 1 : 0;
    slowInARow = quick ? 0 : slowInARow + 1;
    if (!entry.onSpinningDevice || SpinningDisk::metadataCached(quickInARow))
        shared = true;
    else if (SpinningDisk::metadataOnDisk(slowInARow))
        shared = false;
}

// Only a stat(), or the locating that stands for one: on a spinning disk one request at a time, for the
// few moments it takes.
void PathSurvey::lookUp(int index, KnownDevices &devices, FileOpener &opener, Located *located)
{
    const QByteArray &path = list.path(index);
    RunList::Entry &entry = list.entry(index);
    struct stat own;
    struct stat &status = located ? located->status : own;
    if (!find(path, &status, opener, located))
        return;
    entry.found = true;
    entry.device = status.st_dev;
    entry.inode = status.st_ino;
    entry.mode = status.st_mode;
    entry.nodeDevice = status.st_rdev;
    const bool regular = S_ISREG(status.st_mode);
    if (!regular && !S_ISBLK(status.st_mode))
        return;
    if (regular) {
        entry.size = status.st_size;
    } else {
        const FileOpener::File device(opener, opener.open(path, status, nullptr, &stop));
        entry.size = device.descriptor >= 0 ? blockDeviceSize(device.descriptor) : 0;
    }
    bytes += entry.size;
    entry.storage = regular ? status.st_dev : status.st_rdev;
    const KnownDevices::Facts &facts = devices.of(entry.storage, path);
    entry.onSpinningDevice = facts.rotational;
    if (!devicePaced
        && (facts.share || (regular && facts.solidState && readFromDevice(path, status, opener))))
        devicePaced = true;
}

// Whether a large file of a solid-state disk is not in the page cache, so that its reading waits for the
// device rather than for a core. Asked only until one such file is found, and only of large files, so
// that a list of small or cached files pays nothing for it.
bool PathSurvey::readFromDevice(const QByteArray &path, const struct stat &status, FileOpener &opener) const
{
    if (status.st_size < largeFileBytes)
        return false;
    const FileOpener::File file(opener, opener.open(path, status, nullptr, &stop));
    return file.descriptor >= 0
        && !SpinningDisk::mostlyCached(SpinningDisk::cachedPages(file.descriptor, status.st_size),
            SpinningDisk::pagesOf(status.st_size));
}

// Where the path cannot be located (there is no descriptor to spare, or it leads nowhere), a stat() says
// what there is.
bool PathSurvey::find(const QByteArray &path, struct stat *status, FileOpener &opener, Located *located)
{
    if (path.contains('\0'))
        return false;
    if (located && (located->descriptor = opener.locate(path, status)) >= 0)
        return true;
    return ::stat(path.constData(), status) == 0;
}

bool PathSurvey::lists(const struct stat &output) const
{
    const std::vector<RunList::Entry> &entries = list.allEntries();
    return std::any_of(entries.cbegin(), entries.cend(), [&output](const RunList::Entry &entry) {
        if (!entry.found)
            return false;
        // Two nodes of one device stand for the same thing wherever they are.
        const bool bothBlock = S_ISBLK(output.st_mode) && S_ISBLK(entry.mode);
        const bool bothCharacter = S_ISCHR(output.st_mode) && S_ISCHR(entry.mode);
        if (bothBlock || bothCharacter)
            return entry.nodeDevice == output.st_rdev;
        return entry.device == output.st_dev && entry.inode == output.st_ino;
    });
}
