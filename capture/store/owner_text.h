#pragma once
// How a file this program may not use is said: who owns it and with what mode, and who this
// program runs as (what a user needs to give it back, or to start the program as).

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace omb {

// A user as "name (uid N)", or "uid N" when the system has no name for it.
std::string UserText(uid_t uid);

// `said` (what keeps this program from using `path`), then "; <it|folder> is owned by <user>
// with mode <mode>, and this program runs as <user>": the owner and mode of `path`, or of the
// nearest folder above it that can be looked at (the one that keeps it out of reach), named when
// it is not `path` itself. `said` alone when nothing can be looked at.
std::string WithOwnerAndMode(std::string said, const std::filesystem::path& path);

}  // namespace omb
