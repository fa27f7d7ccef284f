// The practical limit of hashing a list of files on this machine, for scripts/benchmark: the plainest
// loop that reads and hashes them, on as many threads as it is told.
//   hashlimit [--threads N] [--digests OUTPUT] < LIST
// LIST holds one path a line. Each thread takes the next file of the list, opens it, fstats it, reads
// it 1 MiB at a time into a page-aligned buffer of its own until a read returns nothing, hashes what it
// read with SHA-256 (OpenSSL's EVP) and closes it. It checks nothing a careful tool must: no look-up
// before the open, no guard against a FIFO, no report. Prints the seconds from the start of the first
// thread until the last has finished; with --digests it then writes the digests to OUTPUT as sha256sum
// does, outside the measured time. Without --threads, a thread per core the process may run on.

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
};

void hashFile(const std::string &path, unsigned char *buffer, EVP_MD_CTX *context, const EVP_MD *sha256,
    unsigned char *digest)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fail("cannot open " + path + ": " + std::strerror(errno));
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        fail(path + " is not a regular file");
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
    close(fd);
}

void hashFiles(Work &work)
{
    auto *buffer = static_cast<unsigned char *>(std::aligned_alloc(pageSize, bufferSize));
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    if (!buffer || !context)
        fail("out of memory");
    for (;;) {
        const std::size_t index = work.next.fetch_add(1, std::memory_order_relaxed);
        if (index >= work.paths.size())
            break;
        hashFile(work.paths[index], buffer, context, work.sha256, &work.digests[index * digestSize]);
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
    const char *digestsPath = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--threads" && i + 1 < argc)
            threads = std::atoi(argv[++i]);
        else if (option == "--digests" && i + 1 < argc)
            digestsPath = argv[++i];
        else
            fail("usage: hashlimit [--threads N] [--digests OUTPUT] < LIST");
    }
    if (threads <= 0)
        fail("the number of threads must be positive");

    Work work;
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
