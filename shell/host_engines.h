#pragma once
// The functions through which the host object reaches the overlay host and the capture
// engine. The program uses the table bound to their flat C interfaces; tests hand the host a
// table of fakes.

#include <cstddef>
#include <cstdint>

#include "capture/engine/qv_capture.h"
#include "qv_overlays/src/qv_overlays.h"

namespace omb {

struct HostEngines {
  // The overlay host.
  OverlayHandle (*overlays_create)();
  void (*overlays_destroy)(OverlayHandle handle);
  std::size_t (*overlays_snapshot_size)();
  void (*overlays_set_data_source)(OverlayHandle handle, DataSourceFn fn, void* context, void* event);
  bool (*overlays_poll_bounds_event)(OverlayHandle handle, BoundsEvent* out);
  void (*overlays_set_bounds)(OverlayHandle handle, std::uint32_t kind, float x, float y, float width,
                              float height);
  void (*overlays_set_style)(OverlayHandle handle, std::uint32_t kind, std::uint8_t show_header,
                             std::uint8_t show_lap_panel, std::int32_t lap_rows,
                             std::uint8_t hide_when_not_in_session, std::uint8_t hide_in_replay,
                             std::uint8_t hide_in_garage, std::uint8_t movable, float font_scale,
                             std::uint8_t font_auto, const char* options_json);
  void (*overlays_set_enabled)(OverlayHandle handle, std::uint32_t kind, std::uint8_t enabled);
  void (*overlays_set_layout_locked)(OverlayHandle handle, std::uint8_t locked);
  void (*overlays_set_language)(std::uint8_t spanish);
  void (*overlays_set_track_map_geometry)(OverlayHandle handle, const char* json);
  void (*overlays_set_twitch_chat_state)(OverlayHandle handle, const char* json);
  void (*overlays_set_heart_rate_state)(OverlayHandle handle, const char* json);
  void (*overlays_set_ideal_inputs)(OverlayHandle handle, const char* json);

  // The capture engine.
  QvCaptureHandle (*capture_create)(const char* data_folder);
  void (*capture_destroy)(QvCaptureHandle handle);
  void (*capture_get_auth_status)(QvCaptureHandle handle, QvAuthStatus* out);
  void (*capture_get_diagnostics)(QvCaptureHandle handle, QvCaptureDiagnostics* out);
  void (*capture_login)(QvCaptureHandle handle, const char* email, const char* password);
  void (*capture_login_google)(QvCaptureHandle handle);
  void (*capture_logout)(QvCaptureHandle handle);
  void (*capture_configure_upload)(QvCaptureHandle handle, const char* base_url);
  void (*capture_set_fuel_config)(QvCaptureHandle handle, const QvFuelConfig* config);
  bool (*capture_sim_connected)(QvCaptureHandle handle);
  void* (*capture_snapshot_event)(QvCaptureHandle handle);
  void* (*capture_read_snapshot)(void* destination, QvCaptureHandle handle);
  // The overlay host's data source: copies the capture engine's latest snapshot into the
  // destination, the context being the capture engine's handle.
  DataSourceFn capture_data_source;

  // One line (with its line feed) for whoever debugs the program.
  void (*debug_output)(const char* line);
};

// The table bound to the real qv_overlays_ and qv_capture_ functions.
const HostEngines& RealHostEngines();

}  // namespace omb
