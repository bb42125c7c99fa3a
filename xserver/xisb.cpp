// The stand-in server's buffered serial reader and writer (Xisb) over the installed Backend.
#include "server.h"

#include <cstdlib>

struct _XISBuffer {
    int fd;
    int trace;
    int block_duration; // kept for the record (the Backend's reads never wait), so tests can see it
    ssize_t size;
    ssize_t current; // next byte to hand out
    ssize_t end;     // bytes held
    unsigned char *data;
};

namespace xserver {
namespace {
long live_buffers = 0;
}
long live_serial_buffers() { return live_buffers; }
int serial_buffer_block_duration(const XISBuffer *b) { return b->block_duration; }
} // namespace xserver

extern "C" XISBuffer *XisbNew(int fd, ssize_t size) {
    if (size <= 0 || !xserver::backend().allow_allocation(xserver::Allocation::SerialBuffer, static_cast<size_t>(size)))
        return nullptr;
    auto *b = static_cast<XISBuffer *>(std::calloc(1, sizeof(XISBuffer)));
    if (b == nullptr)
        return nullptr;
    b->data = static_cast<unsigned char *>(std::calloc(1, static_cast<size_t>(size)));
    if (b->data == nullptr) {
        std::free(b);
        return nullptr;
    }
    b->fd = fd;
    b->size = size;
    ++xserver::live_buffers;
    return b;
}

extern "C" void XisbFree(XISBuffer *b) {
    if (b == nullptr)
        return;
    --xserver::live_buffers;
    std::free(b->data);
    std::free(b);
}

// The next held byte; when none is held, one non-waiting read refills the buffer.
extern "C" int XisbRead(XISBuffer *b) {
    if (b->current >= b->end) {
        ssize_t got = xserver::backend().read(b->fd, b->data, static_cast<size_t>(b->size));
        if (got <= 0)
            return -1;
        b->current = 0;
        b->end = got;
    }
    return b->data[b->current++];
}

extern "C" ssize_t XisbWrite(XISBuffer *b, unsigned char *msg, ssize_t len) {
    if (len <= 0)
        return 0;
    return xserver::backend().write(b->fd, msg, static_cast<size_t>(len));
}

extern "C" void XisbBlockDuration(XISBuffer *b, int block_duration_usec) { b->block_duration = block_duration_usec; }
extern "C" void XisbTrace(XISBuffer *b, int trace) { b->trace = trace; }
