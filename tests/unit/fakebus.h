#ifndef FAKEBUS_H
#define FAKEBUS_H

#include <QByteArray>
#include <QProcess>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

// A bus daemon that is stuck or gone, on a listening Unix socket at a path, or at an abstract name when
// the path starts with '@'. It takes one connection at a time and answers as its kind says.
class FakeBus
{
public:
    enum Kind {
        Hung, // never takes a connection, as a daemon that has stopped
        FirstLine, // answers the handshake's first line (AUTH) with OK, then nothing
        Handshake, // answers the whole handshake, then nothing: Hello goes unanswered
        HangsUp, // answers AUTH with OK, then closes the connection
        Refuses, // answers AUTH with REJECTED
    };

    FakeBus(const QByteArray &name, Kind kind) : fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
        if (name.startsWith('@'))
            address.sun_path[0] = '\0';
        const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + name.size());
        listening = ::bind(fd, reinterpret_cast<sockaddr *>(&address), length) == 0 && ::listen(fd, 4) == 0;
        if (listening && kind != Hung)
            server = std::thread([this, kind] { serve(kind); });
    }
    ~FakeBus()
    {
        closing = true;
        ::shutdown(fd, SHUT_RDWR);
        const int open = client.exchange(-1);
        if (open >= 0)
            ::shutdown(open, SHUT_RDWR);
        if (server.joinable())
            server.join();
        ::close(fd);
    }
    FakeBus(const FakeBus &) = delete;
    FakeBus &operator=(const FakeBus &) = delete;

    bool listening = false;
    // Connections taken so far.
    std::atomic<int> connections{0};

private:
    void serve(Kind kind)
    {
        while (!closing) {
            const int taken = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (taken < 0)
                return;
            client = taken;
            ++connections;
            answer(taken, kind);
            if (client.exchange(-1) >= 0)
                ::shutdown(taken, SHUT_RDWR);
            ::close(taken);
        }
    }

    // Answers line by line until the client goes, or the kind says to hang up.
    static void answer(int socket, Kind kind)
    {
        QByteArray pending;
        int lines = 0;
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
            if (got <= 0)
                return;
            pending.append(buffer, got);
            for (qsizetype end = pending.indexOf("\r\n"); end >= 0; end = pending.indexOf("\r\n")) {
                const QByteArray line = pending.left(end);
                pending.remove(0, end + 2);
                const QByteArray reply = replyTo(line, lines++, kind);
                if (kind == HangsUp && lines == 1) {
                    ::send(socket, reply.constData(), size_t(reply.size()), MSG_NOSIGNAL);
                    return;
                }
                if (!reply.isEmpty())
                    ::send(socket, reply.constData(), size_t(reply.size()), MSG_NOSIGNAL);
            }
        }
    }

    static QByteArray replyTo(const QByteArray &line, int index, Kind kind)
    {
        if (kind == Refuses)
            return index == 0 ? QByteArray("REJECTED EXTERNAL\r\n") : QByteArray();
        if (index == 0)
            return "OK 0123456789abcdef0123456789abcdef\r\n";
        if (kind == Handshake && line.startsWith("NEGOTIATE_UNIX_FD"))
            return "AGREE_UNIX_FD\r\n";
        return QByteArray();
    }

    const int fd;
    std::atomic<bool> closing{false};
    std::atomic<int> client{-1};
    std::thread server;
};

// A bus daemon of the test's own, at address.
class TestBus
{
public:
    explicit TestBus(const QByteArray &address)
    {
        daemon.start(QStringLiteral("dbus-daemon"),
            {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                QStringLiteral("--print-address=1"),
                QStringLiteral("--address=") + QString::fromUtf8(address)});
        // The daemon prints its address once it takes connections.
        up = daemon.waitForReadyRead(30000) && daemon.readLine().startsWith("unix:");
    }
    ~TestBus()
    {
        daemon.terminate();
        daemon.waitForFinished(30000);
    }
    TestBus(const TestBus &) = delete;
    TestBus &operator=(const TestBus &) = delete;

    bool up = false;

private:
    QProcess daemon;
};

#endif
