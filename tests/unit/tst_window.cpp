// DropWidget as it opens: its controls, texts, layout and icon, the output path's chooser, and
// hashFile().
#include "dropwidget.h"
#include "referencedigests.h"
#include "testfiles.h"
#include "whenmodalopens.h"

#include <QtTest>

#include <QCheckBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>

namespace {

// Searches the whole child tree and compares the full text, so a renamed button gives nullptr.
// Callers check the result before using it.
QPushButton *button(QWidget &window, const QString &text)
{
    const auto buttons = window.findChildren<QPushButton *>();
    for (QPushButton *candidate : buttons) {
        if (candidate->text() == text)
            return candidate;
    }
    return nullptr;
}

// What a save dialog showed when it was answered. The members stay empty if the modal widget that
// opened was no QFileDialog.
struct SaveDialogSeen
{
    QString caption;
    QString initialFile;
    QStringList filters;
};

} // namespace

class tst_Window : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void freshWindow_data();
    void freshWindow();
    void controlsTopToBottom();
    void applicationIconIsTheNumberSign();
    void cannotShrinkBelowMinimum();
    void browseOutputStartsAtDefaultAndCancelKeepsField();
    void browseOutputPutsChosenPathInField();
    void hashFileGivesTheDigestText_data();
    void hashFileGivesTheDigestText();

private:
    // Matches the window's default only while HOME points at the temporary home, which init() sees
    // to.
    QString defaultPath() const { return home.path() + QStringLiteral("/Documents/output-hash.txt"); }
    SaveDialogSeen browseOutput(DropWidget &window, const QString &choice);

    QTemporaryDir home;
};

void tst_Window::initTestCase()
{
    // A failed check here makes QtTest skip the test functions, so none of them runs without a
    // usable home.
    QVERIFY(home.isValid());
    QVERIFY(QDir(home.path()).mkpath(QStringLiteral("Documents")));
    // main() sets no icon, and applicationIconIsTheNumberSign() compares the window's icon with
    // this one.
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/resources/icon.png")));
}

void tst_Window::init()
{
    // QtTest calls init() before each test function and each data row. That undoes the HOME that a
    // row of freshWindow() leaves behind.
    qputenv("HOME", QFile::encodeName(home.path()));
}

void tst_Window::freshWindow_data()
{
    QTest::addColumn<QString>("homeSuffix");
    QTest::newRow("home with Documents") << QString();
    // No test creates this folder, so the default path must be offered even where Documents does
    // not exist.
    QTest::newRow("home without Documents") << QStringLiteral("/elsewhere");
}

void tst_Window::freshWindow()
{
    QFETCH(QString, homeSuffix);
    const QString homePath = home.path() + homeSuffix;
    // HOME has to be set before the window is built, since the field is expected to hold the
    // default straight after construction.
    qputenv("HOME", QFile::encodeName(homePath));

    DropWidget window;
    QCOMPARE(window.windowTitle(), QStringLiteral("Ostrevo"));
    QVERIFY(window.acceptDrops());

    auto *list = window.findChild<QListWidget *>();
    QVERIFY(list);
    QCOMPARE(list->count(), 0);
    auto *check = window.findChild<QCheckBox *>();
    QVERIFY(check);
    QCOMPARE(check->text(), QStringLiteral("Include filename"));
    QVERIFY(check->isChecked());
    auto *edit = window.findChild<QLineEdit *>();
    QVERIFY(edit);
    QCOMPARE(edit->text(), homePath + QStringLiteral("/Documents/output-hash.txt"));
}

void tst_Window::controlsTopToBottom()
{
    DropWidget window;
    window.show();
    // The layout places the controls when the window is shown; geometry read earlier would not be
    // the final one.
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    auto *label = window.findChild<QLabel *>();
    QVERIFY(label);
    QCOMPARE(label->text(), QStringLiteral("Drop files here"));
    QCOMPARE(label->alignment(), Qt::AlignCenter);
    QCOMPARE(label->styleSheet(), QStringLiteral("border: 2px dashed gray; padding: 20px; font-size: 14px;"));

    QPushButton *browseFiles = button(window, QStringLiteral("Browse Files"));
    QPushButton *browseOutput = button(window, QStringLiteral("Browse Output"));
    QPushButton *hash = button(window, QStringLiteral("Hash and Save"));
    QVERIFY(browseFiles && browseOutput && hash);
    QCOMPARE(window.findChildren<QPushButton *>().size(), 3);

    auto *list = window.findChild<QListWidget *>();
    auto *edit = window.findChild<QLineEdit *>();
    auto *check = window.findChild<QCheckBox *>();
    const QList<QWidget *> rows = {label, list, browseFiles, edit, check, hash};
    // Neighbours may not share even one pixel line. The message counts from 1: at i = 1 the list
    // is checked against the label, and a failure reads "row 2 is not below row 1".
    for (qsizetype i = 1; i < rows.size(); ++i) {
        QVERIFY2(rows[i - 1]->geometry().bottom() < rows[i]->geometry().top(),
            qPrintable(QStringLiteral("row %1 is not below row %2").arg(i + 1).arg(i)));
    }
    QVERIFY(browseOutput->geometry().left() > edit->geometry().right());
    // The rectangle spans the full window width at the field's height, so this tests vertical
    // overlap alone: the button stands in the field's row without having to match its height.
    QVERIFY(browseOutput->geometry().intersects(
        QRect(0, edit->geometry().top(), window.width(), edit->geometry().height())));
}

void tst_Window::applicationIconIsTheNumberSign()
{
    const QImage artwork(QStringLiteral(":/resources/icon.png"));
    QCOMPARE(artwork.size(), QSize(500, 500));
    QVERIFY(artwork.hasAlphaChannel());
    // Opposite corners are transparent and a point inside the drawing is opaque black, which tells
    // the artwork from a blank or filled square.
    QCOMPARE(qAlpha(artwork.pixel(0, 0)), 0);
    QCOMPARE(qAlpha(artwork.pixel(499, 499)), 0);
    const QRgb stroke = artwork.pixel(200, 170);
    QCOMPARE(qAlpha(stroke), 255);
    QCOMPARE(qGray(stroke), 0);

    QFile ico(QStringLiteral(":/resources/icon.ico"));
    QVERIFY(ico.open(QIODevice::ReadOnly));
    // 6 bytes of file header and 16 bytes for the first image's directory entry. Width and height
    // are bytes 6 and 7, and the low byte of the colour depth is byte 12.
    const QByteArray header = ico.read(22);
    QCOMPARE(header.left(6), QByteArray::fromHex("000001000100")); // an icon file with one image
    QCOMPARE(quint8(header[6]), quint8(32));
    QCOMPARE(quint8(header[7]), quint8(32));
    QCOMPARE(quint8(header[12]), quint8(32)); // bits per pixel

    DropWidget window;
    // Without an icon of its own the window falls back to the application's; equal cache keys show
    // that both are the same icon.
    QVERIFY(!window.testAttribute(Qt::WA_SetWindowIcon));
    QCOMPARE(window.windowIcon().cacheKey(), QApplication::windowIcon().cacheKey());
    QVERIFY(!window.windowIcon().isNull());
}

void tst_Window::cannotShrinkBelowMinimum()
{
    DropWidget window;
    QCOMPARE(window.minimumSize(), QSize(550, 380));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Both sides are below the minimum of 550 by 380, so the request must be held back in each
    // direction.
    window.resize(200, 100);
    QVERIFY(window.width() >= 550);
    QVERIFY(window.height() >= 380);
}

// Opens the window's save dialog and answers it: an empty choice cancels, another one is typed and
// accepted. The handler must be set up before the call, because the dialog blocks until it is
// answered; for the same reason seen can be captured by reference.
SaveDialogSeen tst_Window::browseOutput(DropWidget &window, const QString &choice)
{
    SaveDialogSeen seen;
    whenModalOpens([&seen, choice](QWidget *modal) {
        auto *dialog = qobject_cast<QFileDialog *>(modal);
        if (!dialog) {
            // Closing an unexpected modal widget lets the blocked call return, and the empty
            // result then fails the caller's comparisons.
            modal->close();
            return;
        }
        seen.caption = dialog->windowTitle();
        seen.initialFile = dialog->selectedFiles().value(0);
        seen.filters = dialog->nameFilters();
        if (choice.isEmpty()) {
            dialog->reject();
        } else {
            // Typed, as a person would: once the dialog is active, the field has the focus and
            // selectFile() leaves it alone.
            dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))->setText(choice);
            // QFileDialog makes accept() protected while it is public in QDialog. The function is
            // virtual, so the file dialog's own version still runs.
            static_cast<QDialog *>(dialog)->accept();
        }
    });
    // Called by name through the meta-object, so renaming the slot breaks this at run time, not at
    // compile time.
    QMetaObject::invokeMethod(&window, "browseOutput");
    return seen;
}

void tst_Window::browseOutputStartsAtDefaultAndCancelKeepsField()
{
    DropWidget window;
    auto *edit = window.findChild<QLineEdit *>();
    const QString typed = home.path() + QStringLiteral("/typed by hand.txt");
    // Differs from the default path, so the test can tell which of the two the dialog starts from.
    edit->setText(typed);

    const SaveDialogSeen seen = browseOutput(window, QString());
    QCOMPARE(seen.caption, QStringLiteral("Select Output File"));
    QCOMPARE(seen.initialFile, defaultPath());
    QCOMPARE(seen.filters, QStringList{QStringLiteral("Text Files (*.txt)")});
    QCOMPARE(edit->text(), typed);
}

void tst_Window::browseOutputPutsChosenPathInField()
{
    DropWidget window;
    auto *edit = window.findChild<QLineEdit *>();
    const QString chosen = home.path() + QStringLiteral("/chosen.txt");

    QCOMPARE(browseOutput(window, chosen).initialFile, defaultPath());
    QCOMPARE(edit->text(), chosen);

    // The next dialog starts at the default again, not at the last choice.
    QCOMPARE(browseOutput(window, QString()).initialFile, defaultPath());
    QCOMPARE(edit->text(), chosen);
}

void tst_Window::hashFileGivesTheDigestText_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("digest");

    QTest::newRow("empty file") << QStringLiteral("empty") << emptyDigest;
    QTest::newRow("abc") << QStringLiteral("abc") << abcDigest;
    QTest::newRow("missing file") << QStringLiteral("missing") << QStringLiteral("ERROR");
    // An empty name stands for the temporary folder itself, see the last line of
    // hashFileGivesTheDigestText().
    QTest::newRow("folder") << QString() << QStringLiteral("ERROR");
}

// The digest of one file, as text: FileDigest's tests cover what it reads and refuses.
void tst_Window::hashFileGivesTheDigestText()
{
    QFETCH(QString, name);
    QFETCH(QString, digest);

    const QTemporaryDir files;
    QVERIFY(files.isValid());
    QVERIFY(writeFile(files.filePath(QStringLiteral("empty")), QByteArray()));
    QVERIFY(writeFile(files.filePath(QStringLiteral("abc")), abc));
    QCOMPARE(DropWidget::hashFile(name.isEmpty() ? files.path() : files.filePath(name)), digest);
}

int main(int argc, char **argv)
{
    // browseOutput() types into a child widget of Qt's own file dialog, which a native dialog
    // would not have. The attribute is set before the application object exists, so it covers
    // every dialog.
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    QApplication app(argc, argv);
    tst_Window test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_window.moc"
