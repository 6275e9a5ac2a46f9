/*
 * Carries out the UI's calls on the overlay and capture engines, both reached through HostEngines.
 * The entries held here are the working copy of the current profile: the setters for enabled
 * state, bounds and style change them first and then forward to the overlay engine, while the
 * profile calls pass them to the profile store and, where needed, push the whole set again. Either
 * engine can be absent, so its handle is checked before use. One host lives behind g_host, which
 * has no lock, so setup, timer ticks and teardown must not overlap.
 */
#include "shell/host.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "capture/engine/runtime_snapshot.h"
#include "platform/numeric.h"

namespace omb {
namespace pigeon = qv_overlays_pigeon;
using pigeon::FlutterError;

namespace {

constexpr std::size_t kSnapshotSize = 15632;
// A change in the struct's size stops the build here; the constructor compares the same number
// with the size the overlay engine reports at run time.
static_assert(sizeof(RuntimeSnapshot) == kSnapshotSize);

// The nearest 32-bit float (round to nearest, as the hardware does), spelled out so that a
// double beyond the float range gives the infinity of its sign instead of undefined behaviour.
float NarrowToFloat(double v) {
  constexpr double kMax = std::numeric_limits<float>::max();
  // NaN fails every comparison, so it needs its own test; the cast keeps it NaN.
  if (std::isnan(v) || std::fabs(v) <= kMax) return static_cast<float>(v);
  // Up to half a unit in the last place above the largest float, rounding still gives it.
  constexpr double kHalfUlpAboveMax = kMax + 0x1p103;
  // The largest float is 2^128 - 2^104, so half a step above it is 2^128 - 2^103. A value exactly
  // there is a tie that rounds to even, which is infinity, hence the strict comparison.
  if (std::fabs(v) < kHalfUlpAboveMax) return static_cast<float>(std::copysign(kMax, v));
  return v > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
}

// Beyond the 32-bit range the nearest limit, never the low 32 bits.
std::int32_t SaturateToInt32(std::int64_t v) {
  // For example 3,000,000,000 gives 2,147,483,647, where keeping the low 32 bits would give
  // -1,294,967,296.
  if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// The drawing layer multiplies font sizes by this: NaN or a scale that is not positive
// would give NaN or empty text, so those draw at the normal size.
float FontScaleForOverlays(double scale) {
  if (std::isnan(scale) || scale <= 0) return 1.0f;
  return NarrowToFloat(scale);
}

std::uint8_t Flag(bool b) { return b ? 1 : 0; }

// A fixed text field up to its first NUL (or its whole width).
template <std::size_t N>
std::string FieldText(const char (&field)[N]) {
  // The bound N matters for a field filled to its last byte: without a NUL inside it, an unbounded
  // length would run into the next member.
  return std::string(field, ::strnlen(field, N));
}

// Presence alone counts, so a variable set to 0 still disables its engine.
bool EnvSet(const char* name) { return std::getenv(name) != nullptr; }

pigeon::AuthStatusMessage AuthMessageFrom(const QvAuthStatus& s) {
  return pigeon::AuthStatusMessage(s.signed_in != 0, FieldText(s.email), FieldText(s.expiry_text),
                                   FieldText(s.error), FieldText(s.access_token));
}

}  // namespace

OverlaysHostImpl::OverlaysHostImpl(const HostEngines& engines)
    : engines_(engines), profiles_(GetDataFolder()) {
  profiles_.Init();
  // The entries have to be loaded before PushAllToOverlayHost sends them at the end of the
  // constructor.
  profiles_.LoadCurrent(entries_);

  const bool overlays_disabled = EnvSet("QV_DISABLE_OVERLAYS");
  const bool capture_disabled = EnvSet("QV_DISABLE_CAPTURE");
  if (overlays_disabled) {
    engines_.debug_output("QV_DISABLE_OVERLAYS set: skipping qv_overlays_create\n");
  }
  if (capture_disabled) {
    engines_.debug_output("QV_DISABLE_CAPTURE set: skipping qv_capture_create\n");
  }

  if (!overlays_disabled) overlays_ = engines_.overlays_create();

  const std::string data_folder = GetDataFolder().string();
  if (!capture_disabled) {
    // An empty folder path is passed as null. The pointer comes from a local string, so it is
    // valid only until the constructor returns.
    capture_ = engines_.capture_create(data_folder.empty() ? nullptr : data_folder.c_str());
  }

  // Asked even when the overlays are disabled, so a mismatch is logged in that case too.
  const std::size_t reported = engines_.overlays_snapshot_size();
  const bool sizes_match = reported == kSnapshotSize;
  if (!sizes_match) {
    const std::string line = "qv_overlays ABI MISMATCH: QvRuntimeSnapshot=" + std::to_string(kSnapshotSize) +
                             "B vs Olay RuntimeSnapshot=" + std::to_string(reported) +
                             "B. Snapshot structs are out of sync; not wiring the data source.\n";
    engines_.debug_output(line.c_str());
  }

  if (overlays_ != nullptr) {
    // The overlay engine reads snapshots as raw structs, so differing sizes would make it read
    // fields at wrong offsets. A mismatch leaves out the data source alone; the settings are still
    // pushed below.
    if (capture_ != nullptr && sizes_match) {
      engines_.overlays_set_data_source(overlays_, engines_.capture_data_source, capture_,
                                        engines_.capture_snapshot_event(capture_));
    }
    PushAllToOverlayHost();
  }
}

OverlaysHostImpl::~OverlaysHostImpl() {
  // The overlay host reads snapshots through the capture engine's handle: it goes first.
  if (overlays_ != nullptr) {
    engines_.overlays_destroy(overlays_);
    overlays_ = nullptr;
  }
  if (capture_ != nullptr) {
    engines_.capture_destroy(capture_);
    capture_ = nullptr;
  }
  notifier_.reset();
}

OverlayProfileEntry& OverlaysHostImpl::EntryOf(std::int64_t kind) {
  // The kind as a 32-bit value must name one of the 28 entries; at() reports anything else.
  return entries_.at(static_cast<std::size_t>(static_cast<std::int32_t>(kind)));
}

void OverlaysHostImpl::PushStyle(std::size_t kind) {
  // Neither the handle nor the index is checked here: callers make sure that overlays_ is set and
  // that kind is below kOverlayCount.
  const OverlayProfileEntry& e = entries_[kind];
  engines_.overlays_set_style(overlays_, static_cast<std::uint32_t>(kind), Flag(e.show_header),
                              Flag(e.show_lap_panel), SaturateToInt32(e.lap_rows),
                              Flag(e.hide_when_not_in_session), Flag(e.hide_in_replay),
                              Flag(e.hide_in_garage), Flag(e.movable), FontScaleForOverlays(e.font_scale),
                              Flag(e.font_auto), e.options_json.c_str());
}

void OverlaysHostImpl::PushAllToOverlayHost() {
  if (overlays_ == nullptr) return;
  engines_.overlays_set_layout_locked(overlays_, Flag(layout_locked_));
  for (std::size_t k = 0; k < kOverlayCount; ++k) {
    // Bounds and style go out before the enabled flag, so an overlay that is switched on already
    // has its place and look.
    const OverlayProfileEntry& e = entries_[k];
    engines_.overlays_set_bounds(overlays_, static_cast<std::uint32_t>(k), NarrowToFloat(e.x),
                                 NarrowToFloat(e.y), NarrowToFloat(e.width), NarrowToFloat(e.height));
    PushStyle(k);
    engines_.overlays_set_enabled(overlays_, static_cast<std::uint32_t>(k), Flag(e.enabled));
  }
}

pigeon::OverlaysSnapshotMessage OverlaysHostImpl::BuildSnapshotMessage() const {
  pigeon::EncodableList overlays;
  overlays.reserve(kOverlayCount);
  for (std::size_t k = 0; k < kOverlayCount; ++k) {
    const OverlayProfileEntry& e = entries_[k];
    // The position in entries_ is the overlay's kind, so the entries must stay in the order of the
    // OverlayKind values.
    const auto kind = static_cast<pigeon::OverlayKind>(k);
    // The UI gets the stored doubles, not the narrowed floats the overlay engine receives. The
    // list holds generic values, so the typed message is wrapped as a custom one.
    overlays.emplace_back(pigeon::CustomEncodableValue(pigeon::OverlayConfigMessage(
        kind, e.enabled, pigeon::OverlayBoundsMessage(kind, e.x, e.y, e.width, e.height),
        pigeon::OverlayStyleMessage(e.show_header, e.show_lap_panel, e.lap_rows, e.hide_when_not_in_session,
                                    e.hide_in_replay, e.hide_in_garage, e.movable, e.font_scale, e.font_auto,
                                    e.options_json))));
  }
  // Without a capture engine the simulator counts as not connected.
  const bool sim_connected = capture_ != nullptr && engines_.capture_sim_connected(capture_);
  return pigeon::OverlaysSnapshotMessage(layout_locked_, std::move(overlays), sim_connected);
}

pigeon::ResultOrError<bool> OverlaysHostImpl::isSupported() { return true; }

pigeon::ResultOrError<pigeon::OverlaysSnapshotMessage> OverlaysHostImpl::loadConfig() {
  return BuildSnapshotMessage();
}

std::optional<FlutterError> OverlaysHostImpl::setEnabled(const pigeon::OverlayKind& kind, bool enabled) {
  // A bad kind leaves through the exception from at(), before the entry or the engine has changed.
  OverlayProfileEntry& e = EntryOf(static_cast<std::int64_t>(kind));
  e.enabled = enabled;
  if (overlays_ != nullptr) {
    engines_.overlays_set_enabled(overlays_, static_cast<std::uint32_t>(kind), Flag(enabled));
  }
  return std::nullopt;
}

std::optional<FlutterError> OverlaysHostImpl::setBounds(const pigeon::OverlayBoundsMessage& bounds) {
  OverlayProfileEntry& e = EntryOf(static_cast<std::int64_t>(bounds.kind()));
  // The entry keeps full doubles and only the engine's copy is narrowed, so saving and reloading
  // do not pick up float rounding: 0.1 stays 0.1 here, while the float is about 0.1000000015.
  e.x = bounds.x();
  e.y = bounds.y();
  e.width = bounds.width();
  e.height = bounds.height();
  if (overlays_ != nullptr) {
    engines_.overlays_set_bounds(overlays_, static_cast<std::uint32_t>(bounds.kind()), NarrowToFloat(e.x),
                                 NarrowToFloat(e.y), NarrowToFloat(e.width), NarrowToFloat(e.height));
  }
  return std::nullopt;
}

std::optional<FlutterError> OverlaysHostImpl::setStyle(const pigeon::OverlayKind& kind,
                                                       const pigeon::OverlayStyleMessage& style) {
  OverlayProfileEntry& e = EntryOf(static_cast<std::int64_t>(kind));
  e.show_header = style.show_header();
  e.show_lap_panel = style.show_lap_panel();
  e.lap_rows = style.lap_rows();
  e.hide_when_not_in_session = style.hide_when_not_in_session();
  e.hide_in_replay = style.hide_in_replay();
  e.hide_in_garage = style.hide_in_garage();
  e.movable = style.movable();
  e.font_scale = style.font_scale();
  e.font_auto = style.font_auto();
  e.options_json = style.options_json();
  // PushStyle reads the entry, not the message, so it has to follow the assignments above.
  if (overlays_ != nullptr) PushStyle(static_cast<std::size_t>(kind));
  return std::nullopt;
}

std::optional<FlutterError> OverlaysHostImpl::setFuelConfig(const pigeon::FuelConfigMessage& config) {
  // The host keeps no copy of the fuel settings: with no capture engine they are dropped, and the
  // call still succeeds.
  if (capture_ == nullptr) return std::nullopt;
  QvFuelConfig record{};
  record.average_laps = SaturateToInt32(config.average_laps());
  record.extra_laps = NarrowToFloat(config.margin_laps());
  record.warning_laps = NarrowToFloat(config.warning_laps());
  record.critical_laps = NarrowToFloat(config.critical_laps());
  record.tank_capacity = 0.0f;  // determined by the engine
  // A null pointer means the UI left the reserve out, and 0.3 applies; an explicit 0 is kept as 0.
  record.fuel_reserve = config.fuel_reserve() != nullptr ? NarrowToFloat(*config.fuel_reserve()) : 0.3f;
  engines_.capture_set_fuel_config(capture_, &record);
  return std::nullopt;
}

std::optional<FlutterError> OverlaysHostImpl::setLayoutLocked(bool locked) {
  // Kept even without an overlay engine, because BuildSnapshotMessage reports it. It lives outside
  // entries_, so saveConfig does not pass it to the profile store.
  layout_locked_ = locked;
  if (overlays_ != nullptr) engines_.overlays_set_layout_locked(overlays_, Flag(locked));
  return std::nullopt;
}

std::optional<FlutterError> OverlaysHostImpl::saveConfig() {
  // The setters change memory and the engine but not the profile store, so their changes reach it
  // when the entries are handed over, as here.
  profiles_.SaveCurrent(entries_);
  return std::nullopt;
}

pigeon::ResultOrError<pigeon::EncodableList> OverlaysHostImpl::listProfiles() {
  pigeon::EncodableList names;
  for (const std::string& name : profiles_.names()) names.emplace_back(name);
  return names;
}

pigeon::ResultOrError<std::string> OverlaysHostImpl::currentProfile() { return profiles_.current(); }

pigeon::ResultOrError<pigeon::OverlaysSnapshotMessage> OverlaysHostImpl::switchProfile(const std::string& name) {
  // The callback pushes whatever entries_ holds at that moment, so Switch has to fill them before
  // calling it. On success the reply is built from the same entries.
  if (auto error = profiles_.Switch(name, entries_, [this] { PushAllToOverlayHost(); })) return *error;
  return BuildSnapshotMessage();
}

pigeon::ResultOrError<pigeon::OverlaysSnapshotMessage> OverlaysHostImpl::saveProfileAs(const std::string& name) {
  if (auto error = profiles_.SaveAs(name, entries_)) return *error;
  return BuildSnapshotMessage();
}

std::optional<FlutterError> OverlaysHostImpl::renameProfile(const std::string& from, const std::string& to) {
  return profiles_.Rename(from, to);
}

std::optional<FlutterError> OverlaysHostImpl::deleteProfile(const std::string& name) {
  // Gets the entries and the push callback just as Switch does, under the same rule: the entries
  // must be final before the callback runs.
  return profiles_.Delete(name, entries_, [this] { PushAllToOverlayHost(); });
}

std::optional<FlutterError> OverlaysHostImpl::setHideAppWhileDriving(bool enabled) {
  tick_state_.hide_app_while_driving = enabled;
  // The app may be sitting in the tray when the option is turned off, so it is brought back at
  // once.
  if (!enabled) RestoreFromTray();
  return std::nullopt;
}

std::optional<FlutterError> OverlaysHostImpl::setOverlayLanguage(bool spanish) {
  // This call takes no overlay handle, so it is made even when the overlays are disabled.
  engines_.overlays_set_language(Flag(spanish));
  return std::nullopt;
}

std::optional<FlutterError> OverlaysHostImpl::nativeLogin(const std::string& email, const std::string& password) {
  // An empty result does not mean a successful login, and it is also what a missing capture engine
  // gives; the sign-in state and error text come from ReadAuthStatus.
  if (capture_ != nullptr) engines_.capture_login(capture_, email.c_str(), password.c_str());
  return std::nullopt;
}

std::optional<FlutterError> OverlaysHostImpl::nativeLoginGoogle() {
  if (capture_ != nullptr) engines_.capture_login_google(capture_);
  return std::nullopt;
}

std::optional<FlutterError> OverlaysHostImpl::nativeLogout() {
  if (capture_ != nullptr) engines_.capture_logout(capture_);
  return std::nullopt;
}

pigeon::ResultOrError<pigeon::AuthStatusMessage> OverlaysHostImpl::nativeAuthStatus() { return ReadAuthStatus(); }

pigeon::ResultOrError<pigeon::UploadDiagnosticsMessage> OverlaysHostImpl::diagnostics() {
  if (capture_ == nullptr) {
    // The leading false, true in the reply below, tells the UI that there is no capture engine and
    // that the rest are placeholders.
    return pigeon::UploadDiagnosticsMessage(false, 0, 0, 0, 0, false, false, false, false, false, -1, "", "", "",
                                            "", false, "", "");
  }
  // Zeroed first, so a field the engine leaves alone reads as 0, false or empty text.
  QvCaptureDiagnostics d{};
  engines_.capture_get_diagnostics(capture_, &d);
  return pigeon::UploadDiagnosticsMessage(
      true, d.uploaded_batches, d.failed_requests, d.pending_rows, d.sample_count, d.capture_open != 0,
      d.process_running != 0, d.connected != 0, d.on_track != 0, d.replay_active != 0, d.track_id,
      FieldText(d.track_key), FieldText(d.config_key), FieldText(d.car_key), FieldText(d.category),
      d.pending_limit_reached != 0, FieldText(d.last_sync), FieldText(d.last_error));
}

std::optional<FlutterError> OverlaysHostImpl::configureUpload(const std::string& base_url) {
  if (capture_ != nullptr) engines_.capture_configure_upload(capture_, base_url.c_str());
  return std::nullopt;
}

std::optional<FlutterError> OverlaysHostImpl::setTrackMapGeometry(const std::string& geometry_json) {
  // The JSON is not stored, so without an overlay engine it is lost, and PushAllToOverlayHost does
  // not send it again. The three setters below work the same way.
  if (overlays_ != nullptr) engines_.overlays_set_track_map_geometry(overlays_, geometry_json.c_str());
  return std::nullopt;
}

std::optional<FlutterError> OverlaysHostImpl::setTwitchChatState(const std::string& state_json) {
  if (overlays_ != nullptr) engines_.overlays_set_twitch_chat_state(overlays_, state_json.c_str());
  return std::nullopt;
}

std::optional<FlutterError> OverlaysHostImpl::setHeartRateState(const std::string& state_json) {
  if (overlays_ != nullptr) engines_.overlays_set_heart_rate_state(overlays_, state_json.c_str());
  return std::nullopt;
}

std::optional<FlutterError> OverlaysHostImpl::setIdealInputs(const std::string& trace_json) {
  if (overlays_ != nullptr) engines_.overlays_set_ideal_inputs(overlays_, trace_json.c_str());
  return std::nullopt;
}

bool OverlaysHostImpl::PollBoundsEvent(BoundsEvent* out) {
  // Without an overlay engine this is false and out is left untouched.
  return overlays_ != nullptr && engines_.overlays_poll_bounds_event(overlays_, out);
}

pigeon::AuthStatusMessage OverlaysHostImpl::ReadAuthStatus() {
  // With no capture engine the zeroed record reads as signed out with empty texts.
  QvAuthStatus status{};
  if (capture_ != nullptr) engines_.capture_get_auth_status(capture_, &status);
  return AuthMessageFrom(status);
}

bool OverlaysHostImpl::ReadDriving() {
  if (capture_ == nullptr) return false;
  RuntimeSnapshot snapshot;
  // Clears the whole struct, so anything the engine does not fill in counts as not driving.
  std::memset(&snapshot, 0, sizeof snapshot);
  engines_.capture_read_snapshot(&snapshot, capture_);
  return snapshot.connected != 0 && snapshot.on_track_car != 0;
}

void OverlaysHostImpl::StoreMovedBounds(int kind, double x, double y, double width, double height) {
  // Unlike EntryOf, an invalid kind is ignored here instead of raising an exception in the middle
  // of a tick.
  if (kind < 0 || static_cast<std::size_t>(kind) >= kOverlayCount) return;
  OverlayProfileEntry& e = entries_[static_cast<std::size_t>(kind)];
  // Just the working copy changes: nothing is pushed back to the overlay engine or saved.
  e.x = x;
  e.y = y;
  e.width = width;
  e.height = height;
}

void OverlaysHostImpl::Tick() {
  // The notifier is null when the host was set up without a messenger, so RunHostTick has to
  // accept null for it.
  RunHostTick(tick_state_, *this, notifier_.get(), windows_,
              [this](int kind, double x, double y, double w, double h) { StoreMovedBounds(kind, x, y, w, h); });
}

// The omb:: prefix is needed: inside the class the bare name finds this member, which takes no
// arguments.
void OverlaysHostImpl::RestoreFromTray() { omb::RestoreFromTray(tick_state_, windows_); }

void FlutterApiNotifier::OnOverlayMoved(const pigeon::OverlayBoundsMessage& bounds) {
  // Both reply callbacks are empty, so a notification that fails is dropped without a retry.
  api_.onOverlayMoved(bounds, [] {}, [](const FlutterError&) {});
}

void FlutterApiNotifier::OnAuthChanged(const pigeon::AuthStatusMessage& status) {
  api_.onAuthChanged(status, [] {}, [](const FlutterError&) {});
}

namespace {
// A plain pointer: the host is destroyed by DestroyOverlaysHost after the loop, never by a
// static destructor (its engines' threads must be joined while the process is still whole).
OverlaysHostImpl* g_host = nullptr;
}  // namespace

OverlaysHostImpl* SetUpOverlaysHost(pigeon::BinaryMessenger* messenger, DesktopWindows* windows,
                                    const HostEngines& engines) {
  // Built before the old host is touched: if the constructor throws, g_host still points to the
  // previous one. The two hosts therefore exist side by side until the delete.
  auto* host = new OverlaysHostImpl(engines);
  OverlaysHostImpl* previous = g_host;
  g_host = host;
  delete previous;
  host->set_windows(windows);
  if (messenger != nullptr) {
    // The handlers are registered once the host has its windows, so a UI call that needs them
    // finds them set.
    pigeon::OverlaysHostApi::SetUp(messenger, host);
    host->set_notifier(std::make_unique<FlutterApiNotifier>(messenger));
  }
  return host;
}

OverlaysHostImpl* CurrentOverlaysHost() { return g_host; }

void HostTimerProc() {
  // A tick before setup or after teardown finds no host and does nothing.
  if (g_host != nullptr) g_host->Tick();
}

void DestroyOverlaysHost(pigeon::BinaryMessenger* messenger) {
  // Unregistering comes first, so no UI call can reach a host that is being destroyed.
  if (messenger != nullptr) pigeon::OverlaysHostApi::SetUp(messenger, nullptr);
  OverlaysHostImpl* host = g_host;
  // Cleared before the delete, so HostTimerProc and CurrentOverlaysHost see null rather than a
  // half-destroyed host.
  g_host = nullptr;
  delete host;
}

}  // namespace omb
