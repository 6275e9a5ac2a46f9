#pragma once
// The capture engine's settings, read once at start from capture.json and config.json.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace omb {

// The cloud service's base address used when config.json names none; fixed when the program
// is built (CMake cache variable QV_DEFAULT_SERVER_URL).
#ifndef QV_DEFAULT_SERVER_URL
#define QV_DEFAULT_SERVER_URL "https://api.quorvalen.com"
#endif
inline constexpr const char* kDefaultServerUrl = QV_DEFAULT_SERVER_URL;

struct LoggingSettings {
  bool enabled = true;
  std::filesystem::path dir;
  std::int32_t retention_days = 7;
  std::int32_t max_file_mb = 25;
  double runtime_context_every_n_seconds = 5.0;
  bool include_http_bodies = false;
};

struct SyncTarget {
  std::string name;  // "server" or "local"
  std::string url;
  std::string token;
  bool required = false;
};

struct CaptureSettings {
  std::filesystem::path capture_json_path;
  std::filesystem::path config_json_path;
  std::filesystem::path overlays_json_path;
  std::filesystem::path spool_dir;
  std::filesystem::path queue_db_path;
  std::filesystem::path workspace_read_db_path;
  std::string file_prefix = "iracing";
  std::string server_url = kDefaultServerUrl;
  std::string token;
  std::string auth_mode;
  std::string auth_device_id;
  std::string auth_user_email;
  std::string auth_user_id;
  std::string auth_access_expires_at;
  std::string auth_refresh_expires_at;
  double max_write_hz = 60.0;
  double idle_stop_seconds = 25.0;
  double reconnect_seconds = 1.0;
  double speed_start_kmh = 5.0;
  double speed_active_kmh = 2.0;
  std::int32_t min_samples = 80;
  bool capture_replay = false;
  bool api_enabled = true;
  std::int32_t batch_size = 4;
  std::int32_t sync_batch_target_bytes = 2097152;
  std::int32_t free_plan_max_pending_batches = 0;
  bool send_quarantine = false;
  std::int32_t quarantine_ttl_days = 7;
  std::vector<SyncTarget> sync_targets;
  LoggingSettings logging;
  double fuel_safety_margin = 0.05;
  double tyre_change_threshold = 0.3;
  double tyre_critical_threshold = 0.15;
  double wet_threshold = 0.5;
  double dry_threshold = 0.3;
};

// <app-data root>/Quorvalen/spool: where the databases and payloads go by default.
std::filesystem::path DefaultSpoolDir();

// Loads both settings files below `base_dir`. Throws nlohmann::json::type_error when a key has
// the wrong JSON type and std::filesystem::filesystem_error when a folder cannot be made; no
// partial record comes back then.
CaptureSettings LoadCaptureSettings(const std::filesystem::path& base_dir);

// Stores the six auth_* fields into config.json, keeping every other key. The file is replaced
// atomically; a file that exists but is not a JSON object is left alone and false comes back.
bool SaveAuthSettings(const std::filesystem::path& config_path, const CaptureSettings& settings);

// A path value of a settings file: absolute when it starts with "/", else relative to
// `config_dir`; normalised lexically.
std::filesystem::path ResolveSettingsPath(const std::filesystem::path& config_dir,
                                          const std::string& text);

}  // namespace omb
