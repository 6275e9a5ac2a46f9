#pragma once
// The road category of each car ("formula_car", "sports_car" or "unknown"), by lower-case car
// key, and the set of car class ids that count as formula cars. Loaded once from
// iracing_car_class_map.json and refreshed once per start from the cloud's car list by a
// one-shot thread, which merges the list in and rewrites the file.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "capture/common/event_log.h"
#include "capture/common/http.h"
#include "capture/common/settings.h"
#include "platform/thread.h"

namespace omb {

// Category codes: 0 unknown, 1 sports_car, 2 formula_car, 3 oval, 4 dirt_oval, 5 dirt_road.
std::int32_t ParseRoadCategory(std::string_view text);
// 2 -> "formula_car", 1 -> "sports_car", anything else -> "unknown".
const char* RoadCategoryName(std::int32_t code);
// The member's string value when `value` is an object holding it as a string, else "".
std::string JsonStringMember(const nlohmann::json& value, const char* name);

// <base>/client_nvx_iracing/config/iracing_car_class_map.json, or
// <base>/shared/iracing_car_class_map.json when only that one exists.
std::filesystem::path CarClassMapPath(const std::filesystem::path& base_dir);

struct CarClassEntry {
  std::string car_key;
  std::string display_name;
  std::string screen_name;
  std::int32_t category = 0;
};

class CarClassMap {
 public:
  // Nothing is read here. `settings` must outlive the map; only server_url is used.
  CarClassMap(std::filesystem::path base_dir, const CaptureSettings& settings, HttpClient http,
              std::shared_ptr<TelemetryLogger> logger);
  // Ends a fetch in flight and waits for the fetch thread.
  ~CarClassMap();
  CarClassMap(const CarClassMap&) = delete;
  CarClassMap& operator=(const CarClassMap&) = delete;

  // Built-in formula class ids, then the map file. Runs once; later calls do nothing.
  void Load();
  // Starts the one-shot fetch thread when server_url is not empty.
  void StartSync();
  // Waits until a fetch thread started by StartSync has ended.
  void WaitForSync();

  // "formula_car", "sports_car" or "unknown" for a car on a track of that discipline.
  std::string ClassifyCar(std::string_view car_key, std::int32_t car_class_id,
                          std::string_view discipline) const;

  // Reads a map file and takes it over whole; false (nothing changed) when it cannot be read.
  bool ParseFile(const std::filesystem::path& path);
  // Replaces the file atomically; false (old file kept) when that fails.
  bool WriteFile(const std::filesystem::path& path) const;

  const std::filesystem::path& map_file_path() const { return map_path_; }

 private:
  void SyncThreadMain(std::string server_url, std::filesystem::path map_path);

  std::filesystem::path base_dir_;
  const CaptureSettings& settings_;
  HttpClient http_;
  std::shared_ptr<TelemetryLogger> logger_;
  bool loaded_ = false;
  std::filesystem::path map_path_;
  std::unordered_map<std::string, CarClassEntry> cars_;  // guarded by mu_
  std::unordered_set<std::int32_t> formula_class_ids_;   // guarded by mu_
  mutable std::mutex mu_;
  HttpAbort abort_;
  platform::NamedThread sync_thread_;
};

}  // namespace omb
