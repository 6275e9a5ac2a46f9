#pragma once
// Engine options the end-to-end tests share.

#include <chrono>

#include "capture/cloud/sync_worker.h"

namespace enginetest {

// Waits of the upload worker short enough for a test to see its uploads soon.
inline omb::SyncWaits QuickSyncWaits() {
  using namespace std::chrono_literals;
  omb::SyncWaits waits;
  waits.no_targets = 20ms;
  waits.idle_pass = 20ms;
  waits.pending_limit = 20ms;
  waits.max_backoff = 200ms;
  return waits;
}

}  // namespace enginetest
