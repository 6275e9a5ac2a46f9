#pragma once
// The overlay host's flat C interface. Every function runs on the caller's thread, stores
// into the host's shared state and returns; none reports an error or lets one out. A null
// handle does nothing (false for the poll), a kind of 28 or more does nothing, a null or
// non-UTF-8 text reads as empty text, and flags are bytes holding 0 or 1.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QvOverlayHost* OverlayHandle;

// Fills all 15,632 bytes of a RuntimeSnapshot at `destination`.
typedef void (*DataSourceFn)(void* destination, void* context);

// A user's move or resize of an overlay window: 20 bytes, little-endian, no padding.
typedef struct BoundsEvent {
  int32_t kind;
  float x;
  float y;
  float width;
  float height;
} BoundsEvent;

OverlayHandle qv_overlays_create(void);
void qv_overlays_destroy(OverlayHandle handle);
// False when the queue is empty (the buffer is left as it was).
bool qv_overlays_poll_bounds_event(OverlayHandle handle, BoundsEvent* out);
size_t qv_overlays_snapshot_size(void);
void qv_overlays_set_bounds(OverlayHandle handle, uint32_t kind, float x, float y, float width, float height);
// `event` is a platform::AutoResetEvent* set after every publication, or null.
void qv_overlays_set_data_source(OverlayHandle handle, DataSourceFn fn, void* context, void* event);
void qv_overlays_set_enabled(OverlayHandle handle, uint32_t kind, uint8_t enabled);
void qv_overlays_set_heart_rate_state(OverlayHandle handle, const char* json);
void qv_overlays_set_ideal_inputs(OverlayHandle handle, const char* json);
// 0 English, any other value Spanish; process-wide, needs no handle.
void qv_overlays_set_language(uint8_t language);
void qv_overlays_set_layout_locked(OverlayHandle handle, uint8_t locked);
void qv_overlays_set_style(OverlayHandle handle, uint32_t kind, uint8_t show_header, uint8_t show_lap_panel,
                           int32_t lap_rows, uint8_t hide_when_not_in_session, uint8_t hide_in_replay,
                           uint8_t hide_in_garage, uint8_t movable, float font_scale, uint8_t font_auto,
                           const char* options_json);
void qv_overlays_set_track_map_geometry(OverlayHandle handle, const char* json);
void qv_overlays_set_twitch_chat_state(OverlayHandle handle, const char* json);

#ifdef __cplusplus
}
static_assert(sizeof(BoundsEvent) == 20, "BoundsEvent is a 20-byte record");
#endif
