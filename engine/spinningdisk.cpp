#include "spinningdisk.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

namespace {

// The first character of a sysfs attribute, or 0 when the attribute is missing. The path is handed to
// the system as it is: "entry/.." must go to the parent of where the link "entry" points.
char firstCharacterOf(const QByteArray &path)
{
    const int descriptor = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return 0;
    char character = 0;
    if (::read(descriptor, &character, 1) != 1)
        character = 0;
    ::close(descriptor);
    return character;
}

// What a block device says of itself in queue/rotational ('1' or '0'); 0 for a device that the kernel
// does not describe. A partition answers for its whole disk.
char rotationalAttribute(dev_t device, const QByteArray &sysfs)
{
    const QByteArray entry
        = sysfs + "/dev/block/" + QByteArray::number(major(device)) + ':' + QByteArray::number(minor(device));
    const char rotational = firstCharacterOf(entry + "/queue/rotational");
    struct stat partition;
    if (rotational == 0 && ::stat((entry + "/partition").constData(), &partition) == 0)
        return firstCharacterOf(entry + "/../queue/rotational");
    return rotational;
}

qint64 pageSize()
{
    static const qint64 size = ::sysconf(_SC_PAGESIZE);
    return size;
}

// A large file's pages are asked about in this many windows of this many pages.
constexpr qint64 cacheWindows = 256;
constexpr qint64 cacheWindowPages = 64;

// Nearly all: a few pages evicted from a cached file cost the disk a few short seeks, no more.
constexpr qint64 cachedPercent = 90;

// The number of cachestat(2), the same on every architecture; older C libraries do not name it.
constexpr long cachestatCall = 451;

// cachestat(2) answers in one call without mapping the file, which a program with many threads pays for
// when it unmaps again; kernels before 6.5 do not have it, and mincore(2) over a mapping answers there.
qint64 cachedPagesByCachestat(int descriptor, qint64 size)
{
    static std::atomic<bool> missing{false};
    if (missing)
        return -1;
    struct
    {
        quint64 offset;
        quint64 length;
    } range = {0, quint64(size)};
    struct
    {
        quint64 cached;
        quint64 dirty;
        quint64 writeback;
        quint64 evicted;
        quint64 recentlyEvicted;
    } answer = {};
    if (::syscall(cachestatCall, descriptor, &range, &answer, 0) != 0) {
        if (errno == ENOSYS)
            missing = true;
        return -1;
    }
    return qint64(answer.cached);
}

qint64 cachedPagesByMincore(int descriptor, qint64 size)
{
    const qint64 pages = SpinningDisk::pagesOf(size);
    void *mapping = ::mmap(nullptr, size_t(size), PROT_READ, MAP_SHARED, descriptor, 0);
    if (mapping == MAP_FAILED)
        return -1;
    // A large file is asked about in evenly spread windows, so that the question costs the same
    // however large the file is.
    const qint64 windows = std::min(pages / cacheWindowPages + 1, cacheWindows);
    const qint64 windowPages = std::min(pages, cacheWindowPages);
    std::vector<unsigned char> resident(static_cast<size_t>(windowPages));
    qint64 cached = 0;
    qint64 asked = 0;
    for (qint64 window = 0; window < windows; ++window) {
        const qint64 first = std::min(
            (pages - windowPages) * window / std::max<qint64>(1, windows - 1), pages - windowPages);
        auto *start = static_cast<char *>(mapping) + first * pageSize();
        if (::mincore(start, size_t(windowPages * pageSize()), resident.data()) != 0) {
            cached = -1;
            break;
        }
        cached
            += std::count_if(resident.cbegin(), resident.cend(), [](unsigned char page) { return page & 1; });
        asked += windowPages;
    }
    ::munmap(mapping, size_t(size));
    return cached < 0 ? -1 : cached * pages / asked;
}

} // namespace

bool SpinningDisk::isRotational(dev_t device, const QByteArray &sysfs)
{
    return rotationalAttribute(device, sysfs) == '1';
}

bool SpinningDisk::isSolidState(dev_t device, const QByteArray &sysfs)
{
    return rotationalAttribute(device, sysfs) == '0';
}

qint64 SpinningDisk::pagesOf(qint64 size)
{
    return (size + pageSize() - 1) / pageSize();
}

qint64 SpinningDisk::cachedPages(int descriptor, qint64 size)
{
    if (size <= 0)
        return 0;
    const qint64 cached = cachedPagesByCachestat(descriptor, size);
    return cached >= 0 ? cached : cachedPagesByMincore(descriptor, size);
}

bool SpinningDisk::mostlyCached(qint64 cached, qint64 pages)
{
    return cached >= 0 && cached * 100 >= pages * cachedPercent;
}

quint64 SpinningDisk::firstPhysicalByte(int descriptor)
{
    // Room for the header and the one extent asked for.
    alignas(fiemap) unsigned char query[sizeof(fiemap) + sizeof(fiemap_extent)] = {};
    auto *map = reinterpret_cast<fiemap *>(query);
    map->fm_start = 0;
    map->fm_length = FIEMAP_MAX_OFFSET;
    map->fm_extent_count = 1;
    if (::ioctl(descriptor, FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == 0)
        return 0;
    return map->fm_extents[0].fe_physical;
}

bool SpinningDisk::readerWaitsLittle(qint64 readNanoseconds, qint64 busyNanoseconds)
{
    return busyNanoseconds >= sampleNanoseconds && readNanoseconds * 4 < busyNanoseconds;
}

bool SpinningDisk::lookUpFromMemory(qint64 nanoseconds, bool slept)
{
    return nanoseconds < memoryLookUpNanoseconds || !slept;
}

bool SpinningDisk::metadataCached(int lookUpsFromMemoryInARow)
{
    return lookUpsFromMemoryInARow >= cachedLookUpRun;
}

bool SpinningDisk::metadataOnDisk(int slowLookUpsInARow)
{
    return slowLookUpsInARow >= diskLookUpRun;
}
