#pragma once
// Counts heap allocations: a benchmark that links alloc_counter.cpp gets a replaced global
// operator new that counts every call, and reads the count here.

namespace qvbench {

// Calls of the global operator new so far, in any thread.
long AllocationCount();
// The same for the calling thread only.
long ThreadAllocationCount();

}  // namespace qvbench
