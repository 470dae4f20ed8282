#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"

namespace pelmod {

// Raises this process's soft limit of open descriptors to its hard limit, so
// that connections do not run out of descriptors at the usual 1024. Returns
// the soft limit in force afterwards; fails with the system's text.
pelmo_core::Result<std::uint64_t> raise_descriptor_limit();

// How many more descriptors this process may open now under its soft limit
// (counted in /proc/self/fd); 0 when they cannot be counted.
std::size_t free_descriptors();

}  // namespace pelmod
