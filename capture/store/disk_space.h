#pragma once
// Want of room under the store's folders: a full disk, or a used-up disk quota, told apart from
// the other reasons a write fails and from each other, and said as one thing.
//
// What counts: SQLite's SQLITE_FULL (a full disk); an SQLite I/O error whose system error is
// ENOSPC (a full disk: SQLite says "disk I/O error" when its shared-memory file cannot grow, as
// on a disk with a few KiB left) or EDQUOT (a used-up quota: SQLite takes any failed write but
// ENOSPC for an I/O error), the system error being the connection's or, for a write of the WAL
// at a commit, the WAL file's; a plain file write that failed with ENOSPC or EDQUOT.
//
// How the store says it (LocalSessionStore::SayDiskFullLocked, in full_disk.cpp): once,
// naming the folder, what is left (of the file system's space, or of the user's quota there)
// and what to do, on standard error, in the crash log and the event log (`local_store.disk_full`,
// whose `cause` tells the two apart), and kept for the diagnostics' last error while the writes
// there fail for want of room (LocalSessionStore::DiskFullNotice). It is said again only when it
// changes: a file system (or a quota) said to be full that has had room again (a write there
// went in with kRoomAgainBytes or more left of it) and then fills up once more, or another file
// system that fills up. A disk that stays nearly full, where a small write goes in now and then
// between refused ones, is said once; so is a used-up quota whose figure cannot be read.

#include <sqlite3.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace omb {

// Why a write found no room, if it did.
enum class NoRoom : std::uint8_t {
  kNone,
  kDiskFull,  // the file system is full
  kQuota,     // this user's disk quota on it is used up
};

// Whether `rc`, the result of a call on `db` that failed, means that there is no room, and
// which. Asked right after the failing call: the system error is the connection's last one.
NoRoom NoRoomOf(sqlite3* db, int rc);
// The same for `error`, the errno of a plain file write (or create, rename, sync) that failed.
NoRoom NoRoomOfErrno(int error);

// The space left to this user on the file system holding `path` (a file or folder; the nearest
// folder that exists is asked); nullopt when it cannot be told.
std::optional<std::uint64_t> SpaceLeft(const std::filesystem::path& path);
// What is left of this user's disk quota (its block limit) on the file system holding `path`;
// nullopt when no such limit can be read there (no quota, or a file system that cannot tell).
std::optional<std::uint64_t> QuotaLeft(const std::filesystem::path& path);
// What is left of what `why` ran out of (QuotaLeft for a quota, else SpaceLeft).
std::optional<std::uint64_t> RoomLeft(NoRoom why, const std::filesystem::path& path);
// Want of room under `folder` in a few words: "the disk holding <folder> is full", or "the disk
// quota on the file system holding <folder> is used up" (`why` not kNone).
std::string NoRoomText(NoRoom why, const std::filesystem::path& folder);
// "0 bytes", "512 bytes", "24 KiB", "1.5 MiB", "3.2 GiB".
std::string SpaceText(std::uint64_t bytes);

// The spells of a full disk, one per file system and cause: begun by a write refused for want of
// room, over once a write went in with kRoomAgainBytes or more left (of the file system's space,
// or of the quota: a quota whose figure cannot be read stays used up). Not thread-safe (the
// store's mutex guards it).
class DiskFullSpells {
 public:
  static constexpr std::uint64_t kRoomAgainBytes = 8ull << 20;

  // A write under `folder` failed for want of room (`why`, not kNone). True when that begins a
  // spell (it is to be said now, as `line`, which the spell keeps); false while the spell goes
  // on.
  bool Failed(const std::filesystem::path& folder, NoRoom why, const std::string& line);
  // A write under `folder` went in: the writes there no longer fail; each spell there is over
  // when kRoomAgainBytes or more are left of what it ran out of. Cheap while no spell goes on.
  void Wrote(const std::filesystem::path& folder);
  // The line of a spell whose writes fail now; empty when none does.
  std::string Notice() const;
  // What such a spell ran out of; kNone when no spell's writes fail now.
  NoRoom Failing() const;
  bool Empty() const { return spells_.empty(); }
  // Forgets every spell (the store closes).
  void Clear() { spells_.clear(); }

 private:
  struct Spell {
    bool failing = false;  // its last write failed
    std::string line;      // what was said when it began
  };
  static dev_t DeviceOf(const std::filesystem::path& folder);
  std::map<std::pair<dev_t, NoRoom>, Spell> spells_;
};

}  // namespace omb
