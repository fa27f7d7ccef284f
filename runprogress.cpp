#include "runprogress.h"

#include <QProgressDialog>
#include <QPushButton>

#include <algorithm>

RunProgress::RunProgress(QWidget *window) : QObject(window), window(window) { }

RunProgress::~RunProgress() = default;

void RunProgress::show(const HashRun::Progress &progress)
{
    dialog = std::make_unique<QProgressDialog>(window);
    dialog->setWindowTitle(window->windowTitle());
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setCancelButtonText(tr("Cancel"));
    // The bar reaches its end before the report is in place; it stays up until then.
    dialog->setAutoReset(false);
    dialog->setAutoClose(false);
    dialog->setMinimumDuration(0);
    // Canceling hides the dialog; while the run stops it comes straight back.
    connect(dialog.get(), &QProgressDialog::canceled, this, [this] {
        if (stopping)
            dialog->show();
        else
            emit canceled();
    });
    update(progress);
    dialog->show();
}

void RunProgress::update(const HashRun::Progress &progress)
{
    if (!dialog || stopping)
        return;
    if (progress.surveying) {
        dialog->setLabelText(tr("Looking at files…"));
        dialog->setRange(0, 0);
        return;
    }
    // The file being hashed is the one after those done.
    const int current = std::clamp(progress.filesDone + 1, 1, progress.files);
    dialog->setLabelText(tr("Hashing file %1 of %2").arg(current).arg(progress.files));
    if (progress.bytesTotal <= 0) {
        dialog->setRange(0, 0);
        return;
    }
    dialog->setRange(0, 100);
    dialog->setValue(int(std::min<qint64>(100, progress.bytesDone * 100 / progress.bytesTotal)));
}

// The dialog stays up while the run's threads finish what they are waiting for (a slow read or sync),
// so that the window takes no input until the run is really over.
void RunProgress::showStopping()
{
    if (!dialog || stopping)
        return;
    stopping = true;
    dialog->setLabelText(tr("Stopping…"));
    dialog->setRange(0, 0);
    if (auto *cancelButton = dialog->findChild<QPushButton *>())
        cancelButton->setEnabled(false);
    // A window-modal dialog would keep the window manager from closing the window, and a close while
    // the run stops is to end the program once it has; the window disables its own controls instead.
    dialog->hide();
    dialog->setWindowModality(Qt::NonModal);
    dialog->show();
}

void RunProgress::finish()
{
    dialog.reset();
}
