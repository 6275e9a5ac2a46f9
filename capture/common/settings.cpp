#include "capture/common/settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/file_io.h"
#include "platform/numeric.h"
#include "platform/paths.h"

namespace omb {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Typed reads of a present key. Doubles, booleans and strings take nlohmann's strict access
// (a double refuses a boolean); an integer takes any number, a fraction cut toward zero and
// saturated to 32 bits, and also true/false.
const json* Find(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

void ReadDouble(const json& obj, const char* key, double& out) {
  if (const json* v = Find(obj, key)) out = v->get<double>();
}

void ReadBool(const json& obj, const char* key, bool& out) {
  if (const json* v = Find(obj, key)) out = v->get<bool>();
}

void ReadString(const json& obj, const char* key, std::string& out) {
  if (const json* v = Find(obj, key)) out = v->get<std::string>();
}

void ReadInt(const json& obj, const char* key, std::int32_t& out) {
  const json* v = Find(obj, key);
  if (v == nullptr) return;
  constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  if (v->is_number_float()) {
    out = platform::saturating_cast<std::int32_t>(v->get<double>());
  } else if (v->is_number_unsigned()) {
    std::uint64_t u = v->get<std::uint64_t>();
    out = u > static_cast<std::uint64_t>(kMax) ? static_cast<std::int32_t>(kMax)
                                                : static_cast<std::int32_t>(u);
  } else if (v->is_number_integer()) {
    std::int64_t i = v->get<std::int64_t>();
    out = static_cast<std::int32_t>(i < kMin ? kMin : (i > kMax ? kMax : i));
  } else if (v->is_boolean()) {
    out = v->get<bool>() ? 1 : 0;
  } else {
    out = v->get<std::int32_t>();  // throws the library's "type must be number" error
  }
}

void ReadPath(const json& obj, const char* key, const fs::path& config_dir, fs::path& out) {
  std::string text;
  if (Find(obj, key) == nullptr) return;
  ReadString(obj, key, text);
  out = ResolveSettingsPath(config_dir, text);
}

// Settings files are a few kilobytes; anything past this is not a settings file.
constexpr std::size_t kSettingsMaxBytes = std::size_t{4} << 20;

// The parsed document, or a discarded value when the file is missing, not a regular file,
// larger than the cap or not valid JSON.
json ParseFile(const fs::path& path) {
  auto text = platform::ReadFile(path, kSettingsMaxBytes);
  if (!text) return json(json::value_t::discarded);
  return json::parse(*text, nullptr, /*allow_exceptions=*/false);
}

bool Exists(const fs::path& p) {
  std::error_code ec;
  bool found = fs::exists(p, ec);
  if (ec) throw fs::filesystem_error("exists", p, ec);
  return found;
}

void CreateFolder(const fs::path& dir) {
  std::string error;
  if (!platform::EnsureDirectory(dir, &error)) {
    throw fs::filesystem_error("create_directories: " + error, dir,
                               std::make_error_code(std::errc::io_error));
  }
}

void ReadCaptureJson(const json& doc, CaptureSettings& s) {
  ReadDouble(doc, "max_write_hz", s.max_write_hz);
  ReadDouble(doc, "idle_stop_seconds", s.idle_stop_seconds);
  ReadDouble(doc, "reconnect_seconds", s.reconnect_seconds);
  ReadDouble(doc, "speed_start_kmh", s.speed_start_kmh);
  ReadDouble(doc, "speed_active_kmh", s.speed_active_kmh);
  ReadInt(doc, "min_samples", s.min_samples);
  ReadBool(doc, "capture_replay", s.capture_replay);
  ReadString(doc, "file_prefix", s.file_prefix);
  if (const json* pit = Find(doc, "pit_strategy"); pit && pit->is_object()) {
    ReadDouble(*pit, "fuel_safety_margin", s.fuel_safety_margin);
    ReadDouble(*pit, "tyre_change_threshold", s.tyre_change_threshold);
    ReadDouble(*pit, "tyre_critical_threshold", s.tyre_critical_threshold);
    ReadDouble(*pit, "wet_threshold", s.wet_threshold);
    ReadDouble(*pit, "dry_threshold", s.dry_threshold);
  }
}

void ReadConfigJson(const json& doc, const fs::path& config_dir, CaptureSettings& s) {
  ReadPath(doc, "spool_dir", config_dir, s.spool_dir);
  ReadPath(doc, "queue_db_path", config_dir, s.queue_db_path);
  ReadPath(doc, "workspace_read_db_path", config_dir, s.workspace_read_db_path);
  ReadString(doc, "server_url", s.server_url);
  ReadString(doc, "token", s.token);
  ReadBool(doc, "api_enabled", s.api_enabled);
  ReadInt(doc, "batch_size", s.batch_size);
  ReadInt(doc, "sync_batch_target_bytes", s.sync_batch_target_bytes);
  if (s.sync_batch_target_bytes < 65536) s.sync_batch_target_bytes = 65536;
  ReadInt(doc, "free_plan_max_pending_batches", s.free_plan_max_pending_batches);
  if (s.free_plan_max_pending_batches < 1) s.free_plan_max_pending_batches = 0;
  ReadBool(doc, "send_quarantine", s.send_quarantine);
  ReadInt(doc, "quarantine_ttl_days", s.quarantine_ttl_days);
  if (s.quarantine_ttl_days < 1) s.quarantine_ttl_days = 1;
  ReadString(doc, "auth_mode", s.auth_mode);
  ReadString(doc, "auth_device_id", s.auth_device_id);
  ReadString(doc, "auth_user_email", s.auth_user_email);
  ReadString(doc, "auth_user_id", s.auth_user_id);
  ReadString(doc, "auth_access_expires_at", s.auth_access_expires_at);
  ReadString(doc, "auth_refresh_expires_at", s.auth_refresh_expires_at);

  if (const json* log = Find(doc, "logging"); log && log->is_object()) {
    LoggingSettings& l = s.logging;
    ReadBool(*log, "enabled", l.enabled);
    ReadPath(*log, "dir", config_dir, l.dir);
    ReadInt(*log, "retention_days", l.retention_days);
    if (l.retention_days < 1) l.retention_days = 1;
    ReadInt(*log, "max_file_mb", l.max_file_mb);
    if (l.max_file_mb < 1) l.max_file_mb = 1;
    ReadDouble(*log, "runtime_context_every_n_seconds", l.runtime_context_every_n_seconds);
    // Written so that NaN also ends at the floor.
    if (!(l.runtime_context_every_n_seconds > 0.1)) l.runtime_context_every_n_seconds = 0.1;
    ReadBool(*log, "include_http_bodies", l.include_http_bodies);
  }

  if (!s.server_url.empty()) s.sync_targets.push_back({"server", s.server_url, s.token, true});
  std::string local_url;
  ReadString(doc, "local_server_url", local_url);
  if (!local_url.empty()) {
    SyncTarget local{"local", local_url, "", true};
    ReadString(doc, "local_token", local.token);
    ReadBool(doc, "local_required", local.required);
    s.sync_targets.push_back(std::move(local));
  }
}

}  // namespace

fs::path DefaultSpoolDir() {
  fs::path data = platform::QuorvalenDataDir();
  return data.empty() ? fs::path("Quorvalen") / "spool" : data / "spool";
}

fs::path ResolveSettingsPath(const fs::path& config_dir, const std::string& text) {
  fs::path p = (!text.empty() && text.front() == '/') ? fs::path(text) : config_dir / text;
  p = p.lexically_normal();
  // "a/b/" names the folder a/b; keep the root itself as it is.
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  return p;
}

CaptureSettings LoadCaptureSettings(const fs::path& base_dir) {
  CaptureSettings s;
  fs::path preferred = base_dir / "client_nvx_iracing" / "config";
  fs::path config_dir = (Exists(preferred / "capture.json") && Exists(preferred / "config.json"))
                            ? preferred
                            : base_dir / "config";
  s.capture_json_path = config_dir / "capture.json";
  s.config_json_path = config_dir / "config.json";
  s.overlays_json_path = config_dir / "overlays.json";

  s.spool_dir = DefaultSpoolDir();
  s.queue_db_path = s.spool_dir / "uploader_queue.sqlite";
  s.workspace_read_db_path = s.spool_dir / "workspace_local_read.sqlite";
  s.logging.dir = base_dir / "client_nvx_iracing" / "logs";
  s.sync_targets.clear();

  json capture = ParseFile(s.capture_json_path);
  if (!capture.is_discarded()) ReadCaptureJson(capture, s);

  json config = ParseFile(s.config_json_path);
  if (!config.is_discarded()) ReadConfigJson(config, config_dir, s);

  if (s.sync_targets.empty() && !s.server_url.empty()) {
    s.sync_targets.push_back({"server", s.server_url, s.token, true});
  }

  CreateFolder(s.spool_dir);
  // A log folder that cannot be created does not stop the capture: the event logger reports it
  // and the records are dropped.
  if (!s.logging.dir.empty()) (void)platform::EnsureDirectory(s.logging.dir);
  return s;
}

bool SaveAuthSettings(const fs::path& config_path, const CaptureSettings& settings) {
  // A path without a file name (the empty path of a record whose load failed) names no file:
  // refuse it before the atomic write turns it into "./.tmp".
  if (!config_path.has_filename()) return false;
  try {
    json doc = json::object();
    struct stat st{};
    bool existed = ::stat(config_path.c_str(), &st) == 0;
    if (existed) {
      // Never replace the user's settings with the sign-in keys alone: an unreadable file, or
      // one that is not a JSON object, is left as it is.
      auto text = platform::ReadFile(config_path, kSettingsMaxBytes);
      if (!text) return false;
      doc = json::parse(*text, nullptr, /*allow_exceptions=*/false);
      if (!doc.is_object()) return false;
    } else if (errno != ENOENT) {
      return false;
    }
    doc["auth_mode"] = settings.auth_mode;
    doc["auth_device_id"] = settings.auth_device_id;
    doc["auth_user_email"] = settings.auth_user_email;
    doc["auth_user_id"] = settings.auth_user_id;
    doc["auth_access_expires_at"] = settings.auth_access_expires_at;
    doc["auth_refresh_expires_at"] = settings.auth_refresh_expires_at;

    if (config_path.has_parent_path()) platform::EnsureDirectory(config_path.parent_path());
    std::string out = doc.dump(2, ' ', false, json::error_handler_t::replace);
    out += '\n';
    if (!platform::WriteFileAtomically(config_path, out)) return false;
    // The new file is created 0600 (it holds the upload token); an existing one keeps its mode.
    if (existed) ::chmod(config_path.c_str(), st.st_mode & 07777);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace omb
