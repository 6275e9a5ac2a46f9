#include "tests/support/faulty_vfs.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace qvtest {
namespace {

std::mutex g_mutex;
FileFault g_fault = FileFault::kNone;
std::string g_part;
std::uint64_t g_opened = 0;    // files opened so far
std::uint64_t g_fault_at = 0;  // g_opened when the fault was set

sqlite3_vfs* g_base = nullptr;
sqlite3_vfs g_vfs;

// Our part of an open file; the system layer's file follows it in the same allocation.
struct FaultyFile {
  sqlite3_file base;
  sqlite3_file* real;
  char* path;
  std::uint64_t number;  // g_opened at its opening
  bool main_db;
  int last_errno;  // of the last write a fault failed with a system error
};
static_assert(sizeof(FaultyFile) % 8 == 0);

constexpr sqlite3_int64 kFirstPageBytes = 4096;

FileFault FaultOf(const FaultyFile* f) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_fault == FileFault::kNone || std::strstr(f->path, g_part.c_str()) == nullptr) {
    return FileFault::kNone;
  }
  // Damage is in the file that was there: one created later at the same path is sound.
  if (g_fault == FileFault::kDamaged && f->number >= g_fault_at) return FileFault::kNone;
  return g_fault;
}

FaultyFile* Of(sqlite3_file* file) { return reinterpret_cast<FaultyFile*>(file); }
sqlite3_file* Real(sqlite3_file* file) { return Of(file)->real; }

int Close(sqlite3_file* file) {
  FaultyFile* f = Of(file);
  const int rc = f->real->pMethods->xClose(f->real);
  std::free(f->path);
  f->path = nullptr;
  return rc;
}

int Read(sqlite3_file* file, void* buf, int amount, sqlite3_int64 offset) {
  const int rc = Real(file)->pMethods->xRead(Real(file), buf, amount, offset);
  if (rc == SQLITE_OK && Of(file)->main_db && offset >= kFirstPageBytes &&
      FaultOf(Of(file)) == FileFault::kDamaged) {
    std::memset(buf, 0xA5, static_cast<std::size_t>(amount));
  }
  return rc;
}

// A write failed with the system error `error`, as the system's file layer reports it: an I/O
// error, with the system error in errno (where the connection asks for it after a statement's
// failure) and as the file's last one (SQLITE_FCNTL_LAST_ERRNO, where a failed commit leaves it).
int WriteFailed(FaultyFile* f, int error) {
  f->last_errno = error;
  errno = error;
  return SQLITE_IOERR_WRITE;
}

int Write(sqlite3_file* file, const void* buf, int amount, sqlite3_int64 offset) {
  switch (FaultOf(Of(file))) {
    case FileFault::kFull: return SQLITE_FULL;
    case FileFault::kQuota: return WriteFailed(Of(file), EDQUOT);
    case FileFault::kIoError: return WriteFailed(Of(file), EIO);
    default: break;
  }
  return Real(file)->pMethods->xWrite(Real(file), buf, amount, offset);
}

int Truncate(sqlite3_file* file, sqlite3_int64 size) {
  if (FaultOf(Of(file)) == FileFault::kIoError) return SQLITE_IOERR_TRUNCATE;
  return Real(file)->pMethods->xTruncate(Real(file), size);
}

int Sync(sqlite3_file* file, int flags) {
  if (FaultOf(Of(file)) == FileFault::kIoError) return SQLITE_IOERR_FSYNC;
  return Real(file)->pMethods->xSync(Real(file), flags);
}

int FileSize(sqlite3_file* file, sqlite3_int64* size) {
  return Real(file)->pMethods->xFileSize(Real(file), size);
}
int Lock(sqlite3_file* file, int level) { return Real(file)->pMethods->xLock(Real(file), level); }
int Unlock(sqlite3_file* file, int level) {
  return Real(file)->pMethods->xUnlock(Real(file), level);
}
int CheckReservedLock(sqlite3_file* file, int* out) {
  return Real(file)->pMethods->xCheckReservedLock(Real(file), out);
}
int FileControl(sqlite3_file* file, int op, void* arg) {
  // A size hint grows the file: on a full disk it fails like a write.
  if (op == SQLITE_FCNTL_SIZE_HINT) {
    if (FaultOf(Of(file)) == FileFault::kFull) return SQLITE_FULL;
    if (FaultOf(Of(file)) == FileFault::kQuota) return WriteFailed(Of(file), EDQUOT);
  }
  if (op == SQLITE_FCNTL_LAST_ERRNO && Of(file)->last_errno != 0) {
    *static_cast<int*>(arg) = Of(file)->last_errno;
    return SQLITE_OK;
  }
  return Real(file)->pMethods->xFileControl(Real(file), op, arg);
}
int SectorSize(sqlite3_file* file) { return Real(file)->pMethods->xSectorSize(Real(file)); }
int DeviceCharacteristics(sqlite3_file* file) {
  return Real(file)->pMethods->xDeviceCharacteristics(Real(file));
}
int ShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  return Real(file)->pMethods->xShmMap(Real(file), region, size, extend, out);
}
int ShmLock(sqlite3_file* file, int offset, int n, int flags) {
  return Real(file)->pMethods->xShmLock(Real(file), offset, n, flags);
}
void ShmBarrier(sqlite3_file* file) { Real(file)->pMethods->xShmBarrier(Real(file)); }
int ShmUnmap(sqlite3_file* file, int delete_flag) {
  return Real(file)->pMethods->xShmUnmap(Real(file), delete_flag);
}
int Fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  // No memory-mapped pages: every read goes through Read, where the faults are.
  *out = nullptr;
  (void)file;
  (void)offset;
  (void)amount;
  return SQLITE_OK;
}
int Unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  (void)page;
  if (Real(file)->pMethods->iVersion < 3) return SQLITE_OK;
  return Real(file)->pMethods->xUnfetch(Real(file), offset, nullptr);
}

const sqlite3_io_methods kMethods = {
    3,        Close,    Read,       Write,    Truncate, Sync,
    FileSize, Lock,     Unlock,     CheckReservedLock,  FileControl,
    SectorSize,         DeviceCharacteristics,          ShmMap,
    ShmLock,  ShmBarrier,           ShmUnmap, Fetch,    Unfetch,
};

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  FaultyFile* f = Of(file);
  file->pMethods = nullptr;
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  f->path = nullptr;
  f->main_db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  f->last_errno = 0;
  const int rc = g_base->xOpen(g_base, name, f->real, flags, out_flags);
  if (rc != SQLITE_OK) return rc;
  f->path = strdup(name != nullptr ? name : "");
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    f->number = g_opened++;
  }
  file->pMethods = &kMethods;
  return SQLITE_OK;
}

}  // namespace

void FaultyVfs::Install() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_initialize();
    g_base = sqlite3_vfs_find(nullptr);
    g_vfs = *g_base;
    g_vfs.zName = "qv-faulty";
    g_vfs.szOsFile = static_cast<int>(sizeof(FaultyFile)) + g_base->szOsFile;
    g_vfs.xOpen = Open;
    g_vfs.pNext = nullptr;
    sqlite3_vfs_register(&g_vfs, 1);
  });
}

void FaultyVfs::Set(FileFault fault, const std::string& path_part) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_fault = fault;
  g_part = path_part;
  g_fault_at = g_opened;
}

}  // namespace qvtest
