#pragma once
// The crash log: time-stamped lines in <app-data root>/Quorvalen/logs/crash.log, shared with the
// overlay host, plus the process's terminate handler and diagnostic dumps beside the log.

#include <filesystem>
#include <string>
#include <string_view>

namespace omb {

// <app-data root>/Quorvalen/logs; empty when the root is unknown or too long.
std::filesystem::path CrashLogDirectory();

// Appends "<local time> [nvx] <text>\n" as one write. Never throws.
void AppendCrashLog(std::string_view text);

// Sets OnTerminate as the terminate handler (keeping the one it replaces) and notes it in the
// crash log. InstallCrashHandlerOnce runs it once per process.
void InstallCrashHandler();
void InstallCrashHandlerOnce();

// Writes the crash line for the exception in flight, calls the previous handler, aborts.
[[noreturn]] void OnTerminate();

// Stores `text` as the file `name` in the crash-log folder and notes it in the crash log.
// `name` must be a plain file name.
bool DumpDiagnosticFile(const std::string& name, std::string_view text);

// The line as AppendCrashLog writes it now (without the final line break).
std::string FormatCrashLogLine(std::string_view text);

}  // namespace omb
