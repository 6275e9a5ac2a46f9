#pragma once
// File writes that are never seen half-done, and whole-line appends.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Writes `bytes` to "<path>.tmp", checks every write, fsyncs the file, renames it over `path`
// and fsyncs the folder. On any failure the old file is left as it was, the temporary file is
// removed and false comes back (with a reason in `error`).
bool WriteFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                         std::string* error = nullptr);

// Appends `line` (the caller adds the line break) with one write(2) on an O_APPEND
// descriptor, so lines from several writers never interleave. The file is created 0600.
bool AppendToFile(const std::filesystem::path& path, std::string_view line);

// The whole file, or nothing when it cannot be read.
std::optional<std::string> ReadFile(const std::filesystem::path& path);

}  // namespace platform
