/*
 * Decides whether a car counts as a formula or a sports car, from a per-car table backed by a set
 * of class ids. Load seeds the ids and lets ParseFile replace both tables from the map file.
 * StartSync then runs SyncThreadMain on its own thread, which merges the server's list into the
 * same tables and saves them through WriteFile. ClassifyCar may run meanwhile, since the tables
 * are touched only under mu_. Load has to come before StartSync, because it sets the path that the
 * thread is given.
 */
#include "capture/sim/car_class_map.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

#include "platform/file_io.h"
#include "platform/numeric.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace omb {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Only a starting set: a map file with a non-empty "formula" list replaces it whole.
constexpr std::int32_t kBuiltInFormulaClassIds[] = {1, 2, 3, 4, 5, 6, 63, 117, 870};
constexpr const char* kMapFileName = "iracing_car_class_map.json";
constexpr const char* kCarsPath = "/api/workspace/cars";
constexpr std::int32_t kFetchTimeoutMs = 2500;

// Keeps all five known codes apart, unlike RoadCategoryName, so a category written to the file
// comes back as the same code through ParseRoadCategory.
const char* CategoryText(std::int32_t code) {
  switch (code) {
    case 1:
      return "sports_car";
    case 2:
      return "formula_car";
    case 3:
      return "oval";
    case 4:
      return "dirt_oval";
    case 5:
      return "dirt_road";
    default:
      return "unknown";
  }
}

// Applied to keys both when they are stored and when they are looked up; a key that skipped it
// could miss its entry.
std::string CleanKey(std::string_view text) {
  return platform::AsciiLower(platform::TrimAscii(text));
}

std::string CleanText(std::string_view text) { return std::string(platform::TrimAscii(text)); }

// The category text of a car object: "category", or "road_category" when that is empty.
std::string CategoryMember(const json& car) {
  std::string text = JsonStringMember(car, "category");
  // A "category" of "unknown" is not empty, so "road_category" is not consulted for it.
  return text.empty() ? JsonStringMember(car, "road_category") : text;
}

// One element of the "formula" list: an integer, a floating number (cut toward zero) or a
// text holding a base-10 integer (leading white space skipped, reading stops at the first
// character that is not part of the number). nullopt: skip the element. Throws for a text
// without a number or a number outside the 32-bit range: the whole file is unreadable then.
struct UnreadableFile {};

std::optional<std::int32_t> FormulaId(const json& v) {
  // Tested before the signed case, because the library counts unsigned numbers as integers too,
  // and a value above the signed 64-bit range would turn negative there.
  if (v.is_number_unsigned()) {
    const std::uint64_t n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(INT32_MAX)) throw UnreadableFile{};
    return static_cast<std::int32_t>(n);
  }
  if (v.is_number_integer()) {
    const std::int64_t n = v.get<std::int64_t>();
    if (n < INT32_MIN || n > INT32_MAX) throw UnreadableFile{};
    return static_cast<std::int32_t>(n);
  }
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    // The cut comes first, so 2147483647.9 still fits. The negated test also rejects NaN, which
    // fails both comparisons.
    if (!(d >= INT32_MIN && d <= INT32_MAX)) throw UnreadableFile{};
    return platform::saturating_cast<std::int32_t>(d);
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    std::size_t i = 0;
    while (i < s.size() && platform::IsAsciiSpace(s[i])) ++i;
    // from_chars accepts a minus sign but no plus, so the plus is skipped by hand. Without the
    // check that follows, "+-5" would pass as -5.
    if (i < s.size() && s[i] == '+') {
      ++i;
      if (i < s.size() && s[i] == '-') throw UnreadableFile{};
    }
    std::int32_t out = 0;
    // Missing digits and overflow both set ec, while trailing characters do not: " +63abc" gives
    // 63 and "12.9" gives 12.
    if (std::from_chars(s.data() + i, s.data() + s.size(), out).ec != std::errc()) {
      throw UnreadableFile{};
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::int32_t ParseRoadCategory(std::string_view text) {
  const std::string t = CleanKey(text);
  if (t == "formula_car" || t == "formula") return 2;
  if (t == "sports_car" || t == "sportscar" || t == "sports") return 1;
  if (t == "oval") return 3;
  if (t == "dirt_oval" || t == "dirtoval") return 4;
  if (t == "dirt_road" || t == "dirtroad") return 5;
  return 0;
}

// The oval and dirt codes 3 to 5 become "unknown" as well, which makes ClassifyCar go on to the
// class id for such cars.
const char* RoadCategoryName(std::int32_t code) {
  if (code == 2) return "formula_car";
  if (code == 1) return "sports_car";
  return "unknown";
}

std::string JsonStringMember(const json& value, const char* name) {
  if (!value.is_object()) return "";
  auto it = value.find(name);
  return it != value.end() && it->is_string() ? it->get<std::string>() : "";
}

fs::path CarClassMapPath(const fs::path& base_dir) {
  const fs::path candidates[] = {base_dir / "client_nvx_iracing" / "config" / kMapFileName,
                                 base_dir / "shared" / kMapFileName};
  for (const auto& c : candidates) {
    std::error_code ec;
    // symlink_status does not follow links, so a link whose target is missing still counts as
    // present. An error counts as absent.
    if (fs::exists(fs::symlink_status(c, ec))) return c;
  }
  // With neither file present, this is where WriteFile will create one.
  return candidates[0];
}

CarClassMap::CarClassMap(fs::path base_dir, const CaptureSettings& settings, HttpClient http,
                         std::shared_ptr<TelemetryLogger> logger)
    : base_dir_(std::move(base_dir)),
      settings_(settings),
      http_(http),
      logger_(std::move(logger)) {}

CarClassMap::~CarClassMap() {
  // The abort comes before the join so that the wait need not last for the whole fetch. The join
  // is needed because the thread works on this object's members.
  abort_.Abort();
  WaitForSync();
}

void CarClassMap::Load() {
  if (loaded_) return;
  map_path_ = CarClassMapPath(base_dir_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    formula_class_ids_.clear();
    formula_class_ids_.insert(std::begin(kBuiltInFormulaClassIds),
                              std::end(kBuiltInFormulaClassIds));
  }
  // The result is ignored: after a failed read the built-in ids stand, and loaded_ is still set,
  // so the file is not tried again.
  ParseFile(map_path_);
  loaded_ = true;
}

bool CarClassMap::ParseFile(const fs::path& path) {
  std::optional<std::string> text = platform::ReadFile(path);
  if (!text) return false;
  const json doc = json::parse(*text, nullptr, /*allow_exceptions=*/false,
                               /*ignore_comments=*/true);
  // A text that failed to parse gives a discarded value, which is not an object either.
  if (!doc.is_object()) return false;

  std::unordered_set<std::int32_t> formula;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Starts from the current ids, so a file without a usable "formula" list leaves them as they
    // are.
    formula = formula_class_ids_;
  }
  std::unordered_map<std::string, CarClassEntry> cars;
  try {
    auto f = doc.find("formula");
    if (f != doc.end() && f->is_array()) {
      std::unordered_set<std::int32_t> listed;
      for (const json& v : *f) {
        if (auto id = FormulaId(v)) listed.insert(*id);
      }
      if (!listed.empty()) formula = std::move(listed);
    }
    auto c = doc.find("cars");
    if (c != doc.end() && c->is_array()) {
      for (const json& car : *c) {
        if (!car.is_object()) continue;
        CarClassEntry e;
        e.car_key = CleanKey(JsonStringMember(car, "car_key"));
        if (e.car_key.empty()) continue;
        e.display_name = CleanText(JsonStringMember(car, "display_name"));
        e.screen_name = CleanText(JsonStringMember(car, "screen_name"));
        e.category = ParseRoadCategory(CategoryMember(car));
        std::string key = e.car_key;
        // When a key appears twice in the file, the later entry wins.
        cars[std::move(key)] = std::move(e);
      }
    }
  } catch (const UnreadableFile&) {
    return false;
  } catch (const std::exception&) {
    return false;
  }
  // Both tables change under one lock, so ClassifyCar cannot pair new cars with old ids. Up to
  // here only locals were filled, which is why the failure returns change nothing.
  std::lock_guard<std::mutex> lock(mu_);
  cars_ = std::move(cars);
  formula_class_ids_ = std::move(formula);
  return true;
}

std::string CarClassMap::ClassifyCar(std::string_view car_key, std::int32_t car_class_id,
                                     std::string_view discipline) const {
  if (CleanKey(discipline) != "road") return "unknown";
  const std::string key = CleanKey(car_key);
  std::lock_guard<std::mutex> lock(mu_);
  if (!key.empty()) {
    auto it = cars_.find(key);
    if (it != cars_.end()) {
      const char* name = RoadCategoryName(it->second.category);
      // A car stored as "oval" with class id 63 falls through here and, with the built-in ids,
      // ends as "formula_car".
      if (std::string_view(name) != "unknown") return name;
    }
  }
  // A negative id means "sports_car" even if the file lists that id.
  if (car_class_id < 0) return "sports_car";
  return formula_class_ids_.count(car_class_id) ? "formula_car" : "sports_car";
}

void CarClassMap::StartSync() {
  std::string url = settings_.server_url;
  if (url.empty()) return;
  // The earlier thread must have ended before abort_ is reset and sync_thread_ is assigned, since
  // both are shared with it.
  WaitForSync();
  abort_.Reset();
  try {
    sync_thread_ = platform::NamedThread("qv-car-class-sync",
                                         [this, url = std::move(url), path = map_path_]() mutable {
                                           SyncThreadMain(std::move(url), std::move(path));
                                         });
  } catch (const std::exception&) {
    // Without the thread the map keeps what the file gave it.
  }
}

void CarClassMap::WaitForSync() {
  if (sync_thread_.joinable()) sync_thread_.join();
}

void CarClassMap::SyncThreadMain(std::string server_url, fs::path map_path) {
  try {
    HttpResponse response =
        HttpGetJson(http_, server_url, kCarsPath, "", false, kFetchTimeoutMs, &abort_);
    if (!response.ok) return;
    // An empty body counts as an empty list: nothing is merged, but the file is still written.
    const json list = json::parse(response.body.empty() ? std::string("[]") : response.body,
                                  nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/true);
    if (!list.is_array()) return;

    std::int32_t added = 0;
    std::int32_t updated = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (const json& car : list) {
        if (!car.is_object()) continue;
        std::string key = CleanKey(JsonStringMember(car, "car_key"));
        if (key.empty()) continue;
        std::string display = CleanText(JsonStringMember(car, "display_name"));
        std::string screen = CleanText(JsonStringMember(car, "screen_name"));
        const std::int32_t code = ParseRoadCategory(CategoryMember(car));
        auto it = cars_.find(key);
        if (it == cars_.end()) {
          CarClassEntry e{key, std::move(display), std::move(screen), code};
          cars_.emplace(std::move(key), std::move(e));
          ++added;
          continue;
        }
        CarClassEntry& e = it->second;
        bool changed = false;
        // A non-empty name from the server replaces the stored one; an empty name never erases it.
        if (!display.empty() && display != e.display_name) {
          e.display_name = std::move(display);
          changed = true;
        }
        if (!screen.empty() && screen != e.screen_name) {
          e.screen_name = std::move(screen);
          changed = true;
        }
        // The category only fills a gap: a stored 0 becomes 2 when the server says formula, but a
        // stored 1 stays 1.
        if (e.category == 0 && code != 0) {
          e.category = code;
          changed = true;
        }
        if (changed) ++updated;
      }
    }
    // WriteFile locks mu_ itself, and the mutex is not recursive, so the merge's lock must be
    // released first.
    if (WriteFile(map_path) && logger_) {
      logger_->Log(LogChannel::runtime, "road_category_map.synced",
                   json{{"sim", "iracing"},
                        {"added", added},
                        {"updated", updated},
                        {"path", map_path.string()}},
                   "info", /*flush=*/true);
    }
  } catch (const std::exception&) {
    // The table keeps whatever was merged; nothing is reported.
  }
}

// Copies the tables under the lock, then sorts, formats and writes without it, so ClassifyCar does
// not wait on the disk.
bool CarClassMap::WriteFile(const fs::path& path) const {
  std::vector<CarClassEntry> cars;
  std::vector<std::int32_t> formula;
  {
    std::lock_guard<std::mutex> lock(mu_);
    cars.reserve(cars_.size());
    for (const auto& [key, entry] : cars_) cars.push_back(entry);
    formula.assign(formula_class_ids_.begin(), formula_class_ids_.end());
  }
  // The hash tables have no fixed order; sorting gives the same text for the same content.
  std::sort(cars.begin(), cars.end(),
            [](const CarClassEntry& a, const CarClassEntry& b) { return a.car_key < b.car_key; });
  std::sort(formula.begin(), formula.end());

  json doc = json::object();
  doc["version"] = 2;
  doc["formula"] = formula;
  json list = json::array();
  for (const CarClassEntry& e : cars) {
    // Code 3 is written as "oval" and "unknown"; reading prefers "category", so the code survives.
    list.push_back({{"car_key", e.car_key},
                    {"display_name", e.display_name},
                    {"screen_name", e.screen_name},
                    {"category", CategoryText(e.category)},
                    {"road_category", RoadCategoryName(e.category)}});
  }
  doc["cars"] = std::move(list);
  // The replace handler substitutes invalid UTF-8 in a name, where the default would throw and
  // lose the whole write.
  const std::string text =
      doc.dump(2, ' ', /*ensure_ascii=*/false, json::error_handler_t::replace) + "\n";

  if (path.has_parent_path()) platform::EnsureDirectory(path.parent_path());
  return platform::WriteFileAtomically(path, text);
}

}  // namespace omb
