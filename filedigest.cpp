#include "filedigest.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace {

struct DigestContextDeleter
{
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};

using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

qint64 nanosecondsNow()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The file being hashed, closed on every way out. It is read with plain system calls: taking the
// descriptor over with QFile costs a statx, an lseek and one more read per file, which is most of the
// time spent on a list of many small files.
struct OpenFile
{
    explicit OpenFile(int descriptor) : descriptor(descriptor) { }
    ~OpenFile()
    {
        if (descriptor >= 0)
            ::close(descriptor);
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

// Reads the file into two buffers in turn on a thread of its own, so that the next buffer is being
// filled while the current one is hashed. Reading a cached file is a copy that would otherwise take
// about a seventh of the time the hashing takes.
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
        reader = std::thread(&ReadAhead::readAll, this);
    }

    ~ReadAhead()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            quit = true;
        }
        changes.notify_all();
        reader.join();
    }

    ReadAhead(const ReadAhead &) = delete;
    ReadAhead &operator=(const ReadAhead &) = delete;

    // The next chunk in file order; it stays valid until the next call.
    Chunk next()
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (taken >= 0) {
            buffers[taken % 2].filled = false;
            changes.notify_all();
        }
        ++taken;
        Slot &slot = buffers[taken % 2];
        changes.wait(lock, [&slot] { return slot.filled; });
        return {slot.data.get(), slot.count, slot.readNanoseconds};
    }

private:
    struct Slot
    {
        std::unique_ptr<char[]> data{new char[FileDigest::bufferSize]};
        ssize_t count = 0;
        qint64 readNanoseconds = 0;
        bool filled = false;
    };

    void readAll()
    {
        for (qint64 index = 0;; ++index) {
            Slot &slot = buffers[index % 2];
            {
                std::unique_lock<std::mutex> lock(mutex);
                changes.wait(lock, [this, &slot] { return quit || !slot.filled; });
                if (quit)
                    return;
            }
            const qint64 started = nanosecondsNow();
            const ssize_t count = stop ? -1 : file.read(slot.data.get(), size_t(FileDigest::bufferSize));
            const qint64 readNanoseconds = nanosecondsNow() - started;
            {
                const std::lock_guard<std::mutex> lock(mutex);
                slot.count = count;
                slot.readNanoseconds = readNanoseconds;
                slot.filled = true;
            }
            changes.notify_all();
            if (count <= 0)
                return;
        }
    }

    const OpenFile &file;
    const std::atomic<bool> &stop;
    Slot buffers[2];
    qint64 taken = -1;
    bool quit = false;
    std::mutex mutex;
    std::condition_variable changes;
    std::thread reader;
};

} // namespace

FileDigest::FileDigest(const std::atomic<bool> &stop, Meter *meter) : stop(stop), meter(meter) { }

std::optional<FileDigest::Digest> FileDigest::compute(const QByteArray &path) const
{
    struct stat status;
    if (path.contains('\0') || ::stat(path.constData(), &status) != 0)
        return std::nullopt;
    return compute(path, status);
}

std::optional<FileDigest::Digest> FileDigest::compute(const QByteArray &path, const struct stat &status) const
{
    // A name cannot hold a NUL byte; the system would read it as the end of a shorter name.
    if (path.contains('\0'))
        return std::nullopt;
    // Opening anything else has effects of its own: it releases a writer blocked on a FIFO, and some
    // devices act when they are opened or closed.
    if (!(S_ISREG(status.st_mode) || S_ISBLK(status.st_mode)))
        return std::nullopt;

    const OpenFile file(::open(path.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.descriptor < 0)
        return std::nullopt;
    struct stat before;
    if (::fstat(file.descriptor, &before) != 0 || before.st_dev != status.st_dev
        || before.st_ino != status.st_ino || (before.st_mode & S_IFMT) != (status.st_mode & S_IFMT))
        return std::nullopt;

    const DigestContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return std::nullopt;

    qint64 busySince = nanosecondsNow();
    const auto hash = [&](const char *data, ssize_t count, qint64 readNanoseconds) {
        if (EVP_DigestUpdate(context.get(), data, size_t(count)) != 1)
            return false;
        if (meter) {
            const qint64 now = nanosecondsNow();
            meter->hashed(count, readNanoseconds, now - busySince);
            busySince = now;
        }
        return true;
    };

    // A regular file that fits one buffer is read once: a read of exactly its size, with its size and
    // times unchanged afterwards, is all of it. Its size may be 0 although it has content (/proc files),
    // so such a file is read until a read returns nothing.
    const bool fitsOneBuffer = S_ISREG(before.st_mode) && before.st_size <= bufferSize;
    if (fitsOneBuffer) {
        const size_t size = size_t(std::max<qint64>(before.st_size, 4096));
        const std::unique_ptr<char[]> buffer(new char[size]);
        qint64 total = 0;
        for (;;) {
            if (stop)
                return std::nullopt;
            const qint64 started = nanosecondsNow();
            const ssize_t count = file.read(buffer.get(), size);
            if (count < 0)
                return std::nullopt;
            if (count == 0)
                break;
            if (!hash(buffer.get(), count, nanosecondsNow() - started))
                return std::nullopt;
            total += count;
            if (total == before.st_size)
                break;
        }
    } else {
        ::posix_fadvise(file.descriptor, 0, 0, POSIX_FADV_SEQUENTIAL);
        ReadAhead reader(file, stop);
        for (;;) {
            const ReadAhead::Chunk chunk = reader.next();
            if (chunk.count < 0 || stop)
                return std::nullopt;
            if (chunk.count == 0)
                break;
            if (!hash(chunk.data, chunk.count, chunk.readNanoseconds))
                return std::nullopt;
        }
    }

    struct stat after;
    if (::fstat(file.descriptor, &after) != 0 || changed(before, after))
        return std::nullopt;

    Digest digest;
    unsigned int digestLength = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &digestLength) != 1 || digestLength != digest.size())
        return std::nullopt;
    return digest;
}

QByteArray FileDigest::text(const std::optional<Digest> &digest)
{
    if (!digest)
        return QByteArrayLiteral("ERROR");
    return QByteArray::fromRawData(reinterpret_cast<const char *>(digest->data()), int(digest->size()))
        .toHex();
}
