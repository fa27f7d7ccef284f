/*
 * Checks PathListWidget against a plain QListWidget that gets the same rows. ListPair puts both in
 * one window with the same font and size; a test feeds them through drop(), which also lets
 * pending layout work finish, and then compares scroll ranges, row heights or the painted pixels.
 * The intended difference is that rows of PathListWidget share the tallest row's height. The last
 * test uses PathListWidget alone and checks that a path given as bytes reads as the same text
 * through the item, the model, a search and the accessibility interface.
 */
#include "pathlistwidget.h"

#include <QtTest>

#include <QAccessible>
#include <QListWidget>
#include <QScrollBar>

using Drops = QList<QStringList>;
// Lets QtTest carry the type in a data column. Each inner list is one drop, added in a single
// addPaths() call.
Q_DECLARE_METATYPE(Drops)

namespace {

// The list as the window sets it up, beside a plain list with the toolkit's defaults as the reference
// for what the user sees. Both are in one window, so that they are drawn as equally active.
struct ListPair
{
    // The same font and size make widths, heights and ranges comparable. The second list starts at
    // x = 310, which leaves a gap of 10 pixels after the first.
    ListPair()
    {
        QFont font;
        font.setStyleStrategy(QFont::PreferNoShaping);
        int left = 0;
        for (QListWidget *list : {static_cast<QListWidget *>(&paths), &plain}) {
            list->setParent(&window);
            list->setFont(font);
            list->setGeometry(left, 0, 300, 200);
            left += 310;
        }
        window.show();
    }

    // The window's list gets the paths as file names, the plain one as the texts they are shown as.
    void drop(const QStringList &batch)
    {
        QList<QByteArray> names;
        for (const QString &text : batch)
            names.append(QFile::encodeName(text));
        paths.addPaths(names);
        plain.addItems(batch);
        settle();
    }

    // Item views put off their layout until events are processed; scroll ranges and row rectangles
    // read before that could be stale.
    static void settle() { QCoreApplication::processEvents(); }

    // Declared before the lists, so it is destroyed after them. The lists are its children, and a
    // parent deletes the children it still has, which must not happen to members.
    QWidget window;
    PathListWidget paths;
    QListWidget plain;
};

// Builds a path of exactly the given length by appending folders and cutting the end. For 8,
// "/data/" has 6 characters, "directory-6/" is appended and the cut leaves "/data/di". A shorter
// path is thus the beginning of a longer one.
QString path(int length)
{
    QString text = QStringLiteral("/data/");
    while (text.size() < length)
        text.append(QStringLiteral("directory-%1/").arg(text.size()));
    return text.left(length);
}

QList<int> rowHeights(const QListWidget &list)
{
    QList<int> heights;
    for (int row = 0; row < list.count(); ++row)
        heights.append(list.visualItemRect(list.item(row)).height());
    return heights;
}

// Each scroll bar's range and steps: where the list can be scrolled to, and how far a click moves it.
QList<int> scrollRanges(const QListWidget &list)
{
    QList<int> ranges;
    for (const QScrollBar *bar : {list.horizontalScrollBar(), list.verticalScrollBar()})
        ranges << bar->minimum() << bar->maximum() << bar->singleStep() << bar->pageStep();
    return ranges;
}

// The list must have at least one row, as the result of max_element is dereferenced.
int tallestRow(const QListWidget &list)
{
    const QList<int> heights = rowHeights(list);
    return *std::max_element(heights.cbegin(), heights.cend());
}

// Width in pixels by the list's own font; a font set on a single item is not considered.
int widestText(const QListWidget &list)
{
    int widest = 0;
    for (int row = 0; row < list.count(); ++row)
        widest = qMax(widest, list.fontMetrics().horizontalAdvance(list.item(row)->text()));
    return widest;
}

} // namespace

class tst_PathListWidget : public QObject
{
    Q_OBJECT

private slots:
    void scrollsLikeAPlainList_data();
    void scrollsLikeAPlainList();
    void rowsShareTheTallestHeight_data();
    void rowsShareTheTallestHeight();
    void paintsLikeAPlainList_data();
    void paintsLikeAPlainList();
    void keepsScrollPositionOnDrop();
    void followsChangesAfterTheDrop_data();
    void followsChangesAfterTheDrop();
    void rowsShowTheirPaths_data();
    void rowsShowTheirPaths();
};

void tst_PathListWidget::scrollsLikeAPlainList_data()
{
    QTest::addColumn<Drops>("drops");

    const QString longest = path(240);
    QTest::newRow("widest row first") << Drops{{longest}, {path(20), path(40)}};
    QTest::newRow("widest row in a later drop") << Drops{{path(20), path(40)}, {path(60)}, {longest}};
    QTest::newRow("narrower row after the widest") << Drops{{path(20)}, {longest}, {path(8)}};
    QTest::newRow("widest row inside a batch") << Drops{{path(30), longest, path(10)}};
    QTest::newRow("non-Latin paths") << Drops{{QStringLiteral("/data/Grüße 文件 ☃.txt")},
        {QStringLiteral("/data/Ελληνικά/русский/עברית/العربية/हिन्दी/файл.txt"), path(12)}};

    Drops many;
    for (int drop = 0; drop < 4; ++drop) {
        QStringList batch;
        for (int row = 0; row < 500; ++row)
            batch.append(path(10 + (row * 37 + drop * 11) % 150));
        many.append(batch);
    }
    QTest::newRow("2,000 rows in four drops") << many;
}

void tst_PathListWidget::scrollsLikeAPlainList()
{
    QFETCH(Drops, drops);

    ListPair lists;
    for (const QStringList &batch : std::as_const(drops)) {
        lists.drop(batch);
        // Compared after each drop, not just at the end, so a range that is wrong between two
        // drops is caught as well.
        QCOMPARE(scrollRanges(lists.paths), scrollRanges(lists.plain));
    }
    // The plain list may give its rows different heights, for example with mixed scripts; here
    // each row must have the tallest of them.
    QCOMPARE(rowHeights(lists.paths), QList<int>(lists.plain.count(), tallestRow(lists.plain)));

    // Scrolled to the right end, the longest path is shown to its last character.
    QScrollBar *horizontal = lists.paths.horizontalScrollBar();
    horizontal->setValue(horizontal->maximum());
    // The largest offset plus the visible width is the right edge of what can be reached.
    QVERIFY(horizontal->maximum() + lists.paths.viewport()->width() >= widestText(lists.paths));
}

void tst_PathListWidget::rowsShareTheTallestHeight_data()
{
    QTest::addColumn<int>("tallRow");

    QTest::newRow("tall row first") << 0;
    // Of the five rows, one is still dropped after row 3, so the height must also hold for rows
    // that come later.
    QTest::newRow("tall row in a later drop") << 3;
}

// A row in a larger font is taller than the others; none may be cut, so they all take its height.
void tst_PathListWidget::rowsShareTheTallestHeight()
{
    QFETCH(int, tallRow);

    ListPair lists;
    for (int row = 0; row < 5; ++row) {
        lists.drop({path(20 + row)});
        if (row == tallRow) {
            QFont large = lists.plain.font();
            large.setPointSize(large.pointSize() * 3);
            lists.paths.item(row)->setFont(large);
            lists.plain.item(row)->setFont(large);
            ListPair::settle();
        }
    }

    const int tallest = tallestRow(lists.plain);
    // Makes sure that the larger font did make a difference, by looking at a row that kept the
    // normal one: row 1 if the tall row is row 0, else row 0. Otherwise the last comparison would
    // prove nothing.
    QVERIFY(tallest > rowHeights(lists.plain).value(tallRow == 0 ? 1 : 0));
    QCOMPARE(rowHeights(lists.paths), QList<int>(lists.plain.count(), tallest));
}

void tst_PathListWidget::paintsLikeAPlainList_data()
{
    QTest::addColumn<int>("firstRow");
    QTest::addColumn<bool>("scrolledToTheEnd");
    QTest::addColumn<int>("selectedRow");

    QTest::newRow("at the top") << 0 << false << 0;
    // The vertical bar counts rows, so 60 puts row 60 at the top and the selected row is the fifth
    // from there. A selected row out of view would make setCurrentRow() scroll the list.
    QTest::newRow("scrolled down, a row selected") << 60 << false << 64;
    QTest::newRow("scrolled to the end of the longest row") << 30 << true << 33;
}

void tst_PathListWidget::paintsLikeAPlainList()
{
    QFETCH(int, firstRow);
    QFETCH(bool, scrolledToTheEnd);
    QFETCH(int, selectedRow);

    ListPair lists;
    // Focus and selection are drawn differently in an inactive window.
    QVERIFY(QTest::qWaitForWindowActive(&lists.window));
    QStringList batch;
    for (int row = 0; row < 100; ++row)
        batch.append(path(10 + (row * 37) % 120));
    lists.drop(batch.mid(0, 50));
    lists.drop(batch.mid(50));
    for (QListWidget *list : {static_cast<QListWidget *>(&lists.paths), &lists.plain}) {
        list->verticalScrollBar()->setValue(firstRow);
        if (scrolledToTheEnd)
            list->horizontalScrollBar()->setValue(list->horizontalScrollBar()->maximum());
        list->setCurrentRow(selectedRow);
    }
    // Each is drawn with the focus, which shows the current row.
    lists.paths.setFocus();
    ListPair::settle();
    // Must be taken before the focus moves to the plain list, or the current row would be drawn
    // without it.
    const QImage drawn = lists.paths.grab().toImage();
    lists.plain.setFocus();
    ListPair::settle();
    QCOMPARE(drawn, lists.plain.grab().toImage());
}

void tst_PathListWidget::keepsScrollPositionOnDrop()
{
    ListPair lists;
    QStringList first;
    for (int row = 0; row < 500; ++row)
        first.append(path(20 + row % 100));
    lists.drop(first);
    lists.paths.verticalScrollBar()->setValue(200);
    lists.paths.horizontalScrollBar()->setValue(30);
    ListPair::settle();

    // The replacement has as many characters as the original, so the new rows have other texts of
    // the same lengths.
    lists.drop(first.mid(0, 300).replaceInStrings(QStringLiteral("/data/"), QStringLiteral("/more/")));
    QCOMPARE(lists.paths.verticalScrollBar()->value(), 200);
    QCOMPARE(lists.paths.horizontalScrollBar()->value(), 30);
    // The bar's value alone would not show that the view still paints the same row at its top.
    QCOMPARE(lists.paths.indexAt(QPoint(0, 0)).row(), 200);
}

enum class Change { LargerFont, SmallerFont, LongerText };
Q_DECLARE_METATYPE(Change)

void tst_PathListWidget::followsChangesAfterTheDrop_data()
{
    QTest::addColumn<Change>("change");

    QTest::newRow("larger font") << Change::LargerFont;
    QTest::newRow("smaller font") << Change::SmallerFont;
    QTest::newRow("longer text of a row") << Change::LongerText;
}

void tst_PathListWidget::followsChangesAfterTheDrop()
{
    QFETCH(Change, change);

    ListPair lists;
    lists.drop({path(30), path(120), path(60)});
    for (QListWidget *list : {static_cast<QListWidget *>(&lists.paths), &lists.plain}) {
        QFont font = list->font();
        switch (change) {
        case Change::LargerFont:
            font.setPointSize(font.pointSize() * 2);
            list->setFont(font);
            break;
        case Change::SmallerFont:
            font.setPointSize(font.pointSize() / 2);
            list->setFont(font);
            break;
        case Change::LongerText:
            // The row grows from 60 to 200 characters and passes the 120 of row 1, so the widest
            // row changes and the horizontal range must grow.
            list->item(2)->setText(path(200));
            break;
        }
    }
    ListPair::settle();

    QCOMPARE(scrollRanges(lists.paths), scrollRanges(lists.plain));
    // Rows are in one font here, so the plain list's heights can be compared row by row, without
    // taking the tallest.
    QCOMPARE(rowHeights(lists.paths), rowHeights(lists.plain));
}

void tst_PathListWidget::rowsShowTheirPaths_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QString>("shown");

    QTest::newRow("ASCII") << QByteArray("/home/user/Pictures/IMG_0001.jpg")
                           << QStringLiteral("/home/user/Pictures/IMG_0001.jpg");
    QTest::newRow("UTF-8") << QByteArray("/data/Grüße 文件.txt") << QStringLiteral("/data/Grüße 文件.txt");
    // The byte E9 followed by a full stop is not valid UTF-8, so the text shows the replacement
    // character in its place.
    QTest::newRow("not UTF-8") << QByteArray("/data/caf\xE9.txt") << QStringLiteral("/data/caf\uFFFD.txt");
}

// A row's text is read from the path whenever it is asked for: by the view, by item users and by a
// screen reader, which names each row by its text.
void tst_PathListWidget::rowsShowTheirPaths()
{
    QFETCH(QByteArray, name);
    QFETCH(QString, shown);

    PathListWidget list;
    // The path under test goes to row 1, behind a different one, so that reading the wrong row
    // gives a wrong text.
    list.addPaths({QByteArray("/data/first"), name});
    QCOMPARE(list.count(), 2);
    QListWidgetItem *row = list.item(1);
    QCOMPARE(row->text(), shown);
    QCOMPARE(row->data(Qt::EditRole).toString(), shown);
    QCOMPARE(list.model()->index(1, 0).data().toString(), shown);
    QCOMPARE(list.findItems(shown, Qt::MatchExactly), QList<QListWidgetItem *>{row});

    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(&list);
    QVERIFY(accessible && accessible->tableInterface());
    QAccessibleInterface *cell = accessible->tableInterface()->cellAt(1, 0);
    QVERIFY(cell);
    QCOMPARE(cell->text(QAccessible::Name), shown);
}

// Widgets need a QApplication, which this macro creates before it runs the tests.
QTEST_MAIN(tst_PathListWidget)

#include "tst_pathlistwidget.moc"
