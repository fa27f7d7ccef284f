#ifndef DROPWIDGET_H
#define DROPWIDGET_H

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QWidget>

#include <memory>

class HashRun;
class QCheckBox;
class QDragEnterEvent;
class QDragMoveEvent;
class QDropEvent;
class QElapsedTimer;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QUrl;
class PathListWidget;
class RunProgress;

class DropWidget : public QWidget
{
    Q_OBJECT

public:
    explicit DropWidget(QWidget *parent = nullptr);
    ~DropWidget() override;

    static QString hashFile(const QString &path);

protected:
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
    bool waitForStage(HashRun &run, const QElapsedTimer &sinceClick);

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
    bool runCancelled = false;
};

#endif
