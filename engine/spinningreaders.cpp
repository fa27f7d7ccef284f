#include "spinningreaders.h"

#include "spinningdisk.h"

#include <algorithm>

bool SpinningReaders::hashed(qint64 bytes, qint64 readNanoseconds, qint64 busyNanoseconds, qint64 now)
{
    if (settled || now < sampleStart)
        return false;
    if (sampleStart < 0)
        sampleStart = now - busyNanoseconds;
    sampleBytes += bytes;
    sampleReadNanoseconds += readNanoseconds;
    sampleBusyNanoseconds += busyNanoseconds;

    const qint64 sampled = std::max<qint64>(1, now - sampleStart);
    const double rate = double(sampleBytes) * 1e9 / double(sampled);
    if (readerLimit == 1) {
        if (!SpinningDisk::readerWaitsLittle(sampleReadNanoseconds, sampleBusyNanoseconds)) {
            // A reader held back by the device is watched on, for as long as the run lasts.
            if (sampleBusyNanoseconds >= SpinningDisk::sampleNanoseconds)
                startSample(now);
            return false;
        }
    } else {
        if (sampled < stepNanoseconds)
            return false;
        if (rate * 100 < rateBefore * gainPercent) {
            readerLimit /= 2;
            settled = true;
            return false;
        }
        if (readerLimit >= mostReaders) {
            settled = true;
            return false;
        }
    }
    rateBefore = rate;
    readerLimit *= 2;
    // The new readers' first reads wait for their files' first data, which says nothing of the device's
    // pace once it reads them all.
    startSample(now + stepWarmUpNanoseconds);
    return true;
}

void SpinningReaders::startSample(qint64 start)
{
    sampleStart = start;
    sampleBytes = 0;
    sampleReadNanoseconds = 0;
    sampleBusyNanoseconds = 0;
}
