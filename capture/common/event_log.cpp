/*
 * Writes telemetry events as one JSON object per line into daily files per channel, and keeps a
 * status summary of what was last logged. LogRuntime and LogUpload feed Log, which builds the
 * record without the lock, then under mutex_ prunes old files, picks a file with room, appends and
 * updates status_. ReportUnwritable and ClearUnwritable bracket a spell of failed writes and
 * expect the caller to hold mutex_, as does UpdateStatus. A failed write drops the record and does
 * not reach the caller. The free functions convert between time points and a fixed UTC text form.
 */
#include "capture/common/event_log.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "platform/clock.h"
#include "platform/file_io.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace omb {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The prefixes must keep starting with "iracing-", since IsLogFileName picks the files to prune by
// it.
const char* ChannelPrefix(LogChannel channel) {
  switch (channel) {
    case LogChannel::runtime: return "iracing-runtime-";
    case LogChannel::upload: return "iracing-upload-";
  }
  return "iracing-";
}

bool IsLogFileName(const std::string& name) {
  constexpr std::string_view kPrefix = "iracing-";
  constexpr std::string_view kSuffix = ".ndjson";
  return name.size() >= kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) &&
         name.ends_with(kSuffix);
}

// True when the file is missing or smaller than the limit; a size that cannot be read is full.
bool HasRoom(const fs::path& p, std::uintmax_t limit) {
  std::error_code ec;
  if (!fs::exists(p, ec) || ec) return true;
  std::uintmax_t size = fs::file_size(p, ec);
  // The limit is a threshold for starting a line, not a cap: a file one byte below it still takes
  // a whole record.
  return !ec && size < limit;
}

// Declared without a body, so a field type without its own specialisation fails to build. A
// missing key or another JSON type leaves `out` as it was.
template <typename T>
void CopyIf(const json& record, const char* key, T& out);

template <>
void CopyIf<std::string>(const json& record, const char* key, std::string& out) {
  auto it = record.find(key);
  if (it != record.end() && it->is_string()) out = it->get<std::string>();
}

template <>
void CopyIf<bool>(const json& record, const char* key, bool& out) {
  auto it = record.find(key);
  if (it != record.end() && it->is_boolean()) out = it->get<bool>();
}

}  // namespace

std::string FormatUtcTime(std::chrono::system_clock::time_point t) {
  return platform::FormatTime(platform::ToUtc(t).tm, "%Y-%m-%dT%H:%M:%SZ");
}

std::string FormatUtcNow() { return FormatUtcTime(platform::UtcNow()); }

bool IsUtcTimeText(std::string_view text) {
  static constexpr std::string_view kForm = "0000-00-00T00:00:00Z";
  if (text.size() != kForm.size()) return false;
  for (std::size_t i = 0; i < kForm.size(); ++i) {
    // A '0' in the form stands for a digit, and other characters must match exactly. ParseUtcTime
    // relies on this when it reads fields at fixed positions.
    if (kForm[i] == '0' ? !platform::IsAsciiDigit(text[i]) : text[i] != kForm[i]) return false;
  }
  return true;
}

std::optional<std::chrono::system_clock::time_point> ParseUtcTime(std::string_view text) {
  if (!IsUtcTimeText(text)) return std::nullopt;
  const auto number = [&](std::size_t at, std::size_t digits) {
    int n = 0;
    for (std::size_t i = at; i < at + digits; ++i) n = n * 10 + (text[i] - '0');
    return n;
  };
  std::tm tm{};
  tm.tm_year = number(0, 4) - 1900;
  tm.tm_mon = number(5, 2) - 1;
  tm.tm_mday = number(8, 2);
  tm.tm_hour = number(11, 2);
  tm.tm_min = number(14, 2);
  tm.tm_sec = number(17, 2);
  // The form check proves digits, not ranges: "2026-13-01T00:00:00Z" gets this far and is refused
  // for its month. Second 60 passes, as a leap second is written that way.
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 ||
      tm.tm_min > 59 || tm.tm_sec > 60) {
    return std::nullopt;
  }
  return std::chrono::system_clock::time_point(
      std::chrono::seconds(platform::UtcTmToEpochSeconds(tm)));
}

// Negative numbers stand for "no value" and become null; 0 is kept as a number.
json JsonIntOrNull(std::int32_t value) { return value < 0 ? json(nullptr) : json(value); }

json JsonStringOrNull(const std::string& text) {
  return text.empty() ? json(nullptr) : json(text);
}

TelemetryLogger::TelemetryLogger(LoggingSettings settings) : settings_(std::move(settings)) {
  if (!settings_.enabled) return;
  std::string error;
  // Nothing else can use the object yet, but ReportUnwritable works on state guarded by this
  // mutex.
  std::lock_guard<std::mutex> lock(mutex_);
  if (settings_.dir.empty()) {
    ReportUnwritable("no folder for it");
  } else if (!platform::EnsureDirectory(settings_.dir, &error)) {
    ReportUnwritable("cannot create its folder " + error);
  }
}

void TelemetryLogger::ReportUnwritable(const std::string& why) {
  // The first reason of a spell is kept: later ones are mostly its consequences.
  if (unwritable_.empty()) unwritable_ = "event log: " + why;
  status_.last_error = unwritable_;
  // This flag outlives ClearUnwritable, so a later spell shows up in the status but not on
  // standard error again.
  if (unwritable_reported_) return;
  unwritable_reported_ = true;
  std::fprintf(stderr, "quorvalen: %s; events are not logged, recording goes on\n", unwritable_.c_str());
}

void TelemetryLogger::ClearUnwritable() {
  if (unwritable_.empty()) return;
  // The status may meanwhile hold an error taken from a record; that one is not this spell's to
  // clear.
  if (status_.last_error == unwritable_) status_.last_error.clear();
  unwritable_.clear();
}

void TelemetryLogger::LogRuntime(const std::string& event, json fields, const std::string& level,
                                 bool flush) {
  Log(LogChannel::runtime, event, std::move(fields), level, flush);
}

void TelemetryLogger::LogUpload(const std::string& event, json fields, const std::string& level,
                                bool flush) {
  Log(LogChannel::upload, event, std::move(fields), level, flush);
}

void TelemetryLogger::Log(LogChannel channel, const std::string& event, json fields,
                          const std::string& level, bool /*flush*/) {
  // Each record is one write(2) on a file opened for it, so it is on disk when Log returns:
  // the flush request needs nothing more.
  if (!settings_.enabled) return;
  try {
    // The loop below asks for keys, which a JSON array does not have, so anything but an object is
    // replaced by an empty one.
    if (!fields.is_object()) fields = json::object();
    json record = json::object();
    record["ts_utc"] = FormatUtcNow();
    record["event"] = event;
    record["level"] = level;
    // These keys are present in each record, with the caller's value or the fallback, so a reader
    // can count on finding them.
    auto take = [&](const char* key, json fallback) {
      auto it = fields.find(key);
      record[key] = it != fields.end() ? *it : std::move(fallback);
    };
    take("session_key", nullptr);
    take("capture_id", nullptr);
    take("sim", "iracing");
    record["thread"] = std::to_string(static_cast<long>(::syscall(SYS_gettid)));
    for (auto it = fields.begin(); it != fields.end(); ++it) {
      // Names already set win: a caller's own "level" or "ts_utc" field is dropped, not merged.
      if (!record.contains(it.key())) record[it.key()] = std::move(it.value());
    }
    // Texts from outside may hold invalid UTF-8: they are written with U+FFFD in place.
    std::string line = record.dump(-1, ' ', false, json::error_handler_t::replace);
    // dump with indent -1 stays on one line and escapes line breaks inside strings, so this is the
    // record's sole line break.
    line += '\n';

    // Choosing a file and appending to it share one lock, so another thread of this logger cannot
    // fill the file in between. Records were stamped earlier and may be written slightly out of
    // order.
    std::lock_guard<std::mutex> lock(mutex_);
    if (settings_.dir.empty()) return;
    PruneOldLogs();
    fs::path path = ResolveLogFile(channel);
    std::string error;
    if (!platform::AppendToFile(path, line, &error)) {
      ReportUnwritable("cannot write " + path.string() + ": " + error);
      return;
    }
    // A write that succeeds ends the spell, so the next failure can record its own reason.
    ClearUnwritable();
    UpdateStatus(record, path);
  } catch (...) {
    // Out of memory or a file-system failure: the record is dropped.
  }
}

void TelemetryLogger::ClearLastError(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Cleared only while it is still the text the caller means, so a newer error survives.
  if (status_.last_error == text) status_.last_error.clear();
}

LoggerStatus TelemetryLogger::GetStatus() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

void TelemetryLogger::CopyLastError(std::string& out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  out = status_.last_error;
}

fs::path TelemetryLogger::DailyLogPath(LogChannel channel) const {
  // The file's date is local while ts_utc is UTC: at two hours east, a record stamped 23:30Z goes
  // into the next day's file.
  std::string date = platform::FormatTime(platform::ToLocal(platform::UtcNow()).tm, "%Y%m%d");
  return settings_.dir / (std::string(ChannelPrefix(channel)) + date + ".ndjson");
}

fs::path TelemetryLogger::ResolveLogFile(LogChannel channel) const {
  fs::path base = DailyLogPath(channel);
  const std::uintmax_t limit =
      static_cast<std::uintmax_t>(settings_.max_file_mb < 1 ? 1 : settings_.max_file_mb) *
      1048576u;
  if (HasRoom(base, limit)) return base;
  const std::string stem = base.stem().string();
  const std::string ext = base.extension().string();
  // The lowest number with room is taken, as in iracing-upload-20260301-1.ndjson. With 999 full
  // files the base is returned and grows past the limit.
  for (int n = 1; n <= 999; ++n) {
    fs::path candidate = base.parent_path() / (stem + "-" + std::to_string(n) + ext);
    if (HasRoom(candidate, limit)) return candidate;
  }
  return base;
}

void TelemetryLogger::PruneOldLogs() const {
  // Zero or less keeps the logs forever. Otherwise the sweep runs before each record and covers
  // both channels.
  if (settings_.retention_days <= 0) return;
  std::error_code ec;
  if (!fs::is_directory(settings_.dir, ec)) return;
  fs::directory_iterator it(settings_.dir, ec);
  if (ec) return;
  const auto now = platform::UtcNow();
  const auto max_hours = static_cast<std::int64_t>(settings_.retention_days) * 24;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;  // the sweep ends; the record is still written
    const fs::directory_entry& entry = *it;
    if (!IsLogFileName(entry.path().filename().string())) continue;
    if (!entry.is_regular_file(ec) || ec) continue;
    auto written = entry.last_write_time(ec);
    if (ec) continue;
    auto written_sys = std::chrono::file_clock::to_sys(written);
    auto hours = std::chrono::duration_cast<std::chrono::hours>(now - written_sys).count();
    // Age comes from the last write, not the date in the name, and counts whole hours: with 7 days
    // the limit is 168, so a file goes once 169 hours have passed. A failed removal is ignored and
    // tried again at the next record.
    if (hours > max_hours) fs::remove(entry.path(), ec);
  }
}

void TelemetryLogger::UpdateStatus(const json& record, const fs::path& path) {
  status_.last_file = path.string();
  // Null or absent fields change nothing, so the status keeps the last known value across records
  // that lack it.
  CopyIf(record, "capture_id", status_.capture_id);
  CopyIf(record, "session_key", status_.session_key);
  CopyIf(record, "http_error", status_.last_error);
  // Runs after http_error, so a non-empty "error" wins when a record has both. An empty "error" is
  // ignored, whereas an empty http_error text clears the last error.
  if (auto it = record.find("error");
      it != record.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
    status_.last_error = it->get<std::string>();
  }
  CopyIf(record, "track_resolution_source", status_.track_resolution_source);
  CopyIf(record, "car_resolution_source", status_.car_resolution_source);
  CopyIf(record, "session_context_source", status_.session_context_source);
  CopyIf(record, "context_quality", status_.context_quality);
  CopyIf(record, "accepted", status_.accepted);
  CopyIf(record, "driver_row_matched", status_.driver_row_matched);
  CopyIf(record, "session_row_matched", status_.session_row_matched);
  CopyIf(record, "auth_mode", status_.auth_mode);
  CopyIf(record, "access_expires_at", status_.access_expires_at);
  CopyIf(record, "refresh_expires_at", status_.refresh_expires_at);
  CopyIf(record, "refresh_result", status_.refresh_result);
}

}  // namespace omb
