#ifndef PATHSURVEY_H
#define PATHSURVEY_H

#include "runlist.h"

#include <atomic>
#include <vector>

class FileOpener;

// The look-up of a run's list: a stat() of each path in list order, by the run thread and, where the
// files' device does not spin or its metadata is in memory, by the workers too. It finds what each
// entry is, how much there is to hash, which files a spinning disk holds and whether any lies where more
// files in flight than there are cores read faster.
class PathSurvey
{
public:
    // Which devices spin and which are shares, as far as one thread has asked: each is asked once per
    // device and thread, so that a long list of files on one disk costs no more than one look.
    class KnownDevices
    {
    public:
        struct Facts
        {
            dev_t device;
            bool rotational;
            bool solidState;
            bool share;
        };

        // path: a path on the device, for the file system's kind.
        const Facts &of(dev_t device, const QByteArray &path);

    private:
        std::vector<Facts> devices;
    };

    PathSurvey(RunList &list, const std::atomic<bool> &stop);

    // Looks the next path up and returns its index, or -1 when every path has been taken. byRunThread:
    // whether the run thread asks, whose timings decide whether the workers may help.
    int lookUpNext(bool byRunThread, KnownDevices &devices, FileOpener &opener);

    bool allLookedUp() const { return lookedUp == list.count(); }
    // Whether workers help look paths up, and there is a path left for them.
    bool workLeft() const { return shared && nextToLookUp < list.count(); }
    // Whether the look-ups are answered from memory, so that looking the whole list up costs little.
    bool answeredFromMemory() const { return fromMemory; }
    // Whether a listed file lies on a share, or is a large file of a solid-state disk that must come
    // from the device: both answer many requests at once, and each file at the speed of the requests
    // that one reader keeps in flight.
    bool devicePacedFileListed() const { return devicePaced; }
    // Of the files looked up so far.
    qint64 bytesTotal() const { return bytes; }
    // Whether output names a listed entry, so that writing it would change what is hashed.
    bool lists(const struct stat &output) const;

private:
    void lookUp(int index, KnownDevices &devices, FileOpener &opener);
    void decideSharing(const RunList::Entry &entry, qint64 tookNanoseconds);
    bool readFromDevice(const QByteArray &path, const struct stat &status, FileOpener &opener) const;

    RunList &list;
    const std::atomic<bool> &stop;
    std::atomic<int> nextToLookUp{0};
    std::atomic<int> lookedUp{0};
    // Whether workers help look paths up: not while the paths seen last lie on a spinning device whose
    // metadata is not in memory, since its head would seek between their requests.
    std::atomic<bool> shared{false};
    std::atomic<bool> fromMemory{false};
    std::atomic<bool> devicePaced{false};
    std::atomic<qint64> bytes{0};
    // The run thread's own look-ups answered from memory, and not, in a row; only it touches these.
    int quickInARow = 0;
    int slowInARow = 0;
};

#endif
