/*
 * Works out per-user folders from environment variables and creates them when asked. RuntimeDir
 * falls back on QuorvalenDataDir, which extends AppDataRoot; an empty path along that chain means
 * no usable root. RuntimeDir makes its folder through EnsureDirectory before checking owner and
 * mode.
 */
#include "platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace platform {
namespace fs = std::filesystem;

std::string GetEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

fs::path AppDataRoot() {
  // Only absolute folders count: a relative one would follow the working folder.
  std::string v = GetEnv("LOCALAPPDATA");
  if (!v.empty() && v.front() == '/') return fs::path(v);
  v = GetEnv("XDG_DATA_HOME");
  if (!v.empty() && v.front() == '/') return fs::path(v);
  v = GetEnv("HOME");
  if (!v.empty()) return fs::path(v) / ".local" / "share";
  return {};
}

fs::path QuorvalenDataDir() {
  fs::path root = AppDataRoot();
  // An empty root must stay empty: joined with the name it would become a relative path.
  return root.empty() ? root : root / "Quorvalen";
}

bool EnsureDirectory(const fs::path& dir, std::string* error) {
  if (dir.empty()) {
    if (error) *error = "empty folder path";
    return false;
  }
  std::vector<fs::path> to_create;
  fs::path p = dir;
  std::error_code ec;
  // Collects missing folders deepest first, so the loop below runs backwards: with only /a
  // present, /a/b/c needs /a/b made before it.
  while (!p.empty() && !fs::exists(p, ec)) {
    to_create.push_back(p);
    fs::path parent = p.parent_path();
    if (parent == p) break;
    p = parent;
  }
  for (auto it = to_create.rbegin(); it != to_create.rend(); ++it) {
    // EEXIST is tolerated because another process may create the folder meanwhile; the final check
    // still rejects a plain file.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      if (error) *error = it->string() + ": " + std::strerror(errno);
      return false;
    }
  }
  if (!fs::is_directory(dir, ec)) {
    if (error) *error = dir.string() + ": not a folder";
    return false;
  }
  return true;
}

fs::path RuntimeDir(std::string* error) {
  fs::path dir;
  // Only an absolute XDG_RUNTIME_DIR counts, like the data roots.
  std::string xdg = GetEnv("XDG_RUNTIME_DIR");
  if (!xdg.empty() && xdg.front() == '/') {
    dir = fs::path(xdg) / "quorvalen";
  } else {
    fs::path base = QuorvalenDataDir();
    if (base.empty()) {
      if (error) *error = "no application-data folder";
      return {};
    }
    dir = base / "run";
  }
  if (!EnsureDirectory(dir, error)) return {};
  struct stat st{};
  // lstat does not follow a final link, so a link here fails the folder test.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    if (error) *error = dir.string() + ": not a folder of this user";
    return {};
  }
  // Mode 0755 leaves 055 under the mask and is tightened; 0700 leaves zero and skips chmod.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    if (error) *error = dir.string() + ": cannot restrict access";
    return {};
  }
  return dir;
}

fs::path ExecutableDir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path(ec);
  return exe.parent_path();
}

}  // namespace platform
