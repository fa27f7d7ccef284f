#include "sleepinhibitor.h"

#include <QCoreApplication>

#include <systemd/sd-bus.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

// The portal's flags for suspending and for going idle.
constexpr unsigned portalSuspend = 4;
constexpr unsigned portalIdle = 8;

} // namespace

SleepInhibitor::SleepInhibitor()
    //: Why the machine is kept awake, as the desktop tells it.
    : reason(QCoreApplication::translate("SleepInhibitor", "Hashing files").toUtf8()),
      thread([this] { hold(); })
{ }

SleepInhibitor::~SleepInhibitor()
{
    bus.stop();
    thread.join();
}

// Takes a lock and holds it until the inhibitor goes.
void SleepInhibitor::hold()
{
    if (!takeLogindLock())
        takePortalLock();
    while (bus.waitForWake()) {
    }
    release();
}

bool SleepInhibitor::takeLogindLock()
{
    if (!bus.connect(BusProbe::SystemBus))
        return false;
    const BusProbe::Message call = bus.methodCall(
        "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit");
    if (!call
        || sd_bus_message_append(call.get(), "ssss", "sleep:idle", "Ostrevo", reason.constData(), "block")
            < 0)
        return false;
    const BusProbe::Message reply = bus.call(call);
    int descriptor = -1;
    if (!reply || sd_bus_message_read(reply.get(), "h", &descriptor) <= 0)
        return false;
    // The reply owns the descriptor it carries.
    logindLock = fcntl(descriptor, F_DUPFD_CLOEXEC, 3);
    return logindLock >= 0;
}

bool SleepInhibitor::takePortalLock()
{
    if (!bus.connect(BusProbe::SessionBus))
        return false;
    const BusProbe::Message call = bus.methodCall("org.freedesktop.portal.Desktop",
        "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Inhibit", "Inhibit");
    // No window to name; the reason as the only option.
    if (!call
        || sd_bus_message_append(
               call.get(), "sua{sv}", "", portalSuspend | portalIdle, 1, "reason", "s", reason.constData())
            < 0)
        return false;
    const BusProbe::Message reply = bus.call(call);
    const char *request = nullptr;
    if (!reply || sd_bus_message_read(reply.get(), "o", &request) <= 0)
        return false;
    portalRequest = request;
    return true;
}

void SleepInhibitor::release()
{
    if (logindLock >= 0)
        ::close(logindLock);
    if (portalRequest.empty())
        return;
    const BusProbe::Message close = bus.methodCall(
        "org.freedesktop.portal.Desktop", portalRequest.c_str(), "org.freedesktop.portal.Request", "Close");
    if (close && sd_bus_message_set_expect_reply(close.get(), 0) >= 0)
        bus.send(close);
}
