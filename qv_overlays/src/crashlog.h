#pragma once
// The overlay host's lines in the shared crash log, and its internal fatal errors: a broken
// assumption (an index out of range, a failed allocation, a result that must not fail) writes
// one line naming the thread, the source location and the message, reports on standard
// error and ends the process at once.

#include <cstddef>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

namespace qv::crashlog {

// Appends "<local time> [olay] <message>\n" to <app-data root>/Quorvalen/logs/crash.log as one
// write, creating the folders. Reports nothing; a line that cannot be written is lost.
void append_line(std::string_view message);

// Once per process: writes "host de overlays arrancado". The fatal-error path below needs no
// installing: it works from the first call, before any host exists.
void install_fatal_error_hook();

// The fatal-error path: writes "PANIC hilo=<thread> en <file>:<line> :: <message>", reports
// the error on standard error and aborts (SIGABRT at its default action). Builds the line in
// a fixed buffer. A fatal error raised while the same thread is inside it aborts at once.
[[noreturn]] void fatal_error_hook(std::string_view message, const char* file, std::uint32_t line) noexcept;

[[noreturn]] inline void fatal(std::string_view message,
                               std::source_location where = std::source_location::current()) noexcept {
  fatal_error_hook(message, where.file_name(), where.line());
}

// For a catch-all block: the exception in flight as the message ("<payload no textual>" for
// anything that is not an exception or a text).
[[noreturn]] void fatal_current_exception(
    std::source_location where = std::source_location::current()) noexcept;

// Runs a thread body or a flat C function body; an exception that escapes it is fatal.
template <typename F>
decltype(auto) guarded(F&& body, std::source_location where = std::source_location::current()) noexcept {
  try {
    return body();
  } catch (...) {
    fatal_current_exception(where);
  }
}

// "index out of bounds: the len is <len> but the index is <index>"
void index_message(char* out, std::size_t cap, std::size_t len, std::size_t index) noexcept;

// Bounds-checked element access whose failure is an internal fatal error.
template <typename Container>
decltype(auto) checked_at(Container& c, std::size_t index,
                          std::source_location where = std::source_location::current()) noexcept {
  if (index >= c.size()) {
    char msg[96];
    index_message(msg, sizeof msg, c.size(), index);
    fatal(msg, where);
  }
  return c[index];
}

// The crash-log line as append_line writes it, without the line break.
std::string format_line(std::string_view message);

}  // namespace qv::crashlog
