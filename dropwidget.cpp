#include "dropwidget.h"

#include "filedigest.h"
#include "hashrun.h"
#include "pathlistwidget.h"
#include "reportfile.h"
#include "runprogress.h"

#include <QCheckBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QScopeGuard>
#include <QSysInfo>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <atomic>

DropWidget::DropWidget(QWidget *parent) : QWidget(parent)
{
    setAcceptDrops(true);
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
}

DropWidget::~DropWidget() = default;

QString DropWidget::hashFile(const QString &path)
{
    const std::atomic<bool> stop(false);
    return QString::fromLatin1(FileDigest::text(FileDigest(stop).compute(QFile::encodeName(path))));
}

void DropWidget::dragEnterEvent(QDragEnterEvent *event)
{
    acceptAsReadOnly(event);
}

void DropWidget::dragMoveEvent(QDragMoveEvent *event)
{
    acceptAsReadOnly(event);
}

void DropWidget::dropEvent(QDropEvent *event)
{
    if (!acceptAsReadOnly(event))
        return;
    const QList<QUrl> urls = event->mimeData()->urls();
    QList<QByteArray> candidates;
    candidates.reserve(urls.size());
    for (const QUrl &url : urls)
        candidates.append(localPathOf(url));
    addPaths(candidates);
}

void DropWidget::hashAndSave()
{
    if (filePaths.isEmpty()) {
        QMessageBox::warning(this, tr("No files"), tr("Please add some files first."));
        return;
    }
    const QString outputPath = outputPathEdit->text();
    if (outputPath.isEmpty()) {
        QMessageBox::warning(this, tr("No output path"), tr("Please set a valid output file path."));
        return;
    }

    QElapsedTimer sinceClick;
    sinceClick.start();
    runCancelled = false;
    // The run and its report are shared with worker threads; on the heap, each run's threads meet memory
    // of their own rather than the stack that a previous run used, which ThreadSanitizer keeps apart.
    const auto run = std::make_unique<HashRun>(filePaths, includeFilenameCheck->isChecked());
    // The dialog talks to this run: it goes with the run on every way out, a cancelled one too.
    const auto closeProgress = qScopeGuard([this] { progress.reset(); });
    run->survey();
    if (!waitForStage(*run, sinceClick))
        return;
    if (run->lists(QFile::encodeName(outputPath))) {
        progress.reset();
        QMessageBox::warning(this, tr("Error"), tr("The output file is also in the list of files to hash."));
        return;
    }
    const auto report = std::make_unique<ReportFile>(outputPath);
    if (!report->open()) {
        progress.reset();
        QMessageBox::warning(this, tr("Error"), tr("Failed to open output file for writing."));
        return;
    }
    run->hash(report.get());
    if (!waitForStage(*run, sinceClick)) {
        report->cancel();
        return;
    }
    progress.reset();
    if (!run->written() || !report->commit()) {
        report->cancel();
        QMessageBox::warning(this, tr("Error"), tr("Failed to write output file."));
        return;
    }
    QMessageBox::information(this, tr("Success"), tr("Hashes saved to:\n") + outputPath);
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
// name that is not UTF-8 keeps its own bytes instead of decoding to replacement characters.
QByteArray DropWidget::localPathOf(const QUrl &url)
{
    if (!url.isLocalFile())
        return QByteArray();
    const QString host = url.host();
    if (!host.isEmpty() && host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) != 0
        && host.compare(QSysInfo::machineHostName(), Qt::CaseInsensitive) != 0)
        return QByteArray();
    return QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1());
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

// Runs the event loop until the run's current stage ends, so that the window keeps painting; false when
// the user cancelled the run. A run that ends within half a second shows nothing, and input waits until
// it has ended, as it would for a run that blocked; one that goes on shows the progress dialog, which
// keeps input from the window while it is up.
bool DropWidget::waitForStage(HashRun &run, const QElapsedTimer &sinceClick)
{
    QEventLoop loop;
    bool finished = false;
    connect(&run, &HashRun::stageFinished, &loop, [&loop, &finished] {
        finished = true;
        loop.quit();
    });

    if (!progress) {
        QTimer::singleShot(std::max<qint64>(0, 500 - sinceClick.elapsed()), &loop, &QEventLoop::quit);
        loop.exec(QEventLoop::ExcludeUserInputEvents);
        if (finished)
            return !runCancelled;
        progress = std::make_unique<RunProgress>(this);
        connect(progress.get(), &RunProgress::canceled, this, [this, &run] {
            runCancelled = true;
            run.stop();
        });
        progress->show(run.progress());
    }

    QTimer ticks;
    connect(&ticks, &QTimer::timeout, this, [this, &run] { progress->update(run.progress()); });
    ticks.start(50);
    while (!finished)
        loop.exec();
    return !runCancelled;
}
