#pragma once
// The structured event log: one JSON object per line in daily files, one file set per channel,
// with size rotation into numbered siblings and a retention sweep.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "capture/common/settings.h"

namespace omb {

enum class LogChannel : int { runtime = 0, upload = 1 };

struct LoggerStatus {
  std::string last_file;
  std::string capture_id;
  std::string session_key;
  std::string last_error;
  std::string track_resolution_source;
  std::string car_resolution_source;
  std::string session_context_source;
  std::string context_quality;
  bool accepted = false;
  bool driver_row_matched = false;
  bool session_row_matched = false;
  std::string auth_mode;
  std::string access_expires_at;
  std::string refresh_expires_at;
  std::string refresh_result;
};

class TelemetryLogger {
 public:
  // Creates the folder when logging is enabled. A logger without a folder writes nothing (never
  // into the process's current folder). A folder that cannot be created, or a record that
  // cannot be written, is reported once on stderr and kept as the status's last error until
  // a record is written again; the records meanwhile are dropped.
  explicit TelemetryLogger(LoggingSettings settings);
  TelemetryLogger(const TelemetryLogger&) = delete;
  TelemetryLogger& operator=(const TelemetryLogger&) = delete;

  // Writes one record. Never throws; a record that cannot be written is dropped.
  void Log(LogChannel channel, const std::string& event, nlohmann::json fields,
           const std::string& level = "info", bool flush = false);
  void LogRuntime(const std::string& event, nlohmann::json fields,
                  const std::string& level = "info", bool flush = false);
  void LogUpload(const std::string& event, nlohmann::json fields,
                 const std::string& level = "info", bool flush = false);

  LoggerStatus GetStatus() const;
  // The status's last error alone, assigned to `out` (which keeps its storage).
  void CopyLastError(std::string& out) const;
  // Clears the status's last error when it is `text`: what it said is over (another error
  // written since stays).
  void ClearLastError(const std::string& text);
  const LoggingSettings& settings() const { return settings_; }

 private:
  std::filesystem::path DailyLogPath(LogChannel channel) const;
  void PruneOldLogs() const;
  std::filesystem::path ResolveLogFile(LogChannel channel) const;
  void UpdateStatus(const nlohmann::json& record, const std::filesystem::path& path);
  // Under the mutex.
  void ReportUnwritable(const std::string& why);
  void ClearUnwritable();

  LoggingSettings settings_;
  mutable std::mutex mutex_;
  LoggerStatus status_;
  std::string unwritable_;  // the last error while the log cannot be written
  bool unwritable_reported_ = false;
};

// The current UTC time as "%Y-%m-%dT%H:%M:%SZ".
std::string FormatUtcNow();
// The same for a given time (the fraction of the second is dropped).
std::string FormatUtcTime(std::chrono::system_clock::time_point t);
// Whether `text` has the form FormatUtcTime writes ("0000-00-00T00:00:00Z", digits where the
// zeros stand).
bool IsUtcTimeText(std::string_view text);
// The time a text FormatUtcTime wrote stands for; none when `text` is not of its form or not a
// time (a month 13, say).
std::optional<std::chrono::system_clock::time_point> ParseUtcTime(std::string_view text);

// null for a value below 0 / an empty text.
nlohmann::json JsonIntOrNull(std::int32_t value);
nlohmann::json JsonStringOrNull(const std::string& text);

}  // namespace omb
