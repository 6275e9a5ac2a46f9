#pragma once
// Which programs are running.

#include <span>
#include <string_view>

namespace platform {

// True when the file name of some running process's argv[0] equals one of `names`, ignoring
// ASCII case. The file name is the part after the last '/' or '\\' (programs run through a
// Windows compatibility layer show Windows paths there).
bool IsProcessRunning(std::span<const std::string_view> names);

}  // namespace platform
