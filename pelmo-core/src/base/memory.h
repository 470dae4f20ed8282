#pragma once

namespace pelmo_core {

// Makes the allocator give large blocks (from 256 KiB) their own mappings and
// return them to the system when they are freed. By default the allocator
// raises that threshold after the first such block is freed, and from then on
// keeps the memory of every large request body or Argon2 run in its heaps:
// a burst of big requests would leave the process that much larger for good.
// Call it once at program start, before other threads run.
void return_large_blocks();

// Hands the free memory that the allocator keeps in its heaps back to the
// system. For after a burst of short-lived records (a large answer's rows):
// freed small blocks otherwise stay with the heap of the thread that made them.
void return_free_memory();

}  // namespace pelmo_core
