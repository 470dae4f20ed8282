/*
 * Wraps two glibc malloc calls; setting the threshold stops its automatic adjustment.
 */
#include "base/memory.h"

#include <malloc.h>

namespace pelmo_core {

void return_large_blocks() { mallopt(M_MMAP_THRESHOLD, 256 * 1024); }

void return_free_memory() { malloc_trim(0); }

}  // namespace pelmo_core
