/*
 * Drives RunProgress against a real top-level window and reads what it shows from the
 * DetailedProgressDialog it puts there. A dialog exists only from show() to finish(), so the tests
 * look it up again through the window instead of keeping a pointer. States made by hashing() go in
 * through show() and update(), and the checks read the label, the figures, the bar and the
 * visibility that come out. The widening test alone works on a dialog of its own, without
 * RunProgress.
 */
#include "runprogress.h"

#include "detailedprogressdialog.h"

#include <QtTest>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <algorithm>
#include <memory>

namespace {

// Decimal, as the size format RunProgress passes on: 12 * MB has to read exactly "12.0 MB".
constexpr qint64 MB = 1000 * 1000;
constexpr qint64 GB = 1000 * MB;

// filesDone and bytesDone are set independently; nothing here checks that they agree.
HashRun::Progress hashing(int filesDone, qint64 bytesDone, qint64 bytesTotal = 4 * GB)
{
    HashRun::Progress progress;
    progress.files = 2;
    progress.filesDone = filesDone;
    progress.bytesDone = bytesDone;
    progress.bytesTotal = bytesTotal;
    return progress;
}

} // namespace

class tst_RunProgress : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void figuresUnderTheCount();
    void textsWaitWhileTheBarMoves();
    void surveyThenHashing();
    void stoppingDropsTheFigures();
    void longerFiguresWidenTheDialog();
    void anyWayDownCancelsAndStoppingStays_data();
    void anyWayDownCancelsAndStoppingStays();

private:
    // Null before show() and after finish(), which the tests use to check that the dialog is gone.
    DetailedProgressDialog *dialog() const { return window->findChild<DetailedProgressDialog *>(); }
    // The dialog's own label, with the file count, and the one under it.
    QLabel *countLabel() const;
    QLabel *detailLabel() const;

    // Declared before progress, so that it is destroyed after it: the RunProgress is also a
    // QObject child of this window.
    std::unique_ptr<QWidget> window;
    std::unique_ptr<RunProgress> progress;
};

void tst_RunProgress::initTestCase()
{
    // The figures are formatted with the default locale, so the expected "12.0 MB" would otherwise
    // depend on the machine's settings.
    QLocale::setDefault(QLocale(QLocale::English));
}

void tst_RunProgress::init()
{
    window = std::make_unique<QWidget>();
    window->setWindowTitle(QStringLiteral("Ostrevo"));
    window->show();
    progress = std::make_unique<RunProgress>(window.get());
}

void tst_RunProgress::cleanup()
{
    // Has to go first: deleting the window would delete its child RunProgress too, and the
    // unique_ptr would then delete it a second time.
    progress.reset();
    window.reset();
}

QLabel *tst_RunProgress::countLabel() const
{
    for (QLabel *label : dialog()->findChildren<QLabel *>()) {
        // The labels are told apart by text alone, so this works only while the count and the
        // figures differ.
        if (label->text() == dialog()->labelText())
            return label;
    }
    return nullptr;
}

QLabel *tst_RunProgress::detailLabel() const
{
    const QList<QLabel *> labels = dialog()->findChildren<QLabel *>();
    // Anything but exactly two labels gives null, so an extra label in the dialog fails the tests
    // instead of picking the wrong one.
    return labels.size() == 2 ? labels.at(labels.at(0) == countLabel() ? 1 : 0) : nullptr;
}

// The figures sit under the count, in full, and the count keeps the words it had.
void tst_RunProgress::figuresUnderTheCount()
{
    progress->show(hashing(0, 12 * MB));
    QVERIFY(dialog());
    // The geometry compared below is final only once the dialog has been laid out and shown.
    QVERIFY(QTest::qWaitForWindowExposed(dialog()));
    QCOMPARE(dialog()->labelText(), QStringLiteral("Hashing file 1 of 2"));
    QLabel *count = countLabel();
    QLabel *details = detailLabel();
    QVERIFY(count && details);
    QCOMPARE(details->text(), QStringLiteral("12.0 MB of 4.0 GB"));
    QVERIFY(details->isVisible());

    const QRect countArea = count->geometry();
    const QRect detailArea = details->geometry();
    // QRect::bottom() is the last row inside the rectangle: a label 20 high at 0 ends at 19, and
    // one starting at 20 passes.
    QVERIFY2(detailArea.top() > countArea.bottom(), "the figures are under the count");
    QVERIFY(countArea.height() >= count->sizeHint().height());
    QVERIFY(detailArea.height() >= details->sizeHint().height());
    QVERIFY(detailArea.width() >= details->sizeHint().width());
    auto *bar = dialog()->findChild<QProgressBar *>();
    QVERIFY(bar);
    QVERIFY2(bar->geometry().top() > detailArea.bottom(), "the bar is under the figures");
    QVERIFY(dialog()->rect().contains(detailArea));
}

// The bar follows every update; the words change only twice a second, so that they can be read.
void tst_RunProgress::textsWaitWhileTheBarMoves()
{
    progress->show(hashing(0, 400 * MB));
    // Comes well within the half second since show(), so only the bar may move: 2 GB of 4 GB is
    // 50.
    progress->update(hashing(1, 2 * GB));
    QCOMPARE(dialog()->value(), 50);
    QCOMPARE(dialog()->labelText(), QStringLiteral("Hashing file 1 of 2"));
    QCOMPARE(detailLabel()->text(), QStringLiteral("400 MB of 4.0 GB"));

    // Each retry sends the update again, because an update that comes too early leaves the texts
    // alone and nothing repeats it later.
    QTRY_COMPARE(
        (progress->update(hashing(1, 2 * GB)), dialog()->labelText()), QStringLiteral("Hashing file 2 of 2"));
    // Only the start is compared: the speed after the comma depends on how long the retries took.
    QVERIFY2(detailLabel()->text().startsWith(QStringLiteral("2.0 GB of 4.0 GB, ")),
        qPrintable(detailLabel()->text()));
}

void tst_RunProgress::surveyThenHashing()
{
    HashRun::Progress surveying;
    surveying.files = 2;
    surveying.surveying = true;
    progress->show(surveying);
    QCOMPARE(dialog()->labelText(), QStringLiteral("Looking at files…"));
    QCOMPARE(detailLabel()->text(), QString());
    QCOMPARE(dialog()->maximum(), 0);

    // show() has started the half-second wait, so the survey's words outlast the first updates
    // here too.
    QTRY_COMPARE(
        (progress->update(hashing(0, 0)), dialog()->labelText()), QStringLiteral("Hashing file 1 of 2"));
    QVERIFY2(detailLabel()->text().startsWith(QStringLiteral("0 bytes of 4.0 GB")),
        qPrintable(detailLabel()->text()));
    QCOMPARE(dialog()->maximum(), 100);
}

void tst_RunProgress::stoppingDropsTheFigures()
{
    progress->show(hashing(0, 12 * MB));
    progress->showStopping();
    QCOMPARE(dialog()->labelText(), QStringLiteral("Stopping…"));
    QCOMPARE(detailLabel()->text(), QString());
    QVERIFY(!dialog()->findChild<QPushButton *>()->isEnabled());
    progress->finish();
    QVERIFY(!dialog());
}

// Longer figures widen the dialog rather than being cut; shorter ones leave it as it is, so that it does
// not jump with each change.
void tst_RunProgress::longerFiguresWidenTheDialog()
{
    DetailedProgressDialog dialog;
    dialog.setLabelText(QStringLiteral("Hashing file 1 of 2"));
    dialog.setDetailText(QStringLiteral("1.0 MB of 4.0 GB"));
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    const int width = dialog.width();

    // Over a hundred characters, well past the 52 average ones the dialog keeps room for; a
    // shorter text might not widen it.
    const QString longer
        = QStringLiteral("999.9 GB of 999.9 GB, 999 MB/s, about 9 hours and 50 minutes left, ")
        + QStringLiteral("and then some more words than any figures have");
    dialog.setDetailText(longer);
    const QList<QLabel *> labels = dialog.findChildren<QLabel *>();
    const auto details = std::find_if(
        labels.cbegin(), labels.cend(), [&](QLabel *label) { return label->text() == longer; });
    QVERIFY(details != labels.cend());
    QVERIFY(dialog.width() > width);
    QVERIFY((*details)->width() >= (*details)->sizeHint().width());

    const int widened = dialog.width();
    dialog.setDetailText(QStringLiteral("1.0 MB of 4.0 GB"));
    QCOMPARE(dialog.width(), widened);
}

void tst_RunProgress::anyWayDownCancelsAndStoppingStays_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("onceActive");

    QTest::newRow("Cancel button") << QStringLiteral("button") << true;
    QTest::newRow("Escape") << QStringLiteral("escape") << true;
    // A key that reaches the dialog before the window system has made it the active window.
    QTest::newRow("Escape before the dialog is active") << QStringLiteral("escape") << false;
    QTest::newRow("closing the dialog") << QStringLiteral("close") << true;
    QTest::newRow("closing it before it is active") << QStringLiteral("close") << false;
    QTest::newRow("hiding it") << QStringLiteral("hide") << true;
}

// The dialog is what keeps input from the window while the run goes on. However it is taken down, the
// run is told to stop, and the dialog stays up saying "Stopping…" until the run has ended; taking it
// down again while it says so changes nothing.
void tst_RunProgress::anyWayDownCancelsAndStoppingStays()
{
    QFETCH(QString, how);
    QFETCH(bool, onceActive);

    int canceled = 0;
    // Answers a cancel as a run's owner would, by calling showStopping() while the signal is still
    // being delivered.
    connect(progress.get(), &RunProgress::canceled, this, [this, &canceled] {
        ++canceled;
        progress->showStopping();
    });
    progress->show(hashing(0, 12 * MB));
    DetailedProgressDialog *shown = dialog();
    QVERIFY(shown);
    if (onceActive)
        QVERIFY(QTest::qWaitForWindowActive(shown));
    else
        QVERIFY(!shown->isActiveWindow());

    const auto takeDown = [&how, this] {
        DetailedProgressDialog *current = dialog();
        if (how == QLatin1String("button"))
            current->findChild<QPushButton *>()->click();
        else if (how == QLatin1String("escape"))
            QTest::keyClick(current, Qt::Key_Escape);
        else if (how == QLatin1String("close"))
            current->close();
        else
            current->hide();
    };
    takeDown();
    // Hiding is reported through a queued connection, so that row counts its cancel only once
    // events are processed; the other ways count it at once.
    QTRY_COMPARE(canceled, 1);
    QTRY_VERIFY(dialog()->isVisible());
    QCOMPARE(dialog()->labelText(), QStringLiteral("Stopping…"));
    // showStopping() hides the dialog, drops its modality and shows it again.
    QCOMPARE(dialog()->windowModality(), Qt::NonModal);

    // The button is disabled while stopping, so only the other ways can be tried twice.
    if (how != QLatin1String("button")) {
        QVERIFY(QTest::qWaitForWindowActive(dialog()));
        takeDown();
        // After a second hide the dialog returns through the queued bringBack(), which emits no
        // further cancel once the run is stopping.
        QTRY_VERIFY(dialog()->isVisible());
        QCOMPARE(dialog()->labelText(), QStringLiteral("Stopping…"));
    }
    QCOMPARE(canceled, 1);
    progress->finish();
    QVERIFY(!dialog());
}

QTEST_MAIN(tst_RunProgress)

#include "tst_runprogress.moc"
