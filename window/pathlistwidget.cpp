#include "pathlistwidget.h"

#include <QEvent>
#include <QFile>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTimer>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

// A large batch of paths comes with millions of small blocks that live only until it is in: the URLs of
// a drop, the names from a dialog. The C library hands freed memory back on its own only from the top of
// its heap, and these lie below the rows made from them: without being asked, it would keep an idle
// window with a million paths at more than twice the memory its paths take.
void releaseFreedMemory()
{
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

} // namespace

// Gives every row the shared size, and grows it to fit each row it is asked to measure.
class PathListWidget::RowDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem &, const QModelIndex &) const override { return shared; }
    QSize rowSize() const { return shared; }

    // The size the row's own content asks for.
    QSize measure(const QStyleOptionViewItem &option, const QModelIndex &index) const
    {
        return QStyledItemDelegate::sizeHint(option, index);
    }

    bool fit(const QStyleOptionViewItem &option, const QModelIndex &index)
    {
        const QSize grown = shared.expandedTo(measure(option, index));
        if (grown == shared)
            return false;
        shared = grown;
        return true;
    }

    void forget() { shared = QSize(); }

private:
    QSize shared;
};

// A row that shows the path it stands for. It keeps the path's bytes, shared with every other holder of
// the path, and decodes them whenever the row is drawn or measured: a second copy of each path as text
// would take more memory than the path itself. A text set later, as on any row, is shown instead.
class PathListWidget::PathItem : public QListWidgetItem
{
public:
    explicit PathItem(const QByteArray &path) : path(path) { }

    QVariant data(int role) const override
    {
        const QVariant stored = QListWidgetItem::data(role);
        if (stored.isValid() || (role != Qt::DisplayRole && role != Qt::EditRole))
            return stored;
        return QFile::decodeName(path);
    }

private:
    QByteArray path;
};

PathListWidget::PathListWidget(QWidget *parent) : QListWidget(parent), rowDelegate(new RowDelegate(this))
{
    setItemDelegate(rowDelegate);
    setUniformItemSizes(true);
}

void PathListWidget::addPaths(const QList<QByteArray> &paths)
{
    // A list takes rows of a kind of its own only one by one; it still lays them out once, when the event
    // loop is back.
    for (const QByteArray &path : paths)
        addItem(new PathItem(path));
    // By then, whatever brought the paths (a drop's URLs, a dialog's names) is gone as well.
    QTimer::singleShot(0, this, releaseFreedMemory);
}

void PathListWidget::changeEvent(QEvent *event)
{
    // A new font or style changes what every row measures, narrower as well as wider.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        rowDelegate->forget();
        measureRows(0, count() - 1);
        setGridSize(rowDelegate->rowSize());
    }
    QListWidget::changeEvent(event);
}

void PathListWidget::dataChanged(
    const QModelIndex &topLeft, const QModelIndex &bottomRight, const QList<int> &roles)
{
    fitRows(topLeft.row(), bottomRight.row());
    QListWidget::dataChanged(topLeft, bottomRight, roles);
}

// A plain list scrolls sideways in steps of its first row's width; with one size for every row, the
// toolkit would take the widest row's instead, and a click on the arrow could cross the whole list.
void PathListWidget::updateGeometries()
{
    QListWidget::updateGeometries();
    if (count() == 0)
        return;
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    horizontalScrollBar()->setSingleStep(
        rowDelegate->measure(option, model()->index(0, 0)).width() + spacing());
}

void PathListWidget::rowsInserted(const QModelIndex &parent, int start, int end)
{
    fitRows(start, end);
    QListWidget::rowsInserted(parent, start, end);
}

// The rows are also laid out on a grid of the shared size: the list lays out every row again after each
// insertion, and on a grid it does not even ask each row for its size.
void PathListWidget::fitRows(int first, int last)
{
    if (measureRows(first, last))
        setGridSize(rowDelegate->rowSize());
}

bool PathListWidget::measureRows(int first, int last)
{
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    bool grew = false;
    for (int row = first; row <= last; ++row)
        grew = rowDelegate->fit(option, model()->index(row, 0)) || grew;
    return grew;
}
