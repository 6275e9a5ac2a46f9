#pragma once
// The native host behind the user interface's request channels: it keeps the layout of the
// 28 overlay kinds and the profile store, owns the overlay host and the capture engine, wires
// the engine's runtime snapshot into the overlay host, and forwards every change to them.
//
// Everything here runs on the UI thread; the object has no lock. A missing engine (switched
// off by QV_DISABLE_OVERLAYS / QV_DISABLE_CAPTURE, or failed) is never an error: what needs it
// is skipped and reads answer neutral values.

#include <memory>
#include <optional>
#include <string>

#include "shell/channels/binary_messenger.h"
#include "shell/channels/host_api.h"
#include "shell/channels/messages.h"
#include "shell/host_engines.h"
#include "shell/host_tick.h"
#include "shell/profiles.h"

namespace omb {

class OverlaysHostImpl final : public qv_overlays_pigeon::OverlaysHostApi, public TickEngines {
 public:
  // Builds the layout (defaults, then the current profile), then creates the overlay host and
  // the capture engine through `engines` (kept by reference: it must outlive the host), wires
  // the data source and pushes the whole layout.
  explicit OverlaysHostImpl(const HostEngines& engines);
  // Destroys the overlay host first (it stops reading snapshots), then the capture engine.
  // Nothing is saved.
  ~OverlaysHostImpl() override;

  // The request channels' operations.
  qv_overlays_pigeon::ResultOrError<bool> isSupported() override;
  qv_overlays_pigeon::ResultOrError<qv_overlays_pigeon::OverlaysSnapshotMessage> loadConfig() override;
  // The kind operations throw std::out_of_range for a kind outside 0..27, before anything
  // changes; the channel layer answers that as an error reply.
  std::optional<qv_overlays_pigeon::FlutterError> setEnabled(const qv_overlays_pigeon::OverlayKind& kind,
                                                             bool enabled) override;
  std::optional<qv_overlays_pigeon::FlutterError> setBounds(
      const qv_overlays_pigeon::OverlayBoundsMessage& bounds) override;
  std::optional<qv_overlays_pigeon::FlutterError> setStyle(
      const qv_overlays_pigeon::OverlayKind& kind, const qv_overlays_pigeon::OverlayStyleMessage& style) override;
  std::optional<qv_overlays_pigeon::FlutterError> setFuelConfig(
      const qv_overlays_pigeon::FuelConfigMessage& config) override;
  std::optional<qv_overlays_pigeon::FlutterError> setLayoutLocked(bool locked) override;
  std::optional<qv_overlays_pigeon::FlutterError> saveConfig() override;
  qv_overlays_pigeon::ResultOrError<qv_overlays_pigeon::EncodableList> listProfiles() override;
  qv_overlays_pigeon::ResultOrError<std::string> currentProfile() override;
  qv_overlays_pigeon::ResultOrError<qv_overlays_pigeon::OverlaysSnapshotMessage> switchProfile(
      const std::string& name) override;
  qv_overlays_pigeon::ResultOrError<qv_overlays_pigeon::OverlaysSnapshotMessage> saveProfileAs(
      const std::string& name) override;
  std::optional<qv_overlays_pigeon::FlutterError> renameProfile(const std::string& from,
                                                                const std::string& to) override;
  std::optional<qv_overlays_pigeon::FlutterError> deleteProfile(const std::string& name) override;
  std::optional<qv_overlays_pigeon::FlutterError> setHideAppWhileDriving(bool enabled) override;
  std::optional<qv_overlays_pigeon::FlutterError> setOverlayLanguage(bool spanish) override;
  std::optional<qv_overlays_pigeon::FlutterError> nativeLogin(const std::string& email,
                                                              const std::string& password) override;
  std::optional<qv_overlays_pigeon::FlutterError> nativeLoginGoogle() override;
  std::optional<qv_overlays_pigeon::FlutterError> nativeLogout() override;
  qv_overlays_pigeon::ResultOrError<qv_overlays_pigeon::AuthStatusMessage> nativeAuthStatus() override;
  qv_overlays_pigeon::ResultOrError<qv_overlays_pigeon::UploadDiagnosticsMessage> diagnostics() override;
  std::optional<qv_overlays_pigeon::FlutterError> configureUpload(const std::string& base_url) override;
  std::optional<qv_overlays_pigeon::FlutterError> setTrackMapGeometry(const std::string& geometry_json) override;
  std::optional<qv_overlays_pigeon::FlutterError> setTwitchChatState(const std::string& state_json) override;
  std::optional<qv_overlays_pigeon::FlutterError> setHeartRateState(const std::string& state_json) override;
  std::optional<qv_overlays_pigeon::FlutterError> setIdealInputs(const std::string& trace_json) override;

  // Sends the lock flag, then every kind's bounds, style and enabled flag, to the overlay host.
  void PushAllToOverlayHost();
  qv_overlays_pigeon::OverlaysSnapshotMessage BuildSnapshotMessage() const;

  // What the host tick reads of the engines.
  bool HasOverlayHost() const override { return overlays_ != nullptr; }
  bool HasCaptureEngine() const override { return capture_ != nullptr; }
  bool PollBoundsEvent(BoundsEvent* out) override;
  qv_overlays_pigeon::AuthStatusMessage ReadAuthStatus() override;
  bool ReadDriving() override;

  // The 100 ms tick: moved overlays into their entries and to the user interface, sign-in
  // changes, hiding while driving. Does nothing without a notifier.
  void Tick();
  // Stores a user's move or resize of an overlay into its entry (kinds outside 0..27 ignored).
  void StoreMovedBounds(int kind, double x, double y, double width, double height);
  // The state the tick keeps between runs (the sign-in cache, hiding while driving).
  HostTickState& tick_state() { return tick_state_; }
  void RestoreFromTray();

  // The main window and tray icon (not owned; null: none), and the sender of the two
  // notifications (owned; null: none).
  void set_windows(DesktopWindows* windows) { windows_ = windows; }
  DesktopWindows* windows() const { return windows_; }
  void set_notifier(std::unique_ptr<TickNotifier> notifier) { notifier_ = std::move(notifier); }
  TickNotifier* notifier() const { return notifier_.get(); }

  const OverlayLayout& entries() const { return entries_; }
  bool layout_locked() const { return layout_locked_; }
  const ProfileStore& profiles() const { return profiles_; }
  OverlayHandle overlay_host() const { return overlays_; }
  QvCaptureHandle capture_engine() const { return capture_; }

 private:
  OverlayProfileEntry& EntryOf(std::int64_t kind);
  void PushStyle(std::size_t kind);

  const HostEngines& engines_;
  OverlayHandle overlays_ = nullptr;
  QvCaptureHandle capture_ = nullptr;
  bool layout_locked_ = true;
  OverlayLayout entries_ = DefaultLayout();
  ProfileStore profiles_;
  std::unique_ptr<TickNotifier> notifier_;
  DesktopWindows* windows_ = nullptr;
  HostTickState tick_state_;
};

// Sends the tick's notifications through the user interface's notification channels; the
// replies are not looked at.
class FlutterApiNotifier final : public TickNotifier {
 public:
  explicit FlutterApiNotifier(qv_overlays_pigeon::BinaryMessenger* messenger) : api_(messenger) {}
  void OnOverlayMoved(const qv_overlays_pigeon::OverlayBoundsMessage& bounds) override;
  void OnAuthChanged(const qv_overlays_pigeon::AuthStatusMessage& status) override;

 private:
  qv_overlays_pigeon::OverlaysFlutterApi api_;
};

// The one host object of the process. SetUpOverlaysHost builds a new host on `engines`, makes
// it the current one (destroying a previous one after the new one is complete), gives it the
// windows, registers it behind the 26 request channels of `messenger` and gives it a notifier
// on the same messenger. The caller runs HostTimerProc every 100 ms on the UI thread and calls
// DestroyOverlaysHost once the loop has ended (nothing is destroyed at static exit).
OverlaysHostImpl* SetUpOverlaysHost(qv_overlays_pigeon::BinaryMessenger* messenger, DesktopWindows* windows,
                                    const HostEngines& engines);
// The current host object, or null.
OverlaysHostImpl* CurrentOverlaysHost();
// Runs the current host's tick (nothing without one).
void HostTimerProc();
// Unregisters the request channels of `messenger` (may be null) and destroys the current host.
void DestroyOverlaysHost(qv_overlays_pigeon::BinaryMessenger* messenger);

}  // namespace omb
