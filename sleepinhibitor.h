#ifndef SLEEPINHIBITOR_H
#define SLEEPINHIBITOR_H

#include <memory>

// Keeps the machine from suspending, on its own or when idle, while a long run goes on. The lock is
// logind's, on the system bus; inside a sandbox, where logind is out of reach, the desktop portal's.
// Asking for it never waits: it is taken in the background, and a bus that does not answer within a
// fraction of a second leaves the run without a lock, silently.
class SleepInhibitor
{
public:
    SleepInhibitor();
    // Releases the lock, also one that is granted only afterwards.
    ~SleepInhibitor();

    SleepInhibitor(const SleepInhibitor &) = delete;
    SleepInhibitor &operator=(const SleepInhibitor &) = delete;

private:
    struct Lock;

    static void take(const std::shared_ptr<Lock> &lock);

    std::shared_ptr<Lock> lock;
};

#endif
