#include "filescheduler.h"

#include <algorithm>
#include <chrono>

namespace {

// How often a sleeping worker looks at the run again, should a wake-up be missed.
constexpr auto sleepInterval = std::chrono::milliseconds(50);

} // namespace

FileScheduler::FileScheduler(RunList &list) : list(list) { }

// A file is counted before its state tells of it, so that the list never seems all taken while a file is
// on its way: one that nobody has taken yet, or a spinning device's file that its looker has yet to queue
// or hash.
void FileScheduler::fileLookedUp(int index, bool takenByLooker)
{
    if (!takenByLooker) {
        ++untaken;
        list.setState(index, RunList::LookedUp);
        return;
    }
    if (list.entry(index).onSpinningDevice)
        ++spinningUndecided;
    list.setState(index, RunList::Taken);
}

// Files are taken in list order, by their state; nextToHash only follows, past the files taken, so that
// the next look starts where this one ended.
int FileScheduler::takeFromList()
{
    if (untaken == 0)
        return -1;
    const int count = list.count();
    const int first = nextToHash;
    int index = first;
    bool taken = false;
    for (; index < count; ++index) {
        const RunList::State state = list.state(index);
        if (state == RunList::Waiting)
            break;
        if (state == RunList::LookedUp && take(index)) {
            taken = true;
            break;
        }
    }
    int passed = first;
    nextToHash.compare_exchange_strong(passed, taken ? index + 1 : index);
    return taken ? index : -1;
}

// A file of a spinning device is counted as undecided from before it is taken, so that its device's queue
// is not taken as complete while the file is on its way there.
bool FileScheduler::take(int index)
{
    const bool spinning = list.entry(index).onSpinningDevice;
    if (spinning)
        ++spinningUndecided;
    if (list.take(index)) {
        --untaken;
        return true;
    }
    if (spinning)
        --spinningUndecided;
    return false;
}

bool FileScheduler::listFileReady() const
{
    if (untaken == 0)
        return false;
    for (int index = nextToHash; index < list.count(); ++index) {
        const RunList::State state = list.state(index);
        if (state == RunList::Waiting)
            return false;
        if (state == RunList::LookedUp)
            return true;
    }
    return false;
}

void FileScheduler::hashedAtOnce()
{
    decided();
}

void FileScheduler::queue(int index)
{
    const dev_t storage = list.entry(index).storage;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        spinningQueues[size_t(spinningQueueFor(storage))].files.push_back(index);
        anySpinningQueued = true;
    }
    decided();
}

// The queues may be complete only once no file is on its way to one: the idle workers hear of it when the
// last one arrives.
void FileScheduler::decided()
{
    if (--spinningUndecided == 0 && listTaken())
        wakeAll();
}

int FileScheduler::takeFromSpinningQueue(int *queue)
{
    // Most runs have no spinning device: the lock stays untouched for them.
    if (!anySpinningQueued)
        return -1;
    const std::lock_guard<std::mutex> lock(mutex);
    if (!spinningQueuesReady())
        return -1;
    for (size_t candidate = 0; candidate < spinningQueues.size(); ++candidate) {
        SpinningQueue &spinning = spinningQueues[candidate];
        if (!spinning.fileReady())
            continue;
        const int index = spinning.files[spinning.next++];
        spinning.reading.push_back(index);
        *queue = int(candidate);
        return index;
    }
    return -1;
}

// The reader goes on to the queue's next file itself; the others need waking only to leave, or to read
// on where they wait for this file.
void FileScheduler::spinningFileDone(int queue, int index)
{
    const std::lock_guard<std::mutex> lock(mutex);
    SpinningQueue &spinning = spinningQueues[size_t(queue)];
    spinning.reading.erase(std::find(spinning.reading.begin(), spinning.reading.end(), index));
    if (spinning.next >= spinning.files.size() || int(spinning.reading.size()) >= spinning.readers.limit())
        changed.notify_all();
}

void FileScheduler::readerTimed(int queue, int index, qint64 bytes, qint64 readNanoseconds,
    qint64 busyNanoseconds, qint64 now, const std::atomic<bool> &stop)
{
    std::unique_lock<std::mutex> lock(mutex);
    SpinningQueue &spinning = spinningQueues[size_t(queue)];
    // Once the queue's last file is taken, its readers grow fewer whatever the device does.
    if (spinning.next < spinning.files.size()
        && spinning.readers.hashed(bytes, readNanoseconds, busyNanoseconds, now))
        changed.notify_all();
    // The queues are complete before their files are read, so that none is added while a reader waits.
    // A waiting reader counts as idle, so that a stop wakes it.
    if (spinning.mayRead(index))
        return;
    ++idleWorkers;
    while (!stop && !spinning.mayRead(index))
        changed.wait_for(lock, sleepInterval);
    --idleWorkers;
}

void FileScheduler::lookUpEnded()
{
    lookedUp = true;
    wakeAll();
}

// The lock is taken once after the change a sleeper waits for, so that a worker about to sleep either sees
// the change or is asleep by the time it is told. The count keeps a busy run from taking the lock for
// nothing: both it and the state a sleeper waits for are sequentially consistent atomics, so either the
// sleeper sees the new state before it sleeps or this sees the sleeper.
void FileScheduler::wakeOne()
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
    }
    changed.notify_one();
}

void FileScheduler::wakeAll()
{
    if (idleWorkers == 0)
        return;
    const std::lock_guard<std::mutex> lock(mutex);
    changed.notify_all();
}

bool FileScheduler::waitForWork(const std::function<bool()> &otherWork)
{
    std::unique_lock<std::mutex> lock(mutex);
    if (nothingLeft())
        return false;
    ++idleWorkers;
    changed.wait_for(lock, sleepInterval, [&] {
        if (otherWork() || listFileReady() || nothingLeft())
            return true;
        return spinningQueuesReady()
            && std::any_of(spinningQueues.cbegin(), spinningQueues.cend(),
                [](const SpinningQueue &queue) { return queue.fileReady(); });
    });
    --idleWorkers;
    return true;
}

// Whether every file of the list is looked up and taken, so that a file that has just gone to its queue
// may have been the last one on its way.
bool FileScheduler::listTaken() const
{
    return lookedUp && untaken == 0;
}

// Whether every file has been taken. Called with the lock held.
bool FileScheduler::nothingLeft() const
{
    return listTaken() && spinningUndecided == 0 && !spinningFileLeft();
}

// Called with the lock held.
bool FileScheduler::spinningFileLeft() const
{
    return std::any_of(spinningQueues.cbegin(), spinningQueues.cend(),
        [](const SpinningQueue &queue) { return queue.next < queue.files.size(); });
}

// Once every file of the list is looked up and taken, the files of each spinning device are known, and
// its head goes over them once, from the start of the disk to its end. Called with the lock held.
bool FileScheduler::spinningQueuesReady()
{
    if (spinningOrdered)
        return true;
    if (!listTaken() || spinningUndecided > 0)
        return false;
    for (SpinningQueue &queue : spinningQueues) {
        std::stable_sort(queue.files.begin(), queue.files.end(),
            [this](int a, int b) { return list.entry(a).physicalByte < list.entry(b).physicalByte; });
    }
    spinningOrdered = true;
    return true;
}

// Called with the lock held.
int FileScheduler::spinningQueueFor(dev_t device)
{
    for (size_t queue = 0; queue < spinningQueues.size(); ++queue) {
        if (spinningQueues[queue].device == device)
            return int(queue);
    }
    spinningQueues.push_back(SpinningQueue());
    spinningQueues.back().device = device;
    return int(spinningQueues.size() - 1);
}

// Whether the file is among the first ones taken of those being read, as many as the queue lets read at
// once. Called with the lock held.
bool FileScheduler::SpinningQueue::mayRead(int index) const
{
    const auto end
        = reading.cbegin() + std::min<std::ptrdiff_t>(readers.limit(), std::ptrdiff_t(reading.size()));
    return std::find(reading.cbegin(), end, index) != end;
}
