/*
 * Runs a D-Bus client against real buses started for the purpose and fake ones stuck at a chosen
 * point, to check that its waits end by an answer, a deadline, a wake or a stop. Tests that need a
 * bus start it first, then put its address into the process environment, and only then create the
 * probe that connects. Those variables outlive a test, so each test sets the ones it depends on.
 * Waits meant to be ended from outside run on a second thread, which reports back through atomics.
 */
#include "busprobe.h"
#include "fakebus.h"

#include <QtTest>

#include <systemd/sd-bus.h>

#include <atomic>
#include <optional>
#include <thread>

namespace {

// A bus that does not answer in this time answers later, if at all.
constexpr std::chrono::hours noDeadline{1};
// A bus daemon just started may take longer than the program's deadline to answer its first client
// while the machine is loaded; a bus that is to be connected to is given this long.
constexpr std::chrono::milliseconds patientDeadline{30000};

} // namespace

class tst_BusProbe : public QObject
{
    Q_OBJECT

private slots:
    void connect_data();
    // Within this class the name hides QObject::connect, so a signal connection made here must be
    // written with its QObject:: prefix.
    void connect();
    void stopEndsEveryWait_data();
    void stopEndsEveryWait();
    void call_data();
    void call();
    void waitForWake();
    void addressesOf_data();
    void addressesOf();

private:
    // Shared by all rows of stopEndsEveryWait() and call(), so a socket name left by one row can
    // meet the next. connect() makes its own folder for each row instead.
    QTemporaryDir folder;
};

void tst_BusProbe::connect_data()
{
    // The socket to open: a file name in the row's folder, an abstract name after '@', or empty
    // for no bus at all. DIR and PID in the columns are filled in by connect().
    QTest::addColumn<QByteArray>("listen");
    QTest::addColumn<int>("fake");
    QTest::addColumn<QByteArray>("address");
    QTest::addColumn<bool>("connects");

    // Any negative number would do, as connect() takes only values from 0 up for a FakeBus::Kind.
    constexpr int real = -1;
    QTest::newRow("a bus") << QByteArray("bus") << real << QByteArray("unix:path=DIR/bus") << true;
    QTest::newRow("a percent-encoded path")
        << QByteArray("a bus") << real << QByteArray("unix:path=DIR/a%20bus") << true;
    // Abstract names live outside the temporary folder, so the process ID keeps two runs at the
    // same time apart.
    QTest::newRow("an abstract name") << QByteArray("@ostrevo-test-bus-PID") << real
                                      << QByteArray("unix:abstract=ostrevo-test-bus-PID") << true;
    // Nothing listens at the first address, so the probe has to go on to the next in the list.
    QTest::newRow("the second address")
        << QByteArray("bus") << real << QByteArray("unix:path=DIR/none;unix:path=DIR/bus") << true;
    QTest::newRow("a bus that answers only the first line")
        << QByteArray("bus") << int(FakeBus::FirstLine) << QByteArray("unix:path=DIR/bus") << false;
    QTest::newRow("a bus that does not answer Hello")
        << QByteArray("bus") << int(FakeBus::Handshake) << QByteArray("unix:path=DIR/bus") << false;
    QTest::newRow("a hung bus") << QByteArray("bus") << int(FakeBus::Hung) << QByteArray("unix:path=DIR/bus")
                                << false;
    QTest::newRow("a bus that hangs up")
        << QByteArray("bus") << int(FakeBus::HangsUp) << QByteArray("unix:path=DIR/bus") << false;
    QTest::newRow("a bus that refuses us")
        << QByteArray("bus") << int(FakeBus::Refuses) << QByteArray("unix:path=DIR/bus") << false;
    QTest::newRow("no socket") << QByteArray() << real << QByteArray("unix:path=DIR/bus") << false;
    QTest::newRow("nothing at a TCP port")
        << QByteArray() << real << QByteArray("tcp:host=127.0.0.1,port=1") << false;
    QTest::newRow("no address") << QByteArray() << real << QByteArray() << false;
}

// Connecting ends within the deadline whatever the bus does, and only a bus that answered Hello counts.
void tst_BusProbe::connect()
{
    QFETCH(QByteArray, listen);
    QFETCH(int, fake);
    QFETCH(QByteArray, address);
    QFETCH(bool, connects);

    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray path = QFile::encodeName(dir.path());
    const QByteArray pid = QByteArray::number(QCoreApplication::applicationPid());
    const QByteArray name = listen.replace("PID", pid);
    std::optional<FakeBus> fakeBus;
    std::optional<TestBus> realBus;
    if (!name.isEmpty()) {
        const QByteArray socket = name.startsWith('@') ? name : path + '/' + name;
        if (fake >= 0) {
            fakeBus.emplace(socket, FakeBus::Kind(fake));
            QVERIFY(fakeBus->listening);
        } else {
            // The address needs escaping where the socket name does not: "/tmp/x/a bus" becomes
            // "unix:path=/tmp/x/a%20bus", with the slashes kept. For an abstract name the '@' is
            // dropped, since the key already says it.
            realBus.emplace(socket.startsWith('@') ? "unix:abstract=" + socket.mid(1)
                                                   : "unix:path=" + socket.toPercentEncoding("/"));
            QVERIFY(realBus->up);
        }
    }
    qputenv("DBUS_SESSION_BUS_ADDRESS", address.replace("DIR", path).replace("PID", pid));
    // Rows that must fail keep the program's own deadline, so a stuck bus is tested with the limit
    // used in practice.
    BusProbe probe(connects ? patientDeadline : BusProbe::defaultDeadline);
    QCOMPARE(probe.connect(BusProbe::SessionBus), connects);
    QCOMPARE(bool(probe.signal("/a", "org.example.A", "B")), connects);
}

void tst_BusProbe::stopEndsEveryWait_data()
{
    QTest::addColumn<int>("fake");

    QTest::newRow("a bus that answers only the first line") << int(FakeBus::FirstLine);
    QTest::newRow("a bus that does not answer Hello") << int(FakeBus::Handshake);
    QTest::newRow("a hung bus") << int(FakeBus::Hung);
}

// With no deadline to end it, a wait on a stuck bus ends once the probe is stopped from another thread.
void tst_BusProbe::stopEndsEveryWait()
{
    QFETCH(int, fake);

    const QByteArray path = QFile::encodeName(folder.path()) + "/stuck";
    // Each row uses the same name, and a Unix socket cannot be bound to a path that already
    // exists.
    QFile::remove(QFile::decodeName(path));
    FakeBus bus(path, FakeBus::Kind(fake));
    QVERIFY(bus.listening);
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + path);
    BusProbe probe(noDeadline);
    std::atomic<bool> ended{false};
    std::thread waiting([&] {
        probe.connect(BusProbe::SystemBus);
        ended = true;
    });
    // For a hung bus no connection count is awaited, so the stop may even come before the thread
    // has begun to connect; it must hold then too.
    if (fake != FakeBus::Hung)
        QTRY_COMPARE(bus.connections.load(), 1);
    QVERIFY(!ended);
    probe.stop();
    QTRY_VERIFY(ended);
    // The thread refers to the probe and the flag on this stack, so it has to end before they go.
    waiting.join();
    // And so does every later one.
    QVERIFY(!probe.connect(BusProbe::SystemBus));
}

void tst_BusProbe::call_data()
{
    QTest::addColumn<QByteArray>("destination");
    QTest::addColumn<QByteArray>("member");
    QTest::addColumn<bool>("answered");

    QTest::newRow("a reply") << QByteArray("org.freedesktop.DBus") << QByteArray("GetId") << true;
    // Nobody owns this name, so the bus itself replies with an error, which must count as no
    // reply.
    QTest::newRow("an error") << QByteArray("org.example.Nobody") << QByteArray("GetId") << false;
    // A peer on the bus that never reads what it is sent.
    QTest::newRow("no answer") << QByteArray("SILENT") << QByteArray("Ping") << false;
}

void tst_BusProbe::call()
{
    QFETCH(QByteArray, destination);
    QFETCH(QByteArray, member);
    QFETCH(bool, answered);

    // The row's name keeps the sockets apart. It may hold a space, as in "calls-a reply", hence
    // the encoding in the address below.
    const QByteArray socket = QFile::encodeName(folder.path()) + "/calls-" + QTest::currentDataTag();
    const QByteArray address = "unix:path=" + socket.toPercentEncoding("/");
    const TestBus bus(address);
    QVERIFY(bus.up);
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    sd_bus *silent = nullptr;
    QVERIFY(sd_bus_new(&silent) >= 0);
    QVERIFY(sd_bus_set_address(silent, address.constData()) >= 0);
    QVERIFY(sd_bus_set_bus_client(silent, 1) >= 0);
    QVERIFY(sd_bus_start(silent) >= 0);
    const char *silentName = nullptr;
    // Waits until the bus has answered Hello and assigned the name. From here on nothing processes
    // this connection, so a Ping sent to it stays unanswered.
    QVERIFY(sd_bus_get_unique_name(silent, &silentName) >= 0);
    if (destination == "SILENT")
        destination = silentName;

    BusProbe probe(std::chrono::milliseconds(500));
    QVERIFY(probe.connect(BusProbe::SessionBus));
    const BusProbe::Message reply
        = probe.call(probe.methodCall(destination.constData(), "/org/freedesktop/DBus",
            member == "Ping" ? "org.freedesktop.DBus.Peer" : "org.freedesktop.DBus", member.constData()));
    QCOMPARE(bool(reply), answered);
    // Kept open until the call has ended: had it closed earlier, the bus could have answered with
    // an error in its place, and no deadline would have been tested.
    sd_bus_close_unref(silent);
}

// A wake from another thread ends the wait, also one that came before it; a stop ends it for good.
void tst_BusProbe::waitForWake()
{
    BusProbe probe;
    probe.wake();
    QVERIFY(probe.waitForWake());
    std::atomic<int> woken{0};
    std::thread waiting([&] {
        while (probe.waitForWake())
            ++woken;
    });
    // The earlier wake was used up by the first wait, so this one alone brings the count to 1; a
    // wake left over would make it 2.
    probe.wake();
    QTRY_COMPARE(woken.load(), 1);
    probe.stop();
    waiting.join();
    QCOMPARE(woken.load(), 1);
    QVERIFY(!probe.waitForWake());
}

void tst_BusProbe::addressesOf_data()
{
    QTest::addColumn<int>("bus");
    QTest::addColumn<QByteArray>("system");
    QTest::addColumn<QByteArray>("session");
    QTest::addColumn<QByteArray>("runtime");
    // An empty value in the three columns before this one means that the variable is unset.
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("the system bus where the environment says")
        << int(BusProbe::SystemBus) << QByteArray("unix:path=/tmp/system") << QByteArray() << QByteArray()
        << QByteArray("unix:path=/tmp/system");
    QTest::newRow("the system bus by default")
        << int(BusProbe::SystemBus) << QByteArray() << QByteArray() << QByteArray()
        << QByteArray("unix:path=/var/run/dbus/system_bus_socket");
    QTest::newRow("the session bus where the environment says")
        << int(BusProbe::SessionBus) << QByteArray() << QByteArray("unix:abstract=x;unix:path=/y")
        << QByteArray("/run/user/1000") << QByteArray("unix:abstract=x;unix:path=/y");
    // The space in the folder is escaped and "/bus" added: "1 000" gives "1%20000", that is "%20"
    // followed by "000".
    QTest::newRow("the session's own bus in the runtime folder")
        << int(BusProbe::SessionBus) << QByteArray() << QByteArray() << QByteArray("/run/user/1 000")
        << QByteArray("unix:path=/run/user/1%20000/bus");
    QTest::newRow("no session bus") << int(BusProbe::SessionBus) << QByteArray() << QByteArray()
                                    << QByteArray() << QByteArray();
}

void tst_BusProbe::addressesOf()
{
    QFETCH(int, bus);
    QFETCH(QByteArray, system);
    QFETCH(QByteArray, session);
    QFETCH(QByteArray, runtime);
    QFETCH(QByteArray, expected);

    const auto set = [](const char *name, const QByteArray &value) {
        if (value.isEmpty())
            qunsetenv(name);
        else
            qputenv(name, value);
    };
    set("DBUS_SYSTEM_BUS_ADDRESS", system);
    set("DBUS_SESSION_BUS_ADDRESS", session);
    set("XDG_RUNTIME_DIR", runtime);
    QCOMPARE(BusProbe::addressesOf(BusProbe::Bus(bus)), expected);
}

QTEST_GUILESS_MAIN(tst_BusProbe)

#include "tst_busprobe.moc"
