/*
 * Writes time-stamped lines to the crash log and ends the process on a fatal error. Ordinary
 * messages go through append_line, which builds a string and swallows failures. Fatal ones end in
 * fatal_error_hook, which fills fixed buffers, writes the log line first, then the report on
 * standard error, and aborts. fatal_current_exception only turns the exception in flight into a
 * message for that hook. A per-thread flag stops the hook from running inside itself.
 */
#include "qv_overlays/src/crashlog.h"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "capture/common/crash_log.h"
#include "platform/clock.h"
#include "platform/file_io.h"
#include "platform/paths.h"
#include "platform/thread.h"

namespace qv::crashlog {
namespace {

constexpr std::string_view kTag = " [olay] ";
constexpr std::size_t kStampSize = 32;

// Set on entry to fatal_error_hook and not cleared, since that path ends the process. Being per
// thread, it doesn't silence a fatal error on another thread.
thread_local bool t_in_fatal = false;

// "2025-03-04 09:05:03.007", local time of the current clock.
std::string_view format_stamp(char (&out)[kStampSize]) noexcept {
  const platform::CivilTime t = platform::ToLocal(platform::UtcNow());
  int n = std::snprintf(out, sizeof out, "%04u-%02u-%02u %02u:%02u:%02u.%03u",
                        static_cast<unsigned>(t.tm.tm_year + 1900), static_cast<unsigned>(t.tm.tm_mon + 1),
                        static_cast<unsigned>(t.tm.tm_mday), static_cast<unsigned>(t.tm.tm_hour),
                        static_cast<unsigned>(t.tm.tm_min), static_cast<unsigned>(t.tm.tm_sec),
                        static_cast<unsigned>(t.millisecond));
  if (n < 0) n = 0;
  // snprintf returns the length it wanted, not what it stored, so the view is held to the buffer
  // less its terminator.
  return {out, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof out - 1)};
}

// Path and file calls may throw, and an exception leaving a noexcept function would terminate the
// process before the rest of the fatal path ran.
void write_line(std::string_view line) noexcept {
  try {
    const std::filesystem::path dir = omb::CrashLogDirectory();
    if (dir.empty()) return;
    platform::EnsureDirectory(dir);
    platform::AppendToFile(dir / "crash.log", line);
  } catch (...) {
  }
}

// Text gathered into a fixed buffer, cut when it is full.
class FixedText {
 public:
  FixedText& operator<<(std::string_view s) noexcept {
    // len_ stays at or below 4095, so this subtraction can't wrap; text beyond the room left is
    // dropped.
    const std::size_t n = std::min(s.size(), sizeof buf_ - 1 - len_);
    for (std::size_t i = 0; i < n; ++i) buf_[len_ + i] = s[i];
    len_ += n;
    return *this;
  }
  // Keeps room for a final line break.
  void end_line() noexcept {
    // In a full buffer the last character gives way to the line break.
    if (len_ == sizeof buf_ - 1) --len_;
    buf_[len_++] = '\n';
  }
  std::string_view view() const noexcept { return {buf_, len_}; }

 private:
  char buf_[4096];
  std::size_t len_ = 0;
};

void write_stderr(std::string_view s) noexcept {
  while (!s.empty()) {
    // write may take only part of the text, so the loop goes on with the rest; an error or zero
    // ends it.
    const ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

[[noreturn]] void die() noexcept {
  // A SIGABRT handler installed elsewhere would otherwise run first.
  std::signal(SIGABRT, SIG_DFL);
  std::abort();
}

}  // namespace

std::string format_line(std::string_view message) {
  char stamp[kStampSize];
  std::string line(format_stamp(stamp));
  line += kTag;
  line += message;
  return line;
}

void append_line(std::string_view message) {
  try {
    std::string line = format_line(message);
    line += '\n';
    write_line(line);
  } catch (...) {
  }
}

void install_fatal_error_hook() {
  static std::once_flag once;
  // append_line lets no exception out, so the flag counts as done even when the line could not be
  // written, and later calls don't retry.
  std::call_once(once, [] { append_line("host de overlays arrancado"); });
}

void fatal_error_hook(std::string_view message, const char* file, std::uint32_t line) noexcept {
  if (t_in_fatal) die();
  // Set before any other work, so that a fatal error raised by the steps below goes straight to
  // die().
  t_in_fatal = true;

  std::string_view thread = platform::CurrentThreadName();
  if (thread.empty()) thread = "<sin nombre>";
  char number[16];
  const int n = std::snprintf(number, sizeof number, "%u", static_cast<unsigned>(line));
  const std::string_view line_text(number, n > 0 ? static_cast<std::size_t>(n) : 0);
  const std::string_view file_text = file ? file : "<desconocido>";

  char stamp[kStampSize];
  FixedText text;
  text << format_stamp(stamp) << kTag << "PANIC hilo=" << thread << " en " << file_text << ":"
       << line_text << " :: " << message;
  text.end_line();
  write_line(text.view());

  // The standard report on standard error.
  FixedText report;
  report << "thread '" << thread << "' hit an internal fatal error at " << file_text << ":" << line_text
         << ":\n" << message;
  report.end_line();
  write_stderr(report.view());
  die();
}

void fatal_current_exception(std::source_location where) noexcept {
  std::string_view message = "<payload no textual>";
  // Rethrowing is how the type is found. With no exception in flight, a null text or another type,
  // the default message stays.
  const std::exception_ptr ex = std::current_exception();  // keeps the texts below alive
  if (ex) {
    try {
      std::rethrow_exception(ex);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (const char* s) {
      if (s) message = s;
    } catch (const std::string& s) {
      message = s;
    } catch (...) {
    }
  }
  fatal_error_hook(message, where.file_name(), where.line());
}

void index_message(char* out, std::size_t cap, std::size_t len, std::size_t index) noexcept {
  // The longest text, with two 20-digit numbers, is 90 characters and a terminator, which fits the
  // 96 bytes checked_at passes.
  std::snprintf(out, cap, "index out of bounds: the len is %zu but the index is %zu", len, index);
}

}  // namespace qv::crashlog
