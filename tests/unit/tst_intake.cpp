/*
 * Drives a DropWidget with synthetic drag events and through its file dialog, then checks which
 * entries its list holds, in what order, and what a report made from them says. Events are sent
 * straight to the window, so no real drag source or pointer is involved. Slots ending in _data
 * supply the rows for the slot of the same name. The slots share one temporary home folder, which
 * also serves as HOME and as the current folder, so a slot that changes HOME must put it back for
 * those after it.
 */
#include "dropwidget.h"
#include "hashandsave.h"
#include "testfiles.h"
#include "whenmodalopens.h"

#include <QtTest>

#include <QCryptographicHash>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QProcess>
#include <QScrollBar>
#include <QSysInfo>
#include <QTemporaryDir>

#include <fcntl.h>
#include <unistd.h>

using Drops = QList<QList<QUrl>>;
// Lets Drops be a column type for addColumn and QFETCH. The outer list has one entry per drop, the
// inner one the URLs of that drop.
Q_DECLARE_METATYPE(Drops)

namespace {

QUrl local(const QString &path)
{
    return QUrl::fromLocalFile(path);
}

// A URL as it comes from a drag source, which may encode bytes that QUrl::fromLocalFile never would.
QUrl encoded(const QByteArray &url)
{
    return QUrl::fromEncoded(url);
}

// The name is taken as bytes: QFile would encode it from a QString, which cannot hold every name.
bool writeRawFile(const QByteArray &path, const QByteArray &content)
{
    // O_EXCL turns a name that already exists into a failure, so two test names that land on one
    // file cannot pass unnoticed.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // A short write counts as failure. The result is kept until after close(), so the descriptor
    // is released either way.
    const bool written = ::write(fd, content.constData(), size_t(content.size())) == content.size();
    return ::close(fd) == 0 && written;
}

// The defaults describe a refused drag: no drop was sent, so nothing was accepted and the action
// stays IgnoreAction.
struct DragOutcome
{
    bool entered = false;
    bool dropAccepted = false;
    Qt::DropAction dropAction = Qt::IgnoreAction;
};

// Drags data onto the window as the toolkit does: the drop is only delivered if the enter was accepted.
DragOutcome drag(QWidget &window, QMimeData *data, Qt::DropActions possible = Qt::CopyAction,
    Qt::DropAction proposed = Qt::CopyAction)
{
    DragOutcome outcome;
    const QPoint centre = window.rect().center();
    QDragEnterEvent enter(centre, possible, data, Qt::LeftButton, Qt::NoModifier);
    // The event picks an action of its own from the possible ones and the modifiers; this puts the
    // source's proposal in its place.
    enter.setDropAction(proposed);
    // sendEvent() returns only after the handler has run, so the event can be read on the next
    // line and the data may live on the caller's stack.
    QCoreApplication::sendEvent(&window, &enter);
    outcome.entered = enter.isAccepted();
    if (outcome.entered) {
        QDropEvent drop(QPointF(centre), possible, data, Qt::LeftButton, Qt::NoModifier);
        drop.setDropAction(proposed);
        QCoreApplication::sendEvent(&window, &drop);
        outcome.dropAccepted = drop.isAccepted();
        outcome.dropAction = drop.dropAction();
    }
    return outcome;
}

DragOutcome dropUrls(QWidget &window, const QList<QUrl> &urls)
{
    QMimeData data;
    data.setUrls(urls);
    return drag(window, &data);
}

// Returns the shown texts from top to bottom. Two entries with different names can give equal
// texts here.
QStringList rows(const QListWidget *list)
{
    QStringList texts;
    for (int row = 0; row < list->count(); ++row)
        texts.append(list->item(row)->text());
    return texts;
}

} // namespace

class tst_Intake : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before the other slots and runs none of them if it fails.
    void initTestCase();

    void dragEnter_data();
    void dragEnter();
    void drops_data();
    void drops();
    void dropIsNeverReportedAsMove_data();
    void dropIsNeverReportedAsMove();
    void reportNamesTheDroppedBytes_data();
    void reportNamesTheDroppedBytes();
    void dialogStartsInHomeEveryTime();
    void dialogAddsChosenFilesInItsOrder();
    void dialogCancelChangesNothing();

private:
    QStringList chooseInDialog(DropWidget &window, const QStringList &names);

    // A member, so that the folder outlasts every slot and is removed with the test object at the
    // end of main().
    QTemporaryDir home;
};

void tst_Intake::initTestCase()
{
    QVERIFY(home.isValid());
    // QDir::homePath() follows HOME on Unix, so the dialog is expected to start in this folder.
    qputenv("HOME", QFile::encodeName(home.path()));
    // So that a relative path could name one of these files.
    QVERIFY(QDir::setCurrent(home.path()));
    // Opening for writing is enough to create each file, empty. The dialog slots type these names.
    for (const char *name : {"a.txt", "b.txt", "c.txt"}) {
        QFile file(home.filePath(QString::fromLatin1(name)));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
}

// What counts for the enter is whether the data has URLs, not what they name: a lone web link is
// accepted and adds 0 entries, while a path given as plain text is refused.
void tst_Intake::dragEnter_data()
{
    QTest::addColumn<QList<QUrl>>("urls");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<int>("added");

    QTest::newRow("local files") << QList<QUrl>{local("/tmp/a"), local("/tmp/b")} << QString() << true << 2;
    QTest::newRow("web links only") << QList<QUrl>{QUrl("https://example.org/a.iso")} << QString() << true
                                    << 0;
    QTest::newRow("text only") << QList<QUrl>{} << QStringLiteral("/tmp/a") << false << 0;
    QTest::newRow("nothing") << QList<QUrl>{} << QString() << false << 0;
}

void tst_Intake::dragEnter()
{
    QFETCH(QList<QUrl>, urls);
    QFETCH(QString, text);
    QFETCH(bool, accepted);
    QFETCH(int, added);

    DropWidget window;
    QMimeData data;
    // An empty column leaves its format out altogether. setUrls() with an empty list would still
    // add the URL format, and the "nothing" row would no longer stand for data without any.
    if (!urls.isEmpty())
        data.setUrls(urls);
    if (!text.isEmpty())
        data.setText(text);
    QCOMPARE(drag(window, &data).entered, accepted);
    QCOMPARE(window.findChild<QListWidget *>()->count(), added);
}

// Each row gives the names picked in the dialog beforehand, the drops that follow, and the list
// texts expected at the end.
void tst_Intake::drops_data()
{
    QTest::addColumn<QStringList>("chosenFirst");
    QTest::addColumn<Drops>("drops");
    QTest::addColumn<QStringList>("expected");

    // Nothing here creates these paths, yet the rows expect them in the list: an entry does not
    // depend on its file being there.
    const QString a = QStringLiteral("/data/a.txt");
    const QString b = QStringLiteral("/data/b.txt");
    const QString dialogFile = home.filePath(QStringLiteral("a.txt"));

    QTest::newRow("same file twice") << QStringList() << Drops{{local(a)}, {local(a)}} << QStringList{a};
    // The dialog adds a.txt first, then the drop brings the same path along with b, and only b is
    // new. Both ways in must share one check for duplicates.
    QTest::newRow("file chosen in the dialog before")
        << QStringList{QStringLiteral("a.txt")} << Drops{{local(dialogFile), local(b)}}
        << QStringList{dialogFile, b};
    QTest::newRow("differ only in letter case")
        << QStringList() << Drops{{local("/data/Report.TXT")}, {local("/data/report.txt")}}
        << QStringList{QStringLiteral("/data/Report.TXT"), QStringLiteral("/data/report.txt")};
    QTest::newRow("web link mixed with a local file")
        << QStringList() << Drops{{QUrl("https://example.org/x.txt"), local(a)}} << QStringList{a};
    QTest::newRow("web links only") << QStringList()
                                    << Drops{{QUrl("https://example.org/x"), QUrl("ftp://example.org/y")}}
                                    << QStringList();
    // A folder becomes one entry under its own path; the three files inside it are not listed.
    QTest::newRow("folder") << QStringList() << Drops{{local(home.path())}} << QStringList{home.path()};
    QTest::newRow("non-ASCII names") << QStringList()
                                     << Drops{{local(QStringLiteral("/data/Grüße 文件 ☃.txt"))}}
                                     << QStringList{QStringLiteral("/data/Grüße 文件 ☃.txt")};
    QTest::newRow("same path twice in one batch")
        << QStringList() << Drops{{local(a), local(b), local(a)}} << QStringList{a, b};
    // The first drop gives b, the second adds a and finds b already there, the third adds c, hence
    // b, a, c. A repeated path keeps its first place.
    QTest::newRow("order of arrival over many drops")
        << QStringList() << Drops{{local(b)}, {local(a), local(b)}, {local(QStringLiteral("/data/c"))}}
        << QStringList{b, a, QStringLiteral("/data/c")};

    // No file can have a name with a NUL byte, and a relative path names a file only against whatever
    // folder the program happens to run in: neither names a file, and both are skipped like web links.
    QTest::newRow("NUL in a name") << QStringList() << Drops{{encoded("file:///data/a%00b")}}
                                   << QStringList();
    // A URL that names no file drops out alone; the rest of its batch is still added.
    QTest::newRow("NUL in a folder's name, beside a local file")
        << QStringList() << Drops{{encoded("file:///data%00/a.txt"), local(a)}} << QStringList{a};
    QTest::newRow("NUL at the end") << QStringList() << Drops{{encoded("file:///data/a.txt%00"), local(b)}}
                                    << QStringList{b};
    QTest::newRow("relative path of a file in the current folder")
        << QStringList() << Drops{{QUrl("file:a.txt")}} << QStringList();
    QTest::newRow("relative paths beside a local file")
        << QStringList() << Drops{{QUrl("file:./b.txt"), QUrl("file:../data/b.txt"), local(a)}}
        << QStringList{a};
    QTest::newRow("absolute path without a host")
        << QStringList() << Drops{{QUrl("file:/data/a.txt")}} << QStringList{a};

    // A host that means this machine leaves the file local, and the entry is the bare path without
    // the host.
    QUrl onThisMachine = local(a);
    onThisMachine.setHost(QSysInfo::machineHostName());
    QTest::newRow("host localhost") << QStringList() << Drops{{QUrl("file://localhost/data/a.txt")}}
                                    << QStringList{a};
    QTest::newRow("host LOCALHOST") << QStringList() << Drops{{QUrl("file://LOCALHOST/data/a.txt")}}
                                    << QStringList{a};
    QTest::newRow("host named as this machine") << QStringList() << Drops{{onThisMachine}} << QStringList{a};
    // QUrl::toLocalFile() would give //otherhost/etc/hostname for this one, so a path that is not
    // empty does not prove a file is local.
    QTest::newRow("file on another host")
        << QStringList() << Drops{{QUrl("file://otherhost/etc/hostname"), local(b)}} << QStringList{b};

    // Both show the same replacement character, yet they are two names.
    const QString shownDecoded = QString::fromUtf8("/data/caf\xEF\xBF\xBD.txt");
    // The byte E9 on its own is not valid UTF-8 and decodes to U+FFFD, as FF does. The two names
    // in the next row therefore look alike but must stay two entries, so duplicates have to be
    // told by bytes and not by text.
    const QUrl latin1 = encoded("file:///data/caf%E9.txt");
    QTest::newRow("names that are not UTF-8")
        << QStringList() << Drops{{latin1, encoded("file:///data/caf%FF.txt")}}
        << QStringList{shownDecoded, shownDecoded};
    QTest::newRow("same name that is not UTF-8 twice")
        << QStringList() << Drops{{latin1}, {latin1}} << QStringList{shownDecoded};
}

void tst_Intake::drops()
{
    QFETCH(QStringList, chosenFirst);
    QFETCH(Drops, drops);
    QFETCH(QStringList, expected);

    DropWidget window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    if (!chosenFirst.isEmpty())
        chooseInDialog(window, chosenFirst);
    // Every batch must be accepted on entry, including those whose URLs all get skipped; what was
    // skipped shows only in the list.
    for (const QList<QUrl> &urls : std::as_const(drops))
        QVERIFY(dropUrls(window, urls).entered);

    auto *list = window.findChild<QListWidget *>();
    QCOMPARE(rows(list), expected);
    // Adding entries must not select one, make one current or scroll the list, and the label keeps
    // its text.
    QVERIFY(list->selectedItems().isEmpty());
    QCOMPARE(list->currentRow(), -1);
    QCOMPARE(list->verticalScrollBar()->value(), 0);
    QCOMPARE(window.findChild<QLabel *>()->text(), QStringLiteral("Drop files here"));
}

// The expected action is copy where the source allows it, else link, else none. With move or link
// possible and move proposed, for example, the window must answer link.
void tst_Intake::dropIsNeverReportedAsMove_data()
{
    QTest::addColumn<Qt::DropActions>("possible");
    QTest::addColumn<Qt::DropAction>("proposed");
    QTest::addColumn<Qt::DropAction>("taken");

    const Qt::DropActions copyOrMove = Qt::CopyAction | Qt::MoveAction;
    QTest::newRow("copy") << Qt::DropActions(Qt::CopyAction) << Qt::CopyAction << Qt::CopyAction;
    QTest::newRow("copy or move, copy proposed") << copyOrMove << Qt::CopyAction << Qt::CopyAction;
    QTest::newRow("copy or move, move proposed") << copyOrMove << Qt::MoveAction << Qt::CopyAction;
    QTest::newRow("move or link, move proposed")
        << Qt::DropActions(Qt::MoveAction | Qt::LinkAction) << Qt::MoveAction << Qt::LinkAction;
    QTest::newRow("link only") << Qt::DropActions(Qt::LinkAction) << Qt::LinkAction << Qt::LinkAction;
    QTest::newRow("move only") << Qt::DropActions(Qt::MoveAction) << Qt::MoveAction << Qt::IgnoreAction;
}

// A drag source that is told its files were moved may delete them; the window only reads them. The
// action is settled while the drag hovers, because some sources take what the hover accepted.
void tst_Intake::dropIsNeverReportedAsMove()
{
    QFETCH(Qt::DropActions, possible);
    QFETCH(Qt::DropAction, proposed);
    QFETCH(Qt::DropAction, taken);

    DropWidget window;
    // The window is never shown, so it is given a size that surely holds both the centre and the
    // point 5 pixels beyond it.
    window.resize(600, 400);
    QMimeData data;
    data.setUrls({local("/data/a.txt")});
    const QPoint centre = window.rect().center();

    // Shift commonly asks for a move, so the modifier presses for one as well.
    QDragEnterEvent enter(centre, possible, &data, Qt::LeftButton, Qt::ShiftModifier);
    enter.setDropAction(proposed);
    QCoreApplication::sendEvent(&window, &enter);
    QDragMoveEvent move(centre + QPoint(5, 5), possible, &data, Qt::LeftButton, Qt::ShiftModifier);
    // Each event carries its own action, so the proposal is made anew and the window has to settle
    // it again for the move and for the drop.
    move.setDropAction(proposed);
    QCoreApplication::sendEvent(&window, &move);
    // With only a move on offer the drag is refused, and no drop follows a refused enter.
    if (taken == Qt::IgnoreAction) {
        QVERIFY(!enter.isAccepted());
        QVERIFY(!move.isAccepted());
        return;
    }
    QVERIFY(enter.isAccepted());
    QCOMPARE(enter.dropAction(), taken);
    QVERIFY(move.isAccepted());
    QCOMPARE(move.dropAction(), taken);

    QDropEvent drop(QPointF(centre), possible, &data, Qt::LeftButton, Qt::ShiftModifier);
    drop.setDropAction(proposed);
    QCoreApplication::sendEvent(&window, &drop);
    QVERIFY(drop.isAccepted());
    QCOMPARE(drop.dropAction(), taken);
    // Changing the action must not cost the entry itself.
    QCOMPARE(window.findChild<QListWidget *>()->count(), 1);
}

// dropped and digestOf run in parallel by index, while files only lists what to create. In the
// first row two URLs are dropped but one file exists, and the URL with the NUL has an empty
// digestOf.
void tst_Intake::reportNamesTheDroppedBytes_data()
{
    QTest::addColumn<QByteArrayList>("files");
    QTest::addColumn<QByteArrayList>("dropped");
    QTest::addColumn<QByteArrayList>("digestOf");

    // The system would read the NUL as the end of the name, and so open the file named by what precedes
    // it; no file has that name, so it gets no line, and no NUL is written into the report.
    QTest::newRow("NUL in a name") << QByteArrayList{"a"} << QByteArrayList{"a%00b", "a"}
                                   << QByteArrayList{QByteArray(), "a"};
    // All three are shown as the same text.
    const QByteArrayList notUtf8{"caf\xE9.txt", "caf\xFF.txt", "caf\xEF\xBF\xBD.txt"};
    // The third name really contains U+FFFD in valid UTF-8. Code that passed the names through a
    // QString would open that file for all three, and the digests would then be wrong for the
    // first two.
    QTest::newRow("names that are not UTF-8")
        << notUtf8 << QByteArrayList{"caf%E9.txt", "caf%FF.txt", "caf%EF%BF%BD.txt"} << notUtf8;
}

// Each dropped URL is one entry, hashed as the file its bytes name, and its line in the report names it
// with those bytes. digestOf holds, for each URL, the file whose digest its line must show; none for a URL
// that names no file and so gets no line.
void tst_Intake::reportNamesTheDroppedBytes()
{
    QFETCH(QByteArrayList, files);
    QFETCH(QByteArrayList, dropped);
    QFETCH(QByteArrayList, digestOf);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray folder = QFile::encodeName(dir.path());
    // QTemporaryDir cannot remove a name that a QString does not hold.
    const auto removeFiles = qScopeGuard([&folder, &files] {
        // The guard is declared after dir and so runs before dir is removed, also when a failed
        // check returns early. For a file not yet created, unlink() merely fails.
        for (const QByteArray &name : std::as_const(files))
            ::unlink((folder + '/' + name).constData());
    });
    // Each file holds its own name, so that the digest of another file shows.
    for (const QByteArray &name : std::as_const(files))
        QVERIFY(writeRawFile(folder + '/' + name, name.repeated(100)));
    QList<QUrl> urls;
    QByteArray expected;
    for (qsizetype i = 0; i < dropped.size(); ++i) {
        // The parts are joined while still encoded and parsed as one URL, so that bytes such as
        // %E9 reach the window undecoded.
        urls.append(encoded(local(dir.path()).toEncoded() + '/' + dropped.at(i)));
        // The URL is still dropped; it just adds no line to the expected report.
        if (digestOf.at(i).isEmpty())
            continue;
        // The factor 100 must match the content written above.
        const QByteArray digest
            = QCryptographicHash::hash(digestOf.at(i).repeated(100), QCryptographicHash::Sha256).toHex();
        // Lines come in the order of the drops: hex digest, two spaces, then the path in raw
        // bytes, so caf%E9.txt appears with the single byte E9.
        expected += digest + "  " + folder + '/' + QByteArray::fromPercentEncoding(dropped.at(i)) + '\n';
    }
    // The number of URLs that name a file. For the NUL row that is 2 - 1 = 1.
    const qsizetype lines = digestOf.size() - digestOf.count(QByteArray());
    const QString output = dir.filePath(QStringLiteral("report.sha256"));

    DropWidget window;
    QVERIFY(dropUrls(window, urls).entered);
    QCOMPARE(window.findChild<QListWidget *>()->count(), lines);
    setOutputPath(window, output);
    QCOMPARE(hashAndSave(window), QStringList{success(output)});
    QCOMPARE(readFile(output), expected);

    // sha256sum reads the report back and opens the files by the names in it, which proves that
    // those bytes lead to the right files.
    QProcess check;
    check.setWorkingDirectory(dir.path());
    check.start(QStringLiteral("sha256sum"), {QStringLiteral("--check"), output});
    QVERIFY(check.waitForFinished());
    const QByteArray verdict = check.readAllStandardOutput() + check.readAllStandardError();
    QVERIFY2(check.exitStatus() == QProcess::NormalExit && check.exitCode() == 0, verdict.constData());
    // sha256sum only warns about a malformed line if others are good, and still exits with 0.
    // Counting the OKs shows that each line was really checked.
    QCOMPARE(verdict.count(": OK\n"), lines);
}

// Answers the dialog that browseFiles opens: types the names and accepts, or cancels if there are
// none. Returns the dialog's title and starting folder, or an empty list if no file dialog came
// up.
QStringList tst_Intake::chooseInDialog(DropWidget &window, const QStringList &names)
{
    QStringList seen;
    whenModalOpens([&seen, names](QWidget *modal) {
        auto *dialog = qobject_cast<QFileDialog *>(modal);
        // Some other modal widget is closed so that it cannot hold up the call; seen stays empty,
        // which a caller that checks it will notice.
        if (!dialog) {
            modal->close();
            return;
        }
        seen << dialog->windowTitle() << dialog->directory().absolutePath();
        if (names.isEmpty()) {
            dialog->reject();
            return;
        }
        // A file dialog takes several names in its one field if each is in quotes, as in "c.txt"
        // "a.txt".
        QStringList quoted;
        for (const QString &name : names)
            quoted.append(QLatin1Char('"') + name + QLatin1Char('"'));
        // fileNameEdit is the object name inside Qt's own dialog, which is why main() turns native
        // dialogs off.
        dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))
            ->setText(quoted.join(QLatin1Char(' ')));
        // accept() is protected in QFileDialog but public in QDialog. It is virtual, so the file
        // dialog's version still runs.
        static_cast<QDialog *>(dialog)->accept();
    });
    // The handler must be in place by now, as seen is returned right after this call. The method
    // is looked up by name at run time, so renaming it would not fail to compile; the dialog would
    // just never open.
    QMetaObject::invokeMethod(&window, "browseFiles");
    return seen;
}

void tst_Intake::dialogStartsInHomeEveryTime()
{
    DropWidget window;
    const QStringList first = chooseInDialog(window, {QStringLiteral("a.txt")});
    QCOMPARE(first, (QStringList{QStringLiteral("Select Files"), home.path()}));

    // The home directory is asked for again on every call.
    QTemporaryDir otherHome;
    QVERIFY(otherHome.isValid());
    qputenv("HOME", QFile::encodeName(otherHome.path()));
    const QStringList second = chooseInDialog(window, {});
    // Restored before the comparisons, because a failing QCOMPARE returns at once and would leave
    // HOME on a folder that is about to be removed.
    qputenv("HOME", QFile::encodeName(home.path()));
    // value(1) gives an empty string if no dialog was seen, so the comparison fails instead of
    // reading past the end.
    QCOMPARE(second.value(1), otherHome.path());
    QCOMPARE(chooseInDialog(window, {}).value(1), home.path());
}

void tst_Intake::dialogAddsChosenFilesInItsOrder()
{
    DropWidget window;
    QVERIFY(dropUrls(window, {local(home.filePath(QStringLiteral("b.txt")))}).entered);
    // b.txt is in the list already, so c and a are appended in the order typed, not sorted: b, c,
    // a.
    chooseInDialog(window, {QStringLiteral("c.txt"), QStringLiteral("a.txt"), QStringLiteral("b.txt")});
    QCOMPARE(rows(window.findChild<QListWidget *>()),
        (QStringList{home.filePath(QStringLiteral("b.txt")), home.filePath(QStringLiteral("c.txt")),
            home.filePath(QStringLiteral("a.txt"))}));
}

void tst_Intake::dialogCancelChangesNothing()
{
    DropWidget window;
    QVERIFY(dropUrls(window, {local("/data/a.txt")}).entered);
    // No names means cancel. The entry from the earlier drop must remain as the only one.
    chooseInDialog(window, {});
    QCOMPARE(rows(window.findChild<QListWidget *>()), QStringList{QStringLiteral("/data/a.txt")});
}

int main(int argc, char **argv)
{
    // Has to be set before the first dialog opens; chooseInDialog() can only find and fill in Qt's
    // own one.
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    QApplication app(argc, argv);
    tst_Intake test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_intake.moc"
