#ifndef INPLACEREWRITE_H
#define INPLACEREWRITE_H

#include <QByteArray>

#include <sys/stat.h>

#include <functional>

class ReportTarget;

// The report written over the previous one in its own file, for a file that a new one cannot stand in
// for. Before the first byte over the previous content, that content is kept where putting it back needs
// no room that may not be there: in a file of its own beside the report that shares the report's blocks
// (a reflink, on file systems that write every change to new blocks and so would need new room to put
// the previous content back by writing it), or else in memory, to be written back over blocks that the
// file system overwrites where they are. Room for the new report and the file-size limit are made sure
// of first, so that a lack of either leaves the previous report as it was.
class InPlaceRewrite
{
public:
    explicit InPlaceRewrite(const ReportTarget &target);
    ~InPlaceRewrite();

    InPlaceRewrite(const InPlaceRewrite &) = delete;
    InPlaceRewrite &operator=(const InPlaceRewrite &) = delete;

    // Opens the file under the report's name, should it still be previous, without emptying it.
    bool open(const struct stat &previous);
    void close();
    int descriptor() const { return fd; }

    // Writes content over the file. Everything that can fail without harm comes first; then mayChange,
    // when given, is asked once, and if it says no nothing changes.
    bool rewrite(const QByteArray &content, const std::function<bool()> &mayChange);

private:
    enum class Kept { InFile, InMemory, GivenUp, Failed };

    Kept keepPrevious();
    Kept keepInFile();
    void putBack(Kept kept, qint64 previousSize, qint64 writtenSize);
    bool putBackFromFile(qint64 previousSize);
    void dropKeeper();

    const ReportTarget &target;
    int fd = -1;
    bool readable = false;
    int keeper = -1;
    QByteArray keeperName;
    QByteArray previousContent;
};

#endif
