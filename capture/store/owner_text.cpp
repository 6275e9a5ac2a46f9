#include "capture/store/owner_text.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace omb {

namespace fs = std::filesystem;

namespace {

// The owner and mode of `path` or the nearest folder above it, as WithOwnerAndMode says them
// after its "; ". Empty when nothing can be looked at.
std::string OwnerAndMode(const fs::path& path) {
  fs::path at = path;
  struct stat st {};
  while (::lstat(at.c_str(), &st) != 0) {
    if (!at.has_parent_path() || at.parent_path() == at) return {};
    at = at.parent_path();
  }
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return (at == path ? std::string("it") : at.string()) + " is owned by " + UserText(st.st_uid) +
         " with mode " + mode + ", and this program runs as " + UserText(::geteuid());
}

}  // namespace

std::string UserText(uid_t uid) {
  std::string buffer(4096, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr) {
    return std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
  }
  return "uid " + std::to_string(uid);
}

std::string WithOwnerAndMode(std::string said, const fs::path& path) {
  if (const std::string owner = OwnerAndMode(path); !owner.empty()) said += "; " + owner;
  return said;
}

}  // namespace omb
