#ifndef TESTFILES_H
#define TESTFILES_H

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QString>
#include <QStringList>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

inline bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size() && file.flush();
}

inline QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// A file of zeros that takes no room on the disk however large, so that a long run costs nothing to set
// up.
inline bool makeSparse(const QString &path, qint64 size)
{
    return writeFile(path, QByteArray()) && QFile::resize(path, size);
}

inline bool makeFifo(const QString &path)
{
    return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
}

inline struct stat linkStatus(const QString &path)
{
    struct stat status = {};
    ::lstat(QFile::encodeName(path).constData(), &status);
    return status;
}

// Whether a snapshot tells files apart by their inodes: a report put back with the same bytes under a new
// inode then shows. Ignored where a new file may stand in for the report.
enum class Inodes { Ignored, Shown };

// Every entry under a folder with its type, mode, owner, group, link count and content, to show that
// nothing there changed, a temporary file left beside the report included. The files named in rewritten
// (relative to the folder) are shown holding content instead of what they hold: taken before a run, that
// is how the folder should look after it.
inline QStringList snapshot(const QString &folder, Inodes inodes = Inodes::Ignored,
    const QStringList &rewritten = {}, const QByteArray &content = {})
{
    QStringList entries;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString name = QDir(folder).relativeFilePath(path);
        const struct stat status = linkStatus(path);
        QString entry = QStringLiteral("%1 mode %2 owner %3:%4 links %5")
                            .arg(name)
                            .arg(status.st_mode, 0, 8)
                            .arg(status.st_uid)
                            .arg(status.st_gid)
                            .arg(status.st_nlink);
        if (inodes == Inodes::Shown)
            entry += QStringLiteral(" inode %1").arg(status.st_ino);
        if (S_ISLNK(status.st_mode))
            entry += QStringLiteral(" -> ") + QFile::symLinkTarget(path);
        else if (S_ISREG(status.st_mode))
            entry += QStringLiteral(" ")
                + QString::fromLatin1((rewritten.contains(name) ? content : readFile(path)).toHex());
        entries.append(entry);
    }
    entries.sort();
    return entries;
}

// Tried for real, as root passes the mode bits unless it runs without the capabilities that let it.
inline bool takesNewFiles(const QString &folder)
{
    const QByteArray probe = QFile::encodeName(folder + QStringLiteral("/probe"));
    const int fd = ::open(probe.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    ::close(fd);
    ::unlink(probe.constData());
    return true;
}

// A limit on the size of the files this process writes, so that a write of the report fails for real.
// SIGXFSZ is ignored meanwhile, so that the write returns an error instead of ending the process.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        signalIgnored = ::sigaction(SIGXFSZ, &ignore, &previousAction) == 0;
        if (!signalIgnored || ::getrlimit(RLIMIT_FSIZE, &previousLimit) != 0)
            return;
        struct rlimit lowered = previousLimit;
        lowered.rlim_cur = bytes;
        active = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
    }
    ~FileSizeLimit()
    {
        if (active)
            ::setrlimit(RLIMIT_FSIZE, &previousLimit);
        if (signalIgnored)
            ::sigaction(SIGXFSZ, &previousAction, nullptr);
    }

    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

    bool active = false;

private:
    bool signalIgnored = false;
    struct rlimit previousLimit = {};
    struct sigaction previousAction = {};
};

class FileDescriptor
{
public:
    explicit FileDescriptor(int fd = -1) : fd(fd) { }
    ~FileDescriptor() { close(); }

    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;

    void close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

    int fd;
};

// The read end of a FIFO, open without waiting for a writer. It reads only when asked, so what is
// written meanwhile stays in the pipe.
inline int openReader(const QString &fifo)
{
    return ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

inline int bytesInPipe(int fd)
{
    int count = -1;
    return ::ioctl(fd, FIONREAD, &count) == 0 ? count : -1;
}

#endif
