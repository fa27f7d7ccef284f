// The practical limit of hashing a list of files on this machine, for scripts/benchmark: the plainest
// loop that reads and hashes them, on as many threads as it is told.
//   hashlimit [--threads N] [--safe-open] [--digests OUTPUT] < LIST
// LIST holds one path a line. Each thread takes the next file of the list, opens it, fstats it, reads
// it 1 MiB at a time into a page-aligned buffer of its own until a read returns nothing, hashes what it
// read with SHA-256 (OpenSSL's EVP) and closes it. It checks nothing a careful tool must: no look-up
// before the open, no guard against a FIFO, no report. Prints the seconds from the start of the first
// thread until the last has finished; with --digests it then writes the digests to OUTPUT as sha256sum
// does, outside the measured time. Without --threads, a thread per core the process may run on.
//
// With --safe-open, the same loop opens each file as a careful tool must, and as leanly as it can: a path
// re-pointed at a FIFO or a device is never opened. Each thread takes a descriptor table of its own and
// holds its /proc/thread-self/fd open; per file it resolves the path without opening what it names
// (O_PATH), fstats that, reopens the regular file through the thread's /proc entry, and fstats it again
// after the reading, as a check that it did not change. What is left between this and Ostrevo is the
// program's own work around the files: the look-up's bookkeeping, the report in list order, its safe
// writing, the window.

#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t bufferSize = 1024 * 1024;
constexpr std::size_t pageSize = 4096;
constexpr unsigned digestSize = 32;

[[noreturn]] void fail(const std::string &message)
{
    std::fprintf(stderr, "hashlimit: %s\n", message.c_str());
    std::exit(1);
}

int coresToRunOn()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return int(std::thread::hardware_concurrency());
    return CPU_COUNT(&set);
}

struct Work
{
    std::vector<std::string> paths;
    std::vector<unsigned char> digests;
    std::atomic<std::size_t> next{0};
    EVP_MD *sha256 = nullptr;
    bool safeOpen = false;
};

bool unchanged(const struct stat &before, const struct stat &after)
{
    return before.st_size == after.st_size && before.st_mtim.tv_sec == after.st_mtim.tv_sec
        && before.st_mtim.tv_nsec == after.st_mtim.tv_nsec;
}

// How one thread opens its files: plainly, or safely through a descriptor table of its own.
class Opener
{
public:
    explicit Opener(bool safe)
    {
        if (!safe)
            return;
        if (unshare(CLONE_FILES) != 0 || close_range(3, ~0U, 0) != 0)
            fail(std::string("cannot take a descriptor table of its own: ") + std::strerror(errno));
        nodes = ::open("/proc/thread-self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (nodes < 0)
            fail(std::string("cannot open /proc/thread-self/fd: ") + std::strerror(errno));
    }

    // A descriptor of the regular file at path, and its status; the O_PATH descriptor in located, or -1.
    int open(const std::string &path, struct stat *status, int *located) const
    {
        if (nodes < 0) {
            *located = -1;
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                fail("cannot open " + path + ": " + std::strerror(errno));
            if (fstat(fd, status) != 0 || !S_ISREG(status->st_mode))
                fail(path + " is not a regular file");
            return fd;
        }
        *located = ::open(path.c_str(), O_PATH | O_CLOEXEC);
        if (*located < 0)
            fail("cannot look up " + path + ": " + std::strerror(errno));
        if (fstat(*located, status) != 0 || !S_ISREG(status->st_mode))
            fail(path + " is not a regular file");
        const std::string name = std::to_string(*located);
        const int fd = openat(nodes, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            fail("cannot reopen " + path + ": " + std::strerror(errno));
        return fd;
    }

    // Closes what open() gave, failing where the safe open's file changed while it was read.
    void close(const std::string &path, int fd, const struct stat &before, int located) const
    {
        struct stat after;
        if (located >= 0 && (fstat(fd, &after) != 0 || !unchanged(before, after)))
            fail(path + " changed while it was read");
        ::close(fd);
        if (located >= 0)
            ::close(located);
    }

private:
    int nodes = -1;
};

void hashFile(const std::string &path, const Opener &opener, unsigned char *buffer, EVP_MD_CTX *context,
    const EVP_MD *sha256, unsigned char *digest)
{
    struct stat status;
    int located;
    const int fd = opener.open(path, &status, &located);
    if (EVP_DigestInit_ex(context, sha256, nullptr) != 1)
        fail("EVP_DigestInit_ex failed");
    for (;;) {
        const ssize_t got = read(fd, buffer, bufferSize);
        if (got < 0)
            fail("cannot read " + path + ": " + std::strerror(errno));
        if (got == 0)
            break;
        if (EVP_DigestUpdate(context, buffer, std::size_t(got)) != 1)
            fail("EVP_DigestUpdate failed");
    }
    unsigned length = 0;
    if (EVP_DigestFinal_ex(context, digest, &length) != 1 || length != digestSize)
        fail("EVP_DigestFinal_ex failed");
    opener.close(path, fd, status, located);
}

void hashFiles(Work &work)
{
    const Opener opener(work.safeOpen);
    auto *buffer = static_cast<unsigned char *>(std::aligned_alloc(pageSize, bufferSize));
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    if (!buffer || !context)
        fail("out of memory");
    for (;;) {
        const std::size_t index = work.next.fetch_add(1, std::memory_order_relaxed);
        if (index >= work.paths.size())
            break;
        hashFile(work.paths[index], opener, buffer, context, work.sha256, &work.digests[index * digestSize]);
    }
    EVP_MD_CTX_free(context);
    std::free(buffer);
}

void writeDigests(const Work &work, const char *outputPath)
{
    FILE *output = std::fopen(outputPath, "w");
    if (!output)
        fail(std::string("cannot write ") + outputPath);
    for (std::size_t i = 0; i < work.paths.size(); ++i) {
        for (unsigned byte = 0; byte < digestSize; ++byte)
            std::fprintf(output, "%02x", work.digests[i * digestSize + byte]);
        std::fprintf(output, "  %s\n", work.paths[i].c_str());
    }
    if (std::fclose(output) != 0)
        fail(std::string("cannot write ") + outputPath);
}

} // namespace

int main(int argc, char **argv)
{
    int threads = coresToRunOn();
    bool safeOpen = false;
    const char *digestsPath = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--threads" && i + 1 < argc)
            threads = std::atoi(argv[++i]);
        else if (option == "--safe-open")
            safeOpen = true;
        else if (option == "--digests" && i + 1 < argc)
            digestsPath = argv[++i];
        else
            fail("usage: hashlimit [--threads N] [--safe-open] [--digests OUTPUT] < LIST");
    }
    if (threads <= 0)
        fail("the number of threads must be positive");

    Work work;
    work.safeOpen = safeOpen;
    for (std::string line; std::getline(std::cin, line);) {
        if (!line.empty())
            work.paths.push_back(line);
    }
    work.digests.resize(work.paths.size() * digestSize);
    // Fetched once: EVP_sha256() would look the implementation up again at every file's start.
    work.sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!work.sha256)
        fail("OpenSSL has no SHA256");

    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    pool.reserve(std::size_t(threads));
    for (int i = 0; i < threads; ++i)
        pool.emplace_back(hashFiles, std::ref(work));
    for (std::thread &thread : pool)
        thread.join();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    std::printf("%.6f\n", elapsed.count());

    if (digestsPath)
        writeDigests(work, digestsPath);
    EVP_MD_free(work.sha256);
    return 0;
}
