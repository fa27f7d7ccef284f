#include "sleepinhibitor.h"

#include "busprobe.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QVariantMap>

#include <mutex>
#include <optional>
#include <thread>

namespace {

// How long a bus that answered may take to grant the lock.
constexpr int callTimeoutMilliseconds = 500;
// The portal's flags for suspending and for going idle.
constexpr uint portalSuspend = 4;
constexpr uint portalIdle = 8;

} // namespace

// What the background thread was granted, and whether it is still wanted once it is.
struct SleepInhibitor::Lock
{
    std::mutex mutex;
    bool wanted = true;
    // logind's lock lasts as long as this descriptor is open.
    QDBusUnixFileDescriptor descriptor;
    // The portal's lasts until its request is closed.
    std::optional<QDBusConnection> portalBus;
    QString portalRequest;

    void release()
    {
        descriptor = QDBusUnixFileDescriptor();
        if (portalBus) {
            // Sent without waiting for the reply: a bus that hangs now holds nothing up.
            portalBus->send(QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.portal.Desktop"),
                portalRequest, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Close")));
            portalBus.reset();
        }
    }
};

SleepInhibitor::SleepInhibitor() : lock(std::make_shared<Lock>())
{
    // Detached: a bus that is slow to answer keeps only this thread, and the lock it brings back then
    // is released at once if the run has ended meanwhile.
    std::thread([lock = lock] { take(lock); }).detach();
}

SleepInhibitor::~SleepInhibitor()
{
    const std::lock_guard<std::mutex> guard(lock->mutex);
    lock->wanted = false;
    lock->release();
}

void SleepInhibitor::take(const std::shared_ptr<Lock> &lock)
{
    QDBusUnixFileDescriptor descriptor;
    std::optional<QDBusConnection> portalBus;
    QString portalRequest;
    if (const auto system = BusProbe::connect(QDBusConnection::SystemBus)) {
        QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.login1"),
            QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.freedesktop.login1.Manager"),
            QStringLiteral("Inhibit"));
        //: Why the machine is kept awake, as the desktop tells it.
        call << QStringLiteral("sleep:idle") << QStringLiteral("Ostrevo")
             << QCoreApplication::translate("SleepInhibitor", "Hashing files") << QStringLiteral("block");
        const QDBusMessage reply = system->call(call, QDBus::Block, callTimeoutMilliseconds);
        if (reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() == 1)
            descriptor = qdbus_cast<QDBusUnixFileDescriptor>(reply.arguments().constFirst());
    }
    if (!descriptor.isValid()) {
        if (const auto session = BusProbe::connect(QDBusConnection::SessionBus)) {
            QDBusMessage call
                = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.portal.Desktop"),
                    QStringLiteral("/org/freedesktop/portal/desktop"),
                    QStringLiteral("org.freedesktop.portal.Inhibit"), QStringLiteral("Inhibit"));
            call << QString() << (portalSuspend | portalIdle)
                 << QVariantMap{{QStringLiteral("reason"),
                        QCoreApplication::translate("SleepInhibitor", "Hashing files")}};
            const QDBusMessage reply = session->call(call, QDBus::Block, callTimeoutMilliseconds);
            if (reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() == 1) {
                portalRequest = qdbus_cast<QDBusObjectPath>(reply.arguments().constFirst()).path();
                if (!portalRequest.isEmpty())
                    portalBus = session;
            }
        }
    }

    const std::lock_guard<std::mutex> guard(lock->mutex);
    lock->descriptor = descriptor;
    lock->portalBus = portalBus;
    lock->portalRequest = portalRequest;
    if (!lock->wanted)
        lock->release();
}
