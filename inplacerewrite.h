#ifndef INPLACEREWRITE_H
#define INPLACEREWRITE_H

#include <QByteArray>

#include <sys/stat.h>

#include <functional>

class ReportTarget;

// The report written over the previous one in its own file, for a file that a new one cannot stand in
// for. Room for the new report and the file-size limit are made sure of first, so that a lack of either
// leaves the previous report as it was, and the previous content is held in memory to be put back should
// a write fail.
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
    const ReportTarget &target;
    int fd = -1;
    bool readable = false;
};

#endif
