/*
 * Checks the SHA-256 digest that DropWidget::hashFile returns for a path, against published values
 * and against the sha256sum command. A setup step fills one temporary directory with ordinary
 * files and with entries that cannot be hashed, and the data functions then build their paths from
 * it. Files that can be read must give 64 hex digits, while the others must give the text ERROR
 * without blocking.
 */
#include "dropwidget.h"

#include "fiforescue.h"

#include <QtTest>

#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// True only when every byte reached the file. QFile buffers writes, so flush() is part of the
// result: a full disk may show only there. A failed write returns -1, which matches no size.
bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size() && file.flush();
}

// Bytes that differ from one position to the next, so that a digest over the wrong bytes or the wrong
// count shows.
QByteArray patternedBytes(qsizetype size)
{
    // Seeding with the size makes the content repeatable from run to run. The word count rounds
    // up: 1048575 bytes need 262144 words, which hold 1048576 bytes, and the last one is left out.
    QRandomGenerator generator{quint32(size)};
    QList<quint32> words((size + 3) / 4);
    generator.fillRange(words.data(), words.size());
    return QByteArray(reinterpret_cast<const char *>(words.constData()), size);
}

// The digest as sha256sum computes it, independently of the program.
QString referenceDigest(const QString &path)
{
    QProcess sha256sum;
    sha256sum.start(QStringLiteral("sha256sum"), {QStringLiteral("--binary"), QStringLiteral("--"), path});
    // waitForFinished() is also false when the command could not be started. All failures give an
    // empty string, which the caller must tell apart from a digest.
    if (!sha256sum.waitForFinished() || sha256sum.exitStatus() != QProcess::NormalExit
        || sha256sum.exitCode() != 0)
        return {};
    // The output line starts with the 64 hex digits, followed by the file name, which is cut off
    // here.
    return QString::fromLatin1(sha256sum.readAllStandardOutput().left(64));
}

} // namespace

class tst_HashFile : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void knownDigests_data();
    void knownDigests();
    void sameAsSha256sum_data();
    void sameAsSha256sum();
    void errorForWhatCannotBeHashed_data();
    void errorForWhatCannotBeHashed();

private:
    // Shared by all tests of the class and deleted with its content when the test object is
    // destroyed.
    QTemporaryDir fixtures;
};

void tst_HashFile::initTestCase()
{
    QVERIFY(fixtures.isValid());
    // The last size is 5242887, the number that its row in sameAsSha256sum_data() spells out in
    // the file name.
    for (const qsizetype size : {1048575, 1048576, 1048577, 5 * 1048576 + 7})
        QVERIFY(writeFile(fixtures.filePath(QStringLiteral("bytes-%1").arg(size)), patternedBytes(size)));

    QVERIFY(QDir(fixtures.path()).mkdir(QStringLiteral("folder")));
    QVERIFY(::mkfifo(QFile::encodeName(fixtures.filePath(QStringLiteral("fifo"))).constData(), 0600) == 0);

    const QString unreadable = fixtures.filePath(QStringLiteral("unreadable"));
    QVERIFY(writeFile(unreadable, "content nobody may read\n"));
    // Mode 000 is set after writing, because an ordinary user could not open the file for writing
    // afterwards.
    QVERIFY(QFile::setPermissions(unreadable, QFileDevice::Permissions()));
}

void tst_HashFile::knownDigests_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("digest");

    // The examples of FIPS 180-2, appendix B.
    QTest::newRow("empty") << QByteArray()
                           << "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    QTest::newRow("abc") << QByteArray("abc")
                         << "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    QTest::newRow("two blocks") << QByteArray("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")
                                << "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";
    QTest::newRow("million a") << QByteArray(1000000, 'a')
                               << "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
}

void tst_HashFile::knownDigests()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, digest);

    // The row's name is part of the file name, so each row hashes a file of its own.
    const QString path = fixtures.filePath(QStringLiteral("known-%1").arg(QTest::currentDataTag()));
    QVERIFY(writeFile(path, content));
    QCOMPARE(DropWidget::hashFile(path), digest);
}

void tst_HashFile::sameAsSha256sum_data()
{
    QTest::addColumn<QString>("path");

    QTest::newRow("one byte short of the buffer") << fixtures.filePath(QStringLiteral("bytes-1048575"));
    QTest::newRow("exactly the buffer") << fixtures.filePath(QStringLiteral("bytes-1048576"));
    QTest::newRow("one byte over the buffer") << fixtures.filePath(QStringLiteral("bytes-1048577"));
    QTest::newRow("five buffers and a bit") << fixtures.filePath(QStringLiteral("bytes-5242887"));
    // Its size says 0, yet it has content: the digest must follow the reads, not the size.
    QTest::newRow("proc file of size 0") << QStringLiteral("/proc/version");
}

void tst_HashFile::sameAsSha256sum()
{
    QFETCH(QString, path);

    const QString expected = referenceDigest(path);
    // Catches a failed sha256sum before the comparison, where an empty reference could be mistaken
    // for a wrong digest.
    QCOMPARE(expected.size(), 64);
    QCOMPARE(DropWidget::hashFile(path), expected);
}

void tst_HashFile::errorForWhatCannotBeHashed_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("permissionDenied");

    QTest::newRow("missing path") << fixtures.filePath(QStringLiteral("missing")) << false;
    QTest::newRow("directory") << fixtures.filePath(QStringLiteral("folder")) << false;
    QTest::newRow("no read permission") << fixtures.filePath(QStringLiteral("unreadable")) << true;
    // Reading to the end would never return here, so the row passes only if hashFile gives up on
    // the device.
    QTest::newRow("endless character device") << QStringLiteral("/dev/zero") << false;
    QTest::newRow("FIFO without writer") << fixtures.filePath(QStringLiteral("fifo")) << false;
    // Opens, then fails its first read.
    QTest::newRow("read error after open") << QStringLiteral("/proc/self/mem") << false;
}

void tst_HashFile::errorForWhatCannotBeHashed()
{
    QFETCH(QString, path);
    QFETCH(bool, permissionDenied);

    if (permissionDenied) {
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        // errno is saved at once, since close() may overwrite it.
        const int openError = errno;
        if (fd >= 0)
            ::close(fd);
        QVERIFY2(fd < 0 && openError == EACCES,
            "a mode-000 file must be unreadable here: run this test through tests/unprivileged");
    }
    // Set up before hashFile is called, because a blocking open of a FIFO for reading waits until
    // a writer appears. It is asked before the digest is compared, so that such a wait is reported
    // as the cause.
    FifoRescue rescue(path, O_WRONLY);
    const QString digest = DropWidget::hashFile(path);
    QVERIFY2(!rescue.steppedIn(), "the digest waited for a writer to come");
    QCOMPARE(digest, QStringLiteral("ERROR"));
}

// Runs without a GUI application; hashFile is called on the class, so no widget is created.
QTEST_GUILESS_MAIN(tst_HashFile)
#include "tst_hashfile.moc"
