// HashRun: a whole list hashed by several workers, its report in list order, and the ways a run ends.
#include "hashrun.h"

#include "loopmount.h"
#include "referencedigests.h"
#include "seccompfilter.h"
#include "slowmedium.h"
#include "testfiles.h"

#include <QtTest>

#include <QCryptographicHash>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

QByteArray sha256Hex(const QByteArray &content)
{
    return QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex();
}

HashRun::Outcome runToTheEnd(HashRun &run)
{
    QSignalSpy ended(&run, &HashRun::finished);
    run.start();
    if (!ended.wait(120000))
        return HashRun::Outcome::Running;
    return run.outcome();
}

// A limit on descriptor numbers that leaves the process just this many free: new descriptors take the
// lowest free numbers below the limit.
rlim_t limitLeaving(int free)
{
    QSet<int> open;
    const QStringList names = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System);
    for (const QString &name : names)
        open.insert(name.toInt());
    int number = 0;
    for (int left = free; left > 0; ++number) {
        if (!open.contains(number))
            --left;
    }
    return rlim_t(number);
}

// How many of this process's descriptors stand for the node that node describes.
int descriptorsOf(const struct stat &node)
{
    int count = 0;
    const QStringList names = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System);
    for (const QString &name : names) {
        struct stat status;
        if (::stat(QFile::encodeName(QStringLiteral("/proc/self/fd/") + name).constData(), &status) == 0
            && status.st_dev == node.st_dev && status.st_ino == node.st_ino)
            ++count;
    }
    return count;
}

QStringList filesIn(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

} // namespace

Q_DECLARE_METATYPE(HashRun::Outcome)

class tst_HashRun : public QObject
{
    Q_OBJECT

private slots:
    void mixedBatch_data();
    void mixedBatch();
    void stopEndsTheRunWithoutReport();
    void refusedBeforeTheReportIsTouched_data();
    void refusedBeforeTheReportIsTouched();
    void reportThatDoesNotFitFails();
    void hashingStartsBeforeTheListIsLookedUp();
    void namesWithLineBreaksAreEscaped_data();
    void namesWithLineBreaksAreEscaped();
    void forgedLineCannotBeMade();
    void replacedReportHeldUntilTheRunGoes();
    void shareHasManyFilesInFlight();
    void readableFilesWaitForDescriptors_data();
    void readableFilesWaitForDescriptors();
};

void tst_HashRun::mixedBatch_data()
{
    QTest::addColumn<int>("workers");
    QTest::addColumn<bool>("includeFilename");

    QTest::newRow("one worker") << 1 << true;
    QTest::newRow("two workers") << 2 << true;
    QTest::newRow("eight workers") << 8 << true;
    QTest::newRow("eight workers, digests only") << 8 << false;
    QTest::newRow("more workers than files") << 64 << true;
}

// Every kind of entry in one list, a large file before small ones: the lines come in list order
// whatever order the workers finish in, and each is what hashing that one entry alone gives.
void tst_HashRun::mixedBatch()
{
    QFETCH(int, workers);
    QFETCH(bool, includeFilename);

    const QTemporaryDir batch;
    QVERIFY(batch.isValid());
    const QDir dir(batch.path());
    struct Listed
    {
        QString path;
        QByteArray digest;
    };
    QList<Listed> listed;
    const auto addFile = [&](const QString &name, const QByteArray &content) {
        QVERIFY(writeFile(dir.filePath(name), content));
        listed.append({dir.filePath(name), sha256Hex(content)});
    };
    addFile(QStringLiteral("large.bin"), patternedBytes(9 * 1048576 + 5));
    addFile(QStringLiteral("tiny-1"), "a");
    addFile(QStringLiteral("empty"), QByteArray());
    addFile(QStringLiteral("one-short"), patternedBytes(1048575));
    addFile(QStringLiteral("one-buffer"), patternedBytes(1048576));
    addFile(QStringLiteral("one-over"), patternedBytes(1048577));
    QVERIFY(writeFile(dir.filePath(QStringLiteral("unreadable")), "secret"));
    QVERIFY(QFile::setPermissions(dir.filePath(QStringLiteral("unreadable")), QFileDevice::Permissions()));
    listed.append({dir.filePath(QStringLiteral("unreadable")), "ERROR"});
    QVERIFY(dir.mkdir(QStringLiteral("folder")));
    listed.append({dir.filePath(QStringLiteral("folder")), "ERROR"});
    QVERIFY(makeFifo(dir.filePath(QStringLiteral("fifo"))));
    listed.append({dir.filePath(QStringLiteral("fifo")), "ERROR"});
    listed.append({QStringLiteral("/dev/zero"), "ERROR"});
    listed.append({dir.filePath(QStringLiteral("missing")), "ERROR"});
    for (int index = 0; index < 40; ++index)
        addFile(QStringLiteral("small-%1").arg(index), patternedBytes(index * 997));

    QList<QByteArray> paths;
    QByteArray expected;
    for (const Listed &entry : std::as_const(listed)) {
        paths.append(QFile::encodeName(entry.path));
        expected
            += entry.digest + (includeFilename ? "  " + QFile::encodeName(entry.path) : QByteArray()) + '\n';
    }

    const QString reportPath = dir.filePath(QStringLiteral("report.txt"));
    HashRun run(paths, includeFilename, QFile::encodeName(reportPath), workers);
    QCOMPARE(runToTheEnd(run), HashRun::Outcome::Saved);
    QCOMPARE(readFile(reportPath), expected);
    QCOMPARE(run.progress().filesDone, int(paths.size()));
    QCOMPARE(run.progress().bytesDone, run.progress().bytesTotal - qint64(sizeof("secret") - 1));

    if (includeFilename) {
        QByteArray readable;
        for (const QByteArray &line : expected.split('\n'))
            if (!line.isEmpty() && !line.startsWith("ERROR"))
                readable += line + '\n';
        const Sha256sumVerdict verdict = sha256sumCheck(QString(), QString(), readable);
        QVERIFY2(verdict.passed, verdict.output.constData());
    }
}

// Stopped in the middle of a large file, the run ends without finishing the report, which keeps the
// previous content once cancelled.
void tst_HashRun::stopEndsTheRunWithoutReport()
{
    const QTemporaryDir batch;
    QVERIFY(batch.isValid());
    const QString sparse = batch.filePath(QStringLiteral("sparse.bin"));
    QVERIFY(makeSparse(sparse, qint64(64) * 1024 * 1048576));
    const QString reportPath = batch.filePath(QStringLiteral("report.txt"));
    QVERIFY(writeFile(reportPath, "previous report\n"));

    HashRun run({QFile::encodeName(sparse), "/dev/null"}, true, QFile::encodeName(reportPath));
    QSignalSpy ended(&run, &HashRun::finished);
    run.start();
    QTRY_VERIFY_WITH_TIMEOUT(run.progress().bytesDone > 0, 30000);
    QVERIFY(run.stop());
    QVERIFY(ended.wait(30000));
    QCOMPARE(run.outcome(), HashRun::Outcome::Stopped);

    QCOMPARE(readFile(reportPath), QByteArray("previous report\n"));
    QCOMPARE(QDir(batch.path()).entryList(QDir::Files | QDir::Hidden | QDir::System),
        QStringList({QStringLiteral("report.txt"), QStringLiteral("sparse.bin")}));
}

void tst_HashRun::refusedBeforeTheReportIsTouched_data()
{
    QTest::addColumn<QString>("output");
    QTest::addColumn<HashRun::Outcome>("outcome");

    QTest::newRow("the output is a listed file")
        << QStringLiteral("listed.txt") << HashRun::Outcome::OutputListed;
    QTest::newRow("a listed file through a symbolic link")
        << QStringLiteral("link.txt") << HashRun::Outcome::OutputListed;
    QTest::newRow("the output's folder is missing")
        << QStringLiteral("missing/report.txt") << HashRun::Outcome::OpenFailed;
    QTest::newRow("the output is a listed folder")
        << QStringLiteral("listed-folder") << HashRun::Outcome::OpenFailed;
}

// Hashing starts before every path is looked up; a run that may not write its report ends with the
// listed file and the folder as they were.
void tst_HashRun::refusedBeforeTheReportIsTouched()
{
    QFETCH(QString, output);
    QFETCH(HashRun::Outcome, outcome);

    const QTemporaryDir batch;
    QVERIFY(batch.isValid());
    const QDir dir(batch.path());
    QList<QByteArray> paths;
    for (int index = 0; index < 200; ++index) {
        const QString name = dir.filePath(QStringLiteral("file-%1").arg(index));
        QVERIFY(writeFile(name, patternedBytes(index * 131)));
        paths.append(QFile::encodeName(name));
    }
    const QByteArray listedContent = "listed and kept\n";
    QVERIFY(writeFile(dir.filePath(QStringLiteral("listed.txt")), listedContent));
    QVERIFY(
        QFile::link(dir.filePath(QStringLiteral("listed.txt")), dir.filePath(QStringLiteral("link.txt"))));
    paths.append(QFile::encodeName(dir.filePath(QStringLiteral("listed.txt"))));
    QVERIFY(dir.mkdir(QStringLiteral("listed-folder")));
    paths.append(QFile::encodeName(dir.filePath(QStringLiteral("listed-folder"))));
    const QStringList before = filesIn(dir.path());

    HashRun run(paths, true, QFile::encodeName(dir.filePath(output)));
    QCOMPARE(runToTheEnd(run), outcome);
    // A report that cannot be opened is known before any file is read.
    if (outcome == HashRun::Outcome::OpenFailed)
        QCOMPARE(run.progress().filesDone, 0);
    QCOMPARE(readFile(dir.filePath(QStringLiteral("listed.txt"))), listedContent);
    QCOMPARE(filesIn(dir.path()), before);
}

// Lines are written while the list is still looked up: a report that does not fit on its disk ends the run
// as failed, and the previous report and its folder stay as they were.
void tst_HashRun::reportThatDoesNotFitFails()
{
    const LoopMount disk(QStringLiteral("ext4"), qint64(8) * 1024 * 1024);
    if (!disk.problem.isEmpty())
        QSKIP(disk.problem.constData());
    const QString report = disk.path() + QStringLiteral("/report.txt");
    QVERIFY(writeFile(report, "previous report\n"));
    // The test runs as root, who may fill the blocks kept for root too.
    struct statvfs room;
    QCOMPARE(::statvfs(QFile::encodeName(disk.path()).constData(), &room), 0);
    const FileDescriptor filler(::open(
        QFile::encodeName(disk.path() + QStringLiteral("/filler")).constData(), O_WRONLY | O_CREAT, 0600));
    QVERIFY(filler.fd >= 0);
    QCOMPARE(::posix_fallocate(filler.fd, 0, off_t(room.f_bfree * room.f_frsize) - 512 * 1024), 0);
    const QTemporaryDir batch;
    QVERIFY(batch.isValid());
    const QString listed = batch.filePath(QStringLiteral("listed"));
    QVERIFY(writeFile(listed, "listed"));
    const QStringList before = filesIn(disk.path());

    // Some four megabytes of lines, where half a megabyte is left.
    HashRun run(QList<QByteArray>(40000, QFile::encodeName(listed)), true, QFile::encodeName(report));
    QCOMPARE(runToTheEnd(run), HashRun::Outcome::WriteFailed);
    QCOMPARE(readFile(report), QByteArray("previous report\n"));
    QCOMPARE(filesIn(disk.path()), before);
}

// On a share every look-up costs a round trip; the first file is read as soon as it is looked up, not
// once the whole list is, and the workers hash the files they look up themselves while the run thread
// looks others up: each line is right whoever looked its file up.
void tst_HashRun::hashingStartsBeforeTheListIsLookedUp()
{
    SlowMedium share;
    if (!share.isMounted())
        QSKIP(qPrintable(share.errorString()));
    QList<QByteArray> paths;
    QByteArray expected;
    for (int index = 0; index < 40; ++index) {
        const QString name = QStringLiteral("/file-%1").arg(index);
        const QByteArray content = patternedBytes(1000 + index);
        QVERIFY(writeFile(share.source() + name, content));
        paths.append(QFile::encodeName(share.mounted() + name));
        expected += sha256Hex(content) + "  " + paths.last() + '\n';
    }
    const QTemporaryDir out;
    QVERIFY(out.isValid());
    share.forgetRequests();
    QVERIFY(share.setDelay(QStringLiteral("lookup"), 50));

    HashRun run(paths, true, QFile::encodeName(out.filePath(QStringLiteral("report.txt"))), 2);
    QCOMPARE(runToTheEnd(run), HashRun::Outcome::Saved);
    QCOMPARE(readFile(out.filePath(QStringLiteral("report.txt"))), expected);
    const QList<QByteArray> requests = share.requests();
    const auto firstRead = std::find_if(requests.cbegin(), requests.cend(),
        [](const QByteArray &line) { return line.startsWith("start read "); });
    const auto lastListedLookedUp = std::find_if(requests.cbegin(), requests.cend(),
        [](const QByteArray &line) { return line.startsWith("start ") && line.endsWith("/file-39"); });
    QVERIFY(firstRead != requests.cend());
    QVERIFY(lastListedLookedUp != requests.cend());
    QVERIFY2(firstRead < lastListedLookedUp, "no file was read before the last path was looked up");
}

void tst_HashRun::namesWithLineBreaksAreEscaped_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("written");
    QTest::addColumn<bool>("escaped");

    QTest::newRow("a line feed") << QByteArray("two\nlines") << QByteArray("two\\nlines") << true;
    QTest::newRow("a carriage return") << QByteArray("cr\rhere") << QByteArray("cr\\rhere") << true;
    QTest::newRow("a backslash beside a line feed")
        << QByteArray("back\\slash\n") << QByteArray("back\\\\slash\\n") << true;
    QTest::newRow("a backslash alone") << QByteArray("back\\slash") << QByteArray("back\\slash") << false;
    QTest::newRow("spaces and a tab") << QByteArray(" a\tb ") << QByteArray(" a\tb ") << false;
}

// A name with a line break is written on one line, escaped as checking tools read it; any other name
// exactly as it is. Either way the report checks out against the files.
void tst_HashRun::namesWithLineBreaksAreEscaped()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, written);
    QFETCH(bool, escaped);

    const QTemporaryDir batch;
    QVERIFY(batch.isValid());
    const QByteArray folder = QFile::encodeName(batch.path()) + '/';
    const QByteArray content = "content of " + name;
    QVERIFY(writeFile(QFile::decodeName(folder + name), content));
    const QString report = batch.filePath(QStringLiteral("report.txt"));

    HashRun run({folder + name}, true, QFile::encodeName(report));
    QCOMPARE(runToTheEnd(run), HashRun::Outcome::Saved);
    const QByteArray expected = (escaped ? "\\" : "") + sha256Hex(content) + "  " + folder + written + '\n';
    QCOMPARE(readFile(report), expected);

    QProcess check;
    check.start(QStringLiteral("sha256sum"), {QStringLiteral("--check"), QStringLiteral("--strict"), report});
    QVERIFY(check.waitForFinished());
    QCOMPARE(check.exitCode(), 0);
}

// Whoever may name a file in a folder that is hashed cannot make the report credit a digest to another
// file: a name that holds a line feed and a whole line stays one line.
void tst_HashRun::forgedLineCannotBeMade()
{
    const QTemporaryDir batch;
    QVERIFY(batch.isValid());
    const QByteArray notes = QFile::encodeName(batch.filePath(QStringLiteral("notes")));
    const QByteArray crafted = notes + '\n' + QByteArray(64, '0') + "  notes";
    QVERIFY(writeFile(QFile::decodeName(notes), "the real notes"));
    QVERIFY(writeFile(QFile::decodeName(crafted), "crafted"));
    const QString report = batch.filePath(QStringLiteral("report.txt"));

    HashRun run({crafted, notes}, true, QFile::encodeName(report));
    QCOMPARE(runToTheEnd(run), HashRun::Outcome::Saved);
    const QList<QByteArray> lines = readFile(report).split('\n');
    QCOMPARE(lines.size(), 3);
    QVERIFY(lines.at(0).startsWith('\\'));
    QCOMPARE(lines.at(1), sha256Hex("the real notes") + "  " + notes);
    QVERIFY(lines.at(2).isEmpty());
}

// The report that a run renamed over is freed once the run is destroyed, not while the user waits for
// the run to end, and not later either.
void tst_HashRun::replacedReportHeldUntilTheRunGoes()
{
    const QTemporaryDir batch;
    QVERIFY(batch.isValid());
    const QString listed = batch.filePath(QStringLiteral("listed"));
    const QString report = batch.filePath(QStringLiteral("report.txt"));
    QVERIFY(writeFile(listed, "listed"));
    QVERIFY(writeFile(report, "previous report\n"));
    struct stat previous;
    QCOMPARE(::stat(QFile::encodeName(report).constData(), &previous), 0);

    {
        HashRun run({QFile::encodeName(listed)}, false, QFile::encodeName(report));
        QCOMPARE(runToTheEnd(run), HashRun::Outcome::Saved);
        QCOMPARE(readFile(report), sha256Hex("listed") + '\n');
        QCOMPARE(descriptorsOf(previous), 1);
    }
    QCOMPARE(descriptorsOf(previous), 0);
}

// A share serves each file at the speed of one stream: a run reads many of its files at once, more than
// it was given workers for the cores.
void tst_HashRun::shareHasManyFilesInFlight()
{
    SlowMedium share;
    if (!share.isMounted())
        QSKIP(qPrintable(share.errorString()));
    QList<QByteArray> paths;
    for (int index = 0; index < 20; ++index) {
        const QString name = QStringLiteral("/file-%1").arg(index);
        QVERIFY(writeFile(share.source() + name, patternedBytes(4096 + index)));
        paths.append(QFile::encodeName(share.mounted() + name));
    }
    const QTemporaryDir out;
    QVERIFY(out.isValid());
    share.forgetRequests();
    QVERIFY(share.setDelay(QStringLiteral("read"), 5000));

    // The reads begun before the first of them is answered.
    const auto readsAtOnce = [&share] {
        int begun = 0;
        for (const QByteArray &line : share.requests()) {
            if (line.startsWith("end read "))
                break;
            if (line.startsWith("start read "))
                ++begun;
        }
        return begun;
    };
    HashRun run(paths, true, QFile::encodeName(out.filePath(QStringLiteral("report.txt"))), 1);
    run.start();
    QTRY_VERIFY_WITH_TIMEOUT(readsAtOnce() >= 16, 20000);
    run.stop();
}

void tst_HashRun::readableFilesWaitForDescriptors_data()
{
    QTest::addColumn<bool>("unshareRefused");

    QTest::newRow("workers with tables of their own") << false;
    QTest::newRow("workers sharing the process's table") << true;
}

// With only a few descriptors left to the process, every readable file is still hashed: a worker that
// finds none free waits for another worker to close one.
void tst_HashRun::readableFilesWaitForDescriptors()
{
    QFETCH(bool, unshareRefused);

    const QTemporaryDir batch;
    QVERIFY(batch.isValid());
    QList<QByteArray> paths;
    QByteArray expected;
    for (int index = 0; index < 100; ++index) {
        const QString name = batch.filePath(QStringLiteral("file-%1").arg(index));
        const QByteArray content = patternedBytes(100 + index);
        QVERIFY(writeFile(name, content));
        paths.append(QFile::encodeName(name));
        expected += sha256Hex(content) + "  " + paths.last() + '\n';
    }
    const QString report = batch.filePath(QStringLiteral("report.txt"));

    struct rlimit limit;
    QVERIFY(::getrlimit(RLIMIT_NOFILE, &limit) == 0);
    const struct rlimit saved = limit;
    // The report's folder and file, a folder held by each worker and the run thread, and one file at a
    // time.
    limit.rlim_cur = limitLeaving(2 + 9 + 2);
    HashRun::Outcome outcome = HashRun::Outcome::Running;
    const auto hashAll = [&] {
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            return;
        HashRun run(paths, true, QFile::encodeName(report), 8);
        run.start();
        run.wait();
        outcome = run.outcome();
        ::setrlimit(RLIMIT_NOFILE, &saved);
    };
    // A first run with descriptors to spare: the undefined-behaviour checker needs one to check an
    // object's type the first time it meets it, and would take a lack of them for a broken object.
    {
        HashRun warmUp(paths, true, QFile::encodeName(report), 8);
        QCOMPARE(runToTheEnd(warmUp), HashRun::Outcome::Saved);
    }
    if (unshareRefused)
        QVERIFY2(runFiltered(refusing(SYS_unshare, EPERM), hashAll), "no seccomp filter");
    else
        std::thread(hashAll).join();
    QCOMPARE(outcome, HashRun::Outcome::Saved);
    QCOMPARE(readFile(report), expected);
}

QTEST_GUILESS_MAIN(tst_HashRun)

#include "tst_hashrun.moc"
