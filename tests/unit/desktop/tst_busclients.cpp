// SleepInhibitor and LauncherEntry: however stuck a bus is, neither leaves a thread behind.
#include "fakebus.h"
#include "launcherentry.h"
#include "sleepinhibitor.h"

#include <QtTest>

#include <memory>
#include <optional>

namespace {

int threadCount()
{
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

} // namespace

// The program's own users of the system and session buses: however stuck a bus is, each of them ends
// its thread when it goes, so that none outlives the application.
class tst_BusClients : public QObject
{
    Q_OBJECT

private slots:
    void threadsEndWithTheirOwner_data();
    void threadsEndWithTheirOwner();
};

void tst_BusClients::threadsEndWithTheirOwner_data()
{
    QTest::addColumn<bool>("inhibitor");
    QTest::addColumn<int>("system");
    QTest::addColumn<int>("session");

    constexpr int none = -1;
    QTest::newRow("sleep lock, system bus answers only the first line")
        << true << int(FakeBus::FirstLine) << none;
    QTest::newRow("sleep lock, system bus does not answer Hello") << true << int(FakeBus::Handshake) << none;
    QTest::newRow("sleep lock, session bus answers only the first line")
        << true << none << int(FakeBus::FirstLine);
    QTest::newRow("sleep lock, session bus does not answer Hello") << true << none << int(FakeBus::Handshake);
    // The launcher entry asks the session bus alone.
    QTest::newRow("launcher entry, session bus answers only the first line")
        << false << none << int(FakeBus::FirstLine);
    QTest::newRow("launcher entry, session bus does not answer Hello")
        << false << none << int(FakeBus::Handshake);
}

void tst_BusClients::threadsEndWithTheirOwner()
{
    QFETCH(bool, inhibitor);
    QFETCH(int, system);
    QFETCH(int, session);

    const QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QByteArray path = QFile::encodeName(folder.path());
    // A stuck bus where asked for; none at all in place of the other.
    std::optional<FakeBus> stuck;
    const auto place = [&](const char *variable, int kind, const QByteArray &name) {
        qputenv(variable, "unix:path=" + path + '/' + name);
        if (kind >= 0)
            stuck.emplace(path + '/' + name, FakeBus::Kind(kind));
    };
    place("DBUS_SYSTEM_BUS_ADDRESS", system, "system");
    place("DBUS_SESSION_BUS_ADDRESS", session, "session");
    QVERIFY(stuck->listening);

    const int before = threadCount();
    std::unique_ptr<SleepInhibitor> lock;
    std::unique_ptr<LauncherEntry> entry;
    if (inhibitor) {
        lock = std::make_unique<SleepInhibitor>();
    } else {
        entry = std::make_unique<LauncherEntry>();
        entry->setProgress(0.5);
        entry->askForAttention();
    }
    // Once its thread waits for the bus, or has given up on it.
    QTRY_VERIFY(stuck->connections.load() > 0);
    lock.reset();
    entry.reset();
    // A joined thread may still be listed for a moment, until the system has let it go.
    QTRY_VERIFY(threadCount() <= before);
}

QTEST_MAIN(tst_BusClients)

#include "tst_busclients.moc"
