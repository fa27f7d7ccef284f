#include "speedmeter.h"

namespace {

// The speed is the average over this much of the latest time.
constexpr qint64 windowMilliseconds = 5000;
// Less than this says more about one file than about the run.
constexpr qint64 shortestSpan = 250;
constexpr qint64 settledAfter = 2000;

} // namespace

void SpeedMeter::add(qint64 milliseconds, qint64 bytes)
{
    if (samples.empty())
        firstMilliseconds = milliseconds;
    samples.push_back({milliseconds, bytes});
    // The oldest sample kept is the last one at or before the window's start, so that the average
    // always covers the whole window.
    while (samples.size() > 2 && samples[1].milliseconds <= milliseconds - windowMilliseconds)
        samples.pop_front();
}

void SpeedMeter::clear()
{
    samples.clear();
}

qint64 SpeedMeter::bytesPerSecond() const
{
    const qint64 elapsed = span();
    if (elapsed < shortestSpan)
        return -1;
    return (samples.back().bytes - samples.front().bytes) * 1000 / elapsed;
}

bool SpeedMeter::settled() const
{
    return !samples.empty() && samples.back().milliseconds - firstMilliseconds >= settledAfter;
}

qint64 SpeedMeter::span() const
{
    return samples.empty() ? 0 : samples.back().milliseconds - samples.front().milliseconds;
}
