// The store's one saying of a full disk or a used-up quota (see disk_space.h): once a spell,
// wherever its writes meet it, and kept for the diagnostics while they fail.

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "capture/store/disk_space.h"
#include "capture/store/owner_text.h"
#include "capture/store/store.h"

namespace omb {

namespace fs = std::filesystem;

namespace {

// What want of room means for the store's writes that wait for it.
constexpr const char* kWhileFull =
    "nothing waiting to be uploaded is lost meanwhile: the uploads wait and go on by themselves "
    "once there is room. What is being recorded waits in memory (about a minute of driving; then "
    "its oldest samples go) and goes in once there is room: stopping the program before then "
    "loses it, and its session is not uploaded";

}  // namespace

void LocalSessionStore::SayDiskFullLocked(NoRoom why, const fs::path& written_in,
                                          const std::string& what, const std::string& meanwhile) {
  const fs::path folder = written_in.empty() ? fs::path(".") : written_in;
  const bool quota = why == NoRoom::kQuota;
  // A quota is no full disk: the room the file system has left is not this user's to take.
  const std::optional<std::uint64_t> left = RoomLeft(why, folder);
  // Asked at every failed try while the writes fail: the user is looked up once.
  static const std::string user = UserText(::geteuid());
  const std::string line =
      (quota ? "the disk quota of " + user + " on the file system holding " + folder.string() +
                   " is used up" + (left ? " (" + SpaceText(*left) + " of it left)" : "")
             : "the disk holding " + folder.string() + " is full (" +
                   (left ? SpaceText(*left) + " left"
                         : std::string("the space left cannot be told")) +
                   ")") +
      ": " + what + ". " +
      (quota ? "Free some space there that " + user + " owns, or ask for a larger quota; "
             : std::string("Free some space there; ")) +
      (meanwhile.empty() ? kWhileFull : meanwhile);
  const bool begun = disk_full_spells_.Failed(folder, why, line);
  {
    std::lock_guard<std::mutex> lock(status_mutex_);
    disk_full_notice_ = disk_full_spells_.Notice();
  }
  if (!begun) return;
  nlohmann::json fields = {{"error", line},
                           {"folder", folder.string()},
                           {"cause", quota ? "quota" : "disk_full"}};
  // What is left of what ran out: the file system's space is no figure for a quota.
  fields[quota ? "quota_left" : "space_left"] =
      left ? nlohmann::json(*left) : nlohmann::json(nullptr);
  SayLocked("local_store.disk_full", std::move(fields), "error", line);
}

void LocalSessionStore::SayQueueDiskFullLocked(NoRoom why) {
  SayDiskFullLocked(why, path_.parent_path(),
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
