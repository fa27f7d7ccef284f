#ifndef DESCRIPTOR_H
#define DESCRIPTOR_H

#include <unistd.h>

// A file descriptor closed on every way out of the scope that opened it; -1 for none.
class Descriptor
{
public:
    explicit Descriptor(int descriptor) : descriptor(descriptor) { }
    ~Descriptor()
    {
        if (descriptor >= 0)
            ::close(descriptor);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;

    const int descriptor;
};

#endif
