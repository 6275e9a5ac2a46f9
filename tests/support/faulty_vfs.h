#pragma once
// A SQLite file layer for tests that forwards everything to the system's own and, while a fault
// is set, makes the files whose path contains a given text fail as a full disk, a used-up disk
// quota, an I/O error or damaged pages would: SQLite then reports SQLITE_FULL, SQLITE_IOERR
// (with the system error EDQUOT for the quota) or SQLITE_CORRUPT from whatever statement meets
// it, with all its own behaviour around the failure.
//
// Install() makes it the default for every connection opened afterwards in the process (the
// store's, its helpers' and the test's own); with no fault set it changes nothing.

#include <string>

namespace qvtest {

enum class FileFault {
  kNone,
  kFull,     // every write, truncation and size change fails as on a full disk
  kQuota,    // every write and size change fails as past the user's disk quota (EDQUOT)
  kIoError,  // every write and sync fails with an I/O error
  kDamaged,  // reads beyond the first page of a database file open at the time return garbage
};

class FaultyVfs {
 public:
  // Registers the layer as the default (once per process).
  static void Install();
  // Files whose path contains `path_part` fail with `fault` from now on.
  static void Set(FileFault fault, const std::string& path_part);
  static void Clear() { Set(FileFault::kNone, {}); }
};

// Clears the fault when the scope ends.
class ScopedFileFault {
 public:
  ScopedFileFault(FileFault fault, const std::string& path_part) { FaultyVfs::Set(fault, path_part); }
  ~ScopedFileFault() { FaultyVfs::Clear(); }
  ScopedFileFault(const ScopedFileFault&) = delete;
  ScopedFileFault& operator=(const ScopedFileFault&) = delete;
};

}  // namespace qvtest
