#ifndef REPORTTARGET_H
#define REPORTTARGET_H

#include <QByteArray>

#include <sys/stat.h>

#include <functional>

// Where a report path leads: the file its symbolic links are followed to, split into the folder, held
// open so that every file of the report is made, put in place or removed in the folder it was found in,
// and the name in it. The parts that place the report (ReportPlacement, InPlaceRewrite) work through it.
class ReportTarget
{
public:
    ReportTarget() = default;
    ~ReportTarget();

    ReportTarget(const ReportTarget &) = delete;
    ReportTarget &operator=(const ReportTarget &) = delete;

    // Follows the links of path and opens the folder of what they lead to.
    bool open(const QByteArray &path);
    void close();

    int descriptor() const { return folder; }
    const QByteArray &name() const { return fileName; }

    // What the folder holds under the name, the name itself if it is a link; false if nothing.
    bool find(struct stat &status) const;
    // Whether path still leads, through the same links and folder, to the file found (or, given none,
    // still to nothing).
    bool leadsTo(const QByteArray &path, const struct stat *found) const;
    // Whether the file under the name lies on the folder's own mount, so that it can be renamed over.
    bool onFolderMount() const;
    // Whether the folder lets this process rename another file over file.
    bool allowsRenameOver(const struct stat &file) const;
    // Tries fresh names beside the report, as mkstemp() does, until take() gets one.
    bool takeTemporaryName(const std::function<bool(const QByteArray &)> &take, QByteArray &taken) const;
    // Makes an empty file of this process's under a fresh name beside the report, open to read and write.
    int createTemporaryFile(QByteArray &taken, mode_t mode) const;

    // Opens what stat() found, refusing it should a file of another kind have taken its place since.
    // O_NONBLOCK makes the open of a FIFO that nobody reads fail at once instead of waiting for a reader.
    static int openExisting(int at, const QByteArray &name, int access, const struct stat &found);
    static bool sameFile(const struct stat &one, const struct stat &other);
    static QByteArray descriptorPath(int fd);

private:
    QByteArray followed;
    QByteArray folderName;
    QByteArray fileName;
    int folder = -1;
    struct stat folderStatus = {};
};

#endif
