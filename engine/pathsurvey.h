#ifndef PATHSURVEY_H
#define PATHSURVEY_H

#include "runlist.h"

#include <atomic>
#include <vector>

class FileOpener;
class FileScheduler;

// The look-up of a run's list: a stat() of each path in list order, or the locating that stands for one,
// by the run thread and, where the files' device does not spin or its metadata is in memory, by the
// workers too. It finds what each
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

    // A path looked up by locating it (FileOpener::locate()), for the thread that looked it up to open
    // the node it found without walking the path again. descriptor is -1 where a stat() had to do.
    struct Located
    {
        int descriptor = -1;
        struct stat status;
    };

    // Each path looked up goes on to scheduler.
    PathSurvey(RunList &list, FileScheduler &scheduler, const std::atomic<bool> &stop);

    // Looks the next path up and returns its index, or -1 when every path has been taken. byRunThread:
    // whether the run thread asks, whose timings decide whether the workers may help. located, when
    // given, receives the located node, to be given back to opener; a path located is taken by the
    // caller, to be hashed by it.
    int lookUpNext(bool byRunThread, KnownDevices &devices, FileOpener &opener, Located *located = nullptr);

    bool allLookedUp() const { return lookedUp == list.count(); }
    // Whether workers help look paths up, and there is a path left for them.
    bool workLeft() const { return shared && nextToLookUp < list.count(); }
    // Whether a listed file lies on a share, or is a large file of a solid-state disk that must come
    // from the device: both answer many requests at once, and each file at the speed of the requests
    // that one reader keeps in flight.
    bool devicePacedFileListed() const { return devicePaced; }
    // Of the files looked up so far.
    qint64 bytesTotal() const { return bytes; }
    // Whether output names a listed entry, so that writing it would change what is hashed.
    bool lists(const struct stat &output) const;

private:
    void lookUp(int index, KnownDevices &devices, FileOpener &opener, Located *located);
    static bool find(const QByteArray &path, struct stat *status, FileOpener &opener, Located *located);
    void decideSharing(const RunList::Entry &entry, qint64 tookNanoseconds, bool slept);
    bool readFromDevice(const QByteArray &path, const struct stat &status, FileOpener &opener) const;

    RunList &list;
    FileScheduler &scheduler;
    const std::atomic<bool> &stop;
    std::atomic<int> nextToLookUp{0};
    std::atomic<int> lookedUp{0};
    // Whether workers help look paths up: not while the paths seen last lie on a spinning device whose
    // metadata is not in memory, since its head would seek between their requests.
    std::atomic<bool> shared{false};
    std::atomic<bool> devicePaced{false};
    std::atomic<qint64> bytes{0};
    // The run thread's own look-ups answered from memory, and not, in a row; only it touches these.
    int quickInARow = 0;
    int slowInARow = 0;
};

#endif
