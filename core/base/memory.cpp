/*
 * Returns freed heap memory to the system under glibc only.
 */
#include "core/base/memory.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace velnor {

void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace velnor
