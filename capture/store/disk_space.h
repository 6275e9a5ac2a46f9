#pragma once
// A full disk under the store's folders: told apart from the other reasons a write fails, and
// said as one thing.
//
// What counts as full: SQLite's SQLITE_FULL; an SQLite I/O error whose system error is ENOSPC
// or EDQUOT (SQLite says "disk I/O error" when its shared-memory file cannot grow, as on a disk
// with a few KiB left); a plain file write that failed with ENOSPC or EDQUOT.
//
// How the store says it (LocalSessionStore::SayDiskFullLocked, in full_disk.cpp): once,
// naming the folder, the space left on its file system and what to do, on standard error, in
// the crash log and the event log (`local_store.disk_full`), and kept for the diagnostics' last
// error while the writes there fail for want of room (LocalSessionStore::DiskFullNotice). It is
// said again only when it changes: a file system said to be full that has had room again (a
// write there went in with kRoomAgainBytes or more left) and then fills up once more, or another
// file system that fills up. A disk that stays nearly full, where a small write goes in now and
// then between refused ones, is said once.

#include <sqlite3.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace omb {

// Whether `rc`, the result of a call on `db` that failed, means that the disk is full. Asked
// right after the failing call: the system error is the connection's last one.
bool IsDiskFull(sqlite3* db, int rc);
// Whether `error`, the errno of a plain file write (or create, rename, sync) that failed, means
// that the disk is full.
bool IsDiskFullErrno(int error);

// The space left to this user on the file system holding `path` (a file or folder; the nearest
// folder that exists is asked); nullopt when it cannot be told.
std::optional<std::uint64_t> SpaceLeft(const std::filesystem::path& path);
// "0 bytes", "512 bytes", "24 KiB", "1.5 MiB", "3.2 GiB".
std::string SpaceText(std::uint64_t bytes);

// The spells of a full disk, one per file system: begun by a write refused for want of room,
// over once a write went in with kRoomAgainBytes or more left. Not thread-safe (the store's
// mutex guards it).
class DiskFullSpells {
 public:
  static constexpr std::uint64_t kRoomAgainBytes = 8ull << 20;

  // A write under `folder` failed for want of room. True when that begins a spell (it is to be
  // said now, as `line`, which the spell keeps); false while the spell goes on.
  bool Failed(const std::filesystem::path& folder, const std::string& line);
  // A write under `folder` went in: the writes there no longer fail; the spell is over when
  // kRoomAgainBytes or more are left. Cheap while no spell goes on.
  void Wrote(const std::filesystem::path& folder);
  // The line of a spell whose writes fail now; empty when none does.
  std::string Notice() const;
  bool Empty() const { return spells_.empty(); }
  // Forgets every spell (the store closes).
  void Clear() { spells_.clear(); }

 private:
  struct Spell {
    bool failing = false;  // its last write failed
    std::string line;      // what was said when it began
  };
  static dev_t DeviceOf(const std::filesystem::path& folder);
  std::map<dev_t, Spell> spells_;
};

}  // namespace omb
