#ifndef DROPWIDGET_H
#define DROPWIDGET_H

#include "hashrun.h"

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QWidget>

#include <memory>

class QCheckBox;
class QCloseEvent;
class QDragEnterEvent;
class QDragMoveEvent;
class QDropEvent;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QUrl;
class PathListWidget;
class RunProgress;

// The program's one window: the list of files to hash, the report's path and the "Include filename"
// choice, and "Hash and Save", which runs the whole sequence from the checks to the closing message:
// hashAndSave() starts a HashRun and keeps the window painting (with a progress dialog once the run
// has gone on for a while) until the run's threads have ended. The window itself never waits for a
// disk; hashrun.h maps the threads of a run.
class DropWidget : public QWidget
{
    Q_OBJECT

public:
    explicit DropWidget(QWidget *parent = nullptr);
    ~DropWidget() override;

    static QString hashFile(const QString &path);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private slots:
    void hashAndSave();
    void browseFiles();
    void browseOutput();

private:
    static QString defaultOutputPath();
    static bool acceptAsReadOnly(QDropEvent *event);
    static QByteArray localPathOf(const QUrl &url);
    void addPaths(const QList<QByteArray> &candidates);
    void waitForRun(HashRun &run);
    void showProgress(HashRun &run);
    void stopRun();
    void showStopping();
    static bool isInput(const QEvent *event);
    void setControlsEnabled(bool enabled);
    void showOutcome(HashRun::Outcome outcome, const QString &outputPath);

    QLabel *dropLabel;
    QListWidget *fileListWidget;
    QPushButton *hashButton;
    QPushButton *browseFilesButton;
    QPushButton *browseOutputButton;
    QLineEdit *outputPathEdit;
    QCheckBox *includeFilenameCheck;
    // Each entry as the bytes of its name: Linux file names need not be UTF-8, and the list shows them
    // decoded only for the eye.
    QList<QByteArray> filePaths;
    // The same entries as filePaths, so that a new candidate is checked without scanning the list.
    QSet<QByteArray> knownPaths;
    // The same widget as fileListWidget, for what only the path list does.
    PathListWidget *pathList;
    // Shown over the window while a run that has gone on for a while is still going.
    std::unique_ptr<RunProgress> progress;
    // The run that hashAndSave() is waiting for, until its threads have ended.
    HashRun *activeRun = nullptr;
    bool runStopped = false;
    bool closeWhenStopped = false;
};

#endif
