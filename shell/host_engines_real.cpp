/*
 * Builds the table that binds each HostEngines entry to a function with C linkage-style access, so
 * the host reaches the overlay host and the capture engine through pointers alone. Most entries
 * take the address of a qv_ function directly; the data source and the debug line go through two
 * small local functions. The table is filled on the first call and only handed out as a const
 * reference afterwards.
 */
#include <cstdio>

#include "shell/host_engines.h"

namespace omb {
namespace {

// The overlay host calls its data source with the context second; the capture engine's copy
// function takes its handle second as well, but returns the destination.
void ReadCaptureSnapshot(void* destination, void* context) {
  // The context has to be the capture engine's handle; the cast gives back the type that the void
  // pointer dropped.
  qv_capture_read_snapshot(destination, static_cast<QvCaptureHandle>(context));
}

// Adds no line feed of its own, so the caller's text has to end with one.
void WriteDebugLine(const char* line) {
  std::fputs(line, stderr);
  // Pushes the line out at once even if stderr has been given a buffer.
  std::fflush(stderr);
}

}  // namespace

const HostEngines& RealHostEngines() {
  // A function-local static is initialised once, even with concurrent first calls, and the lambda
  // lets the finished table be const.
  static const HostEngines table = [] {
    // Value-initialised, so an entry without an assignment below stays null; a field added to
    // HostEngines needs its line here before anything calls it.
    HostEngines t{};
    t.overlays_create = &qv_overlays_create;
    t.overlays_destroy = &qv_overlays_destroy;
    t.overlays_snapshot_size = &qv_overlays_snapshot_size;
    t.overlays_set_data_source = &qv_overlays_set_data_source;
    t.overlays_poll_bounds_event = &qv_overlays_poll_bounds_event;
    t.overlays_set_bounds = &qv_overlays_set_bounds;
    t.overlays_set_style = &qv_overlays_set_style;
    t.overlays_set_enabled = &qv_overlays_set_enabled;
    t.overlays_set_layout_locked = &qv_overlays_set_layout_locked;
    t.overlays_set_language = &qv_overlays_set_language;
    t.overlays_set_track_map_geometry = &qv_overlays_set_track_map_geometry;
    t.overlays_set_twitch_chat_state = &qv_overlays_set_twitch_chat_state;
    t.overlays_set_heart_rate_state = &qv_overlays_set_heart_rate_state;
    t.overlays_set_ideal_inputs = &qv_overlays_set_ideal_inputs;
    t.capture_create = &qv_capture_create;
    t.capture_destroy = &qv_capture_destroy;
    t.capture_get_auth_status = &qv_capture_get_auth_status;
    t.capture_get_diagnostics = &qv_capture_get_diagnostics;
    t.capture_login = &qv_capture_login;
    t.capture_login_google = &qv_capture_login_google;
    t.capture_logout = &qv_capture_logout;
    t.capture_configure_upload = &qv_capture_configure_upload;
    t.capture_set_fuel_config = &qv_capture_set_fuel_config;
    t.capture_sim_connected = &qv_capture_sim_connected;
    t.capture_snapshot_event = &qv_capture_snapshot_event;
    t.capture_read_snapshot = &qv_capture_read_snapshot;
    t.capture_data_source = &ReadCaptureSnapshot;
    t.debug_output = &WriteDebugLine;
    return t;
  }();
  return table;
}

}  // namespace omb
