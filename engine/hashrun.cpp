#include "hashrun.h"

#include "cachesightings.h"
#include "fileopener.h"
#include "reportfile.h"
#include "spinningdisk.h"

#include <QFile>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

// How often the run thread's wait for the last look-ups looks at the stop flag, should a wake-up be
// missed.
constexpr auto stopLookInterval = std::chrono::milliseconds(50);
// How long an idle worker looks for new work before it sleeps: a look-up that makes a file ready comes
// every few microseconds while the list is looked up, and a sleep and a wake-up cost more than that.
constexpr auto idleSpin = std::chrono::microseconds(50);
// How long the run thread waits between its look-ups while the workers look paths up as fast as it would.
constexpr auto runThreadLookUpPause = std::chrono::microseconds(100);
// How many files a run keeps in flight where the device, not the cores, sets the pace (a share, a
// solid-state disk's files that are not in memory), whatever the count of cores. A share's small file
// costs a dozen round trips one after another, nearly all of them for its name and attributes: with 2 ms
// a round trip, 2,000 files of 64 KiB took 1.7 s with 32 in flight and 3.1 s with 16. More ran faster
// still (1.2 s with 64, 1.1 s with 128), but each file in flight holds a worker and its buffer.
constexpr int devicePacedFilesInFlight = 32;

} // namespace

// Counts what a worker hashes, and tells the spinning device's queue how its reader is doing, which may
// hold the reader back.
class HashRun::WorkerMeter : public FileDigest::Meter
{
public:
    // readTime: where the file's reading is to be timed for CacheSightings, summed up there.
    WorkerMeter(HashRun &run, Tally &tally, int index, int queue, qint64 *readTime)
        : run(run), tally(tally), index(index), queue(queue), readTime(readTime)
    { }

    // Only a spinning device's queue and CacheSightings learn from the times.
    bool timed() const override { return queue >= 0 || readTime; }

    void hashed(qint64 bytes, qint64 readNanoseconds, qint64 busyNanoseconds, qint64 now) override
    {
        tally.bytes.fetch_add(bytes, std::memory_order_relaxed);
        if (readTime)
            *readTime += readNanoseconds;
        if (queue >= 0)
            run.scheduler.readerTimed(
                queue, index, bytes, readNanoseconds, busyNanoseconds, now, run.stopRequested);
    }

private:
    HashRun &run;
    Tally &tally;
    const int index;
    const int queue;
    qint64 *const readTime;
};

HashRun::HashRun(const QList<QByteArray> &paths, bool includeFilename, const QByteArray &outputPath,
    int workers, QObject *parent)
    : QObject(parent),
      outputPath(outputPath),
      workerCount(std::clamp(workers, 1, std::max(1, int(paths.size())))),
      list(paths),
      scheduler(list),
      survey(list, scheduler, stopRequested),
      lines(list, includeFilename),
      tallies(size_t(mostWorkers())),
      workers(size_t(mostWorkers()))
{ }

HashRun::~HashRun()
{
    stop();
    wait();
    joinWorkers();
    if (replacedReport >= 0)
        ::close(replacedReport);
}

void HashRun::start()
{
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
    scheduler.wakeAll();
    lines.wake();
    const std::lock_guard<std::mutex> lock(lookUpMutex);
    lookUpDone.notify_all();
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
    now.files = list.count();
    now.filesDone = filesDone();
    for (const Tally &tally : tallies)
        now.bytesDone += tally.bytes.load(std::memory_order_relaxed);
    now.bytesTotal = survey.bytesTotal();
    now.surveying = !survey.allLookedUp();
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
    // path is known not to be the report, nothing is written where anyone sees it.
    ReportFile report(QFile::decodeName(outputPath));
    if (!report.open()) {
        result = stopRequested ? Outcome::Stopped : Outcome::OpenFailed;
        return;
    }
    const bool writing = lookUpList(report);
    // A report that could not be written ends the run at once, without waiting for the rest of the list.
    if (writing)
        awaitLookUp();
    // An empty list has no last look-up to tell the scheduler.
    if (survey.allLookedUp())
        scheduler.lookUpEnded();
    addWorkersForDevices();
    Outcome outcome = Outcome::Stopped;
    if (!stopRequested && !writing)
        outcome = Outcome::WriteFailed;
    else if (!stopRequested)
        outcome = outputIsListed() ? Outcome::OutputListed : writeReport(report);
    if (outcome != Outcome::Saved)
        report.cancel();
    abandoned = true;
    scheduler.wakeAll();
    awaitWorkers();
    // A run whose report went into place was not stopped: stop() refuses from then on.
    result = stopRequested ? Outcome::Stopped : outcome;
}

// The run thread's share of the look-up, while the workers help; false once the report could not take a
// line.
bool HashRun::lookUpList(ReportFile &report)
{
    PathSurvey::KnownDevices devices;
    FileOpener opener;
    const bool writeAhead = report.unseenUntilCommit();
    bool writing = true;
    while (!stopRequested && writing && lookUpNext(true, devices, opener) >= 0) {
        if (workersStarted == 0)
            startWorkers();
        addWorkersForDevices();
        if (writeAhead)
            writing = writeReadyLines(report);
        // A path that this thread looks up is walked again by the worker that hashes it, where a worker
        // that looks a path up hashes it itself. While fewer looked-up files wait than there are workers,
        // the workers keep up and look paths up themselves, as fast as this thread would, and it looks one
        // up now and then only, to keep its timings; once more wait, the workers are busy hashing, and it
        // looks ahead, so that the run soon knows how much there is to hash.
        if (survey.workLeft() && scheduler.filesUntaken() < workerCount)
            std::this_thread::sleep_for(runThreadLookUpPause);
    }
    return writing;
}

// Where nobody sees the lines before the report is put in place, those whose files are hashed are written
// while the list is still looked up: a list of tiny files is hashed about as fast as it is looked up, and
// its lines would otherwise all be written after the last look-up. False once a write failed.
bool HashRun::writeReadyLines(ReportFile &report)
{
    while (linesWritten < list.count() && lines.isHashed(linesWritten)) {
        if (!writeNextLine(report))
            return false;
        ++linesWritten;
    }
    return true;
}

// The line of the file at linesWritten, which is hashed; false when the report could not take it.
bool HashRun::writeNextLine(ReportFile &report)
{
    lines.line(linesWritten, lineText);
    return report.writeLine(lineText, stopRequested);
}

// Workers may still be looking up the last paths; the last look-up wakes this thread.
void HashRun::awaitLookUp()
{
    std::unique_lock<std::mutex> lock(lookUpMutex);
    while (!stopRequested && !survey.allLookedUp())
        lookUpDone.wait_for(lock, stopLookInterval);
}

bool HashRun::outputIsListed() const
{
    struct stat output;
    return ::stat(outputPath.constData(), &output) == 0 && survey.lists(output);
}

// Whatever was hashed before every path was known not to be the report waits in memory.
HashRun::Outcome HashRun::writeReport(ReportFile &report)
{
    bool writing = true;
    for (; writing && linesWritten < list.count(); ++linesWritten) {
        writing = lines.waitFor(linesWritten, stopRequested) && writeNextLine(report);
    }
    if (writing && report.finish(stopRequested) && report.commit([this] { return mayPutReportInPlace(); })) {
        replacedReport = report.takeReplaced();
        return Outcome::Saved;
    }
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

// The run thread's first look-up tells whether the workers may help look paths up. It then starts the
// first worker, which with the next ones starts the others. Where they help, it waits until all are up:
// looking ahead meanwhile, it would look up paths that the workers would have looked up and hashed in one
// walk each. Where they may not, it is the one looking paths up, and goes on while they start: waiting,
// it would leave the first workers up with nothing to hash until the last one is, which on a busy
// machine takes milliseconds.
void HashRun::startWorkers()
{
    startWorker(0);
    workersStarted = workerCount;
    if (!survey.workLeft())
        return;
    std::unique_lock<std::mutex> lock(workersMutex);
    workersChanged.wait(lock, [this] { return workersUp == workerCount; });
}

void HashRun::startWorker(int slot)
{
    workers[size_t(slot)] = std::thread(&HashRun::runWorker, this, slot);
}

// Once a listed file is found whose device sets the pace, more files are read at once than there are
// cores. The first workers are started by then, or on their way: each fills a slot below workerCount.
void HashRun::addWorkersForDevices()
{
    if (!survey.devicePacedFileListed())
        return;
    for (; workersStarted < mostWorkers(); ++workersStarted)
        startWorker(workersStarted);
}

// The workers a run may have: a worker per core, or where a device sets the pace as many as files are
// kept in flight, though not more of those than there are files.
int HashRun::mostWorkers() const
{
    return std::max(workerCount, std::min(devicePacedFilesInFlight, list.count()));
}

// A worker's thread: the workers it starts, its work, then word to the run thread.
//
// A thread's start costs its starter a tenth of a millisecond or more, and on a busy machine several:
// started one after another by one thread, a worker per core would take milliseconds to be up. So each
// of the first workers starts two more before it works, and all are up within a few starts' time.
//
// A thread's end gives its stack and buffers back to the system, and while it does, every thread of the
// process that maps memory or touches a new page waits: ended while the run thread still puts the report
// in place, the workers held it up by milliseconds. So a worker's thread stays, idle, until the run is
// destroyed.
void HashRun::runWorker(int slot)
{
    for (int started = 2 * slot + 1; started <= 2 * slot + 2 && started < workerCount; ++started)
        startWorker(started);
    // The run thread waits for the first workers only; those that a device adds, it starts itself.
    if (slot < workerCount) {
        const std::lock_guard<std::mutex> lock(workersMutex);
        if (++workersUp == workerCount)
            workersChanged.notify_one();
    }
    work(tallies[size_t(slot)]);
    std::unique_lock<std::mutex> lock(workersMutex);
    ++workersEnded;
    workersChanged.notify_one();
    released.wait(lock, [this] { return workersReleased; });
}

// Every worker counted as started starts the workers it must before it ends, so once as many have ended,
// every thread is known to the run thread.
void HashRun::awaitWorkers()
{
    std::unique_lock<std::mutex> lock(workersMutex);
    workersChanged.wait(lock, [this] { return workersEnded == workersStarted; });
}

int HashRun::filesDone() const
{
    int files = 0;
    for (const Tally &tally : tallies)
        files += tally.files.load(std::memory_order_relaxed);
    return files;
}

void HashRun::joinWorkers()
{
    {
        const std::lock_guard<std::mutex> lock(workersMutex);
        workersReleased = true;
    }
    released.notify_all();
    for (std::thread &worker : workers) {
        if (worker.joinable())
            worker.join();
    }
}

// A worker's loop: hash what is ready, look the next path up and hash it, and sleep when neither can be
// done until something changes.
void HashRun::work(Tally &tally)
{
    PathSurvey::KnownDevices devices;
    CacheSightings sightings;
    FileOpener opener(FileOpener::Table::OwnWherePossible);
    while (!stopRequested && !abandoned) {
        const int index = scheduler.takeFromList();
        if (index >= 0) {
            if (scheduler.hasIdleWorkers() && scheduler.listFileReady())
                scheduler.wakeOne();
            hashOrQueue(tally, index, opener, sightings);
            continue;
        }
        if (survey.workLeft() && lookUpAndHash(tally, devices, opener, sightings))
            continue;
        int queue = -1;
        const int spinning = scheduler.takeFromSpinningQueue(&queue);
        if (spinning >= 0) {
            hashOne(tally, spinning, queue, opener);
            continue;
        }
        if (workComesSoon())
            continue;
        if (!scheduler.waitForWork([this] { return stopRequested || abandoned || survey.workLeft(); }))
            return;
    }
}

// Looks the next path up and returns its index, or -1 when every path has been taken. The last look-up
// wakes the run thread, and idle workers, which may now find their spinning queues complete, or nothing
// left.
int HashRun::lookUpNext(
    bool byRunThread, PathSurvey::KnownDevices &devices, FileOpener &opener, PathSurvey::Located *located)
{
    const int index = survey.lookUpNext(byRunThread, devices, opener, located);
    if (index < 0)
        return -1;
    if (survey.allLookedUp()) {
        {
            const std::lock_guard<std::mutex> lock(lookUpMutex);
            lookUpDone.notify_all();
        }
        scheduler.lookUpEnded();
    } else if (scheduler.hasIdleWorkers()) {
        scheduler.wakeOne();
    }
    return index;
}

// A worker hashes the file it has just looked up itself, through the node that the look-up located, so
// that the path is walked once: a list of small files costs little more than its system calls. A path
// that a stat() had to look up waits in the list for any worker.
bool HashRun::lookUpAndHash(
    Tally &tally, PathSurvey::KnownDevices &devices, FileOpener &opener, CacheSightings &sightings)
{
    PathSurvey::Located located;
    const int index = lookUpNext(false, devices, opener, &located);
    if (index < 0)
        return false;
    if (located.descriptor >= 0)
        hashOrQueue(tally, index, opener, sightings, &located);
    return true;
}

// Whether a file of the list becomes ready to take, or a path to look up, within a moment. Asked without
// a lock, so that a worker that would find work right after falling asleep does not sleep at all.
bool HashRun::workComesSoon() const
{
    const auto spinUntil = std::chrono::steady_clock::now() + idleSpin;
    do {
        if (stopRequested || abandoned || scheduler.listFileReady() || survey.workLeft())
            return true;
        if (survey.allLookedUp())
            return false;
        std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < spinUntil);
    return false;
}

// A file of a spinning device that is nearly all in the page cache needs no head, and is hashed at once
// by the worker that took it, as is a small stray among such files; any other goes to its device's queue,
// to be read in its place's turn.
// located: the node that this worker's look-up of the file located, if it did, given back here.
void HashRun::hashOrQueue(Tally &tally, int index, FileOpener &opener, CacheSightings &sightings,
    const PathSurvey::Located *located)
{
    RunList::Entry &entry = list.entry(index);
    if (!entry.onSpinningDevice && !located) {
        hashOne(tally, index, -1, opener);
        return;
    }
    struct stat opened;
    const FileOpener::File file(opener, openTaken(index, opener, located, &opened));
    bool unasked = false;
    if (entry.onSpinningDevice && file.descriptor >= 0
        && !readsAtOnce(entry, file.descriptor, sightings, &unasked)) {
        entry.physicalByte = S_ISREG(entry.mode) ? SpinningDisk::firstPhysicalByte(file.descriptor) : 0;
        scheduler.queue(index);
        return;
    }
    if (entry.onSpinningDevice)
        scheduler.hashedAtOnce();
    qint64 readTime = 0;
    hashOne(tally, index, -1, opener, file.descriptor >= 0 ? &opened : nullptr, file.descriptor,
        unasked ? &readTime : nullptr);
    if (unasked)
        sightings.readTook(entry.storage, readTime);
}

// Whether the worker that took an open file of a spinning device reads it now: where it is nearly all in
// the page cache, or a stray among files that are (CacheSightings). unasked: set where the page cache was
// not asked, so that the read's time must tell.
bool HashRun::readsAtOnce(
    const RunList::Entry &entry, int descriptor, CacheSightings &sightings, bool *unasked)
{
    if (!S_ISREG(entry.mode))
        return false;
    *unasked = sightings.readsUnasked(entry.storage, entry.size);
    if (*unasked)
        return true;
    if (!SpinningDisk::mostlyCached(
            SpinningDisk::cachedPages(descriptor, entry.size), SpinningDisk::pagesOf(entry.size)))
        return sightings.readUncachedAtOnce(entry.storage, entry.size);
    sightings.cachedFile(entry.storage);
    return true;
}

// Through the node that the file's look-up located, which is given back at once, or else by its path. A
// file not opened here is tried once more by its path in hashOne(), which out of descriptors waits for
// one while holding none.
int HashRun::openTaken(int index, FileOpener &opener, const PathSurvey::Located *located, struct stat *opened)
{
    const QByteArray &path = list.path(index);
    if (!located)
        return opener.open(path, list.entry(index).lookedUp(), opened, &stopRequested);
    const int descriptor = opener.openLocated(located->descriptor, path, located->status);
    opener.close(located->descriptor);
    *opened = located->status;
    return descriptor;
}

// opened and descriptor: the file as hashOrQueue() opened it already, if it did. readTime: where the
// time its reading took is to be added, if it is wanted.
void HashRun::hashOne(Tally &tally, int index, int queue, FileOpener &opener, const struct stat *opened,
    int descriptor, qint64 *readTime)
{
    // A file larger than one buffer, read ahead on a second thread, hashes faster only while a core is
    // free for that thread, so only while there are no more files left than half the cores can hash
    // side by side.
    const RunList::Entry &entry = list.entry(index);
    const bool readAhead = entry.size > FileDigest::bufferSize
        && 2 * std::min(workerCount, list.count() - filesDone()) <= cores;
    std::optional<FileDigest::Digest> digest;
    if (entry.found) {
        WorkerMeter meter(*this, tally, index, queue, readTime);
        const FileDigest file(stopRequested, &meter, readAhead);
        digest = opened ? file.compute(descriptor, *opened)
                        : file.compute(opener, list.path(index), entry.lookedUp());
    }
    tally.files.fetch_add(1, std::memory_order_relaxed);
    lines.hashed(index, digest);
    if (queue >= 0)
        scheduler.spinningFileDone(queue, index);
}
