#ifndef RUNPROGRESS_H
#define RUNPROGRESS_H

#include "hashrun.h"
#include "speedmeter.h"

#include <QElapsedTimer>
#include <QObject>

#include <chrono>
#include <memory>

class DetailedProgressDialog;
class LauncherEntry;
class QWidget;
class SleepInhibitor;

// The progress dialog of a run that has gone on for a while, over the window that started it. It shows
// what the run's counters say, with the amount, the speed and the time left under the file count;
// Cancel, Escape, closing it or anything else that takes it down emits canceled(), after which it says
// that the run is stopping and stays up, keeping input from the window, until finish(). While it is up the
// machine does not go to sleep and the taskbar shows the run's progress; a long run that ends while the user
// is elsewhere asks for attention.
class RunProgress : public QObject
{
    Q_OBJECT

public:
    // A run that ends sooner shows no dialog: it would only flash.
    static constexpr std::chrono::milliseconds showAfter{500};

    explicit RunProgress(QWidget *window);
    ~RunProgress() override;

    // Called once the run has gone on for showAfter.
    void show(const HashRun::Progress &progress);
    // Called every few tens of milliseconds while the dialog is up.
    void update(const HashRun::Progress &progress);
    void showStopping();
    // The run is over, whichever way: the dialog goes, before any closing message box opens.
    void finish();

signals:
    void canceled();

private:
    void bringBack();
    void updateBar(const HashRun::Progress &progress);
    void updateTexts(const HashRun::Progress &progress);
    qint64 runMilliseconds() const;

    QWidget *window;
    std::unique_ptr<DetailedProgressDialog> dialog;
    std::unique_ptr<SleepInhibitor> inhibitor;
    std::unique_ptr<LauncherEntry> launcher;
    SpeedMeter speed;
    QElapsedTimer sinceShown;
    QElapsedTimer sinceTexts;
    bool stopping = false;
};

#endif
