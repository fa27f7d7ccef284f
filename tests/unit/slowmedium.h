#ifndef SLOWMEDIUM_H
#define SLOWMEDIUM_H

#include <QByteArray>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QSaveFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <cerrno>
#include <cstring>

#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <unistd.h>

// A folder on slow media: slowfs (tests/slowfs) shows source() at mounted() for as long as the object
// lives, and holds each kind of request for the delay set for it. A test that uses it gets the slowfs
// binary from ostrevo_use_slowfs(target) in CMake, and skips where nothing can be mounted:
//
//     SlowMedium medium;
//     if (!medium.isMounted())
//         QSKIP(qPrintable(medium.errorString()));
//     medium.setDelay("fsync", 3000);
//     ... start a run writing medium.mounted() + "/report.txt" ...
//     QVERIFY(medium.waitForRequest("fsync", "report.txt"));
//
// The server ends with the test's process even when the test crashes, and a mount whose server was
// killed is taken down by the next SlowMedium.
class SlowMedium
{
public:
    SlowMedium() : folder(QDir::tempPath() + QStringLiteral("/ostrevo-slowmedium-XXXXXX")) { mount(); }

    ~SlowMedium()
    {
        if (!mountPoint.isEmpty())
            ::umount2(QFile::encodeName(mountPoint).constData(), MNT_DETACH);
        if (server.state() != QProcess::NotRunning) {
            // Where the mount could not be detached (not root), the server unmounts it as it ends.
            server.terminate();
            if (!server.waitForFinished(5000)) {
                server.kill();
                server.waitForFinished();
            }
        }
    }

    SlowMedium(const SlowMedium &) = delete;
    SlowMedium &operator=(const SlowMedium &) = delete;

    bool isMounted() const { return error.isEmpty(); }
    // Why nothing is mounted.
    QString errorString() const { return error; }

    // The folder behind the mount, reached without slowfs: what a test sets up there costs no delay.
    QString source() const { return sourceFolder; }
    // Where the source is mounted.
    QString mounted() const { return mountPoint; }
    // The slowfs process, for a test that kills it as a crash would.
    qint64 serverProcessId() const { return server.processId(); }
    // Whether a process runs, as a server of a mount does until it has ended. A killed server whose test
    // crashed too may stay a zombie for long, where nothing reaps orphans.
    static bool isRunning(int process)
    {
        QFile status(QStringLiteral("/proc/%1/stat").arg(process));
        if (!status.open(QIODevice::ReadOnly))
            return false;
        const QByteArray line = status.readAll();
        const int state = line.lastIndexOf(") ") + 2;
        return state > 1 && state < line.size() && line[state] != 'Z' && line[state] != 'X';
    }

    // Holds every later request of a kind for a number of milliseconds; see the kinds at the top of
    // tests/slowfs/slowfs.cpp. It applies from the next request on.
    bool setDelay(const QString &kind, int milliseconds)
    {
        static const QStringList kinds
            = {QStringLiteral("lookup"), QStringLiteral("open"), QStringLiteral("read"),
                QStringLiteral("write"), QStringLiteral("fsync"), QStringLiteral("rename"),
                QStringLiteral("create"), QStringLiteral("unlink"), QStringLiteral("readdir")};
        return kinds.contains(kind) && milliseconds >= 0 && set(kind, QString::number(milliseconds));
    }
    // Every later request of any kind waits this long first.
    bool setLatency(int microseconds)
    {
        return microseconds >= 0 && set(QStringLiteral("latency-us"), QString::number(microseconds));
    }
    // Reads and writes through each open file go at most this many megabytes (10^6 bytes) a second; 0
    // for no limit.
    bool setFileRate(double megabytesPerSecond)
    {
        return megabytesPerSecond >= 0
            && set(QStringLiteral("file-rate"), QString::number(megabytesPerSecond));
    }

    // Waits until a request of that name (the server's operation: "lookup", "getattr", "open", "fsync",
    // "rename", ...; see --log in tests/slowfs/slowfs.cpp) has arrived for the path, relative to the
    // mount or under mounted(), and is being served. Requests before the last forgetRequests() do not
    // count.
    bool waitForRequest(const QString &operation, const QString &path, int timeoutMs = 10000)
    {
        return waitForLine(QByteArrayLiteral("start"), operation, path, timeoutMs);
    }
    // Waits until such a request has been answered.
    bool waitForAnswer(const QString &operation, const QString &path, int timeoutMs = 10000)
    {
        return waitForLine(QByteArrayLiteral("end"), operation, path, timeoutMs);
    }
    void forgetRequests() { logFrom = QFileInfo(logPath).size(); }
    // Every "start OPERATION PATH" and "end OPERATION PATH" line since the last forgetRequests().
    QList<QByteArray> requests() const
    {
        QFile log(logPath);
        if (!log.open(QIODevice::ReadOnly) || !log.seek(logFrom))
            return {};
        QByteArray lines = log.readAll();
        lines.truncate(lines.lastIndexOf('\n') + 1);
        QList<QByteArray> list = lines.split('\n');
        list.removeLast();
        return list;
    }

private:
    void mount()
    {
#ifndef OSTREVO_SLOWFS
        error = QStringLiteral("slowfs is not built here (it needs libfuse3-dev)");
        return;
#else
        if (::access("/dev/fuse", F_OK) != 0) {
            error
                = QStringLiteral("no FUSE here: /dev/fuse: %1").arg(QString::fromLocal8Bit(strerror(errno)));
            return;
        }
        if (!folder.isValid()) {
            error = QStringLiteral("no temporary folder: %1").arg(folder.errorString());
            return;
        }
        detachAbandonedMounts();
        const QString top = QFileInfo(folder.path()).canonicalFilePath();
        const QString source = top + QStringLiteral("/source");
        const QString point = top + QStringLiteral("/mount");
        logPath = top + QStringLiteral("/requests.log");
        controlPath = top + QStringLiteral("/control");
        if (!QDir().mkdir(source) || !QDir().mkdir(point)) {
            error = QStringLiteral("cannot make the folders in %1").arg(top);
            return;
        }

        const pid_t test = ::getpid();
        server.setChildProcessModifier([test] {
            // The server must not outlive a test that crashes; libfuse unmounts as it ends.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != test)
                ::_exit(1);
        });
        server.setStandardErrorFile(top + QStringLiteral("/server.err"));
        server.setStandardOutputFile(QProcess::nullDevice());
        server.start(QStringLiteral(OSTREVO_SLOWFS),
            {QStringLiteral("--log"), logPath, QStringLiteral("--control"), controlPath, source, point});
        const QDeadlineTimer deadline(10000);
        while (!isMountPoint(point)) {
            if (server.state() == QProcess::NotRunning || deadline.hasExpired()) {
                QFile errors(top + QStringLiteral("/server.err"));
                errors.open(QIODevice::ReadOnly);
                error = QStringLiteral("slowfs did not mount %1: %2")
                            .arg(point, QString::fromLocal8Bit(errors.readAll().trimmed()));
                if (server.state() != QProcess::NotRunning) {
                    server.kill();
                    server.waitForFinished();
                }
                return;
            }
            server.waitForFinished(10);
        }
        sourceFolder = source;
        mountPoint = point;
#endif
    }

    struct MountEntry
    {
        QString mountPoint;
        QString fileSystem;
        QString source;
    };

    static QList<MountEntry> mounts()
    {
        QFile mountInfo(QStringLiteral("/proc/self/mountinfo"));
        if (!mountInfo.open(QIODevice::ReadOnly))
            return {};
        // "ID PARENT MAJOR:MINOR ROOT MOUNTPOINT OPTIONS [TAGS...] - TYPE SOURCE SUPEROPTIONS", with
        // spaces and backslashes in names written as octal escapes.
        const auto unescape = [](const QByteArray &field) {
            QByteArray name;
            for (int i = 0; i < field.size(); ++i) {
                if (field[i] == '\\' && i + 3 < field.size()) {
                    name += char(field.mid(i + 1, 3).toInt(nullptr, 8));
                    i += 3;
                } else {
                    name += field[i];
                }
            }
            return QFile::decodeName(name);
        };
        QList<MountEntry> entries;
        for (const QByteArray &line : mountInfo.readAll().split('\n')) {
            const QList<QByteArray> fields = line.split(' ');
            const int separator = fields.indexOf("-");
            if (fields.size() < 5 || separator < 0 || separator + 2 >= fields.size())
                continue;
            entries.append(
                {unescape(fields[4]), unescape(fields[separator + 1]), unescape(fields[separator + 2])});
        }
        return entries;
    }

    static bool isMountPoint(const QString &path)
    {
        for (const MountEntry &entry : mounts()) {
            if (entry.mountPoint == path && entry.fileSystem == QLatin1String("fuse.slowfs"))
                return true;
        }
        return false;
    }

    // A test that crashed together with its server (both killed at once) leaves a dead mount behind,
    // which answers nothing but ENOTCONN. slowfs names itself "slowfs:PID" in the mount table, so such
    // a mount is told from a live one without sending it a request.
    static void detachAbandonedMounts()
    {
        const QString ours
            = QFileInfo(QDir::tempPath()).canonicalFilePath() + QStringLiteral("/ostrevo-slowmedium-");
        for (const MountEntry &entry : mounts()) {
            if (entry.fileSystem != QLatin1String("fuse.slowfs") || !entry.mountPoint.startsWith(ours)
                || !entry.source.startsWith(QLatin1String("slowfs:")))
                continue;
            const int serverId = entry.source.mid(7).toInt();
            if (serverId > 0 && !isRunning(serverId))
                ::umount2(QFile::encodeName(entry.mountPoint).constData(), MNT_DETACH);
        }
    }

    bool set(const QString &key, const QString &value)
    {
        settings[key] = value;
        // Replaced by a rename, so that slowfs never reads half a file and sees every change.
        QSaveFile control(controlPath);
        if (mountPoint.isEmpty() || !control.open(QIODevice::WriteOnly))
            return false;
        for (auto it = settings.cbegin(); it != settings.cend(); ++it)
            control.write((it.key() + QLatin1Char('=') + it.value() + QLatin1Char('\n')).toUtf8());
        return control.commit();
    }

    bool waitForLine(
        const QByteArray &stage, const QString &operation, const QString &path, int timeoutMs) const
    {
        QString inMount = path;
        if (inMount == mountPoint || inMount.startsWith(mountPoint + QLatin1Char('/')))
            inMount = inMount.mid(mountPoint.size());
        if (!inMount.startsWith(QLatin1Char('/')))
            inMount.prepend(QLatin1Char('/'));
        const QByteArray wanted = stage + ' ' + operation.toUtf8() + ' ' + QFile::encodeName(inMount);
        const QDeadlineTimer deadline(timeoutMs);
        do {
            // A rename or link line names a second path after the first.
            for (const QByteArray &line : requests()) {
                if (line == wanted || line.startsWith(wanted + ' '))
                    return true;
            }
            QThread::msleep(5);
        } while (!deadline.hasExpired());
        return false;
    }

    QTemporaryDir folder;
    QProcess server;
    QString sourceFolder;
    QString mountPoint;
    QString logPath;
    QString controlPath;
    QMap<QString, QString> settings;
    qint64 logFrom = 0;
    QString error;
};

#endif // SLOWMEDIUM_H
