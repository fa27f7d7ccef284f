#ifndef FILEDIGEST_H
#define FILEDIGEST_H

#include <QByteArray>

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <optional>

class FileOpener;

// The SHA-256 digest of one listed file; hashrun.h tells which threads run it. Only a regular file or a block
// device is opened, and only if it is still what the path named when it was looked up; a file larger than one
// buffer may be read ahead of the hashing. A file that changed while it was read has no digest, because the
// bytes read were never its content as a whole. A set stop flag ends the reading within one buffer.
class FileDigest
{
public:
    using Digest = std::array<unsigned char, 32>;

    // Told of every buffer hashed, from the thread that hashes it.
    class Meter
    {
    public:
        // readNanoseconds is the time spent reading the buffer, busyNanoseconds the time since the
        // previous report (or since the file began to be opened), now the moment of this one on the
        // steady clock; all are 0 unless timed().
        virtual void hashed(qint64 bytes, qint64 readNanoseconds, qint64 busyNanoseconds, qint64 now) = 0;
        // Whether the times are wanted: the four clock readings they take cost a list of tiny files
        // about a percent of its time.
        virtual bool timed() const { return true; }

    protected:
        ~Meter() = default;
    };

    static constexpr qint64 bufferSize = 1048576;

    // Loads the hashing code, which takes a few milliseconds the first time in a process and holds up
    // every worker meanwhile: a window asks for it as it opens, so that its first run does not wait.
    // The calling thread keeps nothing of OpenSSL's afterwards.
    static void prepare();

    // readAhead: whether a file larger than one buffer may be read on a second thread while it is
    // hashed, which pays only while a core is free for it.
    explicit FileDigest(const std::atomic<bool> &stop, Meter *meter = nullptr, bool readAhead = true);

    std::optional<Digest> compute(const QByteArray &path) const;
    // For a path already looked up with stat(): status is what that showed.
    std::optional<Digest> compute(const QByteArray &path, const struct stat &status) const;
    // The same through the opener of the calling thread.
    std::optional<Digest> compute(
        FileOpener &opener, const QByteArray &path, const struct stat &status) const;
    // For a file already opened with FileOpener, which stays open: opened is what that found.
    std::optional<Digest> compute(int descriptor, const struct stat &opened) const;

    // The digest as 64 lowercase hexadecimal digits, or "ERROR" for none.
    static QByteArray text(const std::optional<Digest> &digest);
    // The length of that text.
    static constexpr qsizetype textSize(const std::optional<Digest> &digest) { return digest ? 64 : 5; }
    // The same text, written from out on; returns the end of what was written.
    static char *writeText(const std::optional<Digest> &digest, char *out);

private:
    const std::atomic<bool> &stop;
    Meter *meter;
    const bool timed;
    const bool readAhead;
};

#endif
