#ifndef REPORTFILE_H
#define REPORTFILE_H

#include "inplacerewrite.h"
#include "reportplacement.h"
#include "reporttarget.h"
#include "writebehind.h"

#include <QByteArray>
#include <QString>

#include <sys/stat.h>

#include <atomic>
#include <functional>

// The hash report on its way to disk. open() decides how it gets there, and changes nothing anyone can
// see: a run that ends with cancel() leaves everything at the path as it was. An existing report is
// opened for writing (not emptied) all the same, so that one its user may not write is refused there,
// before anything is hashed.
// - A new report, or a regular file that a new file can stand in for with everything it had (its owner,
//   group, mode, ACL and extended attributes), is written to a new file beside it that commit() renames
//   over it (ReportPlacement), so that a failure or a cancelled run leaves the previous report as it was.
//   The new file goes on to the disk, and a long one is synced in parts, as it is written (WriteBehind).
// - A regular file that a new file cannot stand in for (it has other names, is mounted on its own, has an
//   owner, group or attribute the new file could not be given or must not be, or lies in a folder that
//   does not let it be renamed over) is held in memory and rewritten in place by commit()
//   (InPlaceRewrite), which keeps the previous content where putting it back cannot fail for room.
// - Anything else is written to directly, because a new file in its place would destroy it. A device is
//   opened by open(); a FIFO is only checked there and opened by the first writeLine(), since opening it
//   wakes its reader. A write that has to wait for a reader keeps an eye on the stop flag.
//
// Every call may wait on a slow disk, so none belongs on the GUI thread. They come one after another,
// from one thread or several: open(), writeLine() for each line, finish(), then commit() or cancel().
// In a run, all of them come from the run thread (hashrun.h maps the threads of a run).
class ReportFile
{
public:
    explicit ReportFile(const QString &path);
    ~ReportFile();

    ReportFile(const ReportFile &) = delete;
    ReportFile &operator=(const ReportFile &) = delete;

    bool open();
    bool writeLine(const QByteArray &line, const std::atomic<bool> &stop);
    // Writes what is left and syncs a new file.
    bool finish(const std::atomic<bool> &stop);
    // Puts the finished report in place. Everything that can fail without harm comes first: the checks
    // that the path still leads where open() found it, and for a rewrite in place keeping the previous
    // content and reserving room for the new one. Then mayChange, when given, is asked once; if it says
    // no, commit() changes nothing and returns false. Its answer decides nothing for a device or FIFO,
    // which has had every line already, but is returned all the same.
    bool commit(const std::function<bool()> &mayChange = {});
    // Drops the report: a new file is removed without being synced.
    void cancel();
    // After a commit() that renamed a new file over the report: the file it replaced, still open, or -1.
    // The caller closes it once nobody waits for the run any more: a large file's room is freed then.
    int takeReplaced();

    // Whether no line written reaches anyone before commit(): they go to a new file beside the report, or
    // are held for a rewrite in place. Lines may then be written before it is known that the report may
    // be put in place at all.
    bool unseenUntilCommit() const { return mode == Mode::Replace || mode == Mode::InPlace; }
    // After a failed writeLine() or finish(): whether the report could not be opened for writing at all
    // (a FIFO that nobody reads), so that nothing was written.
    bool openFailed() const { return notOpened; }
    // After a failed commit(): whether the path had come to name another file than the one open() found
    // (another program replaced the report, or moved its folder), so that nothing was put in place, or
    // what was written is not what the path names.
    bool replacedMeanwhile() const { return replaced; }

private:
    enum class Mode { Closed, Replace, InPlace, Direct, DirectLater };

    bool openRegular(bool exists, const struct stat &named);
    bool openDirect(const QByteArray &name, const struct stat &existing);
    bool checkFifo(const QByteArray &name, const struct stat &existing);
    bool openFifo();
    bool mayReplace(const struct stat &report) const;
    int descriptor() const;
    bool writable(const std::atomic<bool> &stop);
    bool writePending(const std::atomic<bool> &stop);
    bool namesWrittenFile();
    bool putInPlace(const std::function<bool()> &mayChange);
    bool rewriteInPlace(const std::function<bool()> &mayChange);
    void close();

    QString path;
    Mode mode = Mode::Closed;
    ReportTarget target;
    ReportPlacement placement{target};
    InPlaceRewrite rewrite{target};
    bool hadPrevious = false;
    struct stat previous = {};
    // A device or FIFO, written to directly.
    int direct = -1;
    QByteArray pending;
    // Of pending's batches, written so far.
    off_t bytesWritten = 0;
    WriteBehind behind;
    bool failed = false;
    bool finished = false;
    bool notOpened = false;
    bool replaced = false;
};

#endif
