#include "disklane.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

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

} // namespace

bool DiskLane::isRotational(dev_t device, const QByteArray &sysfs)
{
    const QByteArray entry
        = sysfs + "/dev/block/" + QByteArray::number(major(device)) + ':' + QByteArray::number(minor(device));
    char rotational = firstCharacterOf(entry + "/queue/rotational");
    struct stat partition;
    if (rotational == 0 && ::stat((entry + "/partition").constData(), &partition) == 0)
        rotational = firstCharacterOf(entry + "/../queue/rotational");
    return rotational == '1';
}

bool DiskLane::readerWaitsLittle(qint64 readNanoseconds, qint64 busyNanoseconds)
{
    return busyNanoseconds >= sampleNanoseconds && readNanoseconds * 4 < busyNanoseconds;
}

bool DiskLane::readFromMemory(qint64 bytes, qint64 readNanoseconds)
{
    return bytes >= telltaleBytes && bytes * 1'000'000'000 >= memorySpeed * readNanoseconds;
}
