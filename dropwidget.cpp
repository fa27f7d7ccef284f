#include "dropwidget.h"

#include "reportfile.h"

#include <QCheckBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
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
#include <QUrl>
#include <QVBoxLayout>

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace {

struct DigestContextDeleter
{
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};

using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

// The file being hashed, closed on every way out. It is read with plain system calls: taking the
// descriptor over with QFile costs a statx, an lseek and one more read per file, which is most of the
// time spent on a list of many small files.
struct OpenFile
{
    explicit OpenFile(int descriptor) : descriptor(descriptor) { }
    ~OpenFile()
    {
        if (descriptor >= 0)
            ::close(descriptor);
    }
    OpenFile(const OpenFile &) = delete;
    OpenFile &operator=(const OpenFile &) = delete;

    ssize_t read(char *data, size_t size) const
    {
        ssize_t count;
        do {
            count = ::read(descriptor, data, size);
        } while (count < 0 && errno == EINTR);
        return count;
    }

    const int descriptor;
};

bool statPath(const QString &path, struct stat *status)
{
    return ::stat(QFile::encodeName(path).constData(), status) == 0;
}

} // namespace

DropWidget::DropWidget(QWidget *parent) : QWidget(parent)
{
    setAcceptDrops(true);
    setWindowTitle(tr("Ostrevo"));
    setMinimumSize(550, 380);

    dropLabel = new QLabel(tr("Drop files here"));
    dropLabel->setAlignment(Qt::AlignCenter);
    dropLabel->setStyleSheet(QStringLiteral("border: 2px dashed gray; padding: 20px; font-size: 14px;"));

    fileListWidget = new QListWidget;
    // Shaping the text of every row is most of what listing many paths costs. Paths need neither
    // kerning nor ligatures, and scripts that cannot be read unshaped are still shaped.
    QFont listFont;
    listFont.setStyleStrategy(QFont::PreferNoShaping);
    fileListWidget->setFont(listFont);

    browseFilesButton = new QPushButton(tr("Browse Files"));
    connect(browseFilesButton, &QPushButton::clicked, this, &DropWidget::browseFiles);

    outputPathEdit = new QLineEdit(defaultOutputPath());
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
}

QString DropWidget::hashFile(const QString &path)
{
    const QString error = QStringLiteral("ERROR");

    // O_NONBLOCK keeps a FIFO without a writer from holding the open; only sources that end are read.
    const OpenFile file(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.descriptor < 0)
        return error;
    struct stat status;
    if (::fstat(file.descriptor, &status) != 0 || !(S_ISREG(status.st_mode) || S_ISBLK(status.st_mode)))
        return error;
    ::posix_fadvise(file.descriptor, 0, 0, POSIX_FADV_SEQUENTIAL);

    const DigestContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return error;

    QByteArray buffer(1048576, Qt::Uninitialized);
    for (;;) {
        const ssize_t count = file.read(buffer.data(), size_t(buffer.size()));
        if (count < 0)
            return error;
        if (count == 0)
            break;
        if (EVP_DigestUpdate(context.get(), buffer.constData(), size_t(count)) != 1)
            return error;
    }

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &digestLength) != 1)
        return error;
    const auto digestBytes
        = QByteArray::fromRawData(reinterpret_cast<const char *>(digest), int(digestLength));
    return QString::fromLatin1(digestBytes.toHex());
}

void DropWidget::dragEnterEvent(QDragEnterEvent *event)
{
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void DropWidget::dropEvent(QDropEvent *event)
{
    const QList<QUrl> urls = event->mimeData()->urls();
    QStringList candidates;
    candidates.reserve(urls.size());
    for (const QUrl &url : urls)
        candidates.append(url.toLocalFile());
    addPaths(candidates);

    // The files are only read, so the source is told they were copied: a source told that they were
    // moved may delete its originals.
    if (event->possibleActions() & Qt::CopyAction) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    }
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
    if (outputIsListed(outputPath)) {
        QMessageBox::warning(this, tr("Error"), tr("The output file is also in the list of files to hash."));
        return;
    }
    ReportFile report(outputPath);
    if (!report.open()) {
        QMessageBox::warning(this, tr("Error"), tr("Failed to open output file for writing."));
        return;
    }

    const bool includeFilename = includeFilenameCheck->isChecked();
    const std::atomic<bool> stop(false);
    bool written = true;
    for (const QString &path : std::as_const(filePaths)) {
        const QString digest = hashFile(path);
        const QString line = includeFilename ? QStringLiteral("%1  %2\n").arg(digest, path)
                                             : QStringLiteral("%1\n").arg(digest);
        written = report.writeLine(line.toUtf8(), stop);
        if (!written)
            break;
    }
    if (!written || !report.finish(stop) || !report.commit()) {
        report.cancel();
        QMessageBox::warning(this, tr("Error"), tr("Failed to write output file."));
        return;
    }
    QMessageBox::information(this, tr("Success"), tr("Hashes saved to:\n") + outputPath);
}

void DropWidget::browseFiles()
{
    addPaths(QFileDialog::getOpenFileNames(this, tr("Select Files"), QDir::homePath()));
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

void DropWidget::addPaths(const QStringList &candidates)
{
    // Room for the whole batch at once. reserve() rehashes only when the set is out of room, and then to
    // the next power of two, so a run of small drops stays cheap.
    knownPaths.reserve(knownPaths.size() + candidates.size());
    QStringList added;
    for (const QString &path : candidates) {
        if (path.isEmpty())
            continue;
        const qsizetype known = knownPaths.size();
        knownPaths.insert(path);
        if (knownPaths.size() == known)
            continue;
        filePaths.append(path);
        added.append(path);
    }
    // One insertion for the whole batch: the list lays out its rows once, not once per path.
    fileListWidget->addItems(added);
}

bool DropWidget::outputIsListed(const QString &outputPath) const
{
    struct stat output;
    if (!statPath(outputPath, &output))
        return false;
    return std::any_of(filePaths.cbegin(), filePaths.cend(), [&output](const QString &path) {
        struct stat listed;
        return statPath(path, &listed) && listed.st_dev == output.st_dev && listed.st_ino == output.st_ino;
    });
}
