#ifndef RUNPROGRESS_H
#define RUNPROGRESS_H

#include "hashrun.h"

#include <QObject>

#include <memory>

class QProgressDialog;
class QWidget;

// The progress dialog of a run that has gone on for a while, over the window that started it. It shows
// what the run's counters say; Cancel, Escape or closing it emits canceled(), after which it says that
// the run is stopping and stays up, keeping input from the window, until finish().
class RunProgress : public QObject
{
    Q_OBJECT

public:
    explicit RunProgress(QWidget *window);
    ~RunProgress() override;

    void show(const HashRun::Progress &progress);
    // Called every few tens of milliseconds while the dialog is up.
    void update(const HashRun::Progress &progress);
    void showStopping();
    // The run is over, whichever way: the dialog goes, before any closing message box opens.
    void finish();

signals:
    void canceled();

private:
    QWidget *window;
    std::unique_ptr<QProgressDialog> dialog;
    bool stopping = false;
};

#endif
