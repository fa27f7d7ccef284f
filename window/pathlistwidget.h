#ifndef PATHLISTWIDGET_H
#define PATHLISTWIDGET_H

#include <QListWidget>

// A list of paths that stays fast however many rows it holds. A plain list measures every row again
// whenever rows are added, so a long series of drops costs more with every drop. Here every row shares
// one size, as wide as the widest row and as tall as the tallest measured so far: a row is measured once,
// when it arrives, and the longest path can still be scrolled to its end.
class PathListWidget : public QListWidget
{
    Q_OBJECT

public:
    explicit PathListWidget(QWidget *parent = nullptr);

    // Appends a row for each path, in order; the paths are file names as bytes, which each row shares
    // rather than keeping a copy as text.
    void addPaths(const QList<QByteArray> &paths);

protected:
    void changeEvent(QEvent *event) override;
    void dataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight,
        const QList<int> &roles = QList<int>()) override;
    void rowsInserted(const QModelIndex &parent, int start, int end) override;
    void updateGeometries() override;

private:
    class PathItem;
    class RowDelegate;

    void fitRows(int first, int last);
    bool measureRows(int first, int last);

    RowDelegate *rowDelegate;
};

#endif
