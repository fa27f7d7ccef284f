#include "busprobe.h"

#include <systemd/sd-bus.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace {

std::uint64_t nowMicroseconds()
{
    // The clock sd-bus gives its own timeouts on.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::uint64_t(now.tv_sec) * 1000000 + std::uint64_t(now.tv_nsec) / 1000;
}

int pollTimeout(std::uint64_t until)
{
    if (until == UINT64_MAX)
        return -1;
    const std::uint64_t now = nowMicroseconds();
    if (until <= now)
        return 0;
    // Rounded up, so that a wait does not end just short of its deadline and spin.
    return int(std::min<std::uint64_t>((until - now + 999) / 1000, INT_MAX));
}

int storeReply(sd_bus_message *reply, void *userdata, sd_bus_error *)
{
    static_cast<BusProbe::Message *>(userdata)->reset(sd_bus_message_ref(reply));
    return 0;
}

} // namespace

void BusProbe::MessageUnref::operator()(sd_bus_message *message) const
{
    sd_bus_message_unref(message);
}

BusProbe::BusProbe(std::chrono::milliseconds deadline)
    : deadline(deadline), wakeDescriptor(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{ }

BusProbe::~BusProbe()
{
    disconnect();
    if (wakeDescriptor >= 0)
        ::close(wakeDescriptor);
}

void BusProbe::stop()
{
    stopped = true;
    wake();
}

void BusProbe::wake()
{
    const std::uint64_t one = 1;
    // Fails only when the counter is already near its maximum, which still wakes the waiter.
    [[maybe_unused]] const ssize_t written = ::write(wakeDescriptor, &one, sizeof one);
}

bool BusProbe::connect(Bus bus)
{
    disconnect();
    const QByteArray addresses = addressesOf(bus);
    if (addresses.isEmpty() || sd_bus_new(&connection) < 0)
        return false;
    // sd_bus_start() only begins to connect; the handshake and Hello are answered later, if at all.
    if (sd_bus_set_address(connection, addresses.constData()) < 0 || sd_bus_set_bus_client(connection, 1) < 0
        || sd_bus_start(connection) < 0) {
        disconnect();
        return false;
    }
    if (waitUntil([this] { return sd_bus_is_ready(connection) > 0; }, deadlineFromNow()))
        return true;
    disconnect();
    return false;
}

BusProbe::Message BusProbe::methodCall(
    const char *destination, const char *path, const char *interface, const char *member)
{
    sd_bus_message *message = nullptr;
    if (connection)
        sd_bus_message_new_method_call(connection, &message, destination, path, interface, member);
    return Message(message);
}

BusProbe::Message BusProbe::signal(const char *path, const char *interface, const char *member)
{
    sd_bus_message *message = nullptr;
    if (connection)
        sd_bus_message_new_signal(connection, &message, path, interface, member);
    return Message(message);
}

BusProbe::Message BusProbe::call(const Message &call)
{
    Message reply;
    sd_bus_slot *slot = nullptr;
    if (!connection || !call
        || sd_bus_call_async(connection, &slot, call.get(), storeReply, &reply,
               std::uint64_t(std::chrono::microseconds(deadline).count()))
            < 0)
        return Message();
    const bool answered = waitUntil([&reply] { return bool(reply); }, deadlineFromNow());
    // Forgets the call, should its reply still come.
    sd_bus_slot_unref(slot);
    if (!answered || sd_bus_message_is_method_error(reply.get(), nullptr))
        return Message();
    return reply;
}

bool BusProbe::send(const Message &message)
{
    // sd_bus_send() writes at once what the socket takes; the rest waits in the connection's queue.
    if (!connection || !message || sd_bus_send(connection, message.get(), nullptr) < 0)
        return false;
    return waitUntil(
        [this] { return connection && (sd_bus_get_events(connection) & POLLOUT) == 0; }, deadlineFromNow());
}

bool BusProbe::waitForWake()
{
    while (!woken && !stopped)
        waitUntil([this] { return woken; }, UINT64_MAX);
    woken = false;
    return !stopped;
}

QByteArray BusProbe::addressesOf(Bus bus)
{
    if (bus == SystemBus) {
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

// Handles the connection's traffic until done() holds, the deadline passes or stop() is called; also
// once stopped, what can be done without waiting is done first. A connection that fails is dropped.
bool BusProbe::waitUntil(const std::function<bool()> &done, std::uint64_t deadlineMicroseconds)
{
    for (;;) {
        if (connection) {
            int processed = 0;
            while ((processed = sd_bus_process(connection, nullptr)) > 0) {
            }
            if (processed < 0) {
                disconnect();
                return done();
            }
        }
        if (done())
            return true;
        if (stopped || nowMicroseconds() >= deadlineMicroseconds)
            return false;

        std::uint64_t until = deadlineMicroseconds;
        pollfd watched[2] = {{wakeDescriptor, POLLIN, 0}, {-1, 0, 0}};
        if (connection) {
            std::uint64_t busTimeout = UINT64_MAX;
            if (sd_bus_get_timeout(connection, &busTimeout) >= 0)
                until = std::min(until, busTimeout);
            watched[1] = {sd_bus_get_fd(connection), short(std::max(sd_bus_get_events(connection), 0)), 0};
        }
        if (::poll(watched, connection ? 2 : 1, pollTimeout(until)) < 0 && errno != EINTR)
            return false;
        std::uint64_t count = 0;
        if ((watched[0].revents & POLLIN) && ::read(wakeDescriptor, &count, sizeof count) > 0)
            woken = true;
    }
}

std::uint64_t BusProbe::deadlineFromNow() const
{
    return nowMicroseconds() + std::uint64_t(std::chrono::microseconds(deadline).count());
}

void BusProbe::disconnect()
{
    // Closing drops what is still queued, without waiting to write it.
    connection = sd_bus_close_unref(connection);
}
