#ifndef ATTRIBUTECOPY_H
#define ATTRIBUTECOPY_H

#include <QByteArray>
#include <QList>

#include <sys/stat.h>

class ReportTarget;

// What a new file must be given to stand in for the previous report: its extended attributes (and none
// it lacked, such as an ACL taken from the folder's default), its owner and group, its mode and its ACL.
// Attributes that the system's copy tools leave behind (the policy of /etc/xattr.conf, such as
// security.evm, which only the kernel may write, or a file system's own records) are never copied:
// where the report has one, no new file can stand in for it.
class AttributeCopy
{
public:
    // Reads what the file under the report's name has, should it still be report.
    AttributeCopy(const ReportTarget &target, const struct stat &report);

    AttributeCopy(const AttributeCopy &) = delete;
    AttributeCopy &operator=(const AttributeCopy &) = delete;

    // Gives the file open at fd all of it; false when any of that cannot be done, or the file does not
    // end up as the report was.
    bool copyTo(int fd) const;

private:
    struct Attribute
    {
        QByteArray name;
        QByteArray value;
    };

    bool read(const QByteArray &path);
    bool dropInherited(int fd) const;
    bool setAttributes(int fd) const;

    struct stat report;
    bool complete = false;
    QList<Attribute> attributes;
    const Attribute *acl = nullptr;
};

#endif
