#ifndef REPORTFILE_H
#define REPORTFILE_H

#include <QByteArray>
#include <QSaveFile>
#include <QString>

#include <atomic>

// The hash report on its way to disk. open() decides how it gets there, before anything is written:
// - A new report, or a regular file that a new file can stand in for, is written to a temporary file
//   beside it that commit() renames over it, so that a failure or a killed process leaves the previous
//   report as it was.
// - A regular file that a new file cannot stand in for (it has other names, an owner or group the new
//   file could not be given, or a folder that does not let it be renamed over) is held in memory and
//   rewritten in place by commit(), which puts the previous content back should the rewrite fail.
// - Anything else (a device, a FIFO) is written to directly, because a new file in its place would
//   destroy it. A write that has to wait for a reader keeps an eye on the stop flag.
//
// writeLine() and finish() may run in another thread than open(), commit() and cancel(), but never at
// the same time: set the stop flag and wait for them to return before cancelling.
class ReportFile
{
public:
    explicit ReportFile(const QString &path);
    ~ReportFile();

    ReportFile(const ReportFile &) = delete;
    ReportFile &operator=(const ReportFile &) = delete;

    bool open();
    bool writeLine(const QByteArray &line, const std::atomic<bool> &stop);
    bool finish(const std::atomic<bool> &stop);
    bool commit();
    void cancel();

private:
    enum class Mode { Closed, Replace, InPlace, Direct };

    bool openTemporaryFile();
    bool openInPlace(const QByteArray &name);
    bool openDirect(const QByteArray &name);
    bool writePending(const std::atomic<bool> &stop);
    bool rewriteInPlace();
    void discardTemporaryFile();
    void closeDescriptor();

    QString path;
    Mode mode = Mode::Closed;
    QSaveFile saveFile;
    int descriptor = -1;
    bool previousReadable = false;
    QByteArray pending;
    bool failed = false;
    bool finished = false;
};

#endif
