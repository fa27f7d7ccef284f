#ifndef SPEEDMETER_H
#define SPEEDMETER_H

#include <QtGlobal>

#include <deque>

// The speed of a run over the last few seconds of its byte count, so that a burst of small files or a
// file read from the cache moves it only a little.
class SpeedMeter
{
public:
    // The run had done bytes at the time of milliseconds, on any clock that only goes forward.
    void add(qint64 milliseconds, qint64 bytes);
    void clear();
    // Negative until the samples span long enough to say anything.
    qint64 bytesPerSecond() const;
    // Whether the speed has been measured long enough to base a time left on.
    bool settled() const;

private:
    struct Sample
    {
        qint64 milliseconds;
        qint64 bytes;
    };

    qint64 span() const;

    std::deque<Sample> samples;
    qint64 firstMilliseconds = 0;
};

#endif
