#ifndef HASHRUN_H
#define HASHRUN_H

#include "filedigest.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QThread>

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class QThreadPool;
class ReportFile;

// One "Hash and Save" over a list of paths, off the GUI thread, in two stages that each end with
// stageFinished(). survey() looks every path up once: what it is, its size, and whether its device
// spins. hash() then hashes several files at once and writes their lines in list order as soon as all
// lines before them are known. Both stages run on a thread pool of the run's own, with as many threads
// as QThreadPool::globalInstance()->maxThreadCount(): the global pool itself must stay free, since the
// toolkit paints with it. The counters may be read from the GUI thread at any time. stop() ends either
// stage within one buffer of every file being read.
class HashRun : public QObject
{
    Q_OBJECT

public:
    // What the run has done so far, as the progress dialog shows it.
    struct Progress
    {
        int files = 0;
        int filesDone = 0;
        qint64 bytesDone = 0;
        // Of the files looked up so far; 0 while none has a known size.
        qint64 bytesTotal = 0;
        // Whether the list is still being looked up, with nothing hashed yet.
        bool surveying = false;
    };

    HashRun(const QList<QByteArray> &paths, bool includeFilename, QObject *parent = nullptr);
    ~HashRun() override;

    void survey();
    // After the survey: whether the output names a listed file, so that writing it would change what
    // is hashed.
    bool lists(const QByteArray &outputPath) const;
    void hash(ReportFile *report);
    void stop();

    // After hash(): whether every line was written and the report finished.
    bool written() const;

    int fileCount() const;
    Progress progress() const;

signals:
    void stageFinished();

private:
    struct Entry
    {
        dev_t device = 0;
        ino_t inode = 0;
        dev_t represented = 0;
        mode_t mode = 0;
        bool found = false;
        bool rotational = false;
    };

    // Files in list order, taken one at a time by whichever worker is free.
    struct Lane
    {
        std::vector<int> queue;
        std::atomic<size_t> next{0};

        bool waiting() const { return next < queue.size(); }
    };

    // What the workers of a stage do.
    enum class Task { Survey, Hash };

    class LaneMeter;

    void runStage(void (HashRun::*stage)());
    void endStage();
    void startOnWorkers(Task task);
    void waitForWorkers();
    void surveyAll();
    void surveySome();
    qint64 surveyOne(qsizetype index, QHash<dev_t, bool> *spinningDevices);
    void hashAndWriteAll();
    void hashSome();
    int takeNextFile(bool *spinning);
    int takeSpinningFile(bool *spinning);
    void hashOne(int index, bool spinning);
    void openSpinningLane(qint64 bytes, qint64 readNanoseconds, qint64 busyNanoseconds);
    bool waitForResult(int index);
    QByteArray lineFor(int index) const;

    const QList<QByteArray> paths;
    const bool includeFilename;
    const int workers;
    const int cores = QThread::idealThreadCount();
    std::vector<Entry> entries;
    std::vector<std::optional<FileDigest::Digest>> digests;
    std::unique_ptr<std::atomic<bool>[]> done;
    ReportFile *report = nullptr;
    bool allWritten = false;

    std::atomic<bool> stopRequested{false};
    std::atomic<qsizetype> surveyed{0};
    std::atomic<bool> surveying{false};
    std::atomic<int> finished{0};
    std::atomic<qint64> total{0};
    std::atomic<qint64> hashed{0};

    Lane poolLane;
    // The files of spinning devices: one reader at a time until the timings show that more readers
    // cost the device nothing.
    Lane spinningLane;
    std::atomic<bool> spinningOpen{false};
    std::atomic<qint64> spinningRead{0};
    std::atomic<qint64> spinningBusy{0};
    std::mutex scheduleMutex;
    std::condition_variable scheduleChanged;
    bool spinningReaderBusy = false;
    int workersRunning = 0;
    Task workersTask = Task::Survey;

    std::mutex resultMutex;
    std::condition_variable resultReady;
    std::atomic<int> awaited{-1};

    std::thread stageThread;
    std::unique_ptr<QThreadPool> pool;
};

#endif
