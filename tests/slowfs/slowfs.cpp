// slowfs: a FUSE file system that passes a folder through, as slowly as a USB stick or a network share.
//
//     slowfs [OPTION...] SOURCE MOUNTPOINT
//
// SOURCE is shown at MOUNTPOINT until slowfs ends (SIGTERM, SIGINT or an unmount). slowfs stays in the
// foreground and serves many requests at once, as a share does, so one slow request holds up no other.
// The kernel checks file modes itself (default_permissions) and caches neither names nor attributes, so
// every look-up and stat reaches slowfs and pays its delay. The page cache is dropped at each open: the
// first read after an open comes here too. There is no O_TMPFILE (libfuse 3.14 cannot serve it).
//
//   --delay OP=MS       every request of kind OP sleeps MS milliseconds before it is served. Repeatable.
//                       OP is one of
//                         lookup   getattr: a look-up of a name and a stat both send one
//                         open     open of a file
//                         read     read
//                         write    write
//                         fsync    fsync of a file, fsyncdir of a folder
//                         rename   rename
//                         create   create, mknod, mkdir, symlink, link
//                         unlink   unlink, rmdir
//                         readdir  reading a folder's entries (once per listing)
//   --latency-us N      every request, of any kind, first waits N microseconds: a network round trip.
//   --file-rate MBPS    the reads and writes through one open file go at most MBPS megabytes (10^6 bytes)
//                       per second together, as a share serves each file at its own rate.
//   --log FILE          appends "start OP PATH" when a request arrives and "end OP PATH" when its answer
//                       goes back, one write each, so that a test can see that a request has begun and
//                       is being held. OP is the request's own name (getattr, open, read, write, flush,
//                       fsync, release, rename, ...); PATH is under the mount's root ("/dir/file", "/"),
//                       or "-" for a file already unlinked. rename and link give both paths.
//   --control FILE      reads FILE again whenever it changes (replace it by a rename, which a check of its
//                       inode and modification time cannot miss) and from the next request on uses its
//                       lines over the command line's: "OP=MS", "latency-us=N", "file-rate=MBPS", blank
//                       lines and "# comments". A missing FILE changes nothing.
//   -o OPTIONS, -d      passed to FUSE as they are (-d: FUSE's debug output).
//
// As root the mount is made directly, elsewhere through fusermount3; other users reach it only with
// -o allow_other. Files created through it by another user are given to that user.

#define FUSE_USE_VERSION 312

#include <fuse.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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

struct Server
{
    int source = -1;
    std::string sourceByProc; // reaches SOURCE even when MOUNTPOINT is mounted over it
    int log = -1;
    std::string controlPath;
    Settings base;

    std::mutex controlMutex;
    struct stat controlSeen = {};
    Settings current;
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

void logLine(const char *stage, const char *name, const char *path, const char *path2)
{
    if (server.log < 0)
        return;
    std::string line = std::string(stage) + ' ' + name + ' ' + (path ? path : "-");
    if (path2)
        line += std::string(" ") + path2;
    line += '\n';
    // One write on an O_APPEND descriptor: lines from requests served at once never interleave.
    if (::write(server.log, line.data(), line.size()) < 0)
        std::perror("slowfs: log");
}

// One request from its arrival to its answer: logs both, and holds the request for the latency and its
// kind's delay before it is served.
class Request
{
public:
    Request(const char *name, Kind kind, const char *path, const char *path2 = nullptr)
        : m_name(name), m_path(path), m_path2(path2), m_settings(settingsNow())
    {
        logLine("start", name, path, path2);
        auto wait = std::chrono::microseconds(m_settings.latencyUs);
        if (kind != Other)
            wait += std::chrono::milliseconds(m_settings.delayMs[kind]);
        if (wait.count() > 0)
            std::this_thread::sleep_for(wait);
    }
    ~Request() { logLine("end", m_name, m_path, m_path2); }
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;

    const Settings &settings() const { return m_settings; }

private:
    const char *m_name;
    const char *m_path;
    const char *m_path2;
    Settings m_settings;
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

// A path of the mount relative to SOURCE, for the *at() calls.
const char *relative(const char *path)
{
    return path[1] == '\0' ? "." : path + 1;
}

// A path of the mount for the calls that take no folder descriptor.
std::string bySource(const char *path)
{
    return server.sourceByProc + path;
}

int result(int status)
{
    return status < 0 ? -errno : status;
}

// A new file belongs to whoever made it, not to the server, as it would on the medium itself. Its group
// stays the folder's where the folder's set-group-ID bit says so.
void giveToCaller(const char *path)
{
    const fuse_context *caller = fuse_get_context();
    if (::geteuid() != 0 || caller->uid == 0)
        return;
    struct stat parent = {};
    const std::string name(path);
    const std::string folder = name.substr(0, name.rfind('/') + 1);
    const bool inheritGroup
        = ::fstatat(server.source, relative(folder.c_str()), &parent, 0) == 0 && (parent.st_mode & S_ISGID);
    if (::fchownat(server.source, relative(path), caller->uid, inheritGroup ? gid_t(-1) : caller->gid,
            AT_SYMLINK_NOFOLLOW)
        != 0)
        std::perror("slowfs: chown");
}

void *sfInit(fuse_conn_info *conn, fuse_config *cfg)
{
    cfg->use_ino = 1;
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    // A file unlinked while open is gone at once, as on the medium, instead of renamed to .fuse_hidden;
    // requests on its open descriptor then come without a path.
    cfg->hard_remove = 1;
    // The kernel then checks ACLs along with the modes, and they are kept in SOURCE's own attributes.
    if (conn->capable & FUSE_CAP_POSIX_ACL)
        conn->want |= FUSE_CAP_POSIX_ACL;
    return nullptr;
}

int sfGetattr(const char *path, struct stat *status, fuse_file_info *fi)
{
    Request request("getattr", Lookup, path);
    if (fi)
        return result(::fstat(handle(fi)->fd, status));
    return result(::fstatat(server.source, relative(path), status, AT_SYMLINK_NOFOLLOW));
}

int sfReadlink(const char *path, char *buffer, size_t size)
{
    Request request("readlink", Other, path);
    const ssize_t length = ::readlinkat(server.source, relative(path), buffer, size - 1);
    if (length < 0)
        return -errno;
    buffer[length] = '\0';
    return 0;
}

int sfMknod(const char *path, mode_t mode, dev_t device)
{
    Request request("mknod", Create, path);
    if (::mknodat(server.source, relative(path), mode, device) != 0)
        return -errno;
    giveToCaller(path);
    return 0;
}

int sfMkdir(const char *path, mode_t mode)
{
    Request request("mkdir", Create, path);
    if (::mkdirat(server.source, relative(path), mode) != 0)
        return -errno;
    giveToCaller(path);
    return 0;
}

int sfUnlink(const char *path)
{
    Request request("unlink", Unlink, path);
    return result(::unlinkat(server.source, relative(path), 0));
}

int sfRmdir(const char *path)
{
    Request request("rmdir", Unlink, path);
    return result(::unlinkat(server.source, relative(path), AT_REMOVEDIR));
}

int sfSymlink(const char *target, const char *path)
{
    Request request("symlink", Create, path);
    if (::symlinkat(target, server.source, relative(path)) != 0)
        return -errno;
    giveToCaller(path);
    return 0;
}

int sfRename(const char *from, const char *to, unsigned int flags)
{
    Request request("rename", Rename, from, to);
    if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE))
        return -EINVAL;
    return result(::renameat2(server.source, relative(from), server.source, relative(to), flags));
}

int sfLink(const char *from, const char *to)
{
    Request request("link", Create, from, to);
    return result(::linkat(server.source, relative(from), server.source, relative(to), 0));
}

int sfChmod(const char *path, mode_t mode, fuse_file_info *fi)
{
    Request request("chmod", Other, path);
    if (fi)
        return result(::fchmod(handle(fi)->fd, mode));
    return result(::fchmodat(server.source, relative(path), mode, 0));
}

int sfChown(const char *path, uid_t uid, gid_t gid, fuse_file_info *fi)
{
    Request request("chown", Other, path);
    if (fi)
        return result(::fchown(handle(fi)->fd, uid, gid));
    return result(::fchownat(server.source, relative(path), uid, gid, AT_SYMLINK_NOFOLLOW));
}

int sfTruncate(const char *path, off_t size, fuse_file_info *fi)
{
    Request request("truncate", Other, path);
    if (fi)
        return result(::ftruncate(handle(fi)->fd, size));
    return result(::truncate(bySource(path).c_str(), size));
}

int sfUtimens(const char *path, const timespec times[2], fuse_file_info *fi)
{
    Request request("utimens", Other, path);
    if (fi)
        return result(::futimens(handle(fi)->fd, times));
    return result(::utimensat(server.source, relative(path), times, AT_SYMLINK_NOFOLLOW));
}

int keep(fuse_file_info *fi, int fd)
{
    if (fd < 0)
        return -errno;
    fi->fh = reinterpret_cast<uint64_t>(new Handle{fd, {}, {}});
    return 0;
}

int sfOpen(const char *path, fuse_file_info *fi)
{
    Request request("open", Open, path);
    return keep(fi, ::openat(server.source, relative(path), fi->flags | O_CLOEXEC));
}

int sfCreate(const char *path, mode_t mode, fuse_file_info *fi)
{
    Request request("create", Create, path);
    const int status = keep(fi, ::openat(server.source, relative(path), fi->flags | O_CLOEXEC, mode));
    if (status == 0)
        giveToCaller(path);
    return status;
}

int sfRead(const char *path, char *buffer, size_t size, off_t offset, fuse_file_info *fi)
{
    Request request("read", Read, path);
    const ssize_t length = ::pread(handle(fi)->fd, buffer, size, offset);
    if (length < 0)
        return -errno;
    pace(handle(fi), request.settings(), length);
    return int(length);
}

int sfWrite(const char *path, const char *buffer, size_t size, off_t offset, fuse_file_info *fi)
{
    Request request("write", Write, path);
    const ssize_t length = ::pwrite(handle(fi)->fd, buffer, size, offset);
    if (length < 0)
        return -errno;
    pace(handle(fi), request.settings(), length);
    return int(length);
}

int sfStatfs(const char *path, struct statvfs *status)
{
    Request request("statfs", Other, path);
    return result(::fstatvfs(server.source, status));
}

int sfFlush(const char *path, fuse_file_info *fi)
{
    Request request("flush", Other, path);
    // Closing a duplicate reports what closing the file on the medium would, and keeps it open.
    return result(::close(::dup(handle(fi)->fd)));
}

int sfRelease(const char *path, fuse_file_info *fi)
{
    Request request("release", Other, path);
    Handle *file = handle(fi);
    ::close(file->fd);
    delete file;
    return 0;
}

int sfFsync(const char *path, int dataOnly, fuse_file_info *fi)
{
    Request request("fsync", Fsync, path);
    return result(dataOnly ? ::fdatasync(handle(fi)->fd) : ::fsync(handle(fi)->fd));
}

int sfSetxattr(const char *path, const char *name, const char *value, size_t size, int flags)
{
    Request request("setxattr", Other, path);
    return result(::lsetxattr(bySource(path).c_str(), name, value, size, flags));
}

int sfGetxattr(const char *path, const char *name, char *value, size_t size)
{
    Request request("getxattr", Other, path);
    return result(int(::lgetxattr(bySource(path).c_str(), name, value, size)));
}

int sfListxattr(const char *path, char *list, size_t size)
{
    Request request("listxattr", Other, path);
    return result(int(::llistxattr(bySource(path).c_str(), list, size)));
}

int sfRemovexattr(const char *path, const char *name)
{
    Request request("removexattr", Other, path);
    return result(::lremovexattr(bySource(path).c_str(), name));
}

DIR *folder(const fuse_file_info *fi)
{
    return reinterpret_cast<DIR *>(fi->fh);
}

int sfOpendir(const char *path, fuse_file_info *fi)
{
    Request request("opendir", Other, path);
    const int fd = ::openat(server.source, relative(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        const int error = errno;
        ::close(fd);
        return -error;
    }
    fi->fh = reinterpret_cast<uint64_t>(dir);
    return 0;
}

// Gives all entries at once (offsets 0): libfuse keeps them for the rest of the listing, so that a
// listing is one request here however many entries it has.
int sfReaddir(
    const char *path, void *buffer, fuse_fill_dir_t fill, off_t, fuse_file_info *fi, fuse_readdir_flags)
{
    Request request("readdir", Readdir, path);
    DIR *dir = folder(fi);
    ::rewinddir(dir);
    errno = 0;
    while (const dirent *entry = ::readdir(dir)) {
        struct stat status = {};
        status.st_ino = entry->d_ino;
        status.st_mode = mode_t(DTTOIF(entry->d_type));
        if (fill(buffer, entry->d_name, &status, 0, fuse_fill_dir_flags(0)) != 0)
            return -ENOMEM;
    }
    return -errno;
}

int sfReleasedir(const char *path, fuse_file_info *fi)
{
    Request request("releasedir", Other, path);
    ::closedir(folder(fi));
    return 0;
}

int sfFsyncdir(const char *path, int dataOnly, fuse_file_info *fi)
{
    Request request("fsyncdir", Fsync, path);
    const int fd = ::dirfd(folder(fi));
    return result(dataOnly ? ::fdatasync(fd) : ::fsync(fd));
}

int sfFallocate(const char *path, int mode, off_t offset, off_t length, fuse_file_info *fi)
{
    Request request("fallocate", Other, path);
    return result(::fallocate(handle(fi)->fd, mode, offset, length));
}

off_t sfLseek(const char *path, off_t offset, int whence, fuse_file_info *fi)
{
    Request request("lseek", Other, path);
    const off_t position = ::lseek(handle(fi)->fd, offset, whence);
    return position < 0 ? -errno : position;
}

fuse_operations operations()
{
    fuse_operations ops = {};
    ops.init = sfInit;
    ops.getattr = sfGetattr;
    ops.readlink = sfReadlink;
    ops.mknod = sfMknod;
    ops.mkdir = sfMkdir;
    ops.unlink = sfUnlink;
    ops.rmdir = sfRmdir;
    ops.symlink = sfSymlink;
    ops.rename = sfRename;
    ops.link = sfLink;
    ops.chmod = sfChmod;
    ops.chown = sfChown;
    ops.truncate = sfTruncate;
    ops.utimens = sfUtimens;
    ops.open = sfOpen;
    ops.create = sfCreate;
    ops.read = sfRead;
    ops.write = sfWrite;
    ops.statfs = sfStatfs;
    ops.flush = sfFlush;
    ops.release = sfRelease;
    ops.fsync = sfFsync;
    ops.setxattr = sfSetxattr;
    ops.getxattr = sfGetxattr;
    ops.listxattr = sfListxattr;
    ops.removexattr = sfRemovexattr;
    ops.opendir = sfOpendir;
    ops.readdir = sfReaddir;
    ops.releasedir = sfReleasedir;
    ops.fsyncdir = sfFsyncdir;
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

    server.source = ::open(positional[0].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (server.source < 0) {
        std::perror(("slowfs: " + positional[0]).c_str());
        return 1;
    }
    server.sourceByProc = "/proc/self/fd/" + std::to_string(server.source);
    if (!logPath.empty()) {
        server.log = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (server.log < 0) {
            std::perror(("slowfs: " + logPath).c_str());
            return 1;
        }
    }
    server.current = server.base;
    // The kernel has already applied the caller's umask to every mode it sends.
    ::umask(0);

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

    const fuse_operations ops = operations();
    fuse *fs = fuse_new(&args, &ops, sizeof ops, nullptr);
    if (!fs)
        return 1;
    int status = 1;
    if (fuse_mount(fs, positional[1].c_str()) == 0) {
        if (fuse_set_signal_handlers(fuse_get_session(fs)) == 0) {
            // libfuse's default of ten threads would hold an eleventh request behind ten delayed ones.
            fuse_loop_config *loop = fuse_loop_cfg_create();
            fuse_loop_cfg_set_max_threads(loop, 256);
            status = fuse_loop_mt(fs, loop) == 0 ? 0 : 1;
            fuse_loop_cfg_destroy(loop);
            fuse_remove_signal_handlers(fuse_get_session(fs));
        }
        fuse_unmount(fs);
    }
    fuse_destroy(fs);
    fuse_opt_free_args(&args);
    return status;
}
