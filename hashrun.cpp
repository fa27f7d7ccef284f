#include "hashrun.h"

#include "fileopener.h"
#include "networkshare.h"
#include "reportfile.h"
#include "spinningdisk.h"

#include <QFile>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace {

// How long the run thread spins for the next line before it sleeps: the next line is most often a
// moment away, and a sleep and wake-up per line would cost a list of tiny files most of its time.
constexpr auto resultSpin = std::chrono::microseconds(100);
// How often a sleeping wait looks at the stop flag, should a wake-up be missed.
constexpr auto stopLookInterval = std::chrono::milliseconds(50);
// How long an idle worker looks for new work before it sleeps: a look-up that makes a file ready comes
// every few microseconds while the list is looked up, and a sleep and a wake-up cost more than that.
constexpr auto idleSpin = std::chrono::microseconds(50);
// A writer that has caught up with the hashing sleeps until this many more lines may be ready, rather
// than waking for every one.
constexpr int writerStretch = 64;

class Descriptor
{
public:
    explicit Descriptor(int descriptor) : descriptor(descriptor) { }
    ~Descriptor()
    {
        if (descriptor >= 0)
            ::close(descriptor);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;

    const int descriptor;
};

// A block device's st_size is 0; the kernel tells its size on an open descriptor.
qint64 blockDeviceSize(int descriptor)
{
    quint64 size = 0;
    if (::ioctl(descriptor, BLKGETSIZE64, &size) != 0)
        return 0;
    return qint64(size);
}

} // namespace

// Which devices spin and which are shares, as far as one thread has asked: each is asked once per device
// and thread, so that a long list of files on one disk costs no more than one look.
class HashRun::KnownDevices
{
public:
    struct Facts
    {
        dev_t device;
        bool rotational;
        bool share;
    };

    // path: a path on the device, for the file system's kind.
    const Facts &of(dev_t device, const QByteArray &path)
    {
        for (const Facts &facts : devices) {
            if (facts.device == device)
                return facts;
        }
        devices.push_back({device, SpinningDisk::isRotational(device), NetworkShare::holds(path)});
        return devices.back();
    }

private:
    std::vector<Facts> devices;
};

// Counts what a worker hashes, and tells the spinning device's queue how its reader is doing.
class HashRun::WorkerMeter : public FileDigest::Meter
{
public:
    WorkerMeter(HashRun &run, int queue) : run(run), queue(queue) { }

    void hashed(qint64 bytes, qint64 readNanoseconds, qint64 busyNanoseconds) override
    {
        run.bytesDone += bytes;
        if (queue >= 0)
            run.readerTimed(queue, readNanoseconds, busyNanoseconds);
    }

private:
    HashRun &run;
    const int queue;
};

HashRun::HashRun(const QList<QByteArray> &paths, bool includeFilename, const QByteArray &outputPath,
    int workers, QObject *parent)
    : QObject(parent),
      paths(paths),
      includeFilename(includeFilename),
      outputPath(outputPath),
      workerCount(std::clamp(workers, 1, std::max(1, int(paths.size()))))
{ }

HashRun::~HashRun()
{
    stop();
    wait();
}

void HashRun::start()
{
    const size_t count = size_t(paths.size());
    entries.resize(count);
    digests.assign(count, std::nullopt);
    states = std::make_unique<std::atomic<quint8>[]>(count);
    runThread = std::thread([this] {
        runAll();
        QMetaObject::invokeMethod(this, &HashRun::endRun, Qt::QueuedConnection);
    });
}

bool HashRun::stop()
{
    {
        const std::lock_guard<std::mutex> lock(stopMutex);
        if (placing)
            return false;
        stopRequested = true;
    }
    {
        const std::lock_guard<std::mutex> lock(scheduleMutex);
        scheduleChanged.notify_all();
    }
    const std::lock_guard<std::mutex> lock(resultMutex);
    resultReady.notify_all();
    return true;
}

void HashRun::wait()
{
    if (runThread.joinable())
        runThread.join();
}

HashRun::Outcome HashRun::outcome() const
{
    return result;
}

HashRun::Progress HashRun::progress() const
{
    Progress now;
    now.files = int(paths.size());
    now.filesDone = filesDone;
    now.bytesDone = bytesDone;
    now.bytesTotal = bytesTotal;
    now.surveying = !allLookedUp();
    return now;
}

// Joined before anyone hears of the end, so that everything the run wrote is seen by the GUI thread.
void HashRun::endRun()
{
    wait();
    emit finished();
}

void HashRun::runAll()
{
    // The report is opened before any worker takes a descriptor, so that a report that cannot be written
    // ends the run before a file is hashed. Opening it changes nothing the user could see: until every
    // path is known not to be the report, nothing is written.
    ReportFile report(QFile::decodeName(outputPath));
    if (!report.open()) {
        result = stopRequested ? Outcome::Stopped : Outcome::OpenFailed;
        return;
    }
    startWorkers(workerCount);
    KnownDevices devices;
    const FileOpener opener;
    while (!stopRequested && lookUpNext(true, devices, opener))
        addWorkersForShares();
    {
        // Workers may still be looking up the last paths; the last look-up wakes this thread.
        std::unique_lock<std::mutex> lock(resultMutex);
        while (!stopRequested && !allLookedUp())
            resultReady.wait_for(lock, stopLookInterval);
    }
    addWorkersForShares();
    Outcome outcome = Outcome::Stopped;
    if (!stopRequested)
        outcome = outputIsListed() ? Outcome::OutputListed : writeReport(report);
    if (outcome != Outcome::Saved)
        report.cancel();
    abandoned = true;
    wakeIdle();
    joinWorkers();
    // A run whose report went into place was not stopped: stop() refuses from then on.
    result = stopRequested ? Outcome::Stopped : outcome;
}

// Whatever was hashed before every path was known not to be the report waits in memory.
HashRun::Outcome HashRun::writeReport(ReportFile &report)
{
    bool writing = true;
    for (int index = 0; writing && index < int(paths.size()); ++index)
        writing = waitForResult(index) && report.writeLine(lineFor(index), stopRequested);
    if (writing && report.finish(stopRequested) && report.commit([this] { return mayPutReportInPlace(); }))
        return Outcome::Saved;
    // A FIFO is opened at its first line, so that a refused run never wakes its reader.
    if (stopRequested)
        return Outcome::Stopped;
    return report.openFailed() ? Outcome::OpenFailed : Outcome::WriteFailed;
}

// Past this point a stop comes too late: the report is going into place.
bool HashRun::mayPutReportInPlace()
{
    const std::lock_guard<std::mutex> lock(stopMutex);
    if (stopRequested)
        return false;
    placing = true;
    return true;
}

void HashRun::startWorkers(int count)
{
    workers.reserve(size_t(count));
    while (int(workers.size()) < count)
        workers.emplace_back(&HashRun::work, this);
}

// Once a listed file is found on a share, more files are read at once than there are cores.
void HashRun::addWorkersForShares()
{
    if (shareListed)
        startWorkers(std::min(std::max(workerCount, NetworkShare::filesInFlight), int(paths.size())));
}

void HashRun::joinWorkers()
{
    for (std::thread &worker : workers)
        worker.join();
    workers.clear();
}

// A worker's loop: hash what is ready, help look paths up when nothing is, and sleep when neither can
// be done until something changes.
void HashRun::work()
{
    KnownDevices devices;
    const FileOpener opener(FileOpener::Table::OwnWherePossible);
    for (;;) {
        if (stopRequested || abandoned)
            return;
        const int index = takeFromList();
        if (index >= 0) {
            if (idleWorkers > 0 && listFileReady())
                wakeOne();
            hashOrQueue(index, opener);
            continue;
        }
        if (lookUpShared && lookUpNext(false, devices, opener))
            continue;
        int queue = -1;
        const int spinning = takeFromSpinningQueue(&queue);
        if (spinning >= 0) {
            hashOne(spinning, queue, opener);
            continue;
        }
        if (listWorkComesSoon())
            continue;
        std::unique_lock<std::mutex> lock(scheduleMutex);
        if (nothingLeft())
            return;
        ++idleWorkers;
        scheduleChanged.wait_for(lock, stopLookInterval, [this] { return workMayBeReady(); });
        --idleWorkers;
    }
}

bool HashRun::listFileReady() const
{
    const int next = nextToHash;
    return next < int(paths.size()) && states[size_t(next)] >= LookedUp;
}

// Whether a file of the list becomes ready to take, or a path to look up, within a moment. Asked without
// a lock, so that a worker that would find work right after falling asleep does not sleep at all.
bool HashRun::listWorkComesSoon() const
{
    const int count = int(paths.size());
    const auto spinUntil = std::chrono::steady_clock::now() + idleSpin;
    do {
        if (stopRequested || abandoned || listFileReady() || (lookUpShared && nextToLookUp < count))
            return true;
        if (allLookedUp())
            return false;
        std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < spinUntil);
    return false;
}

// Called with scheduleMutex held.
bool HashRun::spinningFileLeft() const
{
    return std::any_of(spinningQueues.cbegin(), spinningQueues.cend(),
        [](const SpinningQueue &queue) { return queue.next < queue.files.size(); });
}

bool HashRun::allLookedUp() const
{
    return lookedUp == int(paths.size());
}

// Whether every file has been taken. Called with scheduleMutex held.
bool HashRun::nothingLeft() const
{
    return spinningQueuesMayBeComplete() && spinningUndecided == 0 && !spinningFileLeft();
}

// Whether an idle worker may find something to do, or should leave. Called with scheduleMutex held.
bool HashRun::workMayBeReady()
{
    const int count = int(paths.size());
    const int next = nextToHash;
    if (stopRequested || abandoned || (next < count && states[size_t(next)] >= LookedUp))
        return true;
    if (lookUpShared && nextToLookUp < count)
        return true;
    if (nothingLeft())
        return true;
    return spinningQueuesReady()
        && std::any_of(spinningQueues.cbegin(), spinningQueues.cend(), [](const SpinningQueue &queue) {
               return queue.next < queue.files.size() && (!queue.readerBusy || queue.open);
           });
}

// Looks the next path up; false when every path has been taken.
bool HashRun::lookUpNext(bool byRunThread, KnownDevices &devices, const FileOpener &opener)
{
    const int index = nextToLookUp++;
    if (index >= int(paths.size()))
        return false;
    const auto started = std::chrono::steady_clock::now();
    lookUp(index, devices, opener);
    const qint64 took
        = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started)
              .count();
    states[size_t(index)] = LookedUp;
    const Entry &entry = entries[size_t(index)];
    if (byRunThread)
        decideLookUpSharing(entry, took);
    if (++lookedUp == int(paths.size())) {
        // The run thread waits for the last look-up, and idle workers may now find their spinning queues
        // complete, or nothing left.
        {
            const std::lock_guard<std::mutex> lock(resultMutex);
            resultReady.notify_all();
        }
        wakeIdle();
    } else if (idleWorkers > 0) {
        wakeOne();
    }
    return true;
}

// A spinning disk answers a look-up from memory in microseconds and from its platters in milliseconds;
// one slow answer among quick ones is more often this thread having waited for a core than the head
// moving, so only a few slow answers in a row take the look-up back from the workers.
void HashRun::decideLookUpSharing(const Entry &entry, qint64 tookNanoseconds)
{
    const bool quick = SpinningDisk::lookUpFromMemory(tookNanoseconds);
    quickLookUpsInARow = quick ? quickLookUpsInARow + 1 : 0;
    slowLookUpsInARow = quick ? 0 : slowLookUpsInARow + 1;
    if (!entry.onSpinningDevice || SpinningDisk::metadataCached(quickLookUpsInARow))
        lookUpShared = true;
    else if (SpinningDisk::metadataOnDisk(slowLookUpsInARow))
        lookUpShared = false;
}

// Only stat(): on a spinning disk one request at a time, for the few moments it takes.
void HashRun::lookUp(int index, KnownDevices &devices, const FileOpener &opener)
{
    const QByteArray &path = paths.at(index);
    Entry &entry = entries[size_t(index)];
    struct stat status;
    if (path.contains('\0') || ::stat(path.constData(), &status) != 0)
        return;
    entry.found = true;
    entry.device = status.st_dev;
    entry.inode = status.st_ino;
    entry.mode = status.st_mode;
    entry.nodeDevice = status.st_rdev;
    const bool regular = S_ISREG(status.st_mode);
    if (!regular && !S_ISBLK(status.st_mode))
        return;
    if (regular) {
        entry.size = status.st_size;
    } else {
        const Descriptor device(opener.open(path, status, nullptr, &stopRequested));
        entry.size = device.descriptor >= 0 ? blockDeviceSize(device.descriptor) : 0;
    }
    bytesTotal += entry.size;
    entry.storage = regular ? status.st_dev : status.st_rdev;
    const KnownDevices::Facts &facts = devices.of(entry.storage, path);
    entry.onSpinningDevice = facts.rotational;
    if (facts.share)
        shareListed = true;
}

// A file of a spinning device that is nearly all in the page cache needs no head, and is hashed at once
// by the worker that took it; any other goes to its device's queue, to be read in its place's turn.
void HashRun::hashOrQueue(int index, const FileOpener &opener)
{
    Entry &entry = entries[size_t(index)];
    if (!entry.onSpinningDevice) {
        hashOne(index, -1, opener);
        return;
    }
    struct stat opened;
    const Descriptor file(opener.open(paths.at(index), entry.lookedUp(), &opened, &stopRequested));
    const bool regular = S_ISREG(entry.mode);
    if (file.descriptor < 0
        || (regular
            && SpinningDisk::mostlyCached(
                SpinningDisk::cachedPages(file.descriptor, entry.size), SpinningDisk::pagesOf(entry.size)))) {
        if (--spinningUndecided == 0 && spinningQueuesMayBeComplete())
            wakeIdle();
        hashOne(index, -1, opener, file.descriptor >= 0 ? &opened : nullptr, file.descriptor);
        return;
    }
    entry.physicalByte = regular ? SpinningDisk::firstPhysicalByte(file.descriptor) : 0;
    {
        const std::lock_guard<std::mutex> lock(scheduleMutex);
        entry.spinningQueue = spinningQueueFor(entry.storage);
        spinningQueues[size_t(entry.spinningQueue)].files.push_back(index);
        anySpinningQueued = true;
    }
    // The queues may be complete only once no file is on its way to one.
    if (--spinningUndecided == 0 && spinningQueuesMayBeComplete())
        wakeIdle();
}

// Called with scheduleMutex held.
int HashRun::spinningQueueFor(dev_t device)
{
    for (size_t queue = 0; queue < spinningQueues.size(); ++queue) {
        if (spinningQueues[queue].device == device)
            return int(queue);
    }
    spinningQueues.push_back(SpinningQueue());
    spinningQueues.back().device = device;
    return int(spinningQueues.size() - 1);
}

// Whether every file of the list is looked up and taken, so that a file that has just gone to its queue
// may have been the last one on its way: only then do the idle workers need to hear of it.
bool HashRun::spinningQueuesMayBeComplete() const
{
    return allLookedUp() && nextToHash >= int(paths.size());
}

// Once every file of the list is looked up and taken, the files of each spinning device are known, and
// its head goes over them once, from the start of the disk to its end. Called with scheduleMutex held.
bool HashRun::spinningQueuesReady()
{
    if (spinningOrdered)
        return true;
    if (!spinningQueuesMayBeComplete() || spinningUndecided > 0)
        return false;
    for (SpinningQueue &queue : spinningQueues) {
        std::stable_sort(queue.files.begin(), queue.files.end(), [this](int a, int b) {
            return entries[size_t(a)].physicalByte < entries[size_t(b)].physicalByte;
        });
    }
    spinningOrdered = true;
    return true;
}

// The next looked-up file of the list, in list order; -1 when the next one is not looked up yet or none
// is left. A file of a spinning device is counted as undecided from before it is taken, so that its
// device's queue is not taken as complete while the file is on its way there.
int HashRun::takeFromList()
{
    const int count = int(paths.size());
    for (int index = nextToHash; index < count;) {
        if (states[size_t(index)] < LookedUp)
            return -1;
        const bool spinning = entries[size_t(index)].onSpinningDevice;
        if (spinning)
            ++spinningUndecided;
        if (nextToHash.compare_exchange_weak(index, index + 1))
            return index;
        if (spinning)
            --spinningUndecided;
    }
    return -1;
}

// The next file of a spinning device whose reader is free, or of one opened to every reader.
int HashRun::takeFromSpinningQueue(int *queue)
{
    // Most runs have no spinning device: its lock stays untouched for them.
    if (!anySpinningQueued)
        return -1;
    const std::lock_guard<std::mutex> lock(scheduleMutex);
    if (!spinningQueuesReady())
        return -1;
    for (size_t candidate = 0; candidate < spinningQueues.size(); ++candidate) {
        SpinningQueue &spinning = spinningQueues[candidate];
        if (spinning.next >= spinning.files.size() || (spinning.readerBusy && !spinning.open))
            continue;
        spinning.readerBusy = true;
        *queue = int(candidate);
        return spinning.files[spinning.next++];
    }
    return -1;
}

// opened and descriptor: the file as hashOrQueue() opened it already, if it did.
void HashRun::hashOne(
    int index, int queue, const FileOpener &opener, const struct stat *opened, int descriptor)
{
    // A file read ahead on a second thread hashes faster only while a core is free for that thread, so
    // only while there are no more files left than half the cores can hash side by side.
    const bool readAhead = 2 * std::min(workerCount, int(paths.size()) - filesDone) <= cores;
    const Entry &entry = entries[size_t(index)];
    if (entry.found) {
        WorkerMeter meter(*this, queue);
        const FileDigest digest(stopRequested, &meter, readAhead);
        digests[size_t(index)] = opened ? digest.compute(descriptor, *opened)
                                        : digest.compute(opener, paths.at(index), entry.lookedUp());
    }
    ++filesDone;
    states[size_t(index)] = Hashed;

    if (queue >= 0) {
        // This worker goes on to the queue's next file itself; the others need waking only to leave.
        const std::lock_guard<std::mutex> lock(scheduleMutex);
        SpinningQueue &spinning = spinningQueues[size_t(queue)];
        spinning.readerBusy = false;
        if (spinning.next >= spinning.files.size())
            scheduleChanged.notify_all();
    }
    if (awaitedLine == index) {
        const std::lock_guard<std::mutex> lock(resultMutex);
        resultReady.notify_one();
    }
}

void HashRun::readerTimed(int queue, qint64 readNanoseconds, qint64 busyNanoseconds)
{
    const std::lock_guard<std::mutex> lock(scheduleMutex);
    SpinningQueue &spinning = spinningQueues[size_t(queue)];
    spinning.readNanoseconds += readNanoseconds;
    spinning.busyNanoseconds += busyNanoseconds;
    if (!spinning.open
        && SpinningDisk::readerWaitsLittle(spinning.readNanoseconds, spinning.busyNanoseconds)) {
        spinning.open = true;
        scheduleChanged.notify_all();
    }
}

// Idle workers sleep on scheduleChanged; the count keeps a busy run from taking the lock for nothing.
// Both the state a sleeper waits for and the count are sequentially consistent atomics, so either the
// sleeper sees the new state before it sleeps or this sees the sleeper.
void HashRun::wakeIdle()
{
    if (idleWorkers == 0)
        return;
    const std::lock_guard<std::mutex> lock(scheduleMutex);
    scheduleChanged.notify_all();
}

// For one more file ready to take: a woken worker that finds more wakes the next itself.
void HashRun::wakeOne()
{
    {
        const std::lock_guard<std::mutex> lock(scheduleMutex);
    }
    scheduleChanged.notify_one();
}

// Whether the line at index can be written: false when the run stops first.
bool HashRun::waitForResult(int index)
{
    if (states[size_t(index)] == Hashed)
        return !stopRequested;
    const auto spinUntil = std::chrono::steady_clock::now() + resultSpin;
    while (states[size_t(index)] != Hashed && !stopRequested && std::chrono::steady_clock::now() < spinUntil)
        std::this_thread::yield();
    // Asleep, the writer waits for a line further on, which is seldom ready before the ones before it.
    int awaited = std::min(index + writerStretch, int(paths.size()) - 1);
    awaitedLine = awaited;
    std::unique_lock<std::mutex> lock(resultMutex);
    while (states[size_t(index)] != Hashed || states[size_t(awaited)] != Hashed) {
        if (stopRequested)
            return false;
        if (states[size_t(awaited)] == Hashed) {
            awaited = index;
            awaitedLine = awaited;
            continue;
        }
        resultReady.wait_for(lock, stopLookInterval);
    }
    return !stopRequested;
}

// Whether the output names a listed file, so that writing it would change what is hashed.
bool HashRun::outputIsListed() const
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
            return entry.nodeDevice == output.st_rdev;
        return entry.device == output.st_dev && entry.inode == output.st_ino;
    });
}

// A name that holds a line break would spread its line over two, and could make the second look like the
// line of another file. Such a name is written escaped, with a backslash before the digest to say so, as
// checking tools read it; every other name is written as it is, byte for byte.
QByteArray HashRun::lineFor(int index) const
{
    const QByteArray digest = FileDigest::text(digests[size_t(index)]);
    if (!includeFilename)
        return digest + '\n';
    const QByteArray &path = paths.at(index);
    if (!path.contains('\n') && !path.contains('\r'))
        return digest + "  " + path + '\n';
    QByteArray escaped;
    escaped.reserve(path.size() + 8);
    for (const char byte : path) {
        if (byte == '\\')
            escaped += "\\\\";
        else if (byte == '\n')
            escaped += "\\n";
        else if (byte == '\r')
            escaped += "\\r";
        else
            escaped += byte;
    }
    return '\\' + digest + "  " + escaped + '\n';
}
