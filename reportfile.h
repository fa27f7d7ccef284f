#ifndef REPORTFILE_H
#define REPORTFILE_H

#include <QByteArray>
#include <QString>

#include <sys/stat.h>

#include <atomic>
#include <functional>

// The hash report on its way to disk. open() decides how it gets there, before anything is written:
// - A new report, or a regular file that a new file can stand in for with everything it had (its owner,
//   group, mode, ACL and extended attributes), is written to a temporary file beside it that commit()
//   renames over it, so that a failure or a cancelled run leaves the previous report as it was.
// - A regular file that a new file cannot stand in for (it has other names, is mounted on its own, has an
//   owner, group or attribute the new file could not be given, or lies in a folder that does not let it
//   be renamed over) is held in memory and rewritten in place by commit(), which first makes sure there
//   is room for the new report and puts the previous content back should the rewrite fail.
// - Anything else (a device, a FIFO) is written to directly, because a new file in its place would
//   destroy it. A write that has to wait for a reader keeps an eye on the stop flag.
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
    // Writes what is left and syncs a temporary file.
    bool finish(const std::atomic<bool> &stop);
    // Puts the finished report in place. Everything that can fail without harm comes first: the checks
    // that the path still leads where open() found it, and for a rewrite in place reading the previous
    // content and reserving room for the new one. Then mayChange, when given, is asked once; if it says
    // no, commit() changes nothing and returns false. Its answer decides nothing for a device or FIFO,
    // which has had every line already, but is returned all the same.
    bool commit(const std::function<bool()> &mayChange = {});
    // Drops the report: a temporary file is removed without being synced.
    void cancel();

    // After a failed commit(): whether the path had come to name another file than the one open() found
    // (another program replaced the report, or moved its folder), so that nothing was put in place, or
    // what was written is not what the path names.
    bool replacedMeanwhile() const { return replaced; }

private:
    enum class Mode { Closed, Replace, InPlace, Direct };

    bool openFolder(const QByteArray &name);
    bool openTemporaryFile();
    bool openUnnamedFile();
    bool openNamedTemporaryFile();
    bool takeTemporaryName(const std::function<bool(const QByteArray &)> &take);
    bool openInPlace();
    bool openDirect(const QByteArray &name, const struct stat &existing);
    bool mayReplace(const struct stat &report) const;
    bool onFolderMount() const;
    bool takeOverAttributes(const struct stat &report);
    bool writePending(const std::atomic<bool> &stop);
    bool leadsToPrevious() const;
    bool namesWrittenFile();
    bool putInPlace(const std::function<bool()> &mayChange);
    bool rewriteInPlace(const std::function<bool()> &mayChange);
    void discardFile();

    QString path;
    Mode mode = Mode::Closed;
    // Where the symbolic links of the path lead, split into the folder and the name in it. The folder is
    // held open, so that the temporary file is put in place, or removed, in the folder it was made in.
    QByteArray target;
    QByteArray folderName;
    QByteArray fileName;
    int folder = -1;
    struct stat folderStatus = {};
    bool hadPrevious = false;
    struct stat previous = {};
    int descriptor = -1;
    // A temporary file made with no name gets one only in commit(), right before it is renamed.
    bool unnamed = false;
    QByteArray temporaryName;
    bool previousReadable = false;
    QByteArray pending;
    bool failed = false;
    bool finished = false;
    bool replaced = false;
};

#endif
