#include "hashrun.h"

#include "disklane.h"
#include "reportfile.h"

#include <QHash>
#include <QThreadPool>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

// Qt is not built for ThreadSanitizer, so it cannot see the locks through which the thread pool hands a
// task to one of its threads; these tell it that the task sees what was written before it was started.
#ifdef __SANITIZE_THREAD__
extern "C" void __tsan_acquire(void *address);
extern "C" void __tsan_release(void *address);
#endif

namespace {

void handOverToPool([[maybe_unused]] void *token)
{
#ifdef __SANITIZE_THREAD__
    __tsan_release(token);
#endif
}

void takeOverFromPool([[maybe_unused]] void *token)
{
#ifdef __SANITIZE_THREAD__
    __tsan_acquire(token);
#endif
}

// A block device's st_size is 0; the kernel tells its size on an open descriptor.
qint64 blockDeviceSize(const QByteArray &path)
{
    const int descriptor = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0)
        return 0;
    quint64 size = 0;
    if (::ioctl(descriptor, BLKGETSIZE64, &size) != 0)
        size = 0;
    ::close(descriptor);
    return qint64(size);
}

} // namespace

// Counts what a worker hashes, and lets the first reader of a spinning device tell whether more readers
// would cost that device anything.
class HashRun::LaneMeter : public FileDigest::Meter
{
public:
    LaneMeter(HashRun &run, bool rotational) : run(run), rotational(rotational) { }

    void hashed(qint64 bytes, qint64 readNanoseconds, qint64 busyNanoseconds) override
    {
        run.hashed += bytes;
        if (rotational && !run.rotationalOpen)
            run.openRotationalLane(readNanoseconds, busyNanoseconds);
    }

private:
    HashRun &run;
    const bool rotational;
};

HashRun::HashRun(const QList<QByteArray> &paths, bool includeFilename, QObject *parent)
    : QObject(parent), paths(paths), includeFilename(includeFilename)
{ }

HashRun::~HashRun()
{
    stop();
    if (stageThread.joinable())
        stageThread.join();
}

void HashRun::survey()
{
    runStage(&HashRun::surveyAll);
}

bool HashRun::lists(const QByteArray &outputPath) const
{
    struct stat output;
    if (::stat(outputPath.constData(), &output) != 0)
        return false;
    return std::any_of(entries.cbegin(), entries.cend(), [&output](const Entry &entry) {
        if (!entry.found)
            return false;
        // Two nodes of one device stand for the same thing wherever they are.
        const bool bothBlock = S_ISBLK(output.st_mode) && S_ISBLK(entry.mode);
        const bool bothCharacter = S_ISCHR(output.st_mode) && S_ISCHR(entry.mode);
        if (bothBlock || bothCharacter)
            return entry.represented == output.st_rdev;
        return entry.device == output.st_dev && entry.inode == output.st_ino;
    });
}

void HashRun::hash(ReportFile *report)
{
    this->report = report;
    runStage(&HashRun::hashAndWriteAll);
}

void HashRun::stop()
{
    stopRequested = true;
    {
        const std::lock_guard<std::mutex> lock(scheduleMutex);
        scheduleChanged.notify_all();
    }
    const std::lock_guard<std::mutex> lock(resultMutex);
    resultReady.notify_all();
}

bool HashRun::written() const
{
    return allWritten;
}

int HashRun::fileCount() const
{
    return int(paths.size());
}

int HashRun::filesStarted() const
{
    return started;
}

qint64 HashRun::totalBytes() const
{
    return total;
}

qint64 HashRun::bytesHashed() const
{
    return hashed;
}

void HashRun::runStage(void (HashRun::*stage)())
{
    stageThread = std::thread([this, stage] {
        (this->*stage)();
        QMetaObject::invokeMethod(this, &HashRun::endStage, Qt::QueuedConnection);
    });
}

// Joined before anyone hears of the end, so that everything the stage wrote is seen by the GUI thread.
void HashRun::endStage()
{
    stageThread.join();
    emit stageFinished();
}

void HashRun::surveyAll()
{
    entries.resize(size_t(paths.size()));
    QHash<dev_t, bool> rotationalDevices;
    for (qsizetype index = 0; index < paths.size(); ++index) {
        if (stopRequested)
            return;
        const QByteArray &path = paths.at(index);
        struct stat status;
        if (path.contains('\0') || ::stat(path.constData(), &status) != 0)
            continue;
        Entry &entry = entries[size_t(index)];
        entry.found = true;
        entry.device = status.st_dev;
        entry.inode = status.st_ino;
        entry.represented = status.st_rdev;
        entry.mode = status.st_mode;

        dev_t storage;
        if (S_ISREG(status.st_mode)) {
            total += status.st_size;
            storage = status.st_dev;
        } else if (S_ISBLK(status.st_mode)) {
            total += blockDeviceSize(path);
            storage = status.st_rdev;
        } else {
            continue;
        }
        auto known = rotationalDevices.constFind(storage);
        if (known == rotationalDevices.cend())
            known = rotationalDevices.insert(storage, DiskLane::isRotational(storage));
        entry.rotational = known.value();
    }
}

void HashRun::hashAndWriteAll()
{
    const int count = fileCount();
    digests.assign(size_t(count), std::nullopt);
    done = std::make_unique<std::atomic<bool>[]>(size_t(count));
    for (int index = 0; index < count; ++index)
        (entries[size_t(index)].rotational ? rotationalLane : poolLane).queue.push_back(index);

    const int workers = std::clamp(QThreadPool::globalInstance()->maxThreadCount(), 1, std::max(count, 1));
    poolLane.limit = workers;
    rotationalLane.limit = 1;
    startWorkers(workers);

    bool writing = true;
    for (int index = 0; writing && index < count; ++index)
        writing = waitForResult(index) && report->writeLine(lineFor(index), stopRequested);
    if (!writing)
        stop();

    {
        std::unique_lock<std::mutex> lock(scheduleMutex);
        scheduleChanged.wait(lock, [this] { return workersRunning == 0; });
    }
    allWritten = writing && report->finish(stopRequested);
}

void HashRun::startWorkers(int count)
{
    {
        const std::lock_guard<std::mutex> lock(scheduleMutex);
        workersRunning = count;
    }
    handOverToPool(this);
    for (int worker = 0; worker < count; ++worker)
        QThreadPool::globalInstance()->start([this] {
            takeOverFromPool(this);
            work();
        });
}

void HashRun::work()
{
    Lane *lane = nullptr;
    for (int index = takeNextFile(&lane); index >= 0; index = takeNextFile(&lane))
        hashOne(index, lane);

    // Notified under the lock: the writer may destroy the run as soon as it sees the last worker gone.
    const std::lock_guard<std::mutex> lock(scheduleMutex);
    --workersRunning;
    scheduleChanged.notify_all();
}

// The file with the smallest list position that a lane with room holds, so that lines can be written
// soon after they are hashed; -1 when there is nothing left or the run stops.
int HashRun::takeNextFile(Lane **lane)
{
    std::unique_lock<std::mutex> lock(scheduleMutex);
    for (;;) {
        if (stopRequested)
            return -1;
        const auto waiting = [](const Lane &candidate) { return candidate.next < candidate.queue.size(); };
        const auto hasRoom = [&waiting](const Lane &candidate) {
            return waiting(candidate) && candidate.busy < candidate.limit;
        };
        Lane *chosen = nullptr;
        if (hasRoom(poolLane) && hasRoom(rotationalLane))
            chosen = poolLane.queue[poolLane.next] < rotationalLane.queue[rotationalLane.next]
                ? &poolLane
                : &rotationalLane;
        else if (hasRoom(poolLane))
            chosen = &poolLane;
        else if (hasRoom(rotationalLane))
            chosen = &rotationalLane;
        if (chosen) {
            ++chosen->busy;
            *lane = chosen;
            return chosen->queue[chosen->next++];
        }
        if (!waiting(poolLane) && !waiting(rotationalLane))
            return -1;
        scheduleChanged.wait(lock);
    }
}

void HashRun::hashOne(int index, Lane *lane)
{
    ++started;
    const Entry &entry = entries[size_t(index)];
    if (entry.found) {
        struct stat status = {};
        status.st_dev = entry.device;
        status.st_ino = entry.inode;
        status.st_mode = entry.mode;
        LaneMeter meter(*this, lane == &rotationalLane);
        digests[size_t(index)] = FileDigest(stopRequested, &meter).compute(paths.at(index), status);
    }
    done[size_t(index)] = true;

    {
        const std::lock_guard<std::mutex> lock(scheduleMutex);
        --lane->busy;
        if (lane == &rotationalLane)
            scheduleChanged.notify_all();
    }
    if (awaited == index) {
        const std::lock_guard<std::mutex> lock(resultMutex);
        resultReady.notify_one();
    }
}

void HashRun::openRotationalLane(qint64 readNanoseconds, qint64 busyNanoseconds)
{
    const qint64 read = rotationalRead += readNanoseconds;
    const qint64 busy = rotationalBusy += busyNanoseconds;
    if (!DiskLane::readerWaitsLittle(read, busy))
        return;
    const std::lock_guard<std::mutex> lock(scheduleMutex);
    rotationalLane.limit = poolLane.limit;
    rotationalOpen = true;
    scheduleChanged.notify_all();
}

// Whether the line at index can be written: false when the run stops first.
bool HashRun::waitForResult(int index)
{
    awaited = index;
    std::unique_lock<std::mutex> lock(resultMutex);
    while (!done[size_t(index)]) {
        if (stopRequested)
            return false;
        resultReady.wait_for(lock, std::chrono::milliseconds(50));
    }
    return !stopRequested;
}

QByteArray HashRun::lineFor(int index) const
{
    QByteArray line = FileDigest::text(digests[size_t(index)]);
    if (includeFilename)
        line += "  " + paths.at(index);
    line += '\n';
    return line;
}
