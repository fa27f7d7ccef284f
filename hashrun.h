#ifndef HASHRUN_H
#define HASHRUN_H

#include "filedigest.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QThread>

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

// One "Hash and Save" over a list of paths, from the first look at the files to the report in place,
// all of it off the GUI thread. start() begins it; finished() says it is over, and outcome() then tells
// how it ended.
//
// The threads of a run, and what each may touch:
// - The GUI thread calls start(), stop() and progress(), and after finished() outcome(). It never
//   waits for the disk: its event loop runs while the run goes on, reading the counters every few
//   tens of milliseconds for the progress dialog.
// - The run thread, one per run, coordinates. It looks the paths up in list order (with idle workers
//   helping where the files' device does not spin), decides once every path is looked up whether the
//   report may be written at all (it must not be one of the listed files), opens the report, writes
//   the lines in list order as soon as all lines before them are known, and puts the report in place.
//   It alone touches the report (ReportFile). It starts the workers and joins them before it ends.
// - The workers hash files. Each takes the next looked-up file in list order; a file of a spinning
//   device that is not nearly all in the page cache goes to that device's queue instead, whose files
//   one worker at a time reads in the order of their places on the disk, once the whole list is looked
//   up. A worker with nothing to hash helps
//   look paths up. Each digest goes into the file's own slot, which the run thread reads once the
//   file's state says it is hashed.
// - A reader thread per large file reads it ahead of its worker's hashing while cores are free for it
//   (FileDigest).
// How "Cancel" reaches them: stop() sets one atomic flag that every thread reads. A worker looks at it
// before each path and between buffers (FileDigest reads it, and so does its reader thread); the run
// thread looks at it between lines and before the report is put in place; waits on a condition
// variable are woken by stop(). Once the report has begun to be put in place, stop() is refused and
// the run ends as if not stopped: a stopped run never puts a report in place, and a run that put its
// report in place says so.
class FileOpener;
class ReportFile;

class HashRun : public QObject
{
    Q_OBJECT

public:
    enum class Outcome { Running, Saved, Stopped, OutputListed, OpenFailed, WriteFailed };

    // What the run has done so far, as the progress dialog shows it.
    struct Progress
    {
        int files = 0;
        int filesDone = 0;
        qint64 bytesDone = 0;
        // Of the files looked up so far; 0 while none has a known size.
        qint64 bytesTotal = 0;
        // Whether the list is still being looked up.
        bool surveying = false;
    };

    HashRun(const QList<QByteArray> &paths, bool includeFilename, const QByteArray &outputPath,
        int workers = QThread::idealThreadCount(), QObject *parent = nullptr);
    // Stops the run and waits for its threads.
    ~HashRun() override;

    void start();
    // Asks every thread of the run to stop; false when it is too late, because the report is already
    // being put in place.
    bool stop();
    // Blocks until the run's threads have ended, for when the event loop can no longer deliver
    // finished().
    void wait();
    Outcome outcome() const;
    Progress progress() const;

signals:
    void finished();

private:
    // What looking a path up found, in as little room as a long list needs.
    struct Entry
    {
        dev_t device = 0;
        ino_t inode = 0;
        // The device that a device node stands for.
        dev_t nodeDevice = 0;
        mode_t mode = 0;
        bool found = false;
        qint64 size = 0;
        dev_t storage = 0;
        bool onSpinningDevice = false;
        // The queue of the spinning device that holds the file, once it has gone there.
        int spinningQueue = -1;
        quint64 physicalByte = 0;

        // As much of the look-up's stat() as opening the file again checks.
        struct stat lookedUp() const
        {
            struct stat status = {};
            status.st_dev = device;
            status.st_ino = inode;
            status.st_mode = mode;
            return status;
        }
    };

    enum State : quint8 { Waiting, LookedUp, Hashed };

    // The files of one spinning device, read one at a time.
    struct SpinningQueue
    {
        dev_t device = 0;
        std::vector<int> files;
        size_t next = 0;
        bool readerBusy = false;
        // Once the reader's timings show that more readers cost the device nothing.
        bool open = false;
        qint64 readNanoseconds = 0;
        qint64 busyNanoseconds = 0;
    };

    class WorkerMeter;
    class KnownDevices;

    void runAll();
    Outcome writeReport(ReportFile &report);
    void startWorkers(int count);
    void addWorkersForShares();
    void joinWorkers();
    void work();
    bool spinningFileLeft() const;
    bool allLookedUp() const;
    bool nothingLeft() const;
    bool workMayBeReady();
    bool listFileReady() const;
    bool listWorkComesSoon() const;
    bool lookUpNext(bool byRunThread, KnownDevices &devices, const FileOpener &opener);
    void decideLookUpSharing(const Entry &entry, qint64 tookNanoseconds);
    void lookUp(int index, KnownDevices &devices, const FileOpener &opener);
    void hashOrQueue(int index, const FileOpener &opener);
    int spinningQueueFor(dev_t device);
    bool spinningQueuesMayBeComplete() const;
    bool spinningQueuesReady();
    int takeFromList();
    int takeFromSpinningQueue(int *queue);
    void hashOne(int index, int queue, const FileOpener &opener, const struct stat *opened = nullptr,
        int descriptor = -1);
    void readerTimed(int queue, qint64 readNanoseconds, qint64 busyNanoseconds);
    void wakeIdle();
    void wakeOne();
    bool waitForResult(int index);
    bool outputIsListed() const;
    bool mayPutReportInPlace();
    QByteArray lineFor(int index) const;
    void endRun();

    const QList<QByteArray> paths;
    const bool includeFilename;
    const QByteArray outputPath;
    const int workerCount;
    const int cores = QThread::idealThreadCount();

    std::vector<Entry> entries;
    std::unique_ptr<std::atomic<quint8>[]> states;
    std::vector<std::optional<FileDigest::Digest>> digests;

    std::atomic<bool> stopRequested{false};
    // Set by the run thread to end the workers early, without the user having asked.
    std::atomic<bool> abandoned{false};
    std::mutex stopMutex;
    bool placing = false;
    Outcome result = Outcome::Running;

    std::atomic<int> nextToLookUp{0};
    std::atomic<int> lookedUp{0};
    // Whether workers help look paths up: not while the paths seen last lie on a spinning device whose
    // metadata is not in memory, since its head would seek between their requests.
    std::atomic<bool> lookUpShared{false};
    // The run thread's own look-ups answered from memory, and not, in a row; only it touches these.
    int quickLookUpsInARow = 0;
    int slowLookUpsInARow = 0;
    std::atomic<bool> shareListed{false};
    std::atomic<int> nextToHash{0};
    std::atomic<int> filesDone{0};
    std::atomic<qint64> bytesTotal{0};
    std::atomic<qint64> bytesDone{0};

    std::mutex scheduleMutex;
    std::condition_variable scheduleChanged;
    std::atomic<int> idleWorkers{0};
    std::vector<SpinningQueue> spinningQueues;
    std::atomic<int> spinningUndecided{0};
    std::atomic<bool> anySpinningQueued{false};
    bool spinningOrdered = false;

    std::mutex resultMutex;
    std::condition_variable resultReady;
    std::atomic<int> awaitedLine{-1};

    std::thread runThread;
    std::vector<std::thread> workers;
};

#endif
