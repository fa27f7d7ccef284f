#ifndef HASHRUN_H
#define HASHRUN_H

#include "filedigest.h"

#include <QByteArray>
#include <QList>
#include <QObject>

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class ReportFile;

// One "Hash and Save" over a list of paths, off the GUI thread, in two stages that each end with
// stageFinished(). survey() looks every path up once: what it is, its size, and whether its device
// spins. hash() then hashes up to QThreadPool::globalInstance()->maxThreadCount() files at once and
// writes their lines in list order as soon as all lines before them are known. The counters may be read
// from the GUI thread at any time. stop() ends either stage within one buffer of every file being read.
class HashRun : public QObject
{
    Q_OBJECT

public:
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
    int filesStarted() const;
    qint64 totalBytes() const;
    qint64 bytesHashed() const;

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

    // Files are taken in list order; a spinning device's files wait for their own lane.
    struct Lane
    {
        std::vector<int> queue;
        size_t next = 0;
        int busy = 0;
        int limit = 0;
    };

    class LaneMeter;

    void runStage(void (HashRun::*stage)());
    void endStage();
    void surveyAll();
    void hashAndWriteAll();
    void startWorkers(int count);
    void work();
    int takeNextFile(Lane **lane);
    void hashOne(int index, Lane *lane);
    void openRotationalLane(qint64 readNanoseconds, qint64 busyNanoseconds);
    bool waitForResult(int index);
    QByteArray lineFor(int index) const;

    const QList<QByteArray> paths;
    const bool includeFilename;
    std::vector<Entry> entries;
    std::vector<std::optional<FileDigest::Digest>> digests;
    std::unique_ptr<std::atomic<bool>[]> done;
    ReportFile *report = nullptr;
    bool allWritten = false;

    std::atomic<bool> stopRequested{false};
    std::atomic<int> started{0};
    std::atomic<qint64> total{0};
    std::atomic<qint64> hashed{0};

    std::mutex scheduleMutex;
    std::condition_variable scheduleChanged;
    Lane poolLane;
    Lane rotationalLane;
    int workersRunning = 0;
    std::atomic<qint64> rotationalRead{0};
    std::atomic<qint64> rotationalBusy{0};
    std::atomic<bool> rotationalOpen{false};

    std::mutex resultMutex;
    std::condition_variable resultReady;
    std::atomic<int> awaited{-1};

    std::thread stageThread;
};

#endif
