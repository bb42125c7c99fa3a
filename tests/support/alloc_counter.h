// Counts the process's heap allocations between two points, for checks that a path allocates nothing.
#ifndef ZELVO_TESTS_SUPPORT_ALLOC_COUNTER_H
#define ZELVO_TESTS_SUPPORT_ALLOC_COUNTER_H

namespace testing_support {

// Starts counting every malloc, calloc and realloc of the process from zero.
void start_counting_allocations();
// Stops counting; answers how many allocations there were since the start.
long stop_counting_allocations();

} // namespace testing_support

#endif
