#ifndef LAUNCHERENTRY_H
#define LAUNCHERENTRY_H

#include "busprobe.h"

#include <QElapsedTimer>
#include <QObject>

#include <deque>
#include <mutex>
#include <optional>
#include <thread>

// The run's progress on the program's entry in the taskbar or dock, through the launcher-entry signal
// that Plasma's task manager, Ubuntu's dock and Dash to Dock listen to; and the entry's request for
// attention, which also reaches desktops where a window cannot ask for it itself. A thread of its own
// connects to the session bus and sends the updates; until it is connected, and without a bus, nothing
// is sent.
class LauncherEntry : public QObject
{
    Q_OBJECT

public:
    LauncherEntry();
    // Takes the progress and the request for attention off the entry, and ends the thread at once,
    // whatever the bus does.
    ~LauncherEntry() override;

    // fraction is from 0 to 1; sent at most a few times a second.
    void setProgress(double fraction);
    // Takes the progress off the entry and asks for attention until the program is active again.
    void askForAttention();

private:
    // What one signal changes on the entry; what it leaves out stays as it was.
    struct Update
    {
        std::optional<double> progress;
        std::optional<bool> progressVisible;
        std::optional<bool> urgent;
    };

    void run();
    void post(const Update &update);
    void clearProgress();
    void clearAttention();
    void sendAll();

    BusProbe bus;
    QElapsedTimer sinceSent;
    double sentFraction = -1;
    bool urgent = false;
    // Posted by the GUI thread, sent by the entry's thread.
    std::mutex mutex;
    std::deque<Update> pending;
    // Last: it starts once the rest is set up.
    std::thread thread;
};

#endif
