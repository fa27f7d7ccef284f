#ifndef REPORTFILE_H
#define REPORTFILE_H

#include <QByteArray>
#include <QFile>
#include <QSaveFile>
#include <QString>

#include <signal.h>

#include <atomic>

// The hash report on its way to disk. A new path or a regular file is written to a temporary file
// beside it and put in place by commit(), so a failure or a killed process leaves the previous report
// as it was. Anything else that exists at the path (a device, a FIFO) is written to directly, because
// putting a new file in its place would destroy it.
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
    bool openDirect();

    sigset_t previousSignalMask;
    QString path;
    QSaveFile saveFile;
    QFile directFile;
    QFileDevice *device = nullptr;
    bool writeFailed = false;
};

#endif
