#ifndef SLEEPINHIBITOR_H
#define SLEEPINHIBITOR_H

#include "busprobe.h"

#include <QByteArray>

#include <string>
#include <thread>

// Keeps the machine from suspending, on its own or when idle, while a long run goes on. The lock is
// logind's, on the system bus; inside a sandbox, where logind is out of reach, the desktop portal's.
// Asking for it never waits: a thread of its own takes it, and a bus that does not answer within about
// a second leaves the run without a lock, silently.
class SleepInhibitor
{
public:
    SleepInhibitor();
    // Releases the lock and ends the thread at once, whatever the buses do.
    ~SleepInhibitor();

    SleepInhibitor(const SleepInhibitor &) = delete;
    SleepInhibitor &operator=(const SleepInhibitor &) = delete;

private:
    void hold();
    bool takeLogindLock();
    bool takePortalLock();
    void release();

    const QByteArray reason;
    BusProbe bus;
    // logind's lock lasts as long as this descriptor is open.
    int logindLock = -1;
    // The portal's lasts until its request is closed.
    std::string portalRequest;
    // Last: it starts once the rest is set up.
    std::thread thread;
};

#endif
