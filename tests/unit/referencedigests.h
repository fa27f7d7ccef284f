#ifndef REFERENCEDIGESTS_H
#define REFERENCEDIGESTS_H

// What the tests compare the program with: digests known from the SHA-256 standard's examples, bytes
// whose digest tells a wrong count or order, and sha256sum, which computes and checks digests
// independently of the program.

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QRandomGenerator>
#include <QString>

inline const QString emptyDigest
    = QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
inline const QByteArray abc = "abc";
inline const QString abcDigest
    = QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
inline const QByteArray twoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
inline const QString twoBlocksDigest
    = QStringLiteral("248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");

// Bytes that differ from one position to the next, so that a digest over the wrong bytes or the wrong
// count shows; the same size gives the same bytes.
inline QByteArray patternedBytes(qsizetype size)
{
    QRandomGenerator generator{quint32(size)};
    QList<quint32> words((size + 3) / 4);
    generator.fillRange(words.data(), words.size());
    return QByteArray(reinterpret_cast<const char *>(words.constData()), size);
}

// The digest of a file as sha256sum computes it.
inline QString referenceDigest(const QString &path)
{
    QProcess sha256sum;
    sha256sum.start(QStringLiteral("sha256sum"), {QStringLiteral("--binary"), QStringLiteral("--"), path});
    if (!sha256sum.waitForFinished() || sha256sum.exitStatus() != QProcess::NormalExit
        || sha256sum.exitCode() != 0)
        return {};
    return QString::fromLatin1(sha256sum.readAllStandardOutput().left(64));
}

// What `sha256sum --check --strict` says of a report: whether every line checked out, and its output.
struct Sha256sumVerdict
{
    bool passed = false;
    QByteArray output;

    int linesOk() const { return int(output.count(": OK\n")); }
};

// Checks the report at reportPath, its relative paths taken from workingFolder; or, with an empty
// path, the report's lines handed over on standard input.
inline Sha256sumVerdict sha256sumCheck(
    const QString &reportPath, const QString &workingFolder = {}, const QByteArray &lines = {})
{
    QProcess check;
    if (!workingFolder.isEmpty())
        check.setWorkingDirectory(workingFolder);
    QStringList arguments = {QStringLiteral("--check"), QStringLiteral("--strict")};
    if (!reportPath.isEmpty())
        arguments.append(reportPath);
    check.start(QStringLiteral("sha256sum"), arguments);
    if (!check.waitForStarted())
        return {};
    check.write(lines);
    check.closeWriteChannel();
    Sha256sumVerdict verdict;
    verdict.passed
        = check.waitForFinished() && check.exitStatus() == QProcess::NormalExit && check.exitCode() == 0;
    verdict.output = check.readAllStandardOutput() + check.readAllStandardError();
    return verdict;
}

#endif
