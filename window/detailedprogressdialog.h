#ifndef DETAILEDPROGRESSDIALOG_H
#define DETAILEDPROGRESSDIALOG_H

#include <QDialog>

class QLabel;
class QProgressBar;
class QPushButton;

// A progress dialog with a second line of text under its label, for the figures that go with it: the
// label, the figures, the bar and a cancel button, one under the other. Cancel, Escape and a close
// (by the window manager too) all emit canceled() and leave the dialog up, whether or not it has become
// the active window yet; only its owner takes it down.
class DetailedProgressDialog : public QDialog
{
    Q_OBJECT

public:
    explicit DetailedProgressDialog(QWidget *parent = nullptr);

    QString labelText() const;
    void setLabelText(const QString &text);
    void setDetailText(const QString &text);
    void setCancelButtonText(const QString &text);
    void setCancelEnabled(bool enabled);
    // As QProgressBar's: a range of 0 to 0 shows a run of unknown length.
    void setRange(int minimum, int maximum);
    void setValue(int value);
    int value() const;
    int maximum() const;

public slots:
    void reject() override;

signals:
    void canceled();
    // Anything but the window system took the dialog off the screen.
    void hidden();

protected:
    void hideEvent(QHideEvent *event) override;

private:
    void growToFit();

    QLabel *label;
    QLabel *details;
    QProgressBar *bar;
    QPushButton *cancelButton;
};

#endif
