// Replaces the C library's malloc, calloc and realloc with counting ones; link it only into the programs that count.
#include "alloc_counter.h"

#include <cstddef>

// The C library's own allocators, which the replacements pass every call on to.
extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_calloc(size_t count, size_t size);
extern "C" void *__libc_realloc(void *ptr, size_t size);

namespace {
bool counting = false;
long counted = 0;
} // namespace

// Every allocation of the process passes here: the program's, a loaded module's and the C++ runtime's.
extern "C" void *malloc(size_t size)
{
    counted += counting;
    return __libc_malloc(size);
}

extern "C" void *calloc(size_t count, size_t size)
{
    counted += counting;
    return __libc_calloc(count, size);
}

extern "C" void *realloc(void *ptr, size_t size)
{
    counted += counting;
    return __libc_realloc(ptr, size);
}

namespace testing_support {

void start_counting_allocations()
{
    counted = 0;
    counting = true;
}

long stop_counting_allocations()
{
    counting = false;
    return counted;
}

} // namespace testing_support
