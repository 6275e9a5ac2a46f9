#include "capture/store/disk_space.h"

#include <fcntl.h>
#include <sys/quota.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iterator>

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

NoRoom NoRoomOfErrno(int error) {
  switch (error) {
    case ENOSPC: return NoRoom::kDiskFull;
    case EDQUOT: return NoRoom::kQuota;
    default: return NoRoom::kNone;
  }
}

NoRoom NoRoomOf(sqlite3* db, int rc) {
  switch (rc & 0xff) {
    case SQLITE_FULL:
      return NoRoom::kDiskFull;
    case SQLITE_IOERR: {
      if (db == nullptr) return NoRoom::kNone;
      if (const NoRoom why = NoRoomOfErrno(sqlite3_system_errno(db)); why != NoRoom::kNone) {
        return why;
      }
      // A write of the WAL that fails as a transaction commits leaves the connection's system
      // error as it was (SQLite loads it only for a statement's own failures); the WAL file
      // keeps the errno of its failed write.
      if (sqlite3_extended_errcode(db) != SQLITE_IOERR_WRITE) return NoRoom::kNone;
      sqlite3_file* wal = nullptr;
      int error = 0;
      if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &wal) != SQLITE_OK ||
          wal == nullptr || wal->pMethods == nullptr ||
          wal->pMethods->xFileControl(wal, SQLITE_FCNTL_LAST_ERRNO, &error) != SQLITE_OK) {
        return NoRoom::kNone;
      }
      return NoRoomOfErrno(error);
    }
    default:
      return NoRoom::kNone;
  }
}

std::optional<std::uint64_t> SpaceLeft(const fs::path& path) {
  struct statvfs vfs {};
  if (::statvfs(Existing(path).c_str(), &vfs) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

std::optional<std::uint64_t> QuotaLeft(const fs::path& path) {
#ifdef SYS_quotactl_fd
  // One call on the folder itself: no device to look up, and an answer at once on a file system
  // without quotas.
  const int fd = ::open(Existing(path).c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct dqblk quota {};
  const long rc = ::syscall(SYS_quotactl_fd, static_cast<unsigned>(fd),
                            static_cast<unsigned>(QCMD(Q_GETQUOTA, USRQUOTA)), ::geteuid(), &quota);
  ::close(fd);
  if (rc != 0 || (quota.dqb_valid & QIF_BLIMITS) == 0 || (quota.dqb_valid & QIF_SPACE) == 0) {
    return std::nullopt;
  }
  // The hard limit, and the soft one once its grace is over: writes past it are refused then.
  std::optional<std::uint64_t> limit;
  if (quota.dqb_bhardlimit != 0) limit = quota.dqb_bhardlimit * QIF_DQBLKSIZE;
  if (quota.dqb_bsoftlimit != 0 && quota.dqb_btime != 0 &&
      quota.dqb_btime <= static_cast<std::uint64_t>(std::time(nullptr))) {
    const std::uint64_t soft = quota.dqb_bsoftlimit * QIF_DQBLKSIZE;
    limit = limit ? std::min(*limit, soft) : soft;
  }
  if (!limit) return std::nullopt;
  return quota.dqb_curspace >= *limit ? 0 : *limit - quota.dqb_curspace;
#else
  (void)path;
  return std::nullopt;
#endif
}

std::optional<std::uint64_t> RoomLeft(NoRoom why, const fs::path& path) {
  return why == NoRoom::kQuota ? QuotaLeft(path) : SpaceLeft(path);
}

std::string NoRoomText(NoRoom why, const fs::path& folder) {
  return why == NoRoom::kQuota
             ? "the disk quota on the file system holding " + folder.string() + " is used up"
             : "the disk holding " + folder.string() + " is full";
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

bool DiskFullSpells::Failed(const fs::path& folder, NoRoom why, const std::string& line) {
  const auto [it, begun] = spells_.try_emplace({DeviceOf(folder), why});
  it->second.failing = true;
  if (begun) it->second.line = line;
  return begun;
}

void DiskFullSpells::Wrote(const fs::path& folder) {
  if (spells_.empty()) return;
  const dev_t device = DeviceOf(folder);
  for (auto it = spells_.begin(); it != spells_.end();) {
    if (it->first.first != device) {
      ++it;
      continue;
    }
    it->second.failing = false;
    const std::optional<std::uint64_t> left = RoomLeft(it->first.second, folder);
    it = left && *left >= kRoomAgainBytes ? spells_.erase(it) : std::next(it);
  }
}

NoRoom DiskFullSpells::Failing() const {
  for (const auto& [key, spell] : spells_) {
    if (spell.failing) return key.second;
  }
  return NoRoom::kNone;
}

std::string DiskFullSpells::Notice() const {
  for (const auto& [key, spell] : spells_) {
    if (spell.failing) return spell.line;
  }
  return {};
}

}  // namespace omb
