#include "hashrun.h"

#include "disklane.h"
#include "reportfile.h"

#include <QDeadlineTimer>
#include <QHash>
#include <QThread>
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

// Counts what a worker hashes, and lets the reader of a spinning device tell whether more readers would
// cost that device anything.
class HashRun::LaneMeter : public FileDigest::Meter
{
public:
    LaneMeter(HashRun &run, bool spinning) : run(run), spinning(spinning) { }

    void hashed(qint64 bytes, qint64 readNanoseconds, qint64 busyNanoseconds) override
    {
        run.hashed += bytes;
        if (spinning && !run.spinningOpen)
            run.openSpinningLane(bytes, readNanoseconds, busyNanoseconds);
    }

private:
    HashRun &run;
    const bool spinning;
};

HashRun::HashRun(const QList<QByteArray> &paths, bool includeFilename, QObject *parent)
    : QObject(parent),
      paths(paths),
      includeFilename(includeFilename),
      workers(std::clamp(QThreadPool::globalInstance()->maxThreadCount(), 1, std::max(1, int(paths.size())))),
      pool(std::make_unique<QThreadPool>())
{
    pool->setMaxThreadCount(workers);
}

HashRun::~HashRun()
{
    stop();
    if (stageThread.joinable())
        stageThread.join();
}

void HashRun::survey()
{
    surveying = true;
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

HashRun::Progress HashRun::progress() const
{
    Progress now;
    now.files = fileCount();
    now.filesDone = finished;
    now.bytesDone = hashed;
    now.bytesTotal = total;
    now.surveying = surveying;
    return now;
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

void HashRun::startOnWorkers(Task task)
{
    {
        const std::lock_guard<std::mutex> lock(scheduleMutex);
        workersRunning = workers;
        workersTask = task;
    }
    handOverToPool(this);
    // The task holds nothing but the run, so that all it reads comes after the hand-over.
    for (int worker = 0; worker < workers; ++worker) {
        pool->start([this] {
            takeOverFromPool(this);
            if (workersTask == Task::Survey)
                surveySome();
            else
                hashSome();
            // Notified under the lock: the run may end as soon as the last worker is seen to be gone.
            const std::lock_guard<std::mutex> lock(scheduleMutex);
            --workersRunning;
            scheduleChanged.notify_all();
        });
    }
}

void HashRun::waitForWorkers()
{
    std::unique_lock<std::mutex> lock(scheduleMutex);
    scheduleChanged.wait(lock, [this] { return workersRunning == 0; });
}

void HashRun::surveyAll()
{
    entries.resize(size_t(paths.size()));
    startOnWorkers(Task::Survey);
    waitForWorkers();
    surveying = false;
}

// Takes the paths in runs, so that the workers share the looking up of a long list without meeting at
// every path.
void HashRun::surveySome()
{
    constexpr qsizetype run = 256;
    QHash<dev_t, bool> spinningDevices;
    qint64 size = 0;
    for (qsizetype begin = surveyed.fetch_add(run); begin < paths.size() && !stopRequested;
         begin = surveyed.fetch_add(run)) {
        for (qsizetype index = begin; index < std::min(begin + run, paths.size()); ++index)
            size += surveyOne(index, &spinningDevices);
    }
    total += size;
}

// Looks the entry at index up, and returns how many bytes hashing it will read.
qint64 HashRun::surveyOne(qsizetype index, QHash<dev_t, bool> *spinningDevices)
{
    const QByteArray &path = paths.at(index);
    struct stat status;
    if (path.contains('\0') || ::stat(path.constData(), &status) != 0)
        return 0;
    Entry &entry = entries[size_t(index)];
    entry.found = true;
    entry.device = status.st_dev;
    entry.inode = status.st_ino;
    entry.represented = status.st_rdev;
    entry.mode = status.st_mode;

    qint64 size;
    dev_t storage;
    if (S_ISREG(status.st_mode)) {
        size = status.st_size;
        storage = status.st_dev;
    } else if (S_ISBLK(status.st_mode)) {
        size = blockDeviceSize(path);
        storage = status.st_rdev;
    } else {
        return 0;
    }
    auto known = spinningDevices->constFind(storage);
    if (known == spinningDevices->cend())
        known = spinningDevices->insert(storage, DiskLane::isRotational(storage));
    entry.rotational = known.value();
    return size;
}

void HashRun::hashAndWriteAll()
{
    const int count = fileCount();
    digests.assign(size_t(count), std::nullopt);
    done = std::make_unique<std::atomic<bool>[]>(size_t(count));
    for (int index = 0; index < count; ++index)
        (entries[size_t(index)].rotational ? spinningLane : poolLane).queue.push_back(index);
    startOnWorkers(Task::Hash);

    bool writing = true;
    for (int index = 0; writing && index < count; ++index)
        writing = waitForResult(index) && report->writeLine(lineFor(index), stopRequested);
    if (!writing)
        stop();

    waitForWorkers();
    allWritten = writing && report->finish(stopRequested);
}

void HashRun::hashSome()
{
    bool spinning = false;
    for (int index = takeNextFile(&spinning); index >= 0; index = takeNextFile(&spinning))
        hashOne(index, spinning);
}

// The next file to hash, in list order within its lane; -1 when there is nothing left or the run stops.
// spinning tells whether the file was taken as the one reader of the spinning lane.
int HashRun::takeNextFile(bool *spinning)
{
    for (;;) {
        if (stopRequested)
            return -1;
        *spinning = false;
        if (spinningLane.waiting()) {
            const int index = takeSpinningFile(spinning);
            if (index >= 0)
                return index;
        }
        const size_t next = poolLane.next++;
        if (next < poolLane.queue.size())
            return poolLane.queue[next];
        if (!spinningLane.waiting())
            return -1;
        // Only the spinning lane has files left, and its one reader is busy.
        std::unique_lock<std::mutex> lock(scheduleMutex);
        scheduleChanged.wait(lock, [this] {
            return stopRequested || spinningOpen || !spinningReaderBusy || !spinningLane.waiting();
        });
    }
}

int HashRun::takeSpinningFile(bool *spinning)
{
    std::unique_lock<std::mutex> lock(scheduleMutex, std::defer_lock);
    if (!spinningOpen) {
        lock.lock();
        if (!spinningOpen) {
            if (spinningReaderBusy || !spinningLane.waiting())
                return -1;
            spinningReaderBusy = true;
            *spinning = true;
        }
    }
    const size_t next = spinningLane.next++;
    return next < spinningLane.queue.size() ? spinningLane.queue[next] : -1;
}

void HashRun::hashOne(int index, bool spinning)
{
    // A file read ahead on a second thread hashes faster only while a core is free for that thread, so
    // only while there are no more files left than half the cores can hash side by side.
    const bool readAhead = 2 * std::min(workers, fileCount() - finished) <= cores;
    const Entry &entry = entries[size_t(index)];
    if (entry.found) {
        struct stat status = {};
        status.st_dev = entry.device;
        status.st_ino = entry.inode;
        status.st_mode = entry.mode;
        LaneMeter meter(*this, spinning);
        digests[size_t(index)]
            = FileDigest(stopRequested, &meter, readAhead).compute(paths.at(index), status);
    }
    ++finished;
    done[size_t(index)] = true;

    if (spinning) {
        // This worker goes on to the lane's next file itself; the others need waking only to leave.
        const std::lock_guard<std::mutex> lock(scheduleMutex);
        spinningReaderBusy = false;
        if (!spinningLane.waiting())
            scheduleChanged.notify_all();
    }
    if (awaited == index) {
        const std::lock_guard<std::mutex> lock(resultMutex);
        resultReady.notify_one();
    }
}

void HashRun::openSpinningLane(qint64 bytes, qint64 readNanoseconds, qint64 busyNanoseconds)
{
    const qint64 read = spinningRead += readNanoseconds;
    const qint64 busy = spinningBusy += busyNanoseconds;
    if (!DiskLane::readFromMemory(bytes, readNanoseconds) && !DiskLane::readerWaitsLittle(read, busy))
        return;
    const std::lock_guard<std::mutex> lock(scheduleMutex);
    spinningOpen = true;
    scheduleChanged.notify_all();
}

// Whether the line at index can be written: false when the run stops first. The next line is most often
// a moment away, so the wait spins briefly before it sleeps.
bool HashRun::waitForResult(int index)
{
    awaited = index;
    const qint64 spinUntil = QDeadlineTimer::current(Qt::PreciseTimer).deadlineNSecs() + 100'000;
    while (!done[size_t(index)] && !stopRequested
        && QDeadlineTimer::current(Qt::PreciseTimer).deadlineNSecs() < spinUntil)
        std::this_thread::yield();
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
