#ifndef BUSPROBE_H
#define BUSPROBE_H

#include <QByteArray>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

struct sd_bus;
struct sd_bus_message;

// A client of the system or session bus that no bus can hold up, for a thread of its own. A bus daemon
// may accept a connection and then stop answering at any step; so connecting, the authentication
// handshake and the Hello that makes the connection a client of the bus together have a deadline, as
// has each call, and stop() ends every wait at once, so that the thread can always be joined. The
// connection is the program's own, apart from Qt's D-Bus connections: the accessibility bridge's
// traffic never waits behind it.
// Used from one thread, except for stop() and wake(), which any thread may call.
class BusProbe
{
public:
    enum Bus { SystemBus, SessionBus };

    struct MessageUnref
    {
        void operator()(sd_bus_message *message) const;
    };
    using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

    // A bus that is up answers each step within a few milliseconds, even on a busy machine.
    static constexpr std::chrono::milliseconds defaultDeadline{1000};

    explicit BusProbe(std::chrono::milliseconds deadline = defaultDeadline);
    ~BusProbe();

    BusProbe(const BusProbe &) = delete;
    BusProbe &operator=(const BusProbe &) = delete;

    // From then on every wait ends at once, as if the bus had not answered.
    void stop();
    // Ends the current or the next waitForWake().
    void wake();

    // Connects to the bus at the addresses addressesOf() gives, in place of any earlier connection;
    // true once the bus has answered Hello.
    bool connect(Bus bus);
    // A message for the connected bus to fill in, or none without a connection.
    Message methodCall(const char *destination, const char *path, const char *interface, const char *member);
    Message signal(const char *path, const char *interface, const char *member);
    // The reply to call, or none when the bus answered with an error or not in time.
    Message call(const Message &call);
    // Whether message was written out in time; once stopped, it is written as far as the socket takes
    // it without waiting.
    bool send(const Message &message);
    // Handles the bus's traffic until wake() or stop(); false once stopped.
    bool waitForWake();

    // The bus's addresses as a D-Bus client finds them, separated by semicolons.
    static QByteArray addressesOf(Bus bus);

private:
    bool waitUntil(const std::function<bool()> &done, std::uint64_t deadlineMicroseconds);
    std::uint64_t deadlineFromNow() const;
    void disconnect();

    const std::chrono::milliseconds deadline;
    sd_bus *connection = nullptr;
    // Readable once wake() or stop() was called.
    const int wakeDescriptor;
    std::atomic<bool> stopped{false};
    bool woken = false;
};

#endif
