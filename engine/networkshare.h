#ifndef NETWORKSHARE_H
#define NETWORKSHARE_H

#include <QByteArray>

// What the run needs to know to read a network share well. A share serves each open file at the speed
// of one stream, however many cores wait for it, and answers every request after a round trip: it is
// read fastest with many files in flight at once, more than there are cores to hash them.
class NetworkShare
{
public:
    // Whether path lies on a file system served from elsewhere (NFS, SMB, a FUSE server such as sshfs).
    static bool holds(const QByteArray &path);
};

#endif
