#ifndef DROPWIDGET_H
#define DROPWIDGET_H

#include <QSet>
#include <QStringList>
#include <QWidget>

class QCheckBox;
class QDragEnterEvent;
class QDropEvent;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

class DropWidget : public QWidget
{
    Q_OBJECT

public:
    explicit DropWidget(QWidget *parent = nullptr);

    static QString hashFile(const QString &path);

protected:
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private slots:
    void hashAndSave();
    void browseFiles();
    void browseOutput();

private:
    static QString defaultOutputPath();
    void addPaths(const QStringList &candidates);
    bool outputIsListed(const QString &outputPath) const;

    QLabel *dropLabel;
    QListWidget *fileListWidget;
    QPushButton *hashButton;
    QPushButton *browseFilesButton;
    QPushButton *browseOutputButton;
    QLineEdit *outputPathEdit;
    QCheckBox *includeFilenameCheck;
    QStringList filePaths;
    // The same entries as filePaths, so that a new candidate is checked without scanning the list.
    QSet<QString> knownPaths;
};

#endif
