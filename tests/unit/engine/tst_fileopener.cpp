// FileOpener: each way of opening a looked-up file (a table of the thread's own, the shared table where
// that is refused, a direct open without /proc) reads the file, and none opens a FIFO put in its place.
#include "fileopener.h"

#include "fiforescue.h"
#include "filedigest.h"
#include "hashrun.h"
#include "seccompfilter.h"
#include "testfiles.h"

#include <QtTest>

#include <QCryptographicHash>
#include <QProcess>
#include <QTemporaryDir>

#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Run as a program of its own by withoutProc(): hides /proc in a mount namespace of its own, then hashes
// the file into the report. Exits 0 when the report is saved, 2 when /proc could not be hidden; at once,
// since a leak checker run at exit needs /proc.
const char withoutProcOption[] = "--hash-without-proc";

int hashWithoutProc(const char *file, const char *report)
{
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
        || ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0)
        return 2;
    FileOpener::Way way = FileOpener::Way::OwnTable;
    std::thread([&way] { way = FileOpener(FileOpener::Table::OwnWherePossible).way(); }).join();
    if (way != FileOpener::Way::DirectOpen)
        return 1;
    HashRun run({QByteArray(file)}, true, QByteArray(report));
    run.start();
    run.wait();
    return run.outcome() == HashRun::Outcome::Saved ? 0 : 1;
}

struct Opened
{
    FileOpener::Way way = FileOpener::Way::SharedTable;
    QByteArray content;
};

// What a descriptor reads, or "none" for no descriptor.
QByteArray contentOf(int descriptor)
{
    if (descriptor < 0)
        return "none";
    QByteArray content;
    char buffer[256];
    ssize_t count;
    while ((count = ::read(descriptor, buffer, sizeof buffer)) > 0)
        content.append(buffer, int(count));
    return content;
}

// Opens path, as lookedUp found it, with an opener made on this thread, and reads what it opened.
Opened openAndRead(FileOpener::Table table, const QByteArray &path, const struct stat &lookedUp)
{
    FileOpener opener(table);
    const FileOpener::File file(opener, opener.open(path, lookedUp));
    return {opener.way(), contentOf(file.descriptor)};
}

#if defined(__SANITIZE_THREAD__)
constexpr FileOpener::Way ownTableWay = FileOpener::Way::SharedTable;
#else
constexpr FileOpener::Way ownTableWay = FileOpener::Way::OwnTable;
#endif

enum class Setting { Plain, UnshareRefused };

// The descriptors in the calling thread's table, the one that lists them among them.
int descriptorsOfThisThread()
{
    return int(QDir(QStringLiteral("/proc/thread-self/fd"))
                   .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
                   .size());
}

} // namespace

Q_DECLARE_METATYPE(FileOpener::Table)
Q_DECLARE_METATYPE(FileOpener::Way)
Q_DECLARE_METATYPE(Setting)

class tst_FileOpener : public QObject
{
    Q_OBJECT

private slots:
    void ways_data();
    void ways();
    void withoutProc();
    void locatedNodes_data();
    void locatedNodes();
    void descriptorsGivenBackAreClosed_data();
    void descriptorsGivenBackAreClosed();
};

void tst_FileOpener::ways_data()
{
    QTest::addColumn<FileOpener::Table>("table");
    QTest::addColumn<Setting>("setting");
    QTest::addColumn<FileOpener::Way>("way");

    QTest::newRow("a table of its own")
        << FileOpener::Table::OwnWherePossible << Setting::Plain << ownTableWay;
    QTest::newRow("the shared table")
        << FileOpener::Table::Shared << Setting::Plain << FileOpener::Way::SharedTable;
    QTest::newRow("a table of its own refused")
        << FileOpener::Table::OwnWherePossible << Setting::UnshareRefused << FileOpener::Way::SharedTable;
}

// Whichever way it takes, the opener reads the file the look-up found; a symbolic link re-pointed at a
// FIFO since is not opened, and a writer waiting at the FIFO goes on waiting.
void tst_FileOpener::ways()
{
    QFETCH(FileOpener::Table, table);
    QFETCH(Setting, setting);
    QFETCH(FileOpener::Way, way);

    if (!QFile::exists(QStringLiteral("/proc/self/syscall")))
        QSKIP("this kernel does not show the call a process sleeps in");
    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("file.txt"));
    const QString fifo = dir.filePath(QStringLiteral("fifo"));
    const QString link = dir.filePath(QStringLiteral("listed"));
    QVERIFY(writeFile(file, "the file's content"));
    QVERIFY(makeFifo(fifo));
    QVERIFY(QFile::link(file, link));
    const QByteArray listed = QFile::encodeName(link);
    struct stat lookedUp;
    QVERIFY(::stat(listed.constData(), &lookedUp) == 0);

    const auto inSetting = [setting](const std::function<void()> &work) {
        if (setting == Setting::Plain) {
            std::thread(work).join();
            return true;
        }
        return runFiltered(refusing(SYS_unshare, EPERM), work);
    };
    Opened opened;
    QVERIFY2(inSetting([&] { opened = openAndRead(table, listed, lookedUp); }), "no seccomp filter");
    QCOMPARE(opened.way, way);
    QCOMPARE(opened.content, QByteArray("the file's content"));

    QProcess writer;
    writer.start(QStringLiteral("sh"),
        {QStringLiteral("-c"), QStringLiteral("exec >\"$1\" && echo x"), QStringLiteral("sh"), fifo});
    QVERIFY(writer.waitForStarted());
    QTRY_VERIFY(sleepsInOpen(writer.processId()));
    const QString repointed = dir.filePath(QStringLiteral("repointed"));
    QVERIFY(QFile::link(fifo, repointed));
    QVERIFY(::rename(QFile::encodeName(repointed).constData(), listed.constData()) == 0);

    FifoRescue rescue(fifo, O_WRONLY);
    QVERIFY(inSetting([&] { opened = openAndRead(table, listed, lookedUp); }));
    QCOMPARE(opened.content, QByteArray("none"));
    QVERIFY2(!rescue.steppedIn(), "the open waited for a writer to come");
    QVERIFY2(sleepsInOpen(writer.processId()), "the writer was let go");

    const FileDescriptor reader(openReader(fifo));
    QVERIFY(reader.fd >= 0);
    QVERIFY(writer.waitForFinished());
}

// Without /proc (a chroot, a sandbox) a readable file still gets its digest.
void tst_FileOpener::withoutProc()
{
    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("file.txt"));
    const QString report = dir.filePath(QStringLiteral("report.txt"));
    const QByteArray content = "hashed without /proc";
    QVERIFY(writeFile(file, content));

    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(
        QCoreApplication::applicationFilePath(), {QString::fromLatin1(withoutProcOption), file, report});
    QVERIFY(child.waitForFinished(60000));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    if (child.exitCode() == 2)
        QSKIP("no mount namespace in which to hide /proc");
    QCOMPARE(child.exitCode(), 0);
    const QByteArray digest = QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex();
    QCOMPARE(readFile(report), digest + "  " + QFile::encodeName(file) + '\n');
}

void tst_FileOpener::locatedNodes_data()
{
    QTest::addColumn<QString>("node");
    QTest::addColumn<bool>("located");
    QTest::addColumn<QByteArray>("content");

    QTest::newRow("regular file") << QStringLiteral("file") << true << QByteArray("the file's content");
    QTest::newRow("FIFO with a writer waiting") << QStringLiteral("fifo") << true << QByteArray("none");
    QTest::newRow("folder") << QStringLiteral("folder") << true << QByteArray("none");
    QTest::newRow("nothing") << QStringLiteral("missing") << false << QByteArray("none");
}

// A path located without opening what it names is then opened only if it named a file that can be read:
// a writer waiting at a FIFO located so goes on waiting.
void tst_FileOpener::locatedNodes()
{
    QFETCH(QString, node);
    QFETCH(bool, located);
    QFETCH(QByteArray, content);

    if (!QFile::exists(QStringLiteral("/proc/self/syscall")))
        QSKIP("this kernel does not show the call a process sleeps in");
    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(node);
    QProcess writer;
    if (node == QLatin1String("file")) {
        QVERIFY(writeFile(path, "the file's content"));
    } else if (node == QLatin1String("folder")) {
        QVERIFY(QDir(dir.path()).mkdir(node));
    } else if (node == QLatin1String("fifo")) {
        QVERIFY(makeFifo(path));
        writer.start(QStringLiteral("sh"),
            {QStringLiteral("-c"), QStringLiteral("exec >\"$1\" && echo x"), QStringLiteral("sh"), path});
        QVERIFY(writer.waitForStarted());
        QTRY_VERIFY(sleepsInOpen(writer.processId()));
    }

    FileOpener opener;
    struct stat found;
    const FileOpener::File locatedNode(opener, opener.locate(QFile::encodeName(path), &found));
    QCOMPARE(locatedNode.descriptor >= 0, located);
    const FileOpener::File file(
        opener, located ? opener.openLocated(locatedNode.descriptor, QFile::encodeName(path), found) : -1);
    QCOMPARE(contentOf(file.descriptor), content);
    if (writer.state() != QProcess::NotRunning) {
        QVERIFY2(sleepsInOpen(writer.processId()), "the writer was let go");
        const FileDescriptor reader(openReader(path));
        QVERIFY(reader.fd >= 0);
        QVERIFY(writer.waitForFinished());
    }
}

void tst_FileOpener::descriptorsGivenBackAreClosed_data()
{
    QTest::addColumn<FileOpener::Table>("table");

    QTest::newRow("a table of its own") << FileOpener::Table::OwnWherePossible;
    QTest::newRow("the shared table") << FileOpener::Table::Shared;
}

// A worker opens thousands of files one after another. However it closes the descriptors it gives back
// (a batch at a time in a table of its own), it never holds more than a few hundred, each open reads
// its file, and none is left open once the opener is gone.
void tst_FileOpener::descriptorsGivenBackAreClosed()
{
    QFETCH(FileOpener::Table, table);

    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("file.txt"));
    QVERIFY(writeFile(file, "the file's content"));
    const QByteArray path = QFile::encodeName(file);
    struct stat lookedUp;
    QVERIFY(::stat(path.constData(), &lookedUp) == 0);

    int read = 0;
    int mostHeld = 0;
    int heldAfter = 0;
    FileOpener::Way way = FileOpener::Way::SharedTable;
    std::thread([&] {
        int before = 0;
        {
            FileOpener opener(table);
            way = opener.way();
            before = descriptorsOfThisThread();
            for (int index = 0; index < 2000; ++index) {
                const FileOpener::File opened(opener, opener.open(path, lookedUp));
                char content[64];
                if (opened.descriptor >= 0 && ::read(opened.descriptor, content, sizeof content) == 18)
                    ++read;
                mostHeld = std::max(mostHeld, descriptorsOfThisThread() - before);
            }
        }
        heldAfter = descriptorsOfThisThread() - before;
    }).join();
    QCOMPARE(read, 2000);
    QVERIFY2(mostHeld <= 300, qPrintable(QStringLiteral("%1 descriptors held at once").arg(mostHeld)));
    // Only a table of the thread's own is sure to see no other thread's descriptors meanwhile; the
    // opener's own folder goes with it.
    if (way == FileOpener::Way::OwnTable)
        QCOMPARE(heldAfter, -1);
}

int main(int argc, char *argv[])
{
    if (argc == 4 && qstrcmp(argv[1], withoutProcOption) == 0)
        ::_exit(hashWithoutProc(argv[2], argv[3]));
    QCoreApplication app(argc, argv);
    tst_FileOpener test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_fileopener.moc"
