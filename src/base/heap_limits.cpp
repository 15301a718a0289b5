#include "base/heap_limits.h"

#include <cstddef>  // defines __GLIBC__ on glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace varnolt {

void limit_retained_heap() {
#if defined(__GLIBC__)
  // glibc's own defaults, fixed: setting them turns the dynamic raising off.
  constexpr int kLimit = 128 * 1024;
  mallopt(M_MMAP_THRESHOLD, kLimit);
  mallopt(M_TRIM_THRESHOLD, kLimit);
#endif
}

}  // namespace varnolt
