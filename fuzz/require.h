// The fuzz targets' invariant check: a broken invariant names itself and aborts, which libFuzzer reports as a crash.
#ifndef ZELVO_FUZZ_REQUIRE_H
#define ZELVO_FUZZ_REQUIRE_H

#include <cstdio>
#include <cstdlib>

[[noreturn]] inline void invariant_broken(const char *what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

#define REQUIRE(condition)                                                                                            \
    do {                                                                                                              \
        if (!(condition))                                                                                             \
            invariant_broken(#condition);                                                                             \
    } while (0)

#endif
