#ifndef LOOPMOUNT_H
#define LOOPMOUNT_H

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>

#include <sys/mount.h>

// A file system of its own kind, made in an image file and mounted through a loop device for one test,
// and taken away with it even should the test fail. Where that cannot be done (no mkfs for the kind, no
// loop devices, no right to mount), problem says why.
class LoopMount
{
public:
    LoopMount(const QString &type, qint64 size)
    {
        if (!dir.isValid() || !QDir(dir.path()).mkdir(QStringLiteral("mount"))) {
            problem = "no folder for the image";
            return;
        }
        const QString image = dir.filePath(QStringLiteral("image"));
        const QString mkfs = QStandardPaths::findExecutable(QStringLiteral("mkfs.") + type,
            {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"), QStringLiteral("/usr/bin")});
        if (mkfs.isEmpty()) {
            problem = "no mkfs." + type.toLatin1() + " (scripts/install-packages test installs it)";
            return;
        }
        QFile file(image);
        if (!file.open(QIODevice::WriteOnly) || !file.resize(size)) {
            problem = "no image file";
            return;
        }
        file.close();
        const QStringList quiet = type == QLatin1String("btrfs")
            ? QStringList{QStringLiteral("-q"), QStringLiteral("-f")}
            : QStringList{QStringLiteral("-q"), QStringLiteral("-F")};
        if (!run(mkfs, quiet + QStringList{image}))
            return;
        mountPoint = dir.filePath(QStringLiteral("mount"));
        mounted
            = run(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("loop"), image, mountPoint});
        if (!mounted)
            problem = "loop devices or mounting unavailable: " + problem;
    }
    ~LoopMount()
    {
        // The loop device goes with the last use of the file system.
        if (mounted)
            ::umount2(QFile::encodeName(mountPoint).constData(), MNT_DETACH);
    }

    LoopMount(const LoopMount &) = delete;
    LoopMount &operator=(const LoopMount &) = delete;

    QString path() const { return mountPoint; }

    QByteArray problem;

private:
    bool run(const QString &program, const QStringList &arguments)
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program, arguments);
        const bool done = process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit
            && process.exitCode() == 0;
        if (!done)
            problem = QFileInfo(program).fileName().toLatin1() + ": " + process.readAll().trimmed();
        return done;
    }

    QTemporaryDir dir;
    QString mountPoint;
    bool mounted = false;
};

#endif
