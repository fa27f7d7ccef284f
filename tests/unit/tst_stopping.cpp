// Stopping a run on slow media: at every moment a Cancel keeps the previous report byte for byte and
// leaves no temporary file, the window takes no input until the run's threads have ended, and a
// window closed meanwhile closes once they have.
#include "dropwidget.h"

#include "detailedprogressdialog.h"
#include "hashandsave.h"
#include "slowmedium.h"
#include "testfiles.h"

#include <QtTest>

#include <QListWidget>
#include <QMimeData>
#include <QPushButton>
#include <QTemporaryDir>
#include <QWindow>

#ifdef OSTREVO_WINDOW_SYSTEM_INPUT
#include <qpa/qwindowsysteminterface.h>
#endif

namespace {

constexpr int slowMilliseconds = 2000;

QStringList filesIn(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

bool anyRequest(const SlowMedium &medium, const QByteArray &operation)
{
    const QList<QByteArray> lines = medium.requests();
    return std::any_of(lines.cbegin(), lines.cend(),
        [&operation](const QByteArray &line) { return line.startsWith("start " + operation + ' '); });
}

QPushButton *hashButton(QWidget &window)
{
    const auto buttons = window.findChildren<QPushButton *>();
    for (QPushButton *button : buttons) {
        if (button->text() == QLatin1String("Hash and Save"))
            return button;
    }
    return nullptr;
}

} // namespace

class tst_Stopping : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void cancelAtEveryMoment_data();
    void cancelAtEveryMoment();
    void windowClosedWhileStoppingClosesOnceStopped();
    void stoppingStaysUpHoweverTheDialogGoes_data();
    void stoppingStaysUpHoweverTheDialogGoes();
    void firstHalfSecond_data();
    void firstHalfSecond();
    void dragsRefusedWhileARunGoesOn();

private:
    // A window with one file on the medium listed, whose reads the medium holds; the report goes to a
    // local folder, which holds "previous\n".
    struct HeldRun
    {
        SlowMedium medium;
        QTemporaryDir local;
        DropWidget window;
        QString reportPath;
    };
    static bool setUp(HeldRun &held);
};

bool tst_Stopping::setUp(HeldRun &held)
{
    if (!held.medium.isMounted() || !held.local.isValid())
        return false;
    held.reportPath = held.local.filePath(QStringLiteral("report.txt"));
    held.window.show();
    const bool ready = writeFile(held.medium.source() + QStringLiteral("/slow.bin"), QByteArray(65536, 's'))
        && writeFile(held.reportPath, "previous\n")
        && dropFiles(held.window, {held.medium.mounted() + QStringLiteral("/slow.bin")});
    setOutputPath(held.window, held.reportPath);
    held.medium.forgetRequests();
    return ready && held.medium.setDelay(QStringLiteral("read"), slowMilliseconds)
        && QTest::qWaitForWindowActive(&held.window);
}

void tst_Stopping::initTestCase()
{
    QApplication::setQuitOnLastWindowClosed(false);
}

void tst_Stopping::cancelAtEveryMoment_data()
{
    QTest::addColumn<QString>("slowRequest");
    QTest::addColumn<QByteArray>("served");
    QTest::addColumn<bool>("listedOnMedium");
    QTest::addColumn<bool>("inPlace");
    QTest::addColumn<bool>("tooLate");

    QTest::newRow("looking the files up") << "lookup" << QByteArray("getattr") << true << false << false;
    QTest::newRow("hashing") << "read" << QByteArray("read") << true << false << false;
    QTest::newRow("syncing the new report") << "fsync" << QByteArray("fsync") << false << false << false;
    QTest::newRow("reading the report to rewrite in place")
        << "read" << QByteArray("read") << false << true << false;
    // Once the report is going into place, Cancel comes too late: the run ends as it would have.
    QTest::newRow("renaming the new report into place")
        << "rename" << QByteArray("rename") << false << false << true;
    QTest::newRow("rewriting in place") << "write" << QByteArray("write") << false << true << true;
}

void tst_Stopping::cancelAtEveryMoment()
{
    QFETCH(QString, slowRequest);
    QFETCH(QByteArray, served);
    QFETCH(bool, listedOnMedium);
    QFETCH(bool, inPlace);
    QFETCH(bool, tooLate);

    SlowMedium medium;
    if (!medium.isMounted())
        QSKIP(qPrintable(medium.errorString()));
    const QTemporaryDir local;
    QVERIFY(local.isValid());

    const QString listedFolder = listedOnMedium ? medium.source() : local.path();
    const QString listedThrough = listedOnMedium ? medium.mounted() : local.path();
    QStringList listed;
    for (int index = 0; index < 3; ++index) {
        const QString name = QStringLiteral("file-%1.bin").arg(index);
        QVERIFY(writeFile(listedFolder + QLatin1Char('/') + name, QByteArray(3 * 1048576 + index, 'f')));
        listed.append(listedThrough + QLatin1Char('/') + name);
    }
    const QString reportFolder = listedOnMedium ? local.path() : medium.source();
    const QString reportPath
        = (listedOnMedium ? local.path() : medium.mounted()) + QStringLiteral("/report.txt");
    const QByteArray previous = "previous report, kept byte for byte\n";
    QVERIFY(writeFile(reportFolder + QStringLiteral("/report.txt"), previous));
    if (inPlace)
        QVERIFY(::link(QFile::encodeName(reportFolder + QStringLiteral("/report.txt")).constData(),
                    QFile::encodeName(reportFolder + QStringLiteral("/second-name.txt")).constData())
            == 0);
    const QStringList reportFolderBefore = filesIn(reportFolder);

    DropWidget window;
    window.show();
    QVERIFY(dropFiles(window, listed));
    setOutputPath(window, reportPath);
    medium.forgetRequests();
    QVERIFY(medium.setDelay(slowRequest, slowMilliseconds));

    QStringList boxes;
    bool stoppingSeen = false;
    bool inputRefused = false;
    runHashAndSave(window, [&](QWidget *modal) {
        if (const auto *box = qobject_cast<QMessageBox *>(modal)) {
            boxes.append(message(*box));
            return;
        }
        auto *dialog = qobject_cast<DetailedProgressDialog *>(modal);
        if (!dialog)
            return;
        // The dialog is up once the run has gone on for a while; the slow request is then on its way.
        QTRY_VERIFY_WITH_TIMEOUT(anyRequest(medium, served), 10000);
        dialog->findChild<QPushButton *>()->click();
        stoppingSeen = dialog->isVisible() && dialog->labelText() == QStringLiteral("Stopping…");
        inputRefused = !hashButton(window)->isEnabled();
        // A second run asked for while the first one stops starts nothing.
        QMetaObject::invokeMethod(&window, "hashAndSave");
    });

    QTRY_VERIFY_WITH_TIMEOUT(
        window.findChildren<DetailedProgressDialog *>().isEmpty() && hashButton(window)->isEnabled(),
        4 * slowMilliseconds + 20000);
    QVERIFY(stoppingSeen);
    QVERIFY(inputRefused);
    medium.setDelay(slowRequest, 0);
    if (tooLate) {
        QTRY_COMPARE(boxes, QStringList{success(reportPath)});
        QVERIFY(readFile(reportFolder + QStringLiteral("/report.txt")) != previous);
    } else {
        // runHashAndSave() returns once "Hash and Save" has, after any box it showed.
        QCOMPARE(boxes, QStringList());
        QCOMPARE(readFile(reportFolder + QStringLiteral("/report.txt")), previous);
    }
    QCOMPARE(filesIn(reportFolder), reportFolderBefore);
}

// A close while the run stops waits for the run's threads, then closes the window; the program then
// ends as it does whenever its one window closes.
void tst_Stopping::windowClosedWhileStoppingClosesOnceStopped()
{
    SlowMedium medium;
    if (!medium.isMounted())
        QSKIP(qPrintable(medium.errorString()));
    const QTemporaryDir local;
    QVERIFY(local.isValid());
    QVERIFY(writeFile(medium.source() + QStringLiteral("/slow.bin"), QByteArray(3 * 1048576, 's')));
    const QString reportPath = local.filePath(QStringLiteral("report.txt"));
    QVERIFY(writeFile(reportPath, "previous\n"));

    DropWidget window;
    window.show();
    QVERIFY(dropFiles(window, {medium.mounted() + QStringLiteral("/slow.bin")}));
    setOutputPath(window, reportPath);
    QVERIFY(medium.setDelay(QStringLiteral("read"), slowMilliseconds));

    bool openWhileStopping = false;
    QStringList boxes;
    runHashAndSave(window, [&](QWidget *modal) {
        if (const auto *box = qobject_cast<QMessageBox *>(modal)) {
            boxes.append(message(*box));
            return;
        }
        if (!qobject_cast<DetailedProgressDialog *>(modal))
            return;
        QTRY_VERIFY_WITH_TIMEOUT(anyRequest(medium, "read"), 10000);
        QVERIFY(!window.close());
        openWhileStopping = window.isVisible();
    });

    QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), 4 * slowMilliseconds + 20000);
    QVERIFY(openWhileStopping);
    QCOMPARE(boxes, QStringList());
    QCOMPARE(readFile(reportPath), QByteArray("previous\n"));
}

void tst_Stopping::stoppingStaysUpHoweverTheDialogGoes_data()
{
    QTest::addColumn<QString>("how");

    QTest::newRow("Cancel button") << QStringLiteral("button");
    QTest::newRow("Escape") << QStringLiteral("escape");
    QTest::newRow("closed by the window manager") << QStringLiteral("close");
    QTest::newRow("hidden") << QStringLiteral("hide");
}

// However the dialog is taken down while a read is held, the run stops and the dialog says
// "Stopping…" until the read has ended and the run with it; the report stays as it was.
void tst_Stopping::stoppingStaysUpHoweverTheDialogGoes()
{
    QFETCH(QString, how);

    HeldRun held;
    if (!held.medium.isMounted())
        QSKIP(qPrintable(held.medium.errorString()));
    QVERIFY(setUp(held));

    QStringList boxes;
    bool stoppingWhileHeld = false;
    runHashAndSave(held.window, [&](QWidget *modal) {
        if (const auto *box = qobject_cast<QMessageBox *>(modal)) {
            boxes.append(message(*box));
            return;
        }
        auto *dialog = qobject_cast<DetailedProgressDialog *>(modal);
        if (!dialog)
            return;
        QTRY_VERIFY(anyRequest(held.medium, "read"));
        if (how == QLatin1String("button"))
            dialog->findChild<QPushButton *>()->click();
        else if (how == QLatin1String("escape"))
            QTest::keyClick(dialog, Qt::Key_Escape);
        else if (how == QLatin1String("close"))
            dialog->close();
        else
            dialog->hide();
        QTRY_VERIFY(dialog->isVisible() && dialog->labelText() == QStringLiteral("Stopping…"));
        stoppingWhileHeld = !held.medium.requests().contains("end read /slow.bin");
        QVERIFY(!hashButton(held.window)->isEnabled());
    });

    QVERIFY(stoppingWhileHeld);
    QVERIFY(held.window.findChildren<DetailedProgressDialog *>().isEmpty());
    QVERIFY(held.medium.requests().contains("end read /slow.bin"));
    QCOMPARE(boxes, QStringList());
    QCOMPARE(readFile(held.reportPath), QByteArray("previous\n"));
    QVERIFY(hashButton(held.window)->isEnabled());
}

void tst_Stopping::firstHalfSecond_data()
{
    QTest::addColumn<QString>("what");
    QTest::addColumn<bool>("closes");

    // As the window system hands them over: held back while the first half second goes by.
    QTest::newRow("Escape held back") << QStringLiteral("held escape") << false;
    QTest::newRow("window manager's close held back") << QStringLiteral("held close") << true;
    // As a key already on its way to the window when the run started.
    QTest::newRow("Escape on its way") << QStringLiteral("escape") << false;
}

// What the user does before the dialog shows counts as it would a moment later: an Escape stops the
// run, and a close of the window stops it and closes the window once it has stopped.
void tst_Stopping::firstHalfSecond()
{
    QFETCH(QString, what);
    QFETCH(bool, closes);

    HeldRun held;
    if (!held.medium.isMounted())
        QSKIP(qPrintable(held.medium.errorString()));
    QVERIFY(setUp(held));

#ifndef OSTREVO_WINDOW_SYSTEM_INPUT
    if (what.startsWith(QLatin1String("held ")))
        QSKIP("held input is made through Qt's window-system interface (qt6-base-private-dev)");
#endif
    bool beforeTheDialog = false;
    // The first timer to run once the run has started, while its first half second goes by.
    QTimer::singleShot(0, &held.window, [&] {
        beforeTheDialog = held.window.findChildren<DetailedProgressDialog *>().isEmpty();
#ifdef OSTREVO_WINDOW_SYSTEM_INPUT
        using WindowSystem = QWindowSystemInterface;
        if (what == QLatin1String("held escape")) {
            WindowSystem::handleKeyEvent<WindowSystem::AsynchronousDelivery>(
                held.window.windowHandle(), QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            WindowSystem::handleKeyEvent<WindowSystem::AsynchronousDelivery>(
                held.window.windowHandle(), QEvent::KeyRelease, Qt::Key_Escape, Qt::NoModifier);
            return;
        }
        if (what == QLatin1String("held close")) {
            WindowSystem::handleCloseEvent<WindowSystem::AsynchronousDelivery>(held.window.windowHandle());
            return;
        }
#endif
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    });
    // A dialog that says "Stopping…" from the start is not modal, and so is not handed over.
    QStringList said;
    QTimer watch;
    connect(&watch, &QTimer::timeout, &watch, [&] {
        const auto *dialog = held.window.findChild<DetailedProgressDialog *>();
        if (dialog && dialog->isVisible() && !said.contains(dialog->labelText()))
            said.append(dialog->labelText());
    });
    watch.start(10);
    QStringList boxes;
    runHashAndSave(held.window, [&](QWidget *modal) {
        if (const auto *box = qobject_cast<QMessageBox *>(modal))
            boxes.append(message(*box));
    });

    QVERIFY(beforeTheDialog);
    // A run stopped before its first read ends before it would show the dialog.
    QVERIFY2(said.isEmpty() || said == QStringList{QStringLiteral("Stopping…")}, qPrintable(said.join(u'|')));
    QCOMPARE(boxes, QStringList());
    QCOMPARE(readFile(held.reportPath), QByteArray("previous\n"));
    if (closes)
        QTRY_VERIFY(!held.window.isVisible());
    else
        QVERIFY(held.window.isVisible() && hashButton(held.window)->isEnabled());
}

// A drag that enters while a run goes on, before its dialog shows or after, is refused: the run hashes
// the list it started with, and the list stays as it was. Once the run is over, drags are taken again.
void tst_Stopping::dragsRefusedWhileARunGoesOn()
{
    HeldRun held;
    if (!held.medium.isMounted())
        QSKIP(qPrintable(held.medium.errorString()));
    QVERIFY(setUp(held));
    const QString other = held.local.filePath(QStringLiteral("other.txt"));
    QVERIFY(writeFile(other, "other"));
    auto *list = held.window.findChild<QListWidget *>();

    int refused = 0;
    const auto dragIn = [&] {
        if (!dropFiles(held.window, {other}))
            ++refused;
    };
    QTimer::singleShot(0, &held.window, [&] {
        QVERIFY(held.window.findChildren<DetailedProgressDialog *>().isEmpty());
        dragIn();
    });
    runHashAndSave(held.window, [&](QWidget *modal) {
        auto *dialog = qobject_cast<DetailedProgressDialog *>(modal);
        if (!dialog)
            return;
        dragIn();
        dialog->findChild<QPushButton *>()->click();
        dragIn();
    });

    QCOMPARE(refused, 3);
    QCOMPARE(list->count(), 1);
    QVERIFY(dropFiles(held.window, {other}));
}

QTEST_MAIN(tst_Stopping)

#include "tst_stopping.moc"
