#pragma once
// The overlay layout kept in named profiles on disk: one JSON file per profile in
// <data folder>/profiles, an index file naming the profiles and the current one, and the
// single-file layout older installations left behind (<data folder>/overlays.json).
//
// Reading is lenient (whatever cannot be used is skipped and the entry keeps its value);
// writing goes through a checked, fsynced temporary file renamed over the old one, so a
// failed write never costs the file that was there.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/channels/messages.h"

namespace omb {

inline constexpr std::size_t kOverlayCount = 28;

// The layout of one overlay kind.
struct OverlayProfileEntry {
  bool enabled = false;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool show_header = false;
  bool show_lap_panel = false;
  std::int64_t lap_rows = 4;
  bool hide_when_not_in_session = false;
  bool hide_in_replay = false;
  bool hide_in_garage = false;
  bool movable = false;
  double font_scale = 1.0;
  bool font_auto = false;
  std::string options_json = "{}";

  bool operator==(const OverlayProfileEntry&) const = default;
};

// Indexed by overlay kind.
using OverlayLayout = std::array<OverlayProfileEntry, kOverlayCount>;

// The built-in layout: every overlay disabled at its default place, the lap panel on for
// Fuel only.
OverlayLayout DefaultLayout();

// "Ombrelio" in the app-data root, created (with its parents) on every call; empty when the
// machine gives no app-data root.
std::filesystem::path GetDataFolder();

// The written form of a profile file: the 28 entries and "version" 1 as two-space indented
// JSON with sorted keys, CR LF line ends and no line end after the last brace. Invalid UTF-8
// in an options text is written as U+FFFD.
std::string ProfileFileText(const OverlayLayout& layout);

// Reads a profile text over `layout`: each of the first 28 "overlays" elements that is an
// object replaces the fields it holds with an accepted type and leaves the rest. False (and
// nothing changed) when the text is not a JSON object with an "overlays" array.
bool ReadProfileText(std::string_view text, OverlayLayout& layout);

// The written form of the index file.
std::string ProfilesIndexText(const std::string& current, const std::vector<std::string>& names);

// 1 to 32 bytes of a-z, A-Z, 0-9, space, '-' or '_'; "profiles_index" is refused because its
// file would be the index itself.
bool IsValidProfileName(std::string_view name);

// The list of profiles, the current one and their files. Every operation runs on the UI
// thread.
class ProfileStore {
 public:
  // `data_folder` empty: nothing is ever read or written.
  explicit ProfileStore(std::filesystem::path data_folder);

  // Each is empty when the data folder is unknown; ProfilePath also for an invalid name.
  std::filesystem::path ProfilesDir() const;
  std::filesystem::path ProfilePath(std::string_view name) const;
  std::filesystem::path ProfilesIndexPath() const;
  std::filesystem::path LegacyConfigPath() const;

  // The start: "default" only, the legacy file copied to the default profile when that has
  // no file, the names from the index (or, without a readable index, from the folder), and
  // the index written back.
  void Init();

  // Reads the current profile's file over `layout`.
  void LoadCurrent(OverlayLayout& layout) const;
  // Reads a profile file over `layout`; a missing, unreadable or unusable file changes nothing.
  void ReadProfileFile(const std::filesystem::path& path, OverlayLayout& layout) const;
  // False when nothing was written (the old file, if any, is then unchanged).
  bool WriteProfileFile(const std::filesystem::path& path, const OverlayLayout& layout) const;
  bool WriteProfilesIndex() const;

  const std::vector<std::string>& names() const { return names_; }
  const std::string& current() const { return current_; }
  bool Contains(std::string_view name) const;

  // The profile operations. `push` runs after the layout was reloaded from disk, before the
  // index is written.
  std::optional<qv_overlays_pigeon::FlutterError> Switch(std::string_view name,
                                                         OverlayLayout& layout,
                                                         const std::function<void()>& push);
  std::optional<qv_overlays_pigeon::FlutterError> SaveAs(std::string_view name,
                                                         const OverlayLayout& layout);
  std::optional<qv_overlays_pigeon::FlutterError> Rename(std::string_view from, std::string_view to);
  std::optional<qv_overlays_pigeon::FlutterError> Delete(std::string_view name, OverlayLayout& layout,
                                                         const std::function<void()>& push);
  // Writes the current profile; never an error.
  void SaveCurrent(const OverlayLayout& layout) const;

 private:
  std::filesystem::path data_folder_;
  std::vector<std::string> names_{"default"};
  std::string current_ = "default";
};

}  // namespace omb
