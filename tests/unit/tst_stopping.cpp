// Stopping a run on slow media: at every moment a Cancel keeps the previous report byte for byte and
// leaves no temporary file, the window takes no input until the run's threads have ended, and a
// window closed meanwhile closes once they have.
#include "dropwidget.h"

#include "hashandsave.h"
#include "slowmedium.h"
#include "testfiles.h"

#include <QtTest>

#include <QDeadlineTimer>
#include <QProgressDialog>
#include <QPushButton>
#include <QTemporaryDir>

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
};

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
        auto *dialog = qobject_cast<QProgressDialog *>(modal);
        if (!dialog)
            return;
        // The dialog is up once the run has gone on for a while; the slow request is then on its way.
        const QDeadlineTimer deadline(10000);
        while (!anyRequest(medium, served) && !deadline.hasExpired())
            QTest::qWait(10);
        QVERIFY(anyRequest(medium, served));
        dialog->findChild<QPushButton *>()->click();
        stoppingSeen = dialog->isVisible() && dialog->labelText() == QStringLiteral("Stopping…");
        inputRefused = !hashButton(window)->isEnabled();
        // A second run asked for while the first one stops starts nothing.
        QMetaObject::invokeMethod(&window, "hashAndSave");
    });

    QTRY_VERIFY_WITH_TIMEOUT(
        window.findChildren<QProgressDialog *>().isEmpty() && hashButton(window)->isEnabled(),
        4 * slowMilliseconds + 20000);
    QVERIFY(stoppingSeen);
    QVERIFY(inputRefused);
    medium.setDelay(slowRequest, 0);
    if (tooLate) {
        QTRY_COMPARE(boxes, QStringList{success(reportPath)});
        QVERIFY(readFile(reportFolder + QStringLiteral("/report.txt")) != previous);
    } else {
        QTest::qWait(100);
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
        if (!qobject_cast<QProgressDialog *>(modal))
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

QTEST_MAIN(tst_Stopping)

#include "tst_stopping.moc"
