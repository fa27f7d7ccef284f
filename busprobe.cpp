#include "busprobe.h"

#include <QList>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>

namespace {

// A bus that is up answers within a few milliseconds, even on a busy machine.
constexpr int answerTimeoutMilliseconds = 250;

// The value of key in one address such as "unix:path=/run/bus,guid=...", percent-decoded.
QByteArray addressValue(const QByteArray &address, const QByteArray &key)
{
    const qsizetype colon = address.indexOf(':');
    if (colon < 0)
        return QByteArray();
    for (const QByteArray &pair : address.mid(colon + 1).split(',')) {
        if (pair.startsWith(key + '='))
            return QByteArray::fromPercentEncoding(pair.mid(key.size() + 1));
    }
    return QByteArray();
}

class Socket
{
public:
    Socket() : fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) { }
    ~Socket()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;

    const int fd;
};

} // namespace

std::optional<QDBusConnection> BusProbe::connect(QDBusConnection::BusType type)
{
    // The inhibitor and the launcher entry connect side by side; one of them makes the connection.
    static std::mutex connecting;
    const std::lock_guard<std::mutex> lock(connecting);
    const QString name = connectionName(type);
    for (const QByteArray &address : addressesOf(type).split(';')) {
        // Without a bus that answers, Qt's D-Bus module is not touched at all.
        if (!answers(address, answerTimeoutMilliseconds))
            continue;
        // A connection made for an earlier run is used again as long as it holds.
        const QDBusConnection existing(name);
        if (existing.isConnected())
            return existing;
        QDBusConnection::disconnectFromBus(name);
        QDBusConnection bus = QDBusConnection::connectToBus(QString::fromUtf8(address), name);
        if (bus.isConnected())
            return bus;
        QDBusConnection::disconnectFromBus(name);
    }
    return std::nullopt;
}

QByteArray BusProbe::addressesOf(QDBusConnection::BusType type)
{
    if (type == QDBusConnection::SystemBus) {
        const QByteArray address = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
        return address.isEmpty() ? QByteArrayLiteral("unix:path=/var/run/dbus/system_bus_socket") : address;
    }
    const QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address.isEmpty())
        return address;
    // Where a per-user bus lives when the session names none.
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    return runtime.isEmpty() ? QByteArray() : "unix:path=" + runtime.toPercentEncoding("/") + "/bus";
}

bool BusProbe::answers(const QByteArray &address, int timeoutMilliseconds)
{
    sockaddr_un socketAddress{};
    socketAddress.sun_family = AF_UNIX;
    socklen_t length = 0;
    const QByteArray path = addressValue(address, "path");
    const QByteArray abstract = addressValue(address, "abstract");
    if (!address.startsWith("unix:"))
        return false;
    if (!path.isEmpty() && size_t(path.size()) < sizeof socketAddress.sun_path) {
        std::memcpy(socketAddress.sun_path, path.constData(), path.size());
        length = socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    } else if (!abstract.isEmpty() && size_t(abstract.size()) < sizeof socketAddress.sun_path) {
        // An abstract name starts with a zero byte and is as long as it says, without a terminator.
        std::memcpy(socketAddress.sun_path + 1, abstract.constData(), abstract.size());
        length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + abstract.size());
    } else {
        return false;
    }

    const Socket socket;
    // A listening socket whose server does not take connections may still accept one into its
    // backlog: only an answer shows that the server is there.
    if (socket.fd < 0 || ::connect(socket.fd, reinterpret_cast<sockaddr *>(&socketAddress), length) != 0)
        return false;
    const QByteArray uid = QByteArray::number(uint(::getuid())).toHex();
    const QByteArray hello = QByteArray(1, '\0') + "AUTH EXTERNAL " + uid + "\r\n";
    if (::send(socket.fd, hello.constData(), size_t(hello.size()), MSG_NOSIGNAL) != hello.size())
        return false;

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    QByteArray reply;
    while (!reply.contains("\r\n")) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd readable{socket.fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&readable, 1, int(left.count())) <= 0)
            return false;
        char buffer[256];
        const ssize_t got = ::recv(socket.fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            return false;
        reply.append(buffer, got);
    }
    // "OK" or "REJECTED": either way a server is there to talk to.
    return true;
}

QString BusProbe::connectionName(QDBusConnection::BusType type)
{
    return type == QDBusConnection::SystemBus ? QStringLiteral("ostrevo-system")
                                              : QStringLiteral("ostrevo-session");
}
