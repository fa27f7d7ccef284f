#ifndef DRAGSOURCE_H
#define DRAGSOURCE_H

#include <QList>
#include <QUrl>
#include <QWidget>

class QMimeData;

// A small window that starts a drag of its payload when pressed, the way a file manager does.
class DragSource : public QWidget
{
    Q_OBJECT

public:
    DragSource(
        const QList<QUrl> &urls, const QString &text, Qt::DropActions actions, QWidget *parent = nullptr);

signals:
    void shown(const QPoint &centre);
    void dragStarted();
    void dragEnded(Qt::DropAction action);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QMimeData *payload() const;

    QList<QUrl> urls;
    QString text;
    Qt::DropActions actions;
    bool announced = false;
};

#endif
