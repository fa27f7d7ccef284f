#include "runprogress.h"

#include "detailedprogressdialog.h"
#include "launcherentry.h"
#include "progresstext.h"
#include "sleepinhibitor.h"

#include <QApplication>
#include <QLocale>

#include <algorithm>

namespace {

// Texts that changed with every tick of the bar could not be read.
constexpr qint64 textInterval = 500;
// A run shorter than this is still watched by whoever started it.
constexpr qint64 attentionAfter = 10000;
// Decimal units (kB, MB, GB), as most desktops' own dialogs count.
constexpr QLocale::DataSizeFormats sizeFormat = QLocale::DataSizeSIFormat;

} // namespace

RunProgress::RunProgress(QWidget *window) : QObject(window), window(window) { }

RunProgress::~RunProgress()
{
    finish();
}

void RunProgress::show(const HashRun::Progress &progress)
{
    dialog = std::make_unique<DetailedProgressDialog>(window);
    dialog->setWindowTitle(window->windowTitle());
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setCancelButtonText(tr("Cancel"));
    connect(dialog.get(), &DetailedProgressDialog::canceled, this, [this] {
        if (!stopping)
            emit canceled();
    });
    // Queued: the dialog is shown again only once it is wholly hidden.
    connect(
        dialog.get(), &DetailedProgressDialog::hidden, this, &RunProgress::bringBack, Qt::QueuedConnection);
    // Only a run that goes on long enough to show the dialog keeps the machine awake.
    inhibitor = std::make_unique<SleepInhibitor>();
    launcher = std::make_unique<LauncherEntry>();
    sinceShown.start();
    sinceTexts.start();
    updateBar(progress);
    updateTexts(progress);
    dialog->show();
}

void RunProgress::update(const HashRun::Progress &progress)
{
    if (!dialog || stopping)
        return;
    updateBar(progress);
    if (sinceTexts.hasExpired(textInterval)) {
        sinceTexts.restart();
        updateTexts(progress);
    }
}

// The dialog stays up while the run's threads finish what they are waiting for (a slow read or sync),
// so that the window takes no input until the run is really over.
void RunProgress::showStopping()
{
    if (!dialog || stopping)
        return;
    stopping = true;
    dialog->setLabelText(tr("Stopping…"));
    dialog->setDetailText(QString());
    dialog->setRange(0, 0);
    dialog->setCancelEnabled(false);
    // A window-modal dialog would keep the window manager from closing the window, and a close while
    // the run stops is to end the program once it has; the window disables its own controls instead.
    dialog->hide();
    dialog->setWindowModality(Qt::NonModal);
    dialog->show();
}

// The dialog is what keeps input from the window while the run goes on, so whatever took it down
// (anything but finish()) is taken as a cancel, and the dialog comes back, saying "Stopping…".
void RunProgress::bringBack()
{
    if (!dialog || dialog->isVisible())
        return;
    if (!stopping)
        emit canceled();
    if (dialog && !dialog->isVisible())
        dialog->show();
}

void RunProgress::finish()
{
    if (!dialog)
        return;
    const QWidget *active = QApplication::activeWindow();
    const bool elsewhere = active != window && active != dialog.get();
    const bool longRun = runMilliseconds() >= attentionAfter;
    inhibitor.reset();
    dialog.reset();
    // Before the closing message box, which a minimised window would not show. The taskbar entry asks
    // too, where a window cannot (Wayland), until the program is active again.
    if (elsewhere && longRun) {
        launcher->askForAttention();
        QApplication::alert(window);
    } else {
        launcher.reset();
    }
}

void RunProgress::updateBar(const HashRun::Progress &progress)
{
    if (progress.surveying) {
        // Nothing is hashed while the list is looked up; the speed starts with the hashing.
        speed.clear();
        dialog->setRange(0, 0);
        return;
    }
    speed.add(sinceShown.elapsed(), progress.bytesDone);
    if (progress.bytesTotal <= 0) {
        dialog->setRange(0, 0);
        return;
    }
    dialog->setRange(0, 100);
    dialog->setValue(int(std::min<qint64>(100, progress.bytesDone * 100 / progress.bytesTotal)));
    if (ProgressText::knowsTotal(progress.bytesDone, progress.bytesTotal))
        launcher->setProgress(double(progress.bytesDone) / double(progress.bytesTotal));
}

void RunProgress::updateTexts(const HashRun::Progress &progress)
{
    if (progress.surveying) {
        dialog->setLabelText(tr("Looking at files…"));
        dialog->setDetailText(QString());
        return;
    }
    // The file being hashed is the one after those done.
    const int current = std::clamp(progress.filesDone + 1, 1, progress.files);
    dialog->setLabelText(tr("Hashing file %1 of %2").arg(current).arg(progress.files));
    dialog->setDetailText(ProgressText::details(
        progress.bytesDone, progress.bytesTotal, speed.bytesPerSecond(), speed.settled(), sizeFormat));
}

// From the click that started the run, which came shortly before the dialog.
qint64 RunProgress::runMilliseconds() const
{
    return showAfter.count() + sinceShown.elapsed();
}
