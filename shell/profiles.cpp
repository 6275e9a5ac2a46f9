/*
 * Turns overlay layouts into JSON text and back, and keeps named layouts on disk beside an index
 * of their names and the current one. ProfileStore holds the name list and the current name in
 * memory; Init rebuilds both from disk, so it comes before the other operations. Names are checked
 * before they become paths, and an empty path tells the file readers and writers to do nothing. A
 * successful switch, save-as, rename or delete changes the memory state first and then rewrites
 * the index from it. Reading lays a file over the caller's layout, so whatever the file lacks
 * stays as the caller had it.
 */
#include "shell/profiles.h"


#include <algorithm>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/file_io.h"
#include "platform/paths.h"
#include "qv_overlays/src/host.h"

namespace omb {
namespace fs = std::filesystem;
using json = nlohmann::json;
using qv_overlays_pigeon::FlutterError;

namespace {

constexpr const char* kDefaultProfile = "default";
constexpr const char* kIndexFileName = "profiles_index.json";
// A profile or index file larger than this is not read (it is not one we wrote).
constexpr std::size_t kMaxFileBytes = 64u << 20;

// The file's bytes when it is a regular file of at most kMaxFileBytes (a FIFO or a device at
// the path is a failed read, never a hang).
std::optional<std::string> ReadRegularFile(const fs::path& path) {
  return platform::ReadFile(path, kMaxFileBytes);
}

// Two-space indented, keys sorted (json objects keep their keys in byte order), UTF-8 kept
// as it is, invalid UTF-8 replaced, and every line end written as CR LF.
std::string WrittenForm(const json& doc) {
  // The replace handler matters: with the default strict one, dump throws on a string that is not
  // valid UTF-8.
  std::string text = doc.dump(2, ' ', false, json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    // A line end inside a string value is already escaped by dump as a backslash and an n, so only
    // the line ends of the layout itself get a CR.
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

// A missing key or another type leaves the field alone: "enabled": 1 is a number, not a boolean,
// and changes nothing.
void ReadBool(const json& obj, const char* key, bool& field) {
  auto it = obj.find(key);
  if (it != obj.end() && it->is_boolean()) field = it->get<bool>();
}

void ReadNumber(const json& obj, const char* key, double& field) {
  auto it = obj.find(key);
  if (it != obj.end() && it->is_number()) field = it->get<double>();
}

// Integers only; an unsigned value beyond the signed range keeps the largest signed value.
void ReadInteger(const json& obj, const char* key, std::int64_t& field) {
  auto it = obj.find(key);
  if (it == obj.end()) return;
  // This test comes first because is_number_integer is also true for unsigned values. The parser
  // stores 4 as unsigned and -1 as signed, while 4.0 is a float and matches neither branch.
  // 18446744073709551615 ends as 9223372036854775807.
  if (it->is_number_unsigned()) {
    const std::uint64_t v = it->get<std::uint64_t>();
    field = v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                ? std::numeric_limits<std::int64_t>::max()
                : static_cast<std::int64_t>(v);
  } else if (it->is_number_integer()) {
    field = it->get<std::int64_t>();
  }
}

void ReadString(const json& obj, const char* key, std::string& field) {
  auto it = obj.find(key);
  if (it != obj.end() && it->is_string()) field = it->get<std::string>();
}

FlutterError Error(const char* code, const char* message) { return FlutterError(code, message); }

}  // namespace

OverlayLayout DefaultLayout() {
  OverlayLayout layout;
  // The table of default bounds must have an entry for each of the kOverlayCount kinds, in the
  // same order. Fields not set here keep their initialisers, such as lap_rows 4 and font_scale
  // 1.0.
  for (std::size_t k = 0; k < kOverlayCount; ++k) {
    const qv::host::Bounds& b = qv::host::kDefaultBounds[k];
    layout[k].x = b.x;
    layout[k].y = b.y;
    layout[k].width = b.width;
    layout[k].height = b.height;
  }
  layout[0].show_lap_panel = true;  // Fuel
  return layout;
}

fs::path GetDataFolder() {
  const fs::path root = platform::AppDataRoot();
  if (root.empty()) return {};
  fs::path folder = root / "Ombrelio";
  // The result is not looked at, so a non-empty return names the folder but does not prove that it
  // exists.
  platform::EnsureDirectory(folder);
  return folder;
}

std::string ProfileFileText(const OverlayLayout& layout) {
  json overlays = json::array();
  // An entry's position is its only link to its overlay kind, since no kind is written; reordering
  // the kinds would give saved settings to other overlays.
  for (const OverlayProfileEntry& e : layout) {
    overlays.push_back(json{
        {"enabled", e.enabled},
        {"x", e.x},
        {"y", e.y},
        {"width", e.width},
        {"height", e.height},
        {"show_header", e.show_header},
        {"show_lap_panel", e.show_lap_panel},
        {"lap_rows", e.lap_rows},
        {"hide_when_not_in_session", e.hide_when_not_in_session},
        {"hide_in_replay", e.hide_in_replay},
        {"hide_in_garage", e.hide_in_garage},
        {"movable", e.movable},
        {"font_scale", e.font_scale},
        {"font_auto", e.font_auto},
        {"options_json", e.options_json},
    });
  }
  return WrittenForm(json{{"overlays", std::move(overlays)}, {"version", 1}});
}

bool ReadProfileText(std::string_view text, OverlayLayout& layout) {
  // With exceptions turned off, malformed text gives a discarded value instead of a throw.
  const json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  auto it = doc.find("overlays");
  if (it == doc.end() || !it->is_array()) return false;
  // With 5 elements, entries 5 to 27 keep their values; with 30, the last two are ignored.
  const std::size_t n = std::min(kOverlayCount, it->size());
  for (std::size_t i = 0; i < n; ++i) {
    const json& o = (*it)[i];
    // Skipping still advances the index, so a null at position 3 leaves entry 3 alone and element
    // 4 still goes to entry 4.
    if (!o.is_object()) continue;
    OverlayProfileEntry& e = layout[i];
    ReadBool(o, "enabled", e.enabled);
    ReadNumber(o, "x", e.x);
    ReadNumber(o, "y", e.y);
    ReadNumber(o, "width", e.width);
    ReadNumber(o, "height", e.height);
    ReadBool(o, "show_header", e.show_header);
    ReadBool(o, "show_lap_panel", e.show_lap_panel);
    ReadInteger(o, "lap_rows", e.lap_rows);
    ReadBool(o, "hide_when_not_in_session", e.hide_when_not_in_session);
    ReadBool(o, "hide_in_replay", e.hide_in_replay);
    ReadBool(o, "hide_in_garage", e.hide_in_garage);
    ReadBool(o, "movable", e.movable);
    ReadNumber(o, "font_scale", e.font_scale);
    ReadBool(o, "font_auto", e.font_auto);
    ReadString(o, "options_json", e.options_json);
  }
  return true;
}

std::string ProfilesIndexText(const std::string& current, const std::vector<std::string>& names) {
  return WrittenForm(json{{"current", current}, {"profiles", names}});
}

bool IsValidProfileName(std::string_view name) {
  if (name.empty() || name.size() > 32 || name == "profiles_index") return false;
  // Neither '.' nor '/' is accepted, so a valid name is always a single path component. The
  // explicit ranges also keep the result independent of the locale.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
           c == '-' || c == '_';
  });
}

ProfileStore::ProfileStore(fs::path data_folder) : data_folder_(std::move(data_folder)) {}

fs::path ProfileStore::ProfilesDir() const {
  return data_folder_.empty() ? fs::path() : data_folder_ / "profiles";
}

fs::path ProfileStore::ProfilePath(std::string_view name) const {
  if (data_folder_.empty() || !IsValidProfileName(name)) return {};
  return ProfilesDir() / (std::string(name) + ".json");
}

fs::path ProfileStore::ProfilesIndexPath() const {
  return data_folder_.empty() ? fs::path() : ProfilesDir() / kIndexFileName;
}

fs::path ProfileStore::LegacyConfigPath() const {
  return data_folder_.empty() ? fs::path() : data_folder_ / "overlays.json";
}

bool ProfileStore::Contains(std::string_view name) const {
  return std::find(names_.begin(), names_.end(), name) != names_.end();
}

void ProfileStore::Init() {
  // "default" goes in first, so it is present whatever the disk holds, and the Contains checks
  // below drop a second one.
  names_ = {kDefaultProfile};
  current_ = kDefaultProfile;
  if (data_folder_.empty()) return;
  const fs::path dir = ProfilesDir();
  platform::EnsureDirectory(dir);

  // An older installation kept one layout file; it becomes the default profile (and stays).
  std::error_code ec;
  const fs::path default_path = ProfilePath(kDefaultProfile);
  const bool default_exists = fs::exists(default_path, ec);
  if ((ec || !default_exists) && fs::exists(LegacyConfigPath(), ec)) {
    // The bytes are copied unparsed; LoadCurrent interprets them later, with the same leniency as
    // any profile file.
    if (auto legacy = ReadRegularFile(LegacyConfigPath())) {
      platform::WriteFileAtomically(default_path, *legacy);
    }
  }

  bool index_read = false;
  if (auto text = ReadRegularFile(ProfilesIndexPath())) {
    const json index = json::parse(*text, nullptr, false);
    if (!index.is_discarded() && index.is_object()) {
      // Any JSON object counts as a readable index, even {}: the folder is then not scanned and
      // only "default" is listed.
      index_read = true;
      auto profiles = index.find("profiles");
      if (profiles != index.end() && profiles->is_array()) {
        for (const json& v : *profiles) {
          if (!v.is_string()) continue;
          const std::string& name = v.get_ref<const std::string&>();
          if (IsValidProfileName(name) && !Contains(name)) names_.push_back(name);
        }
      }
      // This has to follow the names, because the current one must be in the list: a "current" of
      // "race" that was not listed leaves "default" current.
      auto current = index.find("current");
      if (current != index.end() && current->is_string() &&
          Contains(current->get_ref<const std::string&>())) {
        current_ = current->get<std::string>();
      }
    }
  }

  if (!index_read) {
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      // A separate error code, so that an entry whose type cannot be read is skipped without
      // ending the loop, which stops on ec.
      std::error_code type_ec;
      if (!it->is_regular_file(type_ec)) continue;
      const fs::path& file = it->path();
      if (file.extension() != ".json" || file.filename() == kIndexFileName) continue;
      // "race.json" gives "race"; "a.b.json" gives "a.b", which the name check refuses for its
      // dot. The scan finds no current profile, so "default" stays current.
      const std::string name = file.stem().string();
      if (IsValidProfileName(name) && !Contains(name)) names_.push_back(name);
    }
  }

  // Written even after a good read, so that invalid and duplicate names dropped above also leave
  // the file.
  WriteProfilesIndex();
}

void ProfileStore::LoadCurrent(OverlayLayout& layout) const {
  ReadProfileFile(ProfilePath(current_), layout);
}

void ProfileStore::ReadProfileFile(const fs::path& path, OverlayLayout& layout) const {
  if (path.empty()) return;
  if (auto text = ReadRegularFile(path)) ReadProfileText(*text, layout);
}

bool ProfileStore::WriteProfileFile(const fs::path& path, const OverlayLayout& layout) const {
  if (path.empty()) return false;
  return platform::WriteFileAtomically(path, ProfileFileText(layout));
}

bool ProfileStore::WriteProfilesIndex() const {
  const fs::path path = ProfilesIndexPath();
  if (path.empty()) return false;
  return platform::WriteFileAtomically(path, ProfilesIndexText(current_, names_));
}

std::optional<FlutterError> ProfileStore::Switch(std::string_view name, OverlayLayout& layout,
                                                 const std::function<void()>& push) {
  if (!IsValidProfileName(name) || !Contains(name)) {
    return Error("invalid_profile", "Unknown or invalid profile name");
  }
  // Set before LoadCurrent, which takes its path from current_. The outgoing layout is overwritten
  // without being saved, so unsaved edits must go through SaveCurrent before the switch.
  current_ = std::string(name);
  LoadCurrent(layout);
  if (push) push();
  WriteProfilesIndex();
  return std::nullopt;
}

std::optional<FlutterError> ProfileStore::SaveAs(std::string_view name, const OverlayLayout& layout) {
  if (!IsValidProfileName(name)) return Error("invalid_profile", "Invalid profile name");
  const fs::path path = ProfilePath(name);
  // The name has already passed the check, so an empty path here means that there is no data
  // folder.
  if (path.empty()) return Error("invalid_profile", "Could not resolve profile path");
  WriteProfileFile(path, layout);
  // Unlike Rename, a name already in the list is accepted: its file is written over and the list
  // does not grow.
  if (!Contains(name)) names_.emplace_back(name);
  current_ = std::string(name);
  WriteProfilesIndex();
  return std::nullopt;
}

std::optional<FlutterError> ProfileStore::Rename(std::string_view from_arg,
                                                 std::string_view to_arg) {
  // Copies: the arguments may view names of the list, which changes below.
  const std::string from(from_arg);
  const std::string to(to_arg);
  if (from == kDefaultProfile) {
    return Error("default_profile", "The default profile cannot be renamed");
  }
  if (!IsValidProfileName(from) || !IsValidProfileName(to)) {
    return Error("invalid_profile", "Invalid profile name");
  }
  if (!Contains(from)) return Error("invalid_profile", "Unknown profile name");
  // Must come before the name_taken check, which would find the profile's own name.
  if (from == to) return std::nullopt;
  if (Contains(to)) return Error("name_taken", "A profile with that name already exists");
  const fs::path from_path = ProfilePath(from);
  const fs::path to_path = ProfilePath(to);
  if (from_path.empty() || to_path.empty()) {
    return Error("invalid_profile", "Could not resolve profile path");
  }
  // The file moves before the list changes, so a failure leaves the list, the current name and the
  // index as they were.
  if (::rename(from_path.c_str(), to_path.c_str()) != 0) {
    return Error("rename_failed", "Could not rename the profile file on disk");
  }
  auto it = std::find(names_.begin(), names_.end(), from);
  const bool was_current = current_ == from;
  *it = to;
  if (was_current) current_ = to;
  WriteProfilesIndex();
  return std::nullopt;
}

std::optional<FlutterError> ProfileStore::Delete(std::string_view name_arg, OverlayLayout& layout,
                                                 const std::function<void()>& push) {
  // A copy, because the argument may view the list element that is erased below.
  const std::string name(name_arg);
  if (name == kDefaultProfile) {
    return Error("default_profile", "The default profile cannot be deleted");
  }
  if (!Contains(name)) return Error("invalid_profile", "Unknown profile name");
  const fs::path path = ProfilePath(name);
  if (!path.empty()) {
    std::error_code ec;
    fs::remove(path, ec);
  }
  // The Contains check above guarantees a match; erasing the end iterator would be undefined.
  names_.erase(std::find(names_.begin(), names_.end(), name));
  // Only deleting the current profile reloads the layout and calls push; deleting another one
  // leaves what is shown untouched.
  if (current_ == name) {
    current_ = kDefaultProfile;
    LoadCurrent(layout);
    if (push) push();
  }
  WriteProfilesIndex();
  return std::nullopt;
}

void ProfileStore::SaveCurrent(const OverlayLayout& layout) const {
  // The write's result is dropped; a caller that needs to know calls WriteProfileFile itself.
  WriteProfileFile(ProfilePath(current_), layout);
}

}  // namespace omb
