#pragma once
// File writes that are never seen half-done, and whole-line appends.

#include <cstddef>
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
// A write cut short (a full disk, a file-size limit) leaves no partial line: the file is cut
// back to where the line began, or, when another writer has appended since, the partial line
// is ended with a line break so the next record starts a line of its own. `error`, when given,
// gets the system's reason of a failure. The path may be anything a user can put there: it
// is opened without blocking and only a regular file is appended to (anything else, a FIFO
// with or without a reader included, fails at once with "not a regular file").
bool AppendToFile(const std::filesystem::path& path, std::string_view line, std::string* error = nullptr);

// The size cap of ReadFile when the caller gives none.
inline constexpr std::size_t kReadFileDefaultMaxBytes = std::size_t{64} << 20;

// The whole file, or nothing when it cannot be read. The path may be anything a user can put
// there: it is opened without blocking (a FIFO never hangs the caller), only a regular file is
// read, and a file larger than `max_bytes` counts as unreadable. `error`, when given, gets the
// reason of a failure: the system's text ("No such file or directory", "Is a directory",
// "File too large") or "not a regular file".
std::optional<std::string> ReadFile(const std::filesystem::path& path,
                                    std::size_t max_bytes = kReadFileDefaultMaxBytes,
                                    std::string* error = nullptr);

}  // namespace platform
