/*
 * Broadcasts a progress fraction as a D-Bus signal, over a session connection that a background
 * thread opens and hands to the sender through a mutex-guarded slot.
 */
#include "launcherentry.h"

#include "busprobe.h"

#include <QDBusMessage>
#include <QVariantMap>

#include <mutex>
#include <optional>
#include <thread>

namespace {

constexpr qint64 sendInterval = 250;

} // namespace

// Owned jointly with the connecting thread, which can thus still store its result after the
// LauncherEntry is gone.
struct LauncherEntry::Bus
{
    std::mutex mutex;
    std::optional<QDBusConnection> connection;
};

LauncherEntry::LauncherEntry() : bus(std::make_shared<Bus>())
{
    // Detached, so that a session bus that is slow to answer keeps only this thread.
    std::thread([bus = bus] {
        auto connection = BusProbe::connect(QDBusConnection::SessionBus);
        // Locked only once connecting is over, so send() never waits out a slow bus.
        const std::lock_guard<std::mutex> guard(bus->mutex);
        bus->connection = std::move(connection);
    }).detach();
}

LauncherEntry::~LauncherEntry()
{
    // Still -1 if no update went out, leaving nothing to take back.
    if (sentFraction >= 0)
        send(0, false);
}

void LauncherEntry::setProgress(double fraction)
{
    // A value arriving 100 ms after the last send is dropped, not deferred.
    if (fraction == sentFraction || (sinceSent.isValid() && !sinceSent.hasExpired(sendInterval)))
        return;
    send(fraction, true);
}

void LauncherEntry::send(double fraction, bool visible)
{
    const std::lock_guard<std::mutex> guard(bus->mutex);
    // Leaves fraction and timer unrecorded, so the next setProgress() tries again at once.
    if (!bus->connection)
        return;
    QDBusMessage update
        = QDBusMessage::createSignal(QStringLiteral("/com/canonical/unity/launcherentry/ostrevo"),
            QStringLiteral("com.canonical.Unity.LauncherEntry"), QStringLiteral("Update"));
    update << QStringLiteral("application://ostrevo.desktop")
           << QVariantMap{
                  {QStringLiteral("progress"), fraction}, {QStringLiteral("progress-visible"), visible}};
    // Queued by the connection: sending never waits for the bus.
    bus->connection->send(update);
    sentFraction = fraction;
    sinceSent.start();
}
