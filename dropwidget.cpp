#include "dropwidget.h"

#include "filedigest.h"
#include "hashrun.h"
#include "pathlistwidget.h"
#include "reportfile.h"
#include "runprogress.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QFont>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QSysInfo>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <atomic>
#include <chrono>

namespace {

// How often the progress dialog reads the run's counters.
constexpr std::chrono::milliseconds progressInterval(50);

} // namespace

DropWidget::DropWidget(QWidget *parent) : QWidget(parent)
{
    setAcceptDrops(true);
    //: The program's name.
    setWindowTitle(tr("Ostrevo"));
    setMinimumSize(550, 380);

    dropLabel = new QLabel(tr("Drop files here"));
    dropLabel->setAlignment(Qt::AlignCenter);
    dropLabel->setStyleSheet(QStringLiteral("border: 2px dashed gray; padding: 20px; font-size: 14px;"));

    pathList = new PathListWidget;
    fileListWidget = pathList;
    // Shaping the text of every row is most of what listing many paths costs. Paths need neither
    // kerning nor ligatures, and scripts that cannot be read unshaped are still shaped.
    QFont listFont;
    listFont.setStyleStrategy(QFont::PreferNoShaping);
    fileListWidget->setFont(listFont);
    fileListWidget->setAccessibleName(tr("Files to hash"));
    fileListWidget->setAccessibleDescription(
        tr("Files dropped on the window or added with Browse Files, one path a row"));

    browseFilesButton = new QPushButton(tr("Browse Files"));
    connect(browseFilesButton, &QPushButton::clicked, this, &DropWidget::browseFiles);

    outputPathEdit = new QLineEdit(defaultOutputPath());
    outputPathEdit->setAccessibleName(tr("Output file"));
    outputPathEdit->setAccessibleDescription(tr("The path of the report that Hash and Save writes"));
    browseOutputButton = new QPushButton(tr("Browse Output"));
    connect(browseOutputButton, &QPushButton::clicked, this, &DropWidget::browseOutput);

    auto *outputLayout = new QHBoxLayout;
    outputLayout->addWidget(outputPathEdit);
    outputLayout->addWidget(browseOutputButton);

    includeFilenameCheck = new QCheckBox(tr("Include filename"));
    includeFilenameCheck->setChecked(true);

    hashButton = new QPushButton(tr("Hash and Save"));
    connect(hashButton, &QPushButton::clicked, this, &DropWidget::hashAndSave);

    auto *mainLayout = new QVBoxLayout(this);
    mainLayout->addWidget(dropLabel);
    mainLayout->addWidget(fileListWidget);
    mainLayout->addWidget(browseFilesButton);
    mainLayout->addLayout(outputLayout);
    mainLayout->addWidget(includeFilenameCheck);
    mainLayout->addWidget(hashButton);

    setTabOrder(fileListWidget, browseFilesButton);
    setTabOrder(browseFilesButton, outputPathEdit);
    setTabOrder(outputPathEdit, browseOutputButton);
    setTabOrder(browseOutputButton, includeFilenameCheck);
    setTabOrder(includeFilenameCheck, hashButton);

    // Off the GUI thread, so that the window shows as soon as it did.
    QThreadPool::globalInstance()->start(&FileDigest::prepare);
}

DropWidget::~DropWidget() = default;

QString DropWidget::hashFile(const QString &path)
{
    const std::atomic<bool> stop(false);
    return QString::fromLatin1(FileDigest::text(FileDigest(stop).compute(QFile::encodeName(path))));
}

// While a run goes on, drags are refused from the moment they enter: the run hashes the list as it was
// when it started.
void DropWidget::dragEnterEvent(QDragEnterEvent *event)
{
    if (!activeRun)
        acceptAsReadOnly(event);
}

void DropWidget::dragMoveEvent(QDragMoveEvent *event)
{
    if (!activeRun)
        acceptAsReadOnly(event);
}

void DropWidget::dropEvent(QDropEvent *event)
{
    if (activeRun || !acceptAsReadOnly(event))
        return;
    const QList<QUrl> urls = event->mimeData()->urls();
    QList<QByteArray> candidates;
    candidates.reserve(urls.size());
    for (const QUrl &url : urls)
        candidates.append(localPathOf(url));
    addPaths(candidates);
}

// Closing the window while a run goes on stops the run first; the window closes, and with it the
// program, once the run's threads have ended.
void DropWidget::closeEvent(QCloseEvent *event)
{
    if (!activeRun) {
        QWidget::closeEvent(event);
        return;
    }
    event->ignore();
    closeWhenStopped = true;
    stopRun();
}

// Before the progress dialog is up, the window itself hears what the user does about the run: Escape
// stops it, as it would on the dialog; a click or another key would have met the dialog, which keeps
// them from the window, and is dropped.
bool DropWidget::eventFilter(QObject *watched, QEvent *event)
{
    auto *widget = qobject_cast<QWidget *>(watched);
    if (!activeRun || !widget || widget->window() != this)
        return QWidget::eventFilter(watched, event);
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent *>(event)->matches(QKeySequence::Cancel)) {
        stopRun();
        return true;
    }
    return isInput(event);
}

void DropWidget::hashAndSave()
{
    // One run at a time: the one still going decides the report.
    if (activeRun)
        return;
    if (filePaths.isEmpty()) {
        QMessageBox::warning(this, tr("No files"), tr("Please add some files first."));
        return;
    }
    const QString outputPath = outputPathEdit->text();
    if (outputPath.isEmpty()) {
        QMessageBox::warning(this, tr("No output path"), tr("Please set a valid output file path."));
        return;
    }

    // On the heap, each run's threads meet memory of their own rather than the stack that a previous
    // run used, which ThreadSanitizer keeps apart.
    const auto run = std::make_unique<HashRun>(
        filePaths, includeFilenameCheck->isChecked(), QFile::encodeName(outputPath));
    activeRun = run.get();
    runStopped = false;
    run->start();
    waitForRun(*run);
    // The dialog goes, and the window takes input again, before the closing box opens.
    if (progress)
        progress->finish();
    progress.reset();
    setControlsEnabled(true);
    activeRun = nullptr;
    if (closeWhenStopped) {
        QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
        return;
    }
    showOutcome(run->outcome(), outputPath);
}

void DropWidget::browseFiles()
{
    const QStringList chosen = QFileDialog::getOpenFileNames(this, tr("Select Files"), QDir::homePath());
    QList<QByteArray> candidates;
    candidates.reserve(chosen.size());
    for (const QString &path : chosen)
        candidates.append(QFile::encodeName(path));
    addPaths(candidates);
}

void DropWidget::browseOutput()
{
    const QString chosen = QFileDialog::getSaveFileName(
        this, tr("Select Output File"), defaultOutputPath(), tr("Text Files (*.txt)"));
    if (!chosen.isEmpty())
        outputPathEdit->setText(chosen);
}

QString DropWidget::defaultOutputPath()
{
    return QDir::homePath() + QStringLiteral("/Documents/output-hash.txt");
}

// The files are only read, so a drag is taken as a copy, or else as a link. A source that offers only a
// move is refused while the drag hovers: once a hover was accepted, some sources take the drop as a move
// whatever the drop handler sets later, and may delete their files.
bool DropWidget::acceptAsReadOnly(QDropEvent *event)
{
    if (!event->mimeData()->hasUrls())
        return false;
    const Qt::DropActions possible = event->possibleActions();
    if (possible & Qt::CopyAction)
        event->setDropAction(Qt::CopyAction);
    else if (possible & Qt::LinkAction)
        event->setDropAction(Qt::LinkAction);
    else
        return false;
    event->accept();
    return true;
}

// A file URL names a local file only on this machine. Its path is taken as the bytes it encodes, so a
// name that is not UTF-8 keeps its own bytes instead of decoding to replacement characters. A relative
// path (file:a.txt) would name a file only against whatever folder the program runs in, and a path with
// a NUL byte names none: no file name can hold one.
QByteArray DropWidget::localPathOf(const QUrl &url)
{
    if (!url.isLocalFile())
        return QByteArray();
    const QString host = url.host();
    if (!host.isEmpty() && host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) != 0
        && host.compare(QSysInfo::machineHostName(), Qt::CaseInsensitive) != 0)
        return QByteArray();
    const QByteArray path = QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1());
    if (!path.startsWith('/') || path.contains('\0'))
        return QByteArray();
    return path;
}

void DropWidget::addPaths(const QList<QByteArray> &candidates)
{
    // Room for the whole batch at once. reserve() rehashes only when the set is out of room, and then to
    // the next power of two, so a run of small drops stays cheap.
    knownPaths.reserve(knownPaths.size() + candidates.size());
    QList<QByteArray> added;
    for (const QByteArray &path : candidates) {
        if (path.isEmpty())
            continue;
        const qsizetype known = knownPaths.size();
        knownPaths.insert(path);
        if (knownPaths.size() == known)
            continue;
        filePaths.append(path);
        added.append(path);
    }
    pathList->addPaths(added);
}

// Runs the event loop until the run is over, so that the window keeps painting. A run that ends within
// half a second shows nothing, and input waits until it has ended, as it would for a run that blocked;
// one that goes on shows the progress dialog, which keeps input from the window while it is up. What
// the user did in that first half second is then handed to the window before the dialog shows, so that
// an Escape or a close of the window in it stops the run as it would a moment later. A loop that
// returns at once because the program is quitting can no longer deliver the run's end, so the run is
// then stopped and waited for.
void DropWidget::waitForRun(HashRun &run)
{
    QEventLoop loop;
    bool ended = false;
    connect(&run, &HashRun::finished, &loop, [&loop, &ended] {
        ended = true;
        loop.quit();
    });
    QTimer::singleShot(RunProgress::showAfter, &loop, &QEventLoop::quit);
    qApp->installEventFilter(this);
    if (loop.exec(QEventLoop::ExcludeUserInputEvents) < 0)
        ended = true;
    if (!ended)
        QCoreApplication::processEvents();
    qApp->removeEventFilter(this);
    if (!ended)
        showProgress(run);

    QTimer ticks;
    connect(&ticks, &QTimer::timeout, this, [this, &run] { progress->update(run.progress()); });
    ticks.start(progressInterval);
    while (!ended) {
        if (loop.exec() < 0)
            ended = true;
    }
    run.stop();
    run.wait();
}

void DropWidget::showProgress(HashRun &run)
{
    progress = std::make_unique<RunProgress>(this);
    // A run already putting its report in place refuses to stop; it says "Stopping…" all the same until
    // it ends, and then how it ended.
    connect(progress.get(), &RunProgress::canceled, this, &DropWidget::stopRun);
    progress->show(run.progress());
    if (runStopped)
        progress->showStopping();
}

void DropWidget::stopRun()
{
    if (!activeRun)
        return;
    activeRun->stop();
    runStopped = true;
    showStopping();
}

// Until its threads have ended, a stopped run may still be waiting for a slow disk. The window takes no
// input meanwhile, so that nothing starts while the stopped run is still going.
void DropWidget::showStopping()
{
    setControlsEnabled(false);
    if (progress)
        progress->showStopping();
}

void DropWidget::setControlsEnabled(bool enabled)
{
    const QList<QWidget *> controls = {dropLabel, fileListWidget, browseFilesButton, outputPathEdit,
        browseOutputButton, includeFilenameCheck, hashButton};
    for (QWidget *control : controls)
        control->setEnabled(enabled);
    setAcceptDrops(enabled);
}

bool DropWidget::isInput(const QEvent *event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
    case QEvent::TabletMove:
    case QEvent::ContextMenu:
    case QEvent::Shortcut:
        return true;
    default:
        return false;
    }
}

void DropWidget::showOutcome(HashRun::Outcome outcome, const QString &outputPath)
{
    switch (outcome) {
    case HashRun::Outcome::Saved:
        QMessageBox::information(this, tr("Success"), tr("Hashes saved to:\n%1").arg(outputPath));
        break;
    case HashRun::Outcome::OutputListed:
        QMessageBox::warning(this, tr("Error"), tr("The output file is also in the list of files to hash."));
        break;
    case HashRun::Outcome::OpenFailed:
        QMessageBox::warning(this, tr("Error"), tr("Failed to open output file for writing."));
        break;
    case HashRun::Outcome::WriteFailed:
        QMessageBox::warning(this, tr("Error"), tr("Failed to write output file."));
        break;
    case HashRun::Outcome::Running:
    case HashRun::Outcome::Stopped:
        break;
    }
}
