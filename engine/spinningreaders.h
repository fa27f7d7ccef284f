#ifndef SPINNINGREADERS_H
#define SPINNINGREADERS_H

#include <QtGlobal>

// How many workers may read a spinning device's queue at once. It starts at one, so that the head stays
// on one file. Where the reader's timings show that the hashing, not the device, holds it back (a virtual
// disk that calls itself rotational, a disk faster than a slow core hashes), the limit doubles; once a
// doubling does not bring the queue's files in clearly faster (a real head seeking between files reads
// less, not more), it goes back to what it was and stays there for the rest of the run.
class SpinningReaders
{
public:
    int limit() const { return readerLimit; }

    // Told by a reader of each buffer it hashed: bytes, its time in read() and its time since the last
    // buffer, and when that was (nanoseconds of a steady clock). True when the limit has grown.
    bool hashed(qint64 bytes, qint64 readNanoseconds, qint64 busyNanoseconds, qint64 now);

    // A doubling pays only where the queue then reads this much faster; less is what a device that sets
    // the pace itself shows, within the noise of a sample.
    static constexpr int gainPercent = 110;
    // A doubling is judged after this long: a head that seeks between files shows it within a few
    // dozen seeks, and until the judgement the run's cores wait for files that the limit holds back.
    static constexpr qint64 stepNanoseconds = 100'000'000;
    static constexpr qint64 stepWarmUpNanoseconds = 20'000'000;
    // More than any run has workers: a device that seems ever faster stops there.
    static constexpr int mostReaders = 1024;

private:
    void startSample(qint64 start);

    int readerLimit = 1;
    bool settled = false;
    // The sample of the readers' work since the limit last changed or was confirmed.
    qint64 sampleStart = -1;
    qint64 sampleBytes = 0;
    qint64 sampleReadNanoseconds = 0;
    qint64 sampleBusyNanoseconds = 0;
    // Bytes per second of the sample before the last doubling.
    double rateBefore = 0;
};

#endif
