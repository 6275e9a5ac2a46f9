#include "capture/store/disk_space.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "capture/store/store.h"

namespace omb {

namespace fs = std::filesystem;

namespace {

// What a full disk means for the store's writes that wait for room.
constexpr const char* kWhileFull =
    "nothing waiting to be uploaded is lost meanwhile: the uploads wait and go on by themselves "
    "once there is room, and what is being recorded waits in memory (about a minute of driving; "
    "then its oldest samples go)";

// The path itself when it exists, else the nearest folder above it that does.
fs::path Existing(const fs::path& path) {
  fs::path p = path;
  struct stat st {};
  while (!p.empty() && ::stat(p.c_str(), &st) != 0) {
    const fs::path up = p.parent_path();
    if (up == p) break;
    p = up;
  }
  return p.empty() ? fs::path(".") : p;
}

}  // namespace

bool IsDiskFullErrno(int error) { return error == ENOSPC || error == EDQUOT; }

bool IsDiskFull(sqlite3* db, int rc) {
  switch (rc & 0xff) {
    case SQLITE_FULL:
      return true;
    case SQLITE_IOERR:
      return db != nullptr && IsDiskFullErrno(sqlite3_system_errno(db));
    default:
      return false;
  }
}

std::optional<std::uint64_t> SpaceLeft(const fs::path& path) {
  struct statvfs vfs {};
  if (::statvfs(Existing(path).c_str(), &vfs) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

std::string SpaceText(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  int unit = 0;
  while (value >= 1024.0 && unit < 3) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  // Whole units from 10 on, else one decimal (dropped when it is 0).
  if (value >= 10.0 || value == static_cast<double>(static_cast<std::uint64_t>(value))) {
    std::snprintf(text, sizeof text, "%.0f %s", value, units[unit]);
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  }
  return text;
}

dev_t DiskFullSpells::DeviceOf(const fs::path& folder) {
  struct stat st {};
  return ::stat(Existing(folder).c_str(), &st) == 0 ? st.st_dev : dev_t{0};
}

bool DiskFullSpells::Failed(const fs::path& folder, const std::string& line) {
  const auto [it, begun] = spells_.try_emplace(DeviceOf(folder));
  it->second.failing = true;
  if (begun) it->second.line = line;
  return begun;
}

void DiskFullSpells::Wrote(const fs::path& folder) {
  if (spells_.empty()) return;
  const auto it = spells_.find(DeviceOf(folder));
  if (it == spells_.end()) return;
  it->second.failing = false;
  const std::optional<std::uint64_t> left = SpaceLeft(folder);
  if (left && *left >= kRoomAgainBytes) spells_.erase(it);
}

std::string DiskFullSpells::Notice() const {
  for (const auto& [device, spell] : spells_) {
    if (spell.failing) return spell.line;
  }
  return {};
}

bool LocalSessionStore::NoteDiskFullLocked(sqlite3* db, int rc, const fs::path& folder,
                                           const std::string& what,
                                           const std::string& meanwhile) {
  if (!IsDiskFull(db, rc)) return false;
  SayDiskFullLocked(folder, what, meanwhile);
  return true;
}

bool LocalSessionStore::NoteDiskFullErrnoLocked(int error, const fs::path& folder,
                                                const std::string& what,
                                                const std::string& meanwhile) {
  if (!IsDiskFullErrno(error)) return false;
  SayDiskFullLocked(folder, what, meanwhile);
  return true;
}

void LocalSessionStore::SayDiskFullLocked(const fs::path& folder, const std::string& what,
                                          const std::string& meanwhile) {
  const std::optional<std::uint64_t> left = SpaceLeft(folder);
  const std::string line =
      "the disk holding " + folder.string() + " is full (" +
      (left ? SpaceText(*left) + " left" : std::string("the space left cannot be told")) +
      "): " + what + ". Free some space there; " + (meanwhile.empty() ? kWhileFull : meanwhile);
  const bool begun = disk_full_spells_.Failed(folder, line);
  {
    std::lock_guard<std::mutex> lock(status_mutex_);
    disk_full_notice_ = disk_full_spells_.Notice();
  }
  if (!begun) return;
  SayLocked("local_store.disk_full",
            {{"error", line},
             {"folder", folder.string()},
             {"space_left", left ? nlohmann::json(*left) : nlohmann::json(nullptr)}},
            "error", line);
}

void LocalSessionStore::NoteDiskWroteLocked(const fs::path& folder) {
  if (disk_full_spells_.Empty()) return;
  disk_full_spells_.Wrote(folder);
  std::string notice = disk_full_spells_.Notice();
  std::lock_guard<std::mutex> lock(status_mutex_);
  disk_full_notice_ = std::move(notice);
}

std::string LocalSessionStore::DiskFullNotice() const {
  std::lock_guard<std::mutex> lock(status_mutex_);
  return disk_full_notice_;
}

}  // namespace omb
