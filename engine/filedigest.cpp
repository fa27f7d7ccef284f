#include "filedigest.h"

#include "fileopener.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace {

struct DigestContextDeleter
{
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};

using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

// Fetched once for the whole program: EVP_sha256() looks the implementation up again at every
// EVP_DigestInit_ex, under locks that workers hashing many small files at once spend most of their time
// waiting for.
const EVP_MD *sha256()
{
    static const EVP_MD *const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return algorithm;
}

qint64 nanosecondsNow()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

qint64 nanosecondsNowIf(bool timed)
{
    return timed ? nanosecondsNow() : 0;
}

constexpr size_t pageSize = 4096;

struct AlignedDeleter
{
    void operator()(char *data) const { std::free(data); }
};

// The buffers that one thread reads files into, each made once it is first needed and kept for the
// thread's life. They start on a page boundary: the kernel copies into such a buffer several times
// faster than into one that starts part of the way into a page, as the allocator's own large blocks do.
// The ring of parts is only for large files: a list of small ones maps no memory for it, which every
// other thread of the process would wait for.
class ReadBuffers
{
public:
    char *whole() { return made(wholeBuffer); }
    char *parts() { return made(partsBuffer); }

private:
    using Buffer = std::unique_ptr<char, AlignedDeleter>;

    static char *made(Buffer &buffer)
    {
        if (!buffer) {
            constexpr size_t size = (size_t(FileDigest::bufferSize) + pageSize - 1) / pageSize * pageSize;
            buffer.reset(static_cast<char *>(std::aligned_alloc(pageSize, size)));
        }
        return buffer.get();
    }

    Buffer wholeBuffer;
    Buffer partsBuffer;
};

ReadBuffers &threadBuffers()
{
    static thread_local ReadBuffers buffers;
    return buffers;
}

// Made once a thread too: a context made and freed for every file costs a list of tiny files an
// allocation and two atomic counts on the one algorithm object that every worker shares.
EVP_MD_CTX *threadContext()
{
    static thread_local const DigestContext context(EVP_MD_CTX_new());
    return context.get();
}

// The file being hashed, given back to its opener on every way out. It is read with plain system calls:
// taking the descriptor over with QFile costs a statx, an lseek and one more read per file, which is most
// of the time spent on a list of many small files.
struct OpenFile
{
    // opener: the one that opened the descriptor; none for a caller's own descriptor, which stays open.
    OpenFile(int descriptor, FileOpener *opener) : descriptor(descriptor), opener(opener) { }
    ~OpenFile()
    {
        if (opener)
            opener->close(descriptor);
    }
    OpenFile(const OpenFile &) = delete;
    OpenFile &operator=(const OpenFile &) = delete;

    ssize_t read(char *data, size_t size) const
    {
        ssize_t count;
        do {
            count = ::read(descriptor, data, size);
        } while (count < 0 && errno == EINTR);
        return count;
    }

    const int descriptor;
    FileOpener *const opener;
};

bool sameTime(const timespec &a, const timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// What "file changed as we read it" means: its size or one of its times moved while it was read.
bool changed(const struct stat &before, const struct stat &after)
{
    return before.st_size != after.st_size || !sameTime(before.st_mtim, after.st_mtim)
        || !sameTime(before.st_ctim, after.st_ctim);
}

// Reads the file on a thread of its own into a ring of quarter buffers, so that the next part is being
// filled while the current one is hashed: reading a cached file is a copy that would otherwise take
// about a seventh of the time the hashing takes. Parts that stay in the core's cache, and waits that
// spin for a moment before they sleep, keep the hand-over from costing what the overlap gains (measured:
// a whole buffer handed over by a thread that then sleeps hashes a fifth slower).
class ReadAhead
{
public:
    struct Chunk
    {
        const char *data;
        ssize_t count; // 0 at the end of the file, negative after a failed read
        qint64 readNanoseconds;
    };

    ReadAhead(const OpenFile &file, const std::atomic<bool> &stop) : file(file), stop(stop)
    {
        char *const buffers = threadBuffers().parts();
        for (int part = 0; part < partCount; ++part)
            parts[part].data = buffers + part * partSize;
        reader = std::thread(&ReadAhead::readAll, this);
    }

    ~ReadAhead()
    {
        publish(quit, true);
        reader.join();
    }

    ReadAhead(const ReadAhead &) = delete;
    ReadAhead &operator=(const ReadAhead &) = delete;

    // The next chunk in file order; it stays valid until the next call.
    Chunk next()
    {
        if (taken >= 0)
            publish(parts[taken % partCount].filled, false);
        ++taken;
        Part &part = parts[taken % partCount];
        awaitUntil([&part] { return part.filled.load(); }, hasherSpinNanoseconds);
        return {part.data, part.count, part.readNanoseconds};
    }

private:
    static constexpr int partCount = 4;
    static constexpr qint64 partSize = FileDigest::bufferSize / partCount;

    struct Part
    {
        char *data = nullptr;
        ssize_t count = 0;
        qint64 readNanoseconds = 0;
        std::atomic<bool> filled{false};
    };

    // A wait spins for a while before it sleeps, since the other side usually answers within
    // microseconds. The reader waits for the hasher, which frees a part at least every few hundred
    // microseconds; the hasher waits for the reader, which may be waiting for a slow disk.
    static constexpr qint64 readerSpinNanoseconds = 2'000'000;
    static constexpr qint64 hasherSpinNanoseconds = 200'000;

    template <typename Ready> void awaitUntil(const Ready &ready, qint64 spinNanoseconds)
    {
        const qint64 spinUntil = nanosecondsNow() + spinNanoseconds;
        while (!ready() && nanosecondsNow() < spinUntil)
            std::this_thread::yield();
        if (ready())
            return;
        std::unique_lock<std::mutex> lock(mutex);
        changes.wait(lock, ready);
    }

    void publish(std::atomic<bool> &flag, bool value)
    {
        flag = value;
        // Taken once, so that a side about to sleep either sees the new value or is woken.
        {
            const std::lock_guard<std::mutex> lock(mutex);
        }
        changes.notify_all();
    }

    void readAll()
    {
        for (qint64 index = 0;; ++index) {
            Part &part = parts[index % partCount];
            awaitUntil([this, &part] { return quit.load() || !part.filled.load(); }, readerSpinNanoseconds);
            if (quit)
                return;
            const qint64 started = nanosecondsNow();
            const ssize_t count = stop ? -1 : file.read(part.data, size_t(partSize));
            part.readNanoseconds = nanosecondsNow() - started;
            part.count = count;
            publish(part.filled, true);
            if (count <= 0)
                return;
        }
    }

    const OpenFile &file;
    const std::atomic<bool> &stop;
    Part parts[partCount];
    qint64 taken = -1;
    std::atomic<bool> quit{false};
    std::mutex mutex;
    std::condition_variable changes;
    std::thread reader;
};

// Reads and hashes by turns, in one buffer. A regular file is all read once a read has brought its
// size, since its size and times are checked to be unchanged afterwards; a file whose size is 0 may
// still have content (/proc files), so it is read until a read returns nothing.
template <typename Hash>
bool readInTurn(const OpenFile &file, const struct stat &status, const std::atomic<bool> &stop, bool timed,
    const Hash &hash)
{
    const qint64 size = S_ISREG(status.st_mode) ? status.st_size : 0;
    const size_t bufferSize
        = size_t(size > 0 ? std::min(size, FileDigest::bufferSize) : FileDigest::bufferSize);
    char *const buffer = threadBuffers().whole();
    for (qint64 total = 0; size == 0 || total < size;) {
        if (stop)
            return false;
        const qint64 started = nanosecondsNowIf(timed);
        const ssize_t count = file.read(buffer, bufferSize);
        if (count < 0)
            return false;
        if (count == 0)
            break;
        if (!hash(buffer, count, nanosecondsNowIf(timed) - started))
            return false;
        total += count;
    }
    return true;
}

template <typename Hash>
bool readWhileHashing(const OpenFile &file, const std::atomic<bool> &stop, const Hash &hash)
{
    ReadAhead reader(file, stop);
    for (;;) {
        const ReadAhead::Chunk chunk = reader.next();
        if (chunk.count < 0 || stop)
            return false;
        if (chunk.count == 0)
            return true;
        if (!hash(chunk.data, chunk.count, chunk.readNanoseconds))
            return false;
    }
}

// Hashes what is left to read of the open file that before describes, and makes sure it did not change
// meanwhile.
std::optional<FileDigest::Digest> digestOf(const OpenFile &file, const struct stat &before, qint64 busySince,
    const std::atomic<bool> &stop, FileDigest::Meter *meter, bool timed, bool readAhead)
{
    EVP_MD_CTX *const context = threadContext();
    if (!context || !sha256() || EVP_DigestInit_ex(context, sha256(), nullptr) != 1)
        return std::nullopt;

    const auto hash = [&](const char *data, ssize_t count, qint64 readNanoseconds) {
        if (EVP_DigestUpdate(context, data, size_t(count)) != 1)
            return false;
        if (meter) {
            const qint64 now = nanosecondsNowIf(timed);
            meter->hashed(count, readNanoseconds, now - busySince, now);
            busySince = now;
        }
        return true;
    };

    const bool fitsOneBuffer = S_ISREG(before.st_mode) && before.st_size <= FileDigest::bufferSize;
    if (!fitsOneBuffer)
        ::posix_fadvise(file.descriptor, 0, 0, POSIX_FADV_SEQUENTIAL);
    const bool read = fitsOneBuffer || !readAhead ? readInTurn(file, before, stop, timed, hash)
                                                  : readWhileHashing(file, stop, hash);
    if (!read)
        return std::nullopt;

    struct stat after;
    if (::fstat(file.descriptor, &after) != 0 || changed(before, after))
        return std::nullopt;

    FileDigest::Digest digest;
    unsigned int digestLength = 0;
    if (EVP_DigestFinal_ex(context, digest.data(), &digestLength) != 1 || digestLength != digest.size())
        return std::nullopt;
    return digest;
}

} // namespace

// The look-up leaves OpenSSL's error state with the calling thread, to be freed as the thread ends; a
// thread of Qt's pool may still be ending as the program exits, and the state would then never be freed.
void FileDigest::prepare()
{
    sha256();
    OPENSSL_thread_stop();
}

FileDigest::FileDigest(const std::atomic<bool> &stop, Meter *meter, bool readAhead)
    : stop(stop), meter(meter), timed(meter && meter->timed()), readAhead(readAhead)
{ }

std::optional<FileDigest::Digest> FileDigest::compute(const QByteArray &path) const
{
    struct stat status;
    if (path.contains('\0') || ::stat(path.constData(), &status) != 0)
        return std::nullopt;
    return compute(path, status);
}

std::optional<FileDigest::Digest> FileDigest::compute(const QByteArray &path, const struct stat &status) const
{
    FileOpener opener;
    return compute(opener, path, status);
}

std::optional<FileDigest::Digest> FileDigest::compute(
    FileOpener &opener, const QByteArray &path, const struct stat &status) const
{
    // Opening is part of the time a file keeps its device busy: for a small file on a spinning disk the
    // seek it costs is most of it.
    const qint64 openedAt = nanosecondsNowIf(timed);
    struct stat opened;
    const OpenFile file(opener.open(path, status, &opened, &stop), &opener);
    if (file.descriptor < 0)
        return std::nullopt;
    return digestOf(file, opened, openedAt, stop, meter, timed, readAhead);
}

std::optional<FileDigest::Digest> FileDigest::compute(int descriptor, const struct stat &opened) const
{
    return digestOf(
        OpenFile(descriptor, nullptr), opened, nanosecondsNowIf(timed), stop, meter, timed, readAhead);
}

QByteArray FileDigest::text(const std::optional<Digest> &digest)
{
    QByteArray text(textSize(digest), Qt::Uninitialized);
    writeText(digest, text.data());
    return text;
}

char *FileDigest::writeText(const std::optional<Digest> &digest, char *out)
{
    if (!digest) {
        static constexpr char error[] = "ERROR";
        return std::copy(error, error + 5, out);
    }
    // Two digits a byte from one table: the writer turns every file's digest into text in turn, and a
    // digit at a time took it longer than the rest of the line.
    static constexpr auto pairs = [] {
        std::array<char, 512> table{};
        constexpr char digits[] = "0123456789abcdef";
        for (int byte = 0; byte < 256; ++byte) {
            table[size_t(2 * byte)] = digits[byte >> 4];
            table[size_t(2 * byte + 1)] = digits[byte & 0xf];
        }
        return table;
    }();
    for (const unsigned char byte : *digest) {
        std::memcpy(out, &pairs[size_t(2 * byte)], 2);
        out += 2;
    }
    return out;
}
