#include "progresstext.h"

#include <QStringList>

#include <algorithm>
#include <limits>

namespace {

// Below this many seconds an estimate in seconds would only count down.
constexpr qint64 fewSeconds = 10;
// Seconds are told in steps of this many, up to lessThanAMinute.
constexpr qint64 secondsStep = 5;
constexpr qint64 lessThanAMinute = 45;
constexpr qint64 minute = 60;
constexpr qint64 aboutAMinute = 90;
constexpr qint64 minutesPerHour = 60;
constexpr qint64 hour = minutesPerHour * minute;
// Past an hour the minutes are told in steps of ten, and past this many hours not at all.
constexpr qint64 minutesStep = 10;
constexpr qint64 hoursAlone = 10;
// Amounts under this many units get one decimal ("4.0 GB", "12.5 MB"), larger ones none ("150 MB").
constexpr double decimalsBelow = 100;

qint64 roundedTo(qint64 value, qint64 step)
{
    return (value + step / 2) / step * step;
}

// A count for tr()'s %n, which takes an int; only an estimate of more than 245,000 years is cut.
int count(qint64 value)
{
    return int(std::min<qint64>(value, std::numeric_limits<int>::max()));
}

} // namespace

QString ProgressText::details(qint64 bytesDone, qint64 bytesTotal, qint64 bytesPerSecond, bool settled,
    QLocale::DataSizeFormats format, const QLocale &locale)
{
    const bool totalKnown = knowsTotal(bytesDone, bytesTotal);
    QStringList parts;
    if (totalKnown)
        //: The amount hashed of the whole, as in "27.2 GB of 275 GB".
        parts.append(tr("%1 of %2").arg(size(bytesDone, format, locale), size(bytesTotal, format, locale)));
    else
        parts.append(size(bytesDone, format, locale));
    if (bytesPerSecond >= 0)
        parts.append(tr("%1/s").arg(size(bytesPerSecond, format, locale)));
    if (settled && totalKnown && bytesPerSecond > 0) {
        const qint64 left = bytesTotal - bytesDone;
        parts.append(timeLeft((left + bytesPerSecond - 1) / bytesPerSecond));
    }
    //: Between the amount, the speed and the time left.
    return parts.join(tr(", "));
}

bool ProgressText::knowsTotal(qint64 bytesDone, qint64 bytesTotal)
{
    return bytesTotal > 0 && bytesDone <= bytesTotal;
}

QString ProgressText::timeLeft(qint64 seconds)
{
    if (seconds < fewSeconds)
        return tr("a few seconds left");
    if (seconds < lessThanAMinute)
        return tr("about %n seconds left", nullptr, count(roundedTo(seconds, secondsStep)));
    if (seconds < minute)
        return tr("less than a minute left");
    if (seconds < aboutAMinute)
        return tr("about a minute left");
    const qint64 minutes = roundedTo(seconds, minute) / minute;
    if (minutes < minutesPerHour)
        return tr("about %n minutes left", nullptr, count(minutes));
    if (seconds >= hoursAlone * hour - hour / 2)
        return tr("about %n hours left", nullptr, count(roundedTo(seconds, hour) / hour));
    const qint64 inSteps = roundedTo(seconds, minutesStep * minute) / minute;
    const qint64 hours = inSteps / minutesPerHour;
    const qint64 rest = inSteps % minutesPerHour;
    if (hours == 1) {
        if (rest == 0)
            return tr("about an hour left");
        //: %n is always 10, 20, 30, 40 or 50.
        return tr("about an hour and %n minutes left", nullptr, count(rest));
    }
    if (rest == 0)
        return tr("about %n hours left", nullptr, count(hours));
    //: %n hours from 2 to 9; %1 minutes, always 10, 20, 30, 40 or 50.
    return tr("about %n hours and %1 minutes left", nullptr, count(hours)).arg(rest);
}

QString ProgressText::size(qint64 bytes, QLocale::DataSizeFormats format, const QLocale &locale)
{
    // The same unit as formattedDataSize picks, to choose how many decimals it gets.
    const double base = format == QLocale::DataSizeIecFormat ? 1024 : 1000;
    double value = double(bytes);
    while (value >= base)
        value /= base;
    return locale.formattedDataSize(bytes, value < decimalsBelow ? 1 : 0, format);
}
