// A block device with the timings of a real one, for the storage lab of scripts/benchmark. Serves one
// disk image as MOUNTPOINT/disk.img through FUSE, for a loop device to sit on, and makes every read and
// write wait as long as the modelled device would:
//   diskmodel [--seek-ms S] [--rate-mbps R] [--latency-us L] [--channels C] [--trace FILE]
//             IMAGE MOUNTPOINT [FUSE OPTIONS]
// A request waits for one of C channels, then for L microseconds of command overhead, then, where the
// device seeks (S above 0), for S milliseconds unless it starts at most a short hop forward of where
// the previous request ended (a hop costs the time to pass over it). Its bytes then go over one bus of
// R MB/s (10^6 bytes per second) shared by every channel. With --trace, each request is written as one
// line: the wall-clock second it arrived, r or w, the offset and length in bytes, 1 where it paid a seek,
// and the microseconds it was kept.

#define FUSE_USE_VERSION 31

#include <fuse.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

// A read this far ahead of the head's position is passed over rather than sought: about what one
// revolution of a disk at 150 MB/s carries.
constexpr off_t shortHop = 1 << 20;
constexpr const char *imageName = "/disk.img";

struct Model
{
    double seekSeconds = 0;
    double bytesPerSecond = 150e6;
    double latencySeconds = 0;
    int channels = 1;
};

struct State
{
    Model model;
    int image = -1;
    off_t imageSize = 0;
    int trace = -1;

    std::mutex mutex;
    std::condition_variable channelFreed;
    int channelsFree = 1;
    off_t headAt = -1;
    // When the bus is next free, in seconds of CLOCK_MONOTONIC.
    double busFree = 0;
};

State state;

double monotonicNow()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

double realNow()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

void sleepUntil(double monotonicSeconds)
{
    timespec until{};
    until.tv_sec = time_t(monotonicSeconds);
    until.tv_nsec = long((monotonicSeconds - double(until.tv_sec)) * 1e9);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

// Keeps the caller as long as the device would take to serve the request; returns whether it sought.
bool charge(off_t offset, size_t length)
{
    std::unique_lock<std::mutex> lock(state.mutex);
    state.channelFreed.wait(lock, [] { return state.channelsFree > 0; });
    --state.channelsFree;
    const double started = monotonicNow();
    double positioning = state.model.latencySeconds;
    bool sought = false;
    if (state.model.seekSeconds > 0) {
        const off_t hop = offset - state.headAt;
        if (state.headAt >= 0 && hop >= 0 && hop <= shortHop) {
            positioning += double(hop) / state.model.bytesPerSecond;
        } else {
            positioning += state.model.seekSeconds;
            sought = true;
        }
        state.headAt = offset + off_t(length);
    }
    const double transferStart = std::max(started + positioning, state.busFree);
    state.busFree = transferStart + double(length) / state.model.bytesPerSecond;
    const double done = state.busFree;
    lock.unlock();

    sleepUntil(done);
    lock.lock();
    ++state.channelsFree;
    lock.unlock();
    state.channelFreed.notify_one();
    return sought;
}

void writeTrace(double arrivedReal, char kind, off_t offset, size_t length, bool sought, double keptSeconds)
{
    if (state.trace < 0)
        return;
    char line[128];
    const int size = std::snprintf(line, sizeof line, "%.6f %c %lld %zu %d %.0f\n", arrivedReal, kind,
        static_cast<long long>(offset), length, sought ? 1 : 0, keptSeconds * 1e6);
    // One write per line on an O_APPEND descriptor keeps the lines of concurrent requests whole; a
    // trace that cannot be written is no reason to fail the device.
    if (size > 0) {
        [[maybe_unused]] const ssize_t written = write(state.trace, line, size_t(size));
    }
}

bool isImage(const char *path)
{
    return std::strcmp(path, imageName) == 0;
}

void *modelInit(fuse_conn_info *, fuse_config *config)
{
    // Every request must reach the model: no page cache of the image's own above the loop device.
    config->direct_io = 1;
    config->kernel_cache = 0;
    config->attr_timeout = 3600;
    config->entry_timeout = 3600;
    return nullptr;
}

int modelGetattr(const char *path, struct stat *status, fuse_file_info *)
{
    std::memset(status, 0, sizeof *status);
    if (std::strcmp(path, "/") == 0) {
        status->st_mode = S_IFDIR | 0755;
        status->st_nlink = 2;
        return 0;
    }
    if (!isImage(path))
        return -ENOENT;
    status->st_mode = S_IFREG | 0600;
    status->st_nlink = 1;
    status->st_size = state.imageSize;
    status->st_blksize = 4096;
    status->st_blocks = state.imageSize / 512;
    return 0;
}

int modelReaddir(
    const char *path, void *buffer, fuse_fill_dir_t fill, off_t, fuse_file_info *, fuse_readdir_flags)
{
    if (std::strcmp(path, "/") != 0)
        return -ENOENT;
    fill(buffer, ".", nullptr, 0, fuse_fill_dir_flags(0));
    fill(buffer, "..", nullptr, 0, fuse_fill_dir_flags(0));
    fill(buffer, imageName + 1, nullptr, 0, fuse_fill_dir_flags(0));
    return 0;
}

int modelOpen(const char *path, fuse_file_info *file)
{
    if (!isImage(path))
        return -ENOENT;
    file->direct_io = 1;
    return 0;
}

int modelRead(const char *, char *buffer, size_t length, off_t offset, fuse_file_info *)
{
    const double arrivedReal = realNow();
    const double arrived = monotonicNow();
    const ssize_t got = pread(state.image, buffer, length, offset);
    if (got < 0)
        return -errno;
    const bool sought = charge(offset, size_t(got));
    writeTrace(arrivedReal, 'r', offset, size_t(got), sought, monotonicNow() - arrived);
    return int(got);
}

int modelWrite(const char *, const char *buffer, size_t length, off_t offset, fuse_file_info *)
{
    const double arrivedReal = realNow();
    const double arrived = monotonicNow();
    const ssize_t put = pwrite(state.image, buffer, length, offset);
    if (put < 0)
        return -errno;
    const bool sought = charge(offset, size_t(put));
    writeTrace(arrivedReal, 'w', offset, size_t(put), sought, monotonicNow() - arrived);
    return int(put);
}

int modelFsync(const char *, int, fuse_file_info *)
{
    return fdatasync(state.image) == 0 ? 0 : -errno;
}

[[noreturn]] void usage()
{
    std::fprintf(stderr,
        "usage: diskmodel [--seek-ms S] [--rate-mbps R] [--latency-us L] [--channels C] [--trace FILE] "
        "IMAGE MOUNTPOINT [FUSE OPTIONS]\n");
    std::exit(2);
}

double number(const char *text)
{
    char *end = nullptr;
    const double value = std::strtod(text, &end);
    if (!text[0] || *end || value < 0)
        usage();
    return value;
}

} // namespace

int main(int argc, char **argv)
{
    int next = 1;
    const char *tracePath = nullptr;
    for (; next + 1 < argc && std::strncmp(argv[next], "--", 2) == 0; next += 2) {
        const std::string option = argv[next];
        const char *value = argv[next + 1];
        if (option == "--seek-ms")
            state.model.seekSeconds = number(value) / 1e3;
        else if (option == "--rate-mbps")
            state.model.bytesPerSecond = number(value) * 1e6;
        else if (option == "--latency-us")
            state.model.latencySeconds = number(value) / 1e6;
        else if (option == "--channels")
            state.model.channels = std::max(1, int(number(value)));
        else if (option == "--trace")
            tracePath = value;
        else
            usage();
    }
    if (argc - next < 2 || state.model.bytesPerSecond <= 0)
        usage();
    state.channelsFree = state.model.channels;
    state.image = open(argv[next], O_RDWR | O_CLOEXEC);
    struct stat imageStatus
    {
    };
    if (state.image < 0 || fstat(state.image, &imageStatus) != 0) {
        std::perror(argv[next]);
        return 1;
    }
    state.imageSize = imageStatus.st_size;
    if (tracePath) {
        state.trace = open(tracePath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (state.trace < 0) {
            std::perror(tracePath);
            return 1;
        }
    }

    fuse_operations operations{};
    operations.init = modelInit;
    operations.getattr = modelGetattr;
    operations.readdir = modelReaddir;
    operations.open = modelOpen;
    operations.read = modelRead;
    operations.write = modelWrite;
    operations.fsync = modelFsync;

    // The loop device may keep many requests in flight; each needs a thread of its own to wait on.
    std::vector<char *> fuseArguments = {argv[0], argv[next + 1], const_cast<char *>("-f"),
        const_cast<char *>("-o"), const_cast<char *>("max_threads=64")};
    for (int i = next + 2; i < argc; ++i)
        fuseArguments.push_back(argv[i]);
    return fuse_main(int(fuseArguments.size()), fuseArguments.data(), &operations, nullptr);
}
