#ifndef REPORTPLACEMENT_H
#define REPORTPLACEMENT_H

#include <QByteArray>

class ReportTarget;

// The report as a new file beside the previous one, renamed over it once whole: a failure or a
// cancelled run leaves the previous report as it was. The file has no name where the file system can
// make one so, and vanishes with the process however it ends; else it has a fresh name beside the
// report, which every way out but a killed process removes.
class ReportPlacement
{
public:
    explicit ReportPlacement(const ReportTarget &target);
    ~ReportPlacement();

    ReportPlacement(const ReportPlacement &) = delete;
    ReportPlacement &operator=(const ReportPlacement &) = delete;

    // A folder that does not take the file is found out by trying, which answers for ACLs, read-only
    // mounts and a root without CAP_DAC_OVERRIDE alike.
    bool open();
    int descriptor() const { return fd; }
    // Renames the file over the report's name.
    bool putInPlace();
    // After putInPlace(): the file that the report took the place of, still open (O_PATH), or -1. The
    // caller closes it, which is when the system frees that file's room; one not taken is closed with
    // this placement.
    int takeReplaced();
    // Removes the file, with no sync: its content is of no use to anyone.
    void discard();

private:
    bool openUnnamed();
    void closeReplaced();

    const ReportTarget &target;
    int fd = -1;
    // A file made with no name gets one only in putInPlace(), right before it is renamed.
    bool unnamed = false;
    QByteArray temporaryName;
    int replaced = -1;
};

#endif
