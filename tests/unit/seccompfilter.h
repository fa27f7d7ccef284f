#ifndef SECCOMPFILTER_H
#define SECCOMPFILTER_H

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>

#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

// A seccomp filter stands in for a system that refuses a call (a sandbox, a file system without a
// feature). Its steps take system calls by number, and their arguments by the little-endian layout.
#if defined(__x86_64__)
constexpr quint32 nativeArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr quint32 nativeArch = AUDIT_ARCH_AARCH64;
#else
constexpr quint32 nativeArch = 0;
#endif

// The first steps of a filter: every system call of another architecture passes, and the call's number
// is loaded for the steps that follow.
inline std::vector<sock_filter> filterForNativeCalls()
{
    return {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nativeArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
}

// A filter that fails one system call with error and passes every other.
inline std::vector<sock_filter> refusing(long call, int error)
{
    std::vector<sock_filter> filter = filterForNativeCalls();
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, quint32(call), 0, 1));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | quint32(error)));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    return filter;
}

// Runs work on a thread of its own under the filter, which stays with that thread and the threads it
// starts; false when the filter could not be set.
inline bool runFiltered(std::vector<sock_filter> filter, const std::function<void()> &work)
{
    if (nativeArch == 0)
        return false;
    bool filtered = false;
    std::thread thread([&] {
        const sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
        filtered = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0
            && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
        if (filtered)
            work();
    });
    thread.join();
    return filtered;
}

#endif
