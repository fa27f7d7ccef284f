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

// A run's files lie on a device or two: a look along the list is the quickest way to find one.
CacheSightings::Device &CacheSightings::of(dev_t device)
{
    for (Device &seen : devices) {
        if (seen.device == device)
            return seen;
    }
    return devices.emplace_back(Device{device, 0, 0});
}
