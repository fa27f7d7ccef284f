#include "reportfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

sigset_t pipeSignal()
{
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    return pipeOnly;
}

} // namespace

// A FIFO whose reader has gone raises SIGPIPE at the next write, and that signal would end the program.
// Blocked while the report is open, it leaves the write failing with EPIPE, reported like any other
// failed write.
ReportFile::ReportFile(const QString &path) : path(path)
{
    const sigset_t pipeOnly = pipeSignal();
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &previousSignalMask);
}

ReportFile::~ReportFile()
{
    // Closing writes what is still buffered, so it happens while the signal is blocked.
    directFile.close();
    if (!sigismember(&previousSignalMask, SIGPIPE)) {
        const sigset_t pipeOnly = pipeSignal();
        sigset_t pending;
        if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
            const timespec noWait = {};
            sigtimedwait(&pipeOnly, nullptr, &noWait);
        }
    }
    pthread_sigmask(SIG_SETMASK, &previousSignalMask, nullptr);
}

bool ReportFile::open()
{
    struct stat status;
    const bool existsAsOther
        = ::stat(QFile::encodeName(path).constData(), &status) == 0 && !S_ISREG(status.st_mode);
    if (existsAsOther)
        return openDirect();

    saveFile.setFileName(path);
    // A folder that lets the report be rewritten but not created beside it still gets its report.
    saveFile.setDirectWriteFallback(true);
    if (!saveFile.open(QIODevice::WriteOnly | QIODevice::Text))
        return false;
    device = &saveFile;
    return true;
}

bool ReportFile::openDirect()
{
    // Without O_NONBLOCK a FIFO that nobody reads would hold the window in open() for good; with it
    // such an open fails at once. Writes to a FIFO that has a reader may wait for it, so they block.
    const int fd = ::open(
        QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0
        || !directFile.open(fd, QIODevice::WriteOnly | QIODevice::Text, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    device = &directFile;
    return true;
}

bool ReportFile::writeLine(const QByteArray &line, const std::atomic<bool> &stop)
{
    if (stop || device->write(line) != line.size())
        writeFailed = true;
    return !writeFailed;
}

bool ReportFile::finish(const std::atomic<bool> &stop)
{
    return !stop && !writeFailed;
}

void ReportFile::cancel()
{
    if (device == &saveFile)
        saveFile.cancelWriting();
    directFile.close();
}

bool ReportFile::commit()
{
    if (device == &directFile) {
        const bool flushed = !writeFailed && directFile.flush();
        directFile.close();
        return flushed && directFile.error() == QFileDevice::NoError;
    }

    // QSaveFile::commit() puts the temporary file in place even when its own final flush fails, so
    // the buffered tail is flushed and synced here first; without commit() the temporary file is
    // removed and the previous report stays.
    if (writeFailed || !saveFile.flush() || ::fsync(saveFile.handle()) != 0) {
        saveFile.cancelWriting();
        return false;
    }
    return saveFile.commit();
}
