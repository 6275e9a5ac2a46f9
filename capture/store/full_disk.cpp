// The store's one saying of a full disk (see disk_space.h): once a spell, wherever its writes
// meet it, and kept for the diagnostics while they fail.

#include <nlohmann/json.hpp>

#include "capture/store/disk_space.h"
#include "capture/store/store.h"

namespace omb {

namespace fs = std::filesystem;

namespace {

// What a full disk means for the store's writes that wait for room.
constexpr const char* kWhileFull =
    "nothing waiting to be uploaded is lost meanwhile: the uploads wait and go on by themselves "
    "once there is room, and what is being recorded waits in memory (about a minute of driving; "
    "then its oldest samples go)";

}  // namespace

void LocalSessionStore::SayDiskFullLocked(const fs::path& written_in, const std::string& what,
                                          const std::string& meanwhile) {
  const fs::path folder = written_in.empty() ? fs::path(".") : written_in;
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

void LocalSessionStore::SayQueueDiskFullLocked() {
  SayDiskFullLocked(path_.parent_path(),
                    "the queue database " + path_.filename().string() + " cannot be written");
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
