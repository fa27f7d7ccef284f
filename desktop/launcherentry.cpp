/*
 * Turns progress and requests for attention into launcher-entry signals on the session bus. The
 * public methods queue small updates under a mutex and wake the worker thread, which takes the
 * whole queue and sends it in order. What was last shown is remembered on the caller's side,
 * without the lock.
 */
#include "launcherentry.h"

#include <QGuiApplication>

#include <systemd/sd-bus.h>

namespace {

constexpr qint64 sendInterval = 250;

} // namespace

LauncherEntry::LauncherEntry() : thread([this] { run(); }) { }

// The clearing updates must be queued before stop(), so that the last sendAll() in run() still
// finds them.
LauncherEntry::~LauncherEntry()
{
    clearProgress();
    clearAttention();
    bus.stop();
    thread.join();
}

void LauncherEntry::run()
{
    if (!bus.connect(BusProbe::SessionBus))
        return;
    // A wake() during connect() is remembered, so updates posted meanwhile go out at once.
    while (bus.waitForWake())
        sendAll();
    // The updates posted on the way out.
    sendAll();
}

void LauncherEntry::setProgress(double fraction)
{
    // A fraction that comes too early is dropped, not kept: after 0.50 at 0 ms, 0.51 at 100 ms is
    // lost and 0.52 at 260 ms goes out.
    if (fraction == sentFraction || (sinceSent.isValid() && !sinceSent.hasExpired(sendInterval)))
        return;
    post({fraction, true, std::nullopt});
    sentFraction = fraction;
    sinceSent.start();
}

void LauncherEntry::askForAttention()
{
    // A program that is active again has the user's attention already.
    if (QGuiApplication::applicationState() == Qt::ApplicationActive) {
        clearProgress();
        return;
    }
    urgent = true;
    post({sentFraction >= 0 ? std::optional<double>(0) : std::nullopt, false, true});
    sentFraction = -1;
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive)
            clearAttention();
    });
}

// Other updates keep their place: 0.2, 0.3, hide, 0.1 waits as 0.3, hide, 0.1.
void LauncherEntry::post(const Update &update)
{
    {
        const std::lock_guard<std::mutex> guard(mutex);
        // Of the progress updates that wait in a row, only the latest is worth sending.
        if (update.progressVisible == true && !pending.empty() && pending.back().progressVisible == true)
            pending.back() = update;
        else
            pending.push_back(update);
    }
    bus.wake();
}

void LauncherEntry::clearProgress()
{
    if (sentFraction < 0)
        return;
    post({0, false, std::nullopt});
    sentFraction = -1;
}

void LauncherEntry::clearAttention()
{
    if (!urgent)
        return;
    post({std::nullopt, std::nullopt, false});
    urgent = false;
}

void LauncherEntry::sendAll()
{
    std::deque<Update> updates;
    {
        const std::lock_guard<std::mutex> guard(mutex);
        // Swapping frees the lock before the sending, so a slow bus does not hold up post().
        updates.swap(pending);
    }
    for (const Update &update : updates) {
        const BusProbe::Message signal = bus.signal(
            "/com/canonical/unity/launcherentry/ostrevo", "com.canonical.Unity.LauncherEntry", "Update");
        if (!signal || sd_bus_message_append(signal.get(), "s", "application://ostrevo.desktop") < 0
            || sd_bus_message_open_container(signal.get(), 'a', "{sv}") < 0)
            return;
        if (update.progress)
            sd_bus_message_append(signal.get(), "{sv}", "progress", "d", *update.progress);
        if (update.progressVisible)
            sd_bus_message_append(
                signal.get(), "{sv}", "progress-visible", "b", int(*update.progressVisible));
        if (update.urgent)
            sd_bus_message_append(signal.get(), "{sv}", "urgent", "b", int(*update.urgent));
        if (sd_bus_message_close_container(signal.get()) < 0)
            return;
        bus.send(signal);
    }
}
