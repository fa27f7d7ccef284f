/*
 * Checks BusProbe::answers() against Unix sockets that FakeBus serves, and BusProbe::addressesOf()
 * against environment variables set for each row. In the rows for answers(), DIR and PID stand for
 * the row's temporary folder and the test's process id; both are filled in before use, so that the
 * socket and the address name the same place. FakeBus has to be listening before the probe is
 * called, and lives until the row ends, when its destructor wakes and joins its thread. Rows
 * without a socket name start no FakeBus.
 */
#include "busprobe.h"

#include <QtTest>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace {

constexpr int probeTimeout = 100;

// A listening Unix socket at a path, or at an abstract name when the path starts with '@'. With an
// answer, it takes one connection and answers its first line with it; without one it never takes it,
// as a bus daemon that has stopped.
class FakeBus
{
public:
    // The name must fit in sun_path, 108 bytes on Linux, as it is copied whole. A failed bind() or
    // listen() shows only in listening, which the test checks before it probes.
    FakeBus(const QByteArray &name, const QByteArray &answer) : fd(::socket(AF_UNIX, SOCK_STREAM, 0))
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
        if (name.startsWith('@'))
            address.sun_path[0] = '\0';
        // The length counts the name's own bytes and no more, because in an abstract name each
        // byte counts, trailing zeros included. "@ab" gives 2 + 3 = 5: the family, then a zero
        // byte, 'a' and 'b'.
        const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + name.size());
        // The kernel completes connections up to the backlog without an accept(), so a client of a
        // bus that never answers still connects, and then waits.
        listening = ::bind(fd, reinterpret_cast<sockaddr *>(&address), length) == 0 && ::listen(fd, 4) == 0;
        // The thread takes its own copy of the answer, since the constructor's parameter may be
        // gone before a client comes.
        if (listening && !answer.isEmpty())
            server = std::thread([this, answer] { answerOnce(answer); });
    }
    // On Linux the shutdown makes an accept() that is still waiting fail, so the join does not
    // hang when no client came. The descriptor is closed after the join, as the thread uses it
    // until then.
    ~FakeBus()
    {
        ::shutdown(fd, SHUT_RDWR);
        if (server.joinable())
            server.join();
        ::close(fd);
    }
    // The thread holds a pointer to this object, and the descriptor may be closed just once, so
    // the object stays where it was built.
    FakeBus(const FakeBus &) = delete;
    FakeBus &operator=(const FakeBus &) = delete;

    bool listening = false;

private:
    void answerOnce(const QByteArray &answer)
    {
        const int client = ::accept(fd, nullptr, nullptr);
        if (client < 0)
            return;
        char first[64];
        // A client that leaves without sending gets no answer. MSG_NOSIGNAL turns a write to a
        // client that has gone into an error instead of a SIGPIPE that would end the test.
        if (::recv(client, first, sizeof first, 0) > 0)
            ::send(client, answer.constData(), size_t(answer.size()), MSG_NOSIGNAL);
        ::close(client);
    }

    const int fd;
    std::thread server;
};

} // namespace

class tst_BusProbe : public QObject
{
    Q_OBJECT

private slots:
    void answers_data();
    void answers();
    void addressesOf_data();
    void addressesOf();
};

void tst_BusProbe::answers_data()
{
    QTest::addColumn<QByteArray>("listen");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QByteArray>("address");
    QTest::addColumn<bool>("answers");

    QTest::newRow("a bus that accepts") << QByteArray("bus") << QByteArray("OK 0123abcd\r\n")
                                        << QByteArray("unix:path=DIR/bus,guid=0123abcd") << true;
    QTest::newRow("a bus that refuses us is there too")
        << QByteArray("bus") << QByteArray("REJECTED EXTERNAL\r\n") << QByteArray("unix:path=DIR/bus")
        << true;
    QTest::newRow("a percent-encoded path")
        << QByteArray("a bus") << QByteArray("OK 1\r\n") << QByteArray("unix:path=DIR/a%20bus") << true;
    // Abstract names lie outside the temporary folder, so the process id keeps two runs at the
    // same time apart.
    QTest::newRow("an abstract name") << QByteArray("@ostrevo-test-bus-PID") << QByteArray("OK 1\r\n")
                                      << QByteArray("unix:abstract=ostrevo-test-bus-PID") << true;
    // An empty answer starts no thread: the socket listens, but nobody accepts.
    QTest::newRow("a hung bus") << QByteArray("bus") << QByteArray() << QByteArray("unix:path=DIR/bus")
                                << false;
    // The answer lacks its line end, and the connection closes right after it.
    QTest::newRow("a bus that hangs up")
        << QByteArray("bus") << QByteArray("OK") << QByteArray("unix:path=DIR/bus") << false;
    QTest::newRow("no socket") << QByteArray() << QByteArray() << QByteArray("unix:path=DIR/bus") << false;
    QTest::newRow("not a Unix socket")
        << QByteArray() << QByteArray() << QByteArray("tcp:host=localhost,port=1") << false;
    QTest::newRow("no address") << QByteArray() << QByteArray() << QByteArray() << false;
}

void tst_BusProbe::answers()
{
    QFETCH(QByteArray, listen);
    QFETCH(QByteArray, answer);
    QFETCH(QByteArray, address);
    QFETCH(bool, answers);

    const QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QByteArray dir = QFile::encodeName(folder.path());
    const QByteArray pid = QByteArray::number(QCoreApplication::applicationPid());
    const QByteArray name = listen.replace("PID", pid);
    // Declared after the folder, so the server is gone before the folder is removed, also when a
    // check returns early.
    std::optional<FakeBus> bus;
    if (!name.isEmpty()) {
        bus.emplace(name.startsWith('@') ? name : dir + '/' + name, answer);
        QVERIFY(bus->listening);
    }
    QCOMPARE(BusProbe::answers(address.replace("DIR", dir).replace("PID", pid), probeTimeout), answers);
}

void tst_BusProbe::addressesOf_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("system");
    QTest::addColumn<QByteArray>("session");
    QTest::addColumn<QByteArray>("runtime");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("the system bus where the environment says")
        << int(QDBusConnection::SystemBus) << QByteArray("unix:path=/tmp/system") << QByteArray()
        << QByteArray() << QByteArray("unix:path=/tmp/system");
    QTest::newRow("the system bus by default")
        << int(QDBusConnection::SystemBus) << QByteArray() << QByteArray() << QByteArray()
        << QByteArray("unix:path=/var/run/dbus/system_bus_socket");
    // The runtime folder is set as well, to show that the session variable goes before it.
    QTest::newRow("the session bus where the environment says")
        << int(QDBusConnection::SessionBus) << QByteArray() << QByteArray("unix:abstract=x;unix:path=/y")
        << QByteArray("/run/user/1000") << QByteArray("unix:abstract=x;unix:path=/y");
    // The space in the folder has to come out as %20 in the address.
    QTest::newRow("the session's own bus in the runtime folder")
        << int(QDBusConnection::SessionBus) << QByteArray() << QByteArray() << QByteArray("/run/user/1 000")
        << QByteArray("unix:path=/run/user/1%20000/bus");
    QTest::newRow("no session bus") << int(QDBusConnection::SessionBus) << QByteArray() << QByteArray()
                                    << QByteArray() << QByteArray();
}

void tst_BusProbe::addressesOf()
{
    QFETCH(int, type);
    QFETCH(QByteArray, system);
    QFETCH(QByteArray, session);
    QFETCH(QByteArray, runtime);
    QFETCH(QByteArray, expected);

    // An empty column removes the variable instead of setting it to nothing. All three are set or
    // removed in each row, so nothing carries over from the row before or from the caller's
    // environment.
    const auto set = [](const char *name, const QByteArray &value) {
        if (value.isEmpty())
            qunsetenv(name);
        else
            qputenv(name, value);
    };
    set("DBUS_SYSTEM_BUS_ADDRESS", system);
    set("DBUS_SESSION_BUS_ADDRESS", session);
    set("XDG_RUNTIME_DIR", runtime);
    QCOMPARE(BusProbe::addressesOf(QDBusConnection::BusType(type)), expected);
}

QTEST_GUILESS_MAIN(tst_BusProbe)

#include "tst_busprobe.moc"
