#ifndef DETAILEDPROGRESSDIALOG_H
#define DETAILEDPROGRESSDIALOG_H

#include <QProgressDialog>

class QLabel;
class QProgressBar;

// A progress dialog with a second line of text under its label, for the figures that go with it.
class DetailedProgressDialog : public QProgressDialog
{
    Q_OBJECT

public:
    explicit DetailedProgressDialog(QWidget *parent = nullptr);

    void setDetailText(const QString &text);
    QSize sizeHint() const override;

protected:
    void changeEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    QSize detailSize() const;
    void placeDetails();

    QLabel *label;
    QProgressBar *bar;
    QLabel *details;
};

#endif
