#ifndef HASHRUN_H
#define HASHRUN_H

#include "filescheduler.h"
#include "orderedlines.h"
#include "pathsurvey.h"
#include "runlist.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

class CacheSightings;
class FileOpener;
class ReportFile;

// One "Hash and Save" over a list of paths, from the first look at the files to the report in place,
// all of it off the GUI thread. start() begins it; finished() says it is over, and outcome() then tells
// how it ended.
//
// The threads of a run, and what each may touch:
// - The GUI thread calls start(), stop() and progress(), and after finished() outcome(). It never
//   waits for the disk: its event loop runs while the run goes on, reading the counters every few
//   tens of milliseconds for the progress dialog.
// - The run thread, one per run, coordinates. It opens the report before any file is hashed, looks the
//   paths up in list order (PathSurvey, with the workers helping where the files' device does not
//   spin), decides once every path is looked up whether the report may be written at all (it must not
//   be one of the listed files), writes the lines in list order as soon as all lines before them are
//   known (OrderedLines), and puts the report in place, holding the file it replaced until the run is
//   destroyed (freeing a large file takes milliseconds). Lines that nobody sees before the report is in
//   place (a new file beside it, a rewrite held in memory) it writes while the list is still looked
//   up. It alone writes the report (ReportFile). Once it has looked the first path up, it starts the
//   first worker, which with the next ones starts the others, and where they help look paths up waits
//   until they are up; it starts more workers itself once a listed file is found on a share or must
//   come from a solid-state disk.
//   Before it ends, it waits until each worker has ended its work and closed its files. The workers'
//   threads, whose own end takes milliseconds and holds up the process's other threads, stay idle
//   until the run is destroyed, which joins them.
// - The workers hash files. FileScheduler gives each the next looked-up file in list order; a file of a
//   spinning device that is not nearly all in the page cache (but for a small stray among files that
//   are, CacheSightings) goes to that device's queue instead, whose files one worker at a time reads in
//   the order of their places on the disk, once the whole list is looked up (more at a time only while
//   that brings them in faster, SpinningReaders; a reader beyond the count waits in FileScheduler
//   between its buffers). Where they may help look paths up, a worker with nothing to take looks the
//   next path up and hashes that file itself, opening the node its look-up found, so that the path is
//   walked once; a worker sleeps in FileScheduler when there is nothing to look up or hash. Each opens
//   its files through a descriptor table of its own (FileOpener), and each digest goes into the file's
//   own slot in OrderedLines, which the run thread reads once the file's state (RunList) says it is
//   hashed.
// - A reader thread per large file reads it ahead of its worker's hashing while cores are free for it
//   (FileDigest).
// - A long new report is sent on to the disk and synced in parts, behind the run thread's writing, on a
//   thread of the report's own (WriteBehind), so that the sync at its end waits for its last part only.
// How "Cancel" reaches them: stop() sets one atomic flag that every thread reads. A worker looks at it
// before each path and between buffers (FileDigest reads it, and so does its reader thread); the run
// thread looks at it between lines and before the report is put in place; waits on a condition
// variable are woken by stop(). Once the report has begun to be put in place, stop() is refused and
// the run ends as if not stopped: a stopped run never puts a report in place, and a run that put its
// report in place says so.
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
    // Blocks until the run is over, for when the event loop can no longer deliver finished().
    void wait();
    Outcome outcome() const;
    Progress progress() const;

signals:
    void finished();

private:
    class WorkerMeter;

    // What one worker has hashed, on a cache line of its own: every worker counts every file, and one
    // count that all of them change would keep its line moving between the cores.
    struct alignas(64) Tally
    {
        std::atomic<int> files{0};
        std::atomic<qint64> bytes{0};
    };

    void runAll();
    bool lookUpList(ReportFile &report);
    bool writeReadyLines(ReportFile &report);
    bool writeNextLine(ReportFile &report);
    void awaitLookUp();
    bool outputIsListed() const;
    Outcome writeReport(ReportFile &report);
    bool mayPutReportInPlace();
    void startWorkers();
    void startWorker(int slot);
    void addWorkersForDevices();
    int mostWorkers() const;
    void runWorker(int slot);
    void awaitWorkers();
    void joinWorkers();
    void work(Tally &tally);
    int lookUpNext(bool byRunThread, PathSurvey::KnownDevices &devices, FileOpener &opener,
        PathSurvey::Located *located = nullptr);
    bool lookUpAndHash(
        Tally &tally, PathSurvey::KnownDevices &devices, FileOpener &opener, CacheSightings &sightings);
    bool workComesSoon() const;
    void hashOrQueue(Tally &tally, int index, FileOpener &opener, CacheSightings &sightings,
        const PathSurvey::Located *located = nullptr);
    static bool readsAtOnce(
        const RunList::Entry &entry, int descriptor, CacheSightings &sightings, bool *unasked);
    int openTaken(int index, FileOpener &opener, const PathSurvey::Located *located, struct stat *opened);
    void hashOne(Tally &tally, int index, int queue, FileOpener &opener, const struct stat *opened = nullptr,
        int descriptor = -1, qint64 *readTime = nullptr);
    void endRun();
    int filesDone() const;

    const QByteArray outputPath;
    const int workerCount;
    const int cores = QThread::idealThreadCount();

    RunList list;
    std::atomic<bool> stopRequested{false};
    // Set by the run thread to end the workers early, without the user having asked.
    std::atomic<bool> abandoned{false};
    FileScheduler scheduler;
    PathSurvey survey;
    OrderedLines lines;

    // The lines the run thread has written to the report, and the room it makes each next one in; only it
    // touches these.
    int linesWritten = 0;
    QByteArray lineText;
    // The file that the report took the place of, if it did, held open by the run thread until the run is
    // destroyed: the system frees its room when it is closed, which for a large file takes milliseconds
    // that nobody should wait for.
    int replacedReport = -1;

    std::mutex stopMutex;
    bool placing = false;
    Outcome result = Outcome::Running;

    // The run thread waits here for the workers' last look-ups.
    std::mutex lookUpMutex;
    std::condition_variable lookUpDone;

    // One for each worker that the run may start, made before the first starts.
    std::vector<Tally> tallies;

    std::thread runThread;
    // A slot for each worker that the run may start, filled by the thread that starts that worker.
    std::vector<std::thread> workers;
    // The workers started, and those that will be started by them; only the run thread touches this.
    int workersStarted = 0;
    // The run thread waits for its first workers to be up and for every worker to end its work; the
    // workers' threads wait for the run's end.
    std::mutex workersMutex;
    std::condition_variable workersChanged;
    std::condition_variable released;
    int workersUp = 0;
    int workersEnded = 0;
    bool workersReleased = false;
};

#endif
