#include "cachesightings.h"

void CacheSightings::cachedFile(dev_t device)
{
    ++of(device).cached;
}

bool CacheSightings::readUncachedAtOnce(dev_t device, qint64 size)
{
    Device &seen = of(device);
    ++seen.uncached;
    return size <= strayBytes && qint64(seen.uncached) * strayShare <= seen.cached;
}

bool CacheSightings::readsUnasked(dev_t device, qint64 size)
{
    const Device &seen = of(device);
    return size <= unaskedBytes && qint64(seen.uncached + 1) * strayShare <= seen.cached;
}

void CacheSightings::readTook(dev_t device, qint64 nanoseconds)
{
    Device &seen = of(device);
    if (nanoseconds <= memoryReadNanoseconds)
        ++seen.cached;
    else
        ++seen.uncached;
}

// A run's files lie on a device or two: a look along the list is the quickest way to find one.
CacheSightings::Device &CacheSightings::of(dev_t device)
{
    for (Device &seen : devices) {
        if (seen.device == device)
            return seen;
    }
    return devices.emplace_back(Device{device, 0, 0});
}
