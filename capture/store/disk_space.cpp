#include "capture/store/disk_space.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>

namespace omb {

namespace fs = std::filesystem;

namespace {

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

}  // namespace omb
