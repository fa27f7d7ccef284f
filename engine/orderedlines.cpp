#include "orderedlines.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

// How long the run thread spins for the next line before it sleeps: the next line is most often a
// moment away, and a sleep and wake-up per line would cost a list of tiny files most of its time.
constexpr auto spinTime = std::chrono::microseconds(100);
// How often a sleeping wait looks at the stop flag, should a wake-up be missed.
constexpr auto stopLookInterval = std::chrono::milliseconds(50);
// A writer that has caught up with the hashing sleeps until this many more lines may be ready, rather
// than waking for every one.
constexpr int stretch = 64;

qsizetype escapedSize(const QByteArray &path)
{
    return path.size() + std::count_if(path.cbegin(), path.cend(), [](char byte) {
        return byte == '\\' || byte == '\n' || byte == '\r';
    });
}

char *writeEscaped(const QByteArray &path, char *out)
{
    for (const char byte : path) {
        const char escape = byte == '\\' ? '\\' : byte == '\n' ? 'n' : byte == '\r' ? 'r' : 0;
        if (escape) {
            *out++ = '\\';
            *out++ = escape;
        } else {
            *out++ = byte;
        }
    }
    return out;
}

} // namespace

OrderedLines::OrderedLines(RunList &list, bool includeFilename)
    : list(list), includeFilename(includeFilename), digests(size_t(list.count()))
{ }

// The digest is in its slot before the state says so; the state is a sequentially consistent atomic, as
// is the line awaited, so either the writer sees the file hashed before it sleeps or this sees it wait.
void OrderedLines::hashed(int index, const std::optional<FileDigest::Digest> &digest)
{
    digests[size_t(index)] = digest;
    list.setState(index, RunList::Hashed);
    if (awaited == index) {
        const std::lock_guard<std::mutex> lock(mutex);
        ready.notify_one();
    }
}

bool OrderedLines::waitFor(int index, const std::atomic<bool> &stop)
{
    if (isHashed(index))
        return !stop;
    const auto spinUntil = std::chrono::steady_clock::now() + spinTime;
    while (!isHashed(index) && !stop && std::chrono::steady_clock::now() < spinUntil)
        std::this_thread::yield();
    // Asleep, the writer waits for a line further on, which is seldom ready before the ones before it.
    int waitingFor = std::min(index + stretch, list.count() - 1);
    awaited = waitingFor;
    std::unique_lock<std::mutex> lock(mutex);
    while (!isHashed(index) || !isHashed(waitingFor)) {
        if (stop)
            return false;
        if (isHashed(waitingFor)) {
            waitingFor = index;
            awaited = waitingFor;
            continue;
        }
        ready.wait_for(lock, stopLookInterval);
    }
    return !stop;
}

// A name that holds a line break would spread its line over two, and could make the second look like the
// line of another file. Such a name is written escaped, with a backslash before the digest to say so, as
// checking tools read it; every other name is written as it is, byte for byte. The line is made byte by
// byte in room that is kept from one line to the next, since the writer makes one for every file in
// turn: made by concatenation, the lines of a list of tiny files took the writer longer than the workers
// took to hash the files, and an allocation a line still slowed the writer's catching up at the end of a
// run.
void OrderedLines::line(int index, QByteArray &text) const
{
    const std::optional<FileDigest::Digest> &digest = digests[size_t(index)];
    const QByteArray &path = list.path(index);
    const bool escaped = includeFilename && (path.contains('\n') || path.contains('\r'));
    qsizetype size = (escaped ? 1 : 0) + FileDigest::textSize(digest) + 1;
    if (includeFilename)
        size += 2 + (escaped ? escapedSize(path) : path.size());
    text.resize(size);
    char *out = text.data();
    if (escaped)
        *out++ = '\\';
    out = FileDigest::writeText(digest, out);
    if (includeFilename) {
        *out++ = ' ';
        *out++ = ' ';
        out = escaped ? writeEscaped(path, out) : std::copy(path.cbegin(), path.cend(), out);
    }
    *out = '\n';
}

void OrderedLines::wake()
{
    const std::lock_guard<std::mutex> lock(mutex);
    ready.notify_all();
}
