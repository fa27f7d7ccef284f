#include "networkshare.h"

#include <sys/vfs.h>

#include <algorithm>
#include <array>

namespace {

// The f_type of file systems whose data comes over a network, or from a server process that may.
constexpr std::array<unsigned long, 9> shareTypes = {
    0x6969, // NFS
    0xff534d42, // CIFS
    0xfe534d42, // SMB2
    0x517b, // SMB
    0x65735546, // FUSE
    0x01021997, // 9P
    0x00c36400, // Ceph
    0x5346414f, // AFS
    0x73757245, // Coda
};

} // namespace

bool NetworkShare::holds(const QByteArray &path)
{
    struct statfs fileSystem;
    if (path.contains('\0') || ::statfs(path.constData(), &fileSystem) != 0)
        return false;
    return std::find(shareTypes.cbegin(), shareTypes.cend(), static_cast<unsigned long>(fileSystem.f_type))
        != shareTypes.cend();
}
