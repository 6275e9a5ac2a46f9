/*
 * Appends stamped lines to a log file and hooks the terminate path, so that an uncaught exception
 * is noted there before the process aborts. AppendCrashLog and OnTerminate share AppendLine, which
 * builds the line, waits for the mutex and appends; they differ in how long they wait.
 * InstallCrashHandler keeps the replaced handler in g_previous, from where OnTerminate calls it.
 * When CrashLogDirectory is empty, lines are dropped silently and dumps return false.
 */
#include "capture/common/crash_log.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <atomic>
#include <mutex>

#include "platform/clock.h"
#include "platform/file_io.h"
#include "platform/paths.h"

namespace omb {
namespace fs = std::filesystem;

namespace {

// Serialises this writer's lines. Timed, so that the terminate handler can give up waiting
// when the thread that terminates already holds it.
std::timed_mutex& CrashMutex() {
  static std::timed_mutex m;
  return m;
}

// Atomic because the thread that terminates need not be the one that installed the handler.
std::atomic<std::terminate_handler> g_previous{nullptr};

constexpr std::size_t kMaxRootLength = 520;

// Said once per process on standard error: the crash log is where faults are reported, so its
// own failure has nowhere else to go. The program goes on without it.
void ReportUnwritable(const fs::path& file, const std::string& why) {
  static std::atomic<bool> said{false};
  // exchange hands back the old value, so of several threads failing at once just one sees false
  // and prints.
  if (said.exchange(true)) return;
  std::fprintf(stderr, "quorvalen: cannot write the crash log %s (%s); going on without it\n",
               file.c_str(), why.c_str());
}

void AppendLine(std::string_view text, bool bounded_wait) {
  try {
    fs::path dir = CrashLogDirectory();
    if (dir.empty()) return;
    platform::EnsureDirectory(dir);
    // The stamp is taken before the wait for the mutex, so lines from competing threads can land
    // slightly out of time order.
    std::string line = FormatCrashLogLine(text);
    line += '\n';
    // The lock object remembers whether it got the mutex, so after a timed-out wait its destructor
    // does not unlock it.
    std::unique_lock<std::timed_mutex> lock(CrashMutex(), std::defer_lock);
    if (bounded_wait) {
      // Write the line anyway after the wait: a terminate must never hang.
      (void)lock.try_lock_for(std::chrono::milliseconds(200));
    } else {
      lock.lock();
    }
    const fs::path file = dir / "crash.log";
    std::string error;
    if (!platform::AppendToFile(file, line, &error)) ReportUnwritable(file, error);
  } catch (...) {
  }
}

}  // namespace

fs::path CrashLogDirectory() {
  fs::path root = platform::AppDataRoot();
  if (root.empty() || root.native().size() >= kMaxRootLength) return {};
  return root / "Quorvalen" / "logs";
}

std::string FormatCrashLogLine(std::string_view text) {
  platform::CivilTime t = platform::ToLocal(platform::UtcNow());
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02u %02u:%02u:%02u.%03u",
                static_cast<unsigned>(t.tm.tm_year + 1900), static_cast<unsigned>(t.tm.tm_mon + 1),
                static_cast<unsigned>(t.tm.tm_mday), static_cast<unsigned>(t.tm.tm_hour),
                static_cast<unsigned>(t.tm.tm_min), static_cast<unsigned>(t.tm.tm_sec),
                static_cast<unsigned>(t.millisecond));
  std::string line = stamp;
  line += " [nvx] ";
  line += text;
  return line;
}

void AppendCrashLog(std::string_view text) { AppendLine(text, false); }

void OnTerminate() {
  std::string message = "excepcion no capturada (sin detalle)";
  // Null when terminate was called with no exception in flight; the default message then stands.
  // Rethrowing is how the type and what() are reached.
  if (std::exception_ptr ex = std::current_exception()) {
    try {
      std::rethrow_exception(ex);
    } catch (const std::exception& e) {
      message = std::string("excepcion no capturada: ") + e.what();
    } catch (...) {
      message = "excepcion no capturada de tipo desconocido";
    }
  }
  AppendLine("TERMINATE " + message, true);
  if (std::terminate_handler prev = g_previous.load()) prev();
  // Reached when there is no previous handler or it returned. Restoring the default action keeps
  // an installed SIGABRT handler from running on the abort.
  std::signal(SIGABRT, SIG_DFL);
  std::abort();
}

void InstallCrashHandler() {
  std::terminate_handler prev = std::set_terminate(&OnTerminate);
  // A repeated install gets OnTerminate itself back; storing that would make the handler call
  // itself without end.
  if (prev != &OnTerminate) g_previous.store(prev);
  AppendCrashLog("motor de captura arrancado");
}

void InstallCrashHandlerOnce() {
  static std::once_flag once;
  std::call_once(once, InstallCrashHandler);
}

bool DumpDiagnosticFile(const std::string& name, std::string_view text) {
  fs::path dir = CrashLogDirectory();
  // The name is joined to the folder, so separators, the dot names and an embedded NUL are refused
  // to keep the file directly inside it.
  if (dir.empty() || name.empty() || name == "." || name == ".." ||
      name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
    return false;
  }
  platform::EnsureDirectory(dir);
  if (!platform::WriteFileAtomically(dir / name, text)) return false;
  AppendCrashLog("volcado " + name + " (" + std::to_string(text.size()) + " bytes)");
  return true;
}

}  // namespace omb
