#ifndef FIFORESCUE_H
#define FIFORESCUE_H

#include <QByteArray>
#include <QFile>
#include <QString>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/syscall.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

// An open of a FIFO blocks in open(2) until its other end opens. Should the code under test wait there,
// this opens the other end after a grace period and keeps it open until it is destroyed, so that the
// open returns and the test fails instead of hanging. Towards anything but a FIFO it does nothing.
class FifoRescue
{
public:
    // otherEnd: O_RDONLY to come as a reader, O_WRONLY to come as a writer.
    FifoRescue(const QString &path, int otherEnd) : path(QFile::encodeName(path)), otherEnd(otherEnd)
    {
        thread = std::thread([this] { rescueWhenStuck(); });
    }

    ~FifoRescue()
    {
        stop();
        if (rescuer >= 0)
            ::close(rescuer);
    }

    // Whether the other end had to come for the code under test to go on.
    bool steppedIn()
    {
        stop();
        return rescuer >= 0;
    }

    FifoRescue(const FifoRescue &) = delete;
    FifoRescue &operator=(const FifoRescue &) = delete;

private:
    void stop()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        finished.notify_one();
        if (thread.joinable())
            thread.join();
    }

    void rescueWhenStuck()
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (finished.wait_for(lock, std::chrono::seconds(5), [this] { return done; }))
            return;
        struct stat status;
        if (::lstat(path.constData(), &status) == 0 && S_ISFIFO(status.st_mode))
            rescuer = ::open(path.constData(), otherEnd | O_NONBLOCK | O_CLOEXEC);
    }

    const QByteArray path;
    const int otherEnd;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    int rescuer = -1;
    std::thread thread;
};

// Whether the process sleeps in open(2), as a FIFO's writer does until a reader comes. Once woken it
// shows as running, or in another call.
inline bool sleepsInOpen(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/stat").arg(pid));
    QFile call(QStringLiteral("/proc/%1/syscall").arg(pid));
    if (!status.open(QIODevice::ReadOnly) || !call.open(QIODevice::ReadOnly))
        return false;
    // The state follows the command name, which is in parentheses and may itself hold any character.
    const QByteArray fields = status.readAll();
    const qsizetype nameEnd = fields.lastIndexOf(") ");
    if (nameEnd < 0 || fields.mid(nameEnd + 2, 2) != "S ")
        return false;
    bool isNumber = false;
    const long number = call.readAll().split(' ').value(0).toLong(&isNumber);
#ifdef SYS_open
    if (isNumber && number == SYS_open)
        return true;
#endif
    return isNumber && number == SYS_openat;
}

#endif
