#ifndef LAUNCHERENTRY_H
#define LAUNCHERENTRY_H

#include <QElapsedTimer>

#include <memory>

// The run's progress on the program's entry in the taskbar or dock, through the launcher-entry signal
// that Plasma's task manager, Ubuntu's dock and Dash to Dock listen to. The session bus is connected in
// the background; until it is, and without one, nothing is sent.
class LauncherEntry
{
public:
    LauncherEntry();
    // Takes the progress off the entry.
    ~LauncherEntry();

    LauncherEntry(const LauncherEntry &) = delete;
    LauncherEntry &operator=(const LauncherEntry &) = delete;

    // fraction is from 0 to 1; sent at most a few times a second.
    void setProgress(double fraction);

private:
    struct Bus;

    void send(double fraction, bool visible);

    std::shared_ptr<Bus> bus;
    QElapsedTimer sinceSent;
    double sentFraction = -1;
};

#endif
