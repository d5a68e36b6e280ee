/*
 * Asks glibc to return its free heap pages; elsewhere does nothing.
 */
#include "platform/memory_trim.h"

#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace telvor {

void trimFreeMemory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace telvor
