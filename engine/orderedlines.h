#ifndef ORDEREDLINES_H
#define ORDEREDLINES_H

#include "filedigest.h"
#include "runlist.h"

#include <QByteArray>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

// The report's lines in list order, as the files' digests come in from the workers in any order. Each
// digest goes into its file's own slot; the run thread, writing the lines one after another, waits for
// the next one's file to be hashed, and a worker wakes it only when the file it waits for is done.
class OrderedLines
{
public:
    OrderedLines(RunList &list, bool includeFilename);

    // From the worker that hashed the file at index; digest is none when it could not be read.
    void hashed(int index, const std::optional<FileDigest::Digest> &digest);
    // Whether the file at index is hashed, so that its line can be written.
    bool isHashed(int index) const { return list.state(index) == RunList::Hashed; }
    // Waits until the line at index can be written: false when stop is set first.
    bool waitFor(int index, const std::atomic<bool> &stop);
    // Makes text the line of a hashed file, with its line break. The writer passes the same text for every
    // line, so that its room is allocated once rather than once a line.
    void line(int index, QByteArray &text) const;
    // Wakes the run thread should it wait for a line, for it to see that the run stops.
    void wake();

private:
    RunList &list;
    const bool includeFilename;
    std::vector<std::optional<FileDigest::Digest>> digests;
    std::mutex mutex;
    std::condition_variable ready;
    std::atomic<int> awaited{-1};
};

#endif
