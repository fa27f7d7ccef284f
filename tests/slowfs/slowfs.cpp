// slowfs: a FUSE file system that passes a folder through, as slowly as a USB stick or a network share.
//
//     slowfs [OPTION...] SOURCE MOUNTPOINT
//
// SOURCE is shown at MOUNTPOINT until slowfs ends (SIGTERM, SIGINT or an unmount). slowfs stays in the
// foreground and serves many requests at once, as a share does, so one slow request holds up no other.
// The kernel checks file modes and ACLs itself (default_permissions) and caches neither names nor
// attributes, so every look-up and stat reaches slowfs and pays its delay. The page cache is dropped at
// each open: the first read after an open comes here too. A file stays whole while it is open, whatever
// happens to its name, as on any local file system. There is no O_TMPFILE (libfuse 3.14 cannot serve
// it: open(O_TMPFILE) fails with EOPNOTSUPP).
//
//   --delay OP=MS       every request of kind OP sleeps MS milliseconds before it is served. Repeatable.
//                       OP is one of
//                         lookup   lookup of a name and getattr (what a stat costs: it sends both)
//                         open     open of a file
//                         read     read
//                         write    write
//                         fsync    fsync of a file, fsyncdir of a folder
//                         rename   rename
//                         create   create, mknod, mkdir, symlink, link
//                         unlink   unlink, rmdir
//                         readdir  readdir: a part of a folder's entries (a long listing takes several)
//   --latency-us N      every request of any kind first waits N microseconds: a network round trip.
//   --file-rate MBPS    the reads and writes through one open file go at most MBPS megabytes (10^6 bytes)
//                       per second together, as a share serves each file at its own rate.
//   --log FILE          appends "start OP PATH" when a request arrives and "end OP PATH" when its answer
//                       goes back, one write each, so that a test can see that a request has begun and
//                       is being held. OP is the request's own name (lookup, getattr, setattr, open,
//                       create, read, write, flush, fsync, release, opendir, readdir, rename, unlink,
//                       ...); PATH is under the mount's root ("/dir/file", "/"), as the file was last
//                       looked up. rename and link give both paths. The kernel's forgets go unlogged.
//   --control FILE      reads FILE again whenever it changes (replace it by a rename, which a check of its
//                       inode and modification time cannot miss) and from the next request on uses its
//                       lines over the command line's: "OP=MS", "latency-us=N", "file-rate=MBPS", blank
//                       lines and "# comments". A missing FILE changes nothing.
//   -o OPTIONS, -d      passed to FUSE as they are (-d: FUSE's debug output).
//
// As root the mount is made directly, elsewhere through fusermount3; other users reach it only with
// -o allow_other. Files created through it by another user are given to that user.

#define FUSE_USE_VERSION 312

#include <fuse_lowlevel.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

enum Kind { Lookup, Open, Read, Write, Fsync, Rename, Create, Unlink, Readdir, KindCount, Other = KindCount };

const std::array<const char *, KindCount> kindNames
    = {"lookup", "open", "read", "write", "fsync", "rename", "create", "unlink", "readdir"};

struct Settings
{
    std::array<long, KindCount> delayMs{};
    long latencyUs = 0;
    double fileRate = 0; // megabytes per second; 0 for no limit
};

bool parseLong(const std::string &text, long &value)
{
    char *end = nullptr;
    errno = 0;
    const long parsed = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || parsed < 0)
        return false;
    value = parsed;
    return true;
}

bool parseRate(const std::string &text, double &value)
{
    char *end = nullptr;
    const double parsed = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !(parsed >= 0))
        return false;
    value = parsed;
    return true;
}

// Applies one "KEY=VALUE" setting, as given to --delay or written in the control file.
bool applySetting(Settings &settings, const std::string &line)
{
    const auto equals = line.find('=');
    if (equals == std::string::npos)
        return false;
    const std::string key = line.substr(0, equals);
    const std::string value = line.substr(equals + 1);
    if (key == "latency-us")
        return parseLong(value, settings.latencyUs);
    if (key == "file-rate")
        return parseRate(value, settings.fileRate);
    for (int kind = 0; kind < KindCount; ++kind) {
        if (key == kindNames[kind])
            return parseLong(value, settings.delayMs[kind]);
    }
    return false;
}

// A file or folder the kernel knows, held by a descriptor: it is reached through that, not by a name,
// so a file unlinked or renamed over while open is still there to stat, as on the medium.
struct Inode
{
    int fd = -1; // O_PATH
    dev_t device = 0;
    ino_t number = 0;
    uint64_t lookups = 0; // the kernel's references; forgotten at 0
    std::string path; // only for the log
};

struct Server
{
    Inode root;
    int log = -1;
    std::string controlPath;
    Settings base;

    std::mutex controlMutex;
    struct stat controlSeen = {};
    Settings current;

    std::mutex inodesMutex;
    std::map<std::pair<dev_t, ino_t>, Inode *> inodes;
};

Server server;

bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size
        && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec
        && a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The settings for a request arriving now. The control file is looked at on every request, so that a
// change made before a request is certain to apply to it.
Settings settingsNow()
{
    std::lock_guard<std::mutex> lock(server.controlMutex);
    if (server.controlPath.empty())
        return server.base;
    struct stat status = {};
    if (::stat(server.controlPath.c_str(), &status) != 0)
        status = {};
    if (!sameFile(status, server.controlSeen)) {
        server.controlSeen = status;
        server.current = server.base;
        if (FILE *control = std::fopen(server.controlPath.c_str(), "re")) {
            char buffer[256];
            while (std::fgets(buffer, sizeof buffer, control)) {
                std::string line(buffer);
                while (!line.empty() && (line.back() == '\n' || line.back() == ' ' || line.back() == '\r'))
                    line.pop_back();
                if (line.empty() || line[0] == '#')
                    continue;
                if (!applySetting(server.current, line))
                    std::fprintf(
                        stderr, "slowfs: %s: ignoring \"%s\"\n", server.controlPath.c_str(), line.c_str());
            }
            std::fclose(control);
        }
    }
    return server.current;
}

void logLine(const char *stage, const char *name, const std::string &paths)
{
    if (server.log < 0)
        return;
    const std::string line = std::string(stage) + ' ' + name + ' ' + paths + '\n';
    // One write on an O_APPEND descriptor: lines from requests served at once never interleave.
    if (::write(server.log, line.data(), line.size()) < 0)
        std::perror("slowfs: log");
}

Inode &inodeOf(fuse_ino_t ino)
{
    return ino == FUSE_ROOT_ID ? server.root : *reinterpret_cast<Inode *>(ino);
}

std::string pathOf(fuse_ino_t ino)
{
    std::lock_guard<std::mutex> lock(server.inodesMutex);
    return inodeOf(ino).path;
}

std::string pathIn(fuse_ino_t parent, const char *name)
{
    const std::string folder = pathOf(parent);
    return (folder == "/" ? "" : folder) + '/' + name;
}

// The path by which the calls that take no descriptor reach an inode, and which reopens it.
std::string byDescriptor(fuse_ino_t ino)
{
    return "/proc/self/fd/" + std::to_string(inodeOf(ino).fd);
}

// One request from its arrival to its answer: logs both, and holds the request for the latency and its
// kind's delay before it is served. The end is logged before the answer goes, so that whoever has the
// answer finds it in the log.
class Request
{
public:
    Request(fuse_req_t req, const char *name, Kind kind, std::string paths)
        : fuseRequest(req),
          operationName(name),
          loggedPaths(std::move(paths)),
          settingsAtArrival(settingsNow())
    {
        logLine("start", name, loggedPaths);
        auto wait = std::chrono::microseconds(settingsAtArrival.latencyUs);
        if (kind != Other)
            wait += std::chrono::milliseconds(settingsAtArrival.delayMs[kind]);
        if (wait.count() > 0)
            std::this_thread::sleep_for(wait);
    }
    ~Request() { finish(); }
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;

    const Settings &settings() const { return settingsAtArrival; }
    fuse_req_t req() const { return fuseRequest; }

    // The arguments are taken by value: an errno passed in is read before the log's write.
    template <typename Reply, typename... Arguments> int reply(Reply function, Arguments... arguments)
    {
        finish();
        return function(fuseRequest, arguments...);
    }

private:
    void finish()
    {
        if (!answered)
            logLine("end", operationName, loggedPaths);
        answered = true;
    }

    fuse_req_t fuseRequest;
    const char *operationName;
    std::string loggedPaths;
    Settings settingsAtArrival;
    bool answered = false;
};

// An open file. Its reads and writes share one rate: each takes the time its bytes cost at that rate
// after the previous one's time is over.
struct Handle
{
    int fd;
    std::mutex pacing;
    Clock::time_point freeAt;
};

Handle *handle(const fuse_file_info *fi)
{
    return reinterpret_cast<Handle *>(fi->fh);
}

void pace(Handle *file, const Settings &settings, ssize_t bytes)
{
    if (settings.fileRate <= 0 || bytes <= 0)
        return;
    const auto cost = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(double(bytes) / (settings.fileRate * 1e6)));
    Clock::time_point until;
    {
        std::lock_guard<std::mutex> lock(file->pacing);
        file->freeAt = std::max(file->freeAt, Clock::now()) + cost;
        until = file->freeAt;
    }
    std::this_thread::sleep_until(until);
}

// An open folder, with the entry that did not fit in the kernel's last buffer.
struct Folder
{
    DIR *dir;
    off_t offset = 0;
    dirent *pending = nullptr;
};

Folder *folder(const fuse_file_info *fi)
{
    return reinterpret_cast<Folder *>(fi->fh);
}

int errorOf(int status)
{
    return status < 0 ? errno : 0;
}

int attributes(fuse_ino_t ino, struct stat &status)
{
    return errorOf(::fstatat(inodeOf(ino).fd, "", &status, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW));
}

void replyAttributes(Request &request, fuse_ino_t ino)
{
    struct stat status;
    if (const int error = attributes(ino, status))
        request.reply(fuse_reply_err, error);
    else
        request.reply(fuse_reply_attr, &status, 0);
}

// Looks a name up and counts the kernel's new reference to what it names.
int entry(fuse_ino_t parent, const char *name, fuse_entry_param &entry)
{
    const int fd = ::openat(inodeOf(parent).fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno;
    entry = {};
    if (::fstatat(fd, "", &entry.attr, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
        const int error = errno;
        ::close(fd);
        return error;
    }
    const std::string path = pathIn(parent, name);
    std::lock_guard<std::mutex> lock(server.inodesMutex);
    Inode *&inode = server.inodes[{entry.attr.st_dev, entry.attr.st_ino}];
    if (inode) {
        ::close(fd);
    } else {
        inode = new Inode;
        inode->fd = fd;
        inode->device = entry.attr.st_dev;
        inode->number = entry.attr.st_ino;
    }
    ++inode->lookups;
    inode->path = path;
    entry.ino = reinterpret_cast<fuse_ino_t>(inode);
    return 0;
}

void replyEntry(Request &request, fuse_ino_t parent, const char *name)
{
    fuse_entry_param found;
    if (const int error = entry(parent, name, found))
        request.reply(fuse_reply_err, error);
    else
        request.reply(fuse_reply_entry, &found);
}

// After a rename the log should name a file where it now is, before the kernel looks it up again.
void moved(fuse_ino_t parent, const char *name)
{
    struct stat status;
    if (::fstatat(inodeOf(parent).fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    const std::string path = pathIn(parent, name);
    std::lock_guard<std::mutex> lock(server.inodesMutex);
    const auto found = server.inodes.find({status.st_dev, status.st_ino});
    if (found != server.inodes.end())
        found->second->path = path;
}

// A new file belongs to whoever made it, not to the server, as it would on the medium itself. Its group
// stays the folder's where the folder's set-group-ID bit says so.
void giveToCaller(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    const fuse_ctx *caller = fuse_req_ctx(req);
    if (::geteuid() != 0 || caller->uid == 0)
        return;
    struct stat folderStatus;
    const bool inheritGroup = attributes(parent, folderStatus) == 0 && (folderStatus.st_mode & S_ISGID);
    if (::fchownat(inodeOf(parent).fd, name, caller->uid, inheritGroup ? gid_t(-1) : caller->gid,
            AT_SYMLINK_NOFOLLOW)
        != 0)
        std::perror("slowfs: chown");
}

// Makes the caller's umask this thread's, for a request that makes a file, folder or node. Each thread
// has a umask of its own, so that requests from callers with different ones can be served at once.
void takeUmask(fuse_req_t req)
{
    thread_local const bool ownUmask = ::unshare(CLONE_FS) == 0;
    if (ownUmask)
        ::umask(fuse_req_ctx(req)->umask);
}

void forgetOne(fuse_ino_t ino, uint64_t lookups)
{
    if (ino == FUSE_ROOT_ID)
        return;
    std::lock_guard<std::mutex> lock(server.inodesMutex);
    Inode *inode = &inodeOf(ino);
    inode->lookups -= std::min(lookups, inode->lookups);
    if (inode->lookups == 0) {
        server.inodes.erase({inode->device, inode->number});
        ::close(inode->fd);
        delete inode;
    }
}

// libfuse 3.14.0 leaves FUSE_PARALLEL_DIROPS out of its answer to the kernel's INIT, although it is
// among the capabilities it wants, and the kernel then sends one look-up at a time in each folder: a
// folder of many files would cost a round trip per file, one file after another, as no share does. The
// session's reads and writes pass through here, and the flag is added to that answer where the kernel
// offered it.
struct InitAnswer
{
    std::atomic<uint64_t> request{0};
    std::atomic<bool> parallelOffered{false};
} initAnswer;

// The end of a mount reads as ECONNABORTED here, and libfuse ends its loop quietly only on ENODEV: on any
// other error each worker prints it while the loop cancels them, and one cancelled while printing leaves
// the lock of stderr held, so that the others wait for it and the server never ends.
ssize_t readRequest(int fd, void *buffer, size_t size, void *)
{
    const ssize_t got = ::read(fd, buffer, size);
    if (got < 0 && errno == ECONNABORTED)
        errno = ENODEV;
    if (got >= ssize_t(sizeof(fuse_in_header) + sizeof(fuse_init_in))) {
        const auto *header = static_cast<const fuse_in_header *>(buffer);
        if (header->opcode == FUSE_INIT) {
            const auto *init = reinterpret_cast<const fuse_init_in *>(header + 1);
            initAnswer.parallelOffered = (init->flags & FUSE_PARALLEL_DIROPS) != 0;
            initAnswer.request = header->unique;
        }
    }
    return got;
}

ssize_t writeAnswer(int fd, iovec *parts, int count, void *)
{
    if (count >= 2 && parts[0].iov_len == sizeof(fuse_out_header) && parts[1].iov_len >= sizeof(fuse_init_out)
        && initAnswer.parallelOffered) {
        const auto *header = static_cast<const fuse_out_header *>(parts[0].iov_base);
        if (header->error == 0 && header->unique == initAnswer.request)
            static_cast<fuse_init_out *>(parts[1].iov_base)->flags |= FUSE_PARALLEL_DIROPS;
    }
    return ::writev(fd, parts, count);
}

void sfInit(void *, fuse_conn_info *conn)
{
    // The kernel then checks ACLs along with the modes, and they are kept in SOURCE's own attributes.
    if (conn->capable & FUSE_CAP_POSIX_ACL)
        conn->want |= FUSE_CAP_POSIX_ACL;
    // The caller's umask is applied here, where a default ACL in the folder can set it aside.
    if (conn->capable & FUSE_CAP_DONT_MASK)
        conn->want |= FUSE_CAP_DONT_MASK;
    // Otherwise every read would first fetch the file's attributes, and pay the lookup delay: the page
    // cache is dropped at each open instead.
    conn->want &= ~FUSE_CAP_AUTO_INVAL_DATA;
}

void sfLookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    Request request(req, "lookup", Lookup, pathIn(parent, name));
    replyEntry(request, parent, name);
}

void sfForget(fuse_req_t req, fuse_ino_t ino, uint64_t lookups)
{
    forgetOne(ino, lookups);
    fuse_reply_none(req);
}

void sfForgetMulti(fuse_req_t req, size_t count, fuse_forget_data *forgets)
{
    for (size_t i = 0; i < count; ++i)
        forgetOne(forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(req);
}

void sfGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *)
{
    Request request(req, "getattr", Lookup, pathOf(ino));
    replyAttributes(request, ino);
}

int changeAttributes(fuse_ino_t ino, const struct stat &wanted, int which, fuse_file_info *fi)
{
    const int fd = fi ? handle(fi)->fd : -1;
    const std::string path = byDescriptor(ino);
    if (which & FUSE_SET_ATTR_MODE) {
        if (fi ? ::fchmod(fd, wanted.st_mode) : ::chmod(path.c_str(), wanted.st_mode))
            return errno;
    }
    if (which & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) {
        const uid_t uid = (which & FUSE_SET_ATTR_UID) ? wanted.st_uid : uid_t(-1);
        const gid_t gid = (which & FUSE_SET_ATTR_GID) ? wanted.st_gid : gid_t(-1);
        if (::fchownat(inodeOf(ino).fd, "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW))
            return errno;
    }
    if (which & FUSE_SET_ATTR_SIZE) {
        if (fi ? ::ftruncate(fd, wanted.st_size) : ::truncate(path.c_str(), wanted.st_size))
            return errno;
    }
    if (which & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME)) {
        timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
        if (which & FUSE_SET_ATTR_ATIME_NOW)
            times[0].tv_nsec = UTIME_NOW;
        else if (which & FUSE_SET_ATTR_ATIME)
            times[0] = wanted.st_atim;
        if (which & FUSE_SET_ATTR_MTIME_NOW)
            times[1].tv_nsec = UTIME_NOW;
        else if (which & FUSE_SET_ATTR_MTIME)
            times[1] = wanted.st_mtim;
        if (fi ? ::futimens(fd, times) : ::utimensat(AT_FDCWD, path.c_str(), times, 0))
            return errno;
    }
    return 0;
}

void sfSetattr(fuse_req_t req, fuse_ino_t ino, struct stat *wanted, int which, fuse_file_info *fi)
{
    Request request(req, "setattr", Other, pathOf(ino));
    if (const int error = changeAttributes(ino, *wanted, which, fi))
        request.reply(fuse_reply_err, error);
    else
        replyAttributes(request, ino);
}

void sfReadlink(fuse_req_t req, fuse_ino_t ino)
{
    Request request(req, "readlink", Other, pathOf(ino));
    char target[PATH_MAX + 1];
    const ssize_t length = ::readlinkat(inodeOf(ino).fd, "", target, PATH_MAX);
    if (length < 0) {
        request.reply(fuse_reply_err, errno);
        return;
    }
    target[length] = '\0';
    request.reply(fuse_reply_readlink, target);
}

// Replies to a request that made a name: mknod, mkdir, symlink.
void replyMade(Request &request, fuse_ino_t parent, const char *name, int status)
{
    if (status != 0) {
        request.reply(fuse_reply_err, errno);
        return;
    }
    giveToCaller(request.req(), parent, name);
    replyEntry(request, parent, name);
}

void sfMknod(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, dev_t device)
{
    Request request(req, "mknod", Create, pathIn(parent, name));
    takeUmask(req);
    replyMade(request, parent, name, ::mknodat(inodeOf(parent).fd, name, mode, device));
}

void sfMkdir(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode)
{
    Request request(req, "mkdir", Create, pathIn(parent, name));
    takeUmask(req);
    replyMade(request, parent, name, ::mkdirat(inodeOf(parent).fd, name, mode));
}

void sfSymlink(fuse_req_t req, const char *target, fuse_ino_t parent, const char *name)
{
    Request request(req, "symlink", Create, pathIn(parent, name));
    replyMade(request, parent, name, ::symlinkat(target, inodeOf(parent).fd, name));
}

void sfLink(fuse_req_t req, fuse_ino_t ino, fuse_ino_t parent, const char *name)
{
    Request request(req, "link", Create, pathOf(ino) + ' ' + pathIn(parent, name));
    // AT_EMPTY_PATH would take CAP_DAC_READ_SEARCH; the descriptor's path in /proc takes nothing.
    if (::linkat(AT_FDCWD, byDescriptor(ino).c_str(), inodeOf(parent).fd, name, AT_SYMLINK_FOLLOW) != 0)
        request.reply(fuse_reply_err, errno);
    else
        replyEntry(request, parent, name);
}

void sfUnlink(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    Request request(req, "unlink", Unlink, pathIn(parent, name));
    request.reply(fuse_reply_err, errorOf(::unlinkat(inodeOf(parent).fd, name, 0)));
}

void sfRmdir(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    Request request(req, "rmdir", Unlink, pathIn(parent, name));
    request.reply(fuse_reply_err, errorOf(::unlinkat(inodeOf(parent).fd, name, AT_REMOVEDIR)));
}

void sfRename(fuse_req_t req, fuse_ino_t parent, const char *name, fuse_ino_t newParent, const char *newName,
    unsigned int flags)
{
    Request request(req, "rename", Rename, pathIn(parent, name) + ' ' + pathIn(newParent, newName));
    if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE)) {
        request.reply(fuse_reply_err, EINVAL);
        return;
    }
    if (::renameat2(inodeOf(parent).fd, name, inodeOf(newParent).fd, newName, flags) != 0) {
        request.reply(fuse_reply_err, errno);
        return;
    }
    moved(newParent, newName);
    if (flags & RENAME_EXCHANGE)
        moved(parent, name);
    request.reply(fuse_reply_err, 0);
}

Handle *keep(fuse_file_info *fi, int fd)
{
    auto *file = new Handle{fd, {}, {}};
    fi->fh = reinterpret_cast<uint64_t>(file);
    return file;
}

void sfOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi)
{
    Request request(req, "open", Open, pathOf(ino));
    // O_DIRECT is the kernel's business between the caller and this server; here it would only make
    // reads into unaligned buffers fail.
    const int fd = ::open(byDescriptor(ino).c_str(), (fi->flags & ~(O_NOFOLLOW | O_DIRECT)) | O_CLOEXEC);
    if (fd < 0) {
        request.reply(fuse_reply_err, errno);
        return;
    }
    keep(fi, fd);
    if (request.reply(fuse_reply_open, fi) != 0) {
        ::close(fd);
        delete handle(fi);
    }
}

void sfCreate(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, fuse_file_info *fi)
{
    Request request(req, "create", Create, pathIn(parent, name));
    takeUmask(req);
    const int fd = ::openat(
        inodeOf(parent).fd, name, ((fi->flags | O_CREAT) & ~(O_NOFOLLOW | O_DIRECT)) | O_CLOEXEC, mode);
    if (fd < 0) {
        request.reply(fuse_reply_err, errno);
        return;
    }
    giveToCaller(req, parent, name);
    fuse_entry_param created;
    if (const int error = entry(parent, name, created)) {
        ::close(fd);
        request.reply(fuse_reply_err, error);
        return;
    }
    keep(fi, fd);
    if (request.reply(fuse_reply_create, &created, fi) != 0) {
        ::close(fd);
        delete handle(fi);
        forgetOne(created.ino, 1);
    }
}

void sfRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info *fi)
{
    Request request(req, "read", Read, pathOf(ino));
    std::vector<char> buffer(size);
    const ssize_t length = ::pread(handle(fi)->fd, buffer.data(), size, offset);
    if (length < 0) {
        request.reply(fuse_reply_err, errno);
        return;
    }
    pace(handle(fi), request.settings(), length);
    request.reply(fuse_reply_buf, buffer.data(), size_t(length));
}

void sfWrite(fuse_req_t req, fuse_ino_t ino, const char *data, size_t size, off_t offset, fuse_file_info *fi)
{
    Request request(req, "write", Write, pathOf(ino));
    const ssize_t length = ::pwrite(handle(fi)->fd, data, size, offset);
    if (length < 0) {
        request.reply(fuse_reply_err, errno);
        return;
    }
    pace(handle(fi), request.settings(), length);
    request.reply(fuse_reply_write, size_t(length));
}

void sfFlush(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi)
{
    Request request(req, "flush", Other, pathOf(ino));
    // Closing a duplicate reports what closing the file on the medium would, and keeps it open.
    request.reply(fuse_reply_err, errorOf(::close(::dup(handle(fi)->fd))));
}

void sfRelease(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi)
{
    Request request(req, "release", Other, pathOf(ino));
    ::close(handle(fi)->fd);
    delete handle(fi);
    request.reply(fuse_reply_err, 0);
}

void sfFsync(fuse_req_t req, fuse_ino_t ino, int dataOnly, fuse_file_info *fi)
{
    Request request(req, "fsync", Fsync, pathOf(ino));
    const int fd = handle(fi)->fd;
    request.reply(fuse_reply_err, errorOf(dataOnly ? ::fdatasync(fd) : ::fsync(fd)));
}

void sfOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi)
{
    Request request(req, "opendir", Other, pathOf(ino));
    const int fd = ::openat(inodeOf(ino).fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!dir) {
        const int error = errno;
        if (fd >= 0)
            ::close(fd);
        request.reply(fuse_reply_err, error);
        return;
    }
    fi->fh = reinterpret_cast<uint64_t>(new Folder{dir});
    if (request.reply(fuse_reply_open, fi) != 0) {
        ::closedir(dir);
        delete folder(fi);
    }
}

void sfReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info *fi)
{
    Request request(req, "readdir", Readdir, pathOf(ino));
    Folder *open = folder(fi);
    if (offset != open->offset) {
        ::seekdir(open->dir, offset);
        open->offset = offset;
        open->pending = nullptr;
    }
    std::vector<char> buffer(size);
    size_t used = 0;
    for (;;) {
        if (!open->pending) {
            errno = 0;
            open->pending = ::readdir(open->dir);
            if (!open->pending) {
                if (errno != 0 && used == 0) {
                    request.reply(fuse_reply_err, errno);
                    return;
                }
                break;
            }
        }
        struct stat status = {};
        status.st_ino = open->pending->d_ino;
        status.st_mode = mode_t(DTTOIF(open->pending->d_type));
        const size_t length = fuse_add_direntry(
            req, buffer.data() + used, size - used, open->pending->d_name, &status, open->pending->d_off);
        if (length > size - used)
            break;
        used += length;
        open->offset = open->pending->d_off;
        open->pending = nullptr;
    }
    request.reply(fuse_reply_buf, buffer.data(), used);
}

void sfReleasedir(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi)
{
    Request request(req, "releasedir", Other, pathOf(ino));
    ::closedir(folder(fi)->dir);
    delete folder(fi);
    request.reply(fuse_reply_err, 0);
}

void sfFsyncdir(fuse_req_t req, fuse_ino_t ino, int dataOnly, fuse_file_info *fi)
{
    Request request(req, "fsyncdir", Fsync, pathOf(ino));
    const int fd = ::dirfd(folder(fi)->dir);
    request.reply(fuse_reply_err, errorOf(dataOnly ? ::fdatasync(fd) : ::fsync(fd)));
}

void sfStatfs(fuse_req_t req, fuse_ino_t ino)
{
    Request request(req, "statfs", Other, pathOf(ino));
    struct statvfs status;
    if (::fstatvfs(inodeOf(ino).fd, &status) != 0)
        request.reply(fuse_reply_err, errno);
    else
        request.reply(fuse_reply_statfs, &status);
}

void sfSetxattr(fuse_req_t req, fuse_ino_t ino, const char *name, const char *value, size_t size, int flags)
{
    Request request(req, "setxattr", Other, pathOf(ino));
    request.reply(fuse_reply_err, errorOf(::setxattr(byDescriptor(ino).c_str(), name, value, size, flags)));
}

// Answers the size alone to a request that gives no room, as the system calls do.
void replyXattr(Request &request, size_t room, const std::function<ssize_t(char *, size_t)> &call)
{
    std::vector<char> buffer(room);
    const ssize_t length = call(buffer.data(), room);
    if (length < 0)
        request.reply(fuse_reply_err, errno);
    else if (room == 0)
        request.reply(fuse_reply_xattr, size_t(length));
    else
        request.reply(fuse_reply_buf, buffer.data(), size_t(length));
}

void sfGetxattr(fuse_req_t req, fuse_ino_t ino, const char *name, size_t size)
{
    Request request(req, "getxattr", Other, pathOf(ino));
    const std::string path = byDescriptor(ino);
    replyXattr(
        request, size, [&](char *value, size_t room) { return ::getxattr(path.c_str(), name, value, room); });
}

void sfListxattr(fuse_req_t req, fuse_ino_t ino, size_t size)
{
    Request request(req, "listxattr", Other, pathOf(ino));
    const std::string path = byDescriptor(ino);
    replyXattr(request, size, [&](char *list, size_t room) { return ::listxattr(path.c_str(), list, room); });
}

void sfRemovexattr(fuse_req_t req, fuse_ino_t ino, const char *name)
{
    Request request(req, "removexattr", Other, pathOf(ino));
    request.reply(fuse_reply_err, errorOf(::removexattr(byDescriptor(ino).c_str(), name)));
}

void sfFallocate(fuse_req_t req, fuse_ino_t ino, int mode, off_t offset, off_t length, fuse_file_info *fi)
{
    Request request(req, "fallocate", Other, pathOf(ino));
    request.reply(fuse_reply_err, errorOf(::fallocate(handle(fi)->fd, mode, offset, length)));
}

void sfLseek(fuse_req_t req, fuse_ino_t ino, off_t offset, int whence, fuse_file_info *fi)
{
    Request request(req, "lseek", Other, pathOf(ino));
    const off_t position = ::lseek(handle(fi)->fd, offset, whence);
    if (position < 0)
        request.reply(fuse_reply_err, errno);
    else
        request.reply(fuse_reply_lseek, position);
}

fuse_lowlevel_ops operations()
{
    fuse_lowlevel_ops ops = {};
    ops.init = sfInit;
    ops.lookup = sfLookup;
    ops.forget = sfForget;
    ops.forget_multi = sfForgetMulti;
    ops.getattr = sfGetattr;
    ops.setattr = sfSetattr;
    ops.readlink = sfReadlink;
    ops.mknod = sfMknod;
    ops.mkdir = sfMkdir;
    ops.symlink = sfSymlink;
    ops.link = sfLink;
    ops.unlink = sfUnlink;
    ops.rmdir = sfRmdir;
    ops.rename = sfRename;
    ops.open = sfOpen;
    ops.create = sfCreate;
    ops.read = sfRead;
    ops.write = sfWrite;
    ops.flush = sfFlush;
    ops.release = sfRelease;
    ops.fsync = sfFsync;
    ops.opendir = sfOpendir;
    ops.readdir = sfReaddir;
    ops.releasedir = sfReleasedir;
    ops.fsyncdir = sfFsyncdir;
    ops.statfs = sfStatfs;
    ops.setxattr = sfSetxattr;
    ops.getxattr = sfGetxattr;
    ops.listxattr = sfListxattr;
    ops.removexattr = sfRemovexattr;
    ops.fallocate = sfFallocate;
    ops.lseek = sfLseek;
    return ops;
}

int usage(const char *problem)
{
    std::fprintf(stderr,
        "slowfs: %s\n"
        "usage: slowfs [--delay OP=MS]... [--latency-us N] [--file-rate MBPS] [--log FILE]\n"
        "              [--control FILE] [-o OPTIONS] [-d] SOURCE MOUNTPOINT\n"
        "OP: lookup open read write fsync rename create unlink readdir\n",
        problem);
    return 2;
}

} // namespace

int main(int argc, char *argv[])
{
    std::vector<std::string> positional;
    std::vector<std::string> fuseOptions;
    std::string logPath;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        std::string value;
        const bool takesValue = option == "--delay" || option == "--latency-us" || option == "--file-rate"
            || option == "--log" || option == "--control" || option == "-o";
        if (takesValue) {
            if (i + 1 == argc)
                return usage((option + " needs a value").c_str());
            value = argv[++i];
        }
        if (option == "--delay") {
            if (value.rfind("latency-us=", 0) == 0 || value.rfind("file-rate=", 0) == 0
                || !applySetting(server.base, value))
                return usage(("not a delay: " + value).c_str());
        } else if (option == "--latency-us") {
            if (!parseLong(value, server.base.latencyUs))
                return usage(("not a number of microseconds: " + value).c_str());
        } else if (option == "--file-rate") {
            if (!parseRate(value, server.base.fileRate))
                return usage(("not a rate: " + value).c_str());
        } else if (option == "--log") {
            logPath = value;
        } else if (option == "--control") {
            server.controlPath = value;
        } else if (option == "-o") {
            fuseOptions.push_back("-o");
            fuseOptions.push_back(value);
        } else if (option == "-d") {
            fuseOptions.push_back(option);
        } else if (!option.empty() && option[0] == '-') {
            return usage(("unknown option " + option).c_str());
        } else {
            positional.push_back(option);
        }
    }
    if (positional.size() != 2)
        return usage("needs a SOURCE folder and a MOUNTPOINT");

    server.root.fd = ::open(positional[0].c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (server.root.fd < 0) {
        std::perror(("slowfs: " + positional[0]).c_str());
        return 1;
    }
    server.root.path = "/";
    if (!logPath.empty()) {
        server.log = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (server.log < 0) {
            std::perror(("slowfs: " + logPath).c_str());
            return 1;
        }
    }
    server.current = server.base;

    // The process ID in the name lets whoever finds the mount left behind tell whether its server is
    // still there.
    const std::string mountOptions
        = "default_permissions,subtype=slowfs,fsname=slowfs:" + std::to_string(::getpid());
    std::vector<std::string> fuseArguments = {argv[0], "-o", mountOptions};
    fuseArguments.insert(fuseArguments.end(), fuseOptions.begin(), fuseOptions.end());
    std::vector<char *> fuseArgv;
    for (std::string &argument : fuseArguments)
        fuseArgv.push_back(argument.data());
    fuse_args args = FUSE_ARGS_INIT(int(fuseArgv.size()), fuseArgv.data());

    const fuse_lowlevel_ops ops = operations();
    fuse_session *session = fuse_session_new(&args, &ops, sizeof ops, nullptr);
    int status = 1;
    if (session && fuse_set_signal_handlers(session) == 0) {
        fuse_custom_io io{};
        io.read = readRequest;
        io.writev = writeAnswer;
        if (fuse_session_mount(session, positional[1].c_str()) == 0) {
            if (fuse_session_custom_io(session, &io, fuse_session_fd(session)) == 0) {
                // libfuse's default of ten threads would hold an eleventh request behind ten delayed ones.
                fuse_loop_config *loop = fuse_loop_cfg_create();
                fuse_loop_cfg_set_max_threads(loop, 256);
                status = fuse_session_loop_mt(session, loop) == 0 ? 0 : 1;
                fuse_loop_cfg_destroy(loop);
            }
            fuse_session_unmount(session);
        }
        fuse_remove_signal_handlers(session);
    }
    if (session)
        fuse_session_destroy(session);
    fuse_opt_free_args(&args);
    return status;
}
