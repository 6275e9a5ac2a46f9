#include "bench/support/alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

// The replaced operator new and delete below are a matching malloc/free pair; GCC cannot see
// that through the benchmark registration's inlined new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<long> g_allocations{0};
thread_local long t_allocations = 0;
}  // namespace

namespace qvbench {
long AllocationCount() { return g_allocations.load(std::memory_order_relaxed); }
long ThreadAllocationCount() { return t_allocations; }
}  // namespace qvbench

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  ++t_allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
