#pragma once
// The capture engine's flat C interface. The application shell creates one engine at start-up,
// polls it, forwards the user interface's sign-in, upload and fuel settings to it, and hands
// qv_capture_read_snapshot with the engine handle to the overlay host as its data source.
//
// Every function accepts a null handle and then does nothing (or returns null, false or
// zeros); none lets an exception out. All functions but qv_capture_read_snapshot are meant for
// one thread (the user interface's); qv_capture_read_snapshot may be called by any number of
// threads at once. Sign-in and upload-address requests go into a mailbox that the engine thread
// works off at its next tick: a request posted while another is pending replaces it.
//
// Text fields of the output records hold at most (width - 1) bytes, then a NUL; the rest of
// the field is zero, and so is every padding byte.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Opaque pointer to the engine object.
typedef struct QvCaptureEngine* QvCaptureHandle;

// The sign-in state: 2,401 bytes, byte-packed.
typedef struct QvAuthStatus {
  uint8_t signed_in;        // 0     1 when a user is signed in
  char email[128];          // 1
  char expiry_text[64];     // 129   readable expiry of the access token
  char error[160];          // 193   last sign-in error text
  char access_token[2048];  // 353
} QvAuthStatus;

// The engine's status for the upload panel: 656 bytes.
typedef struct QvCaptureDiagnostics {
  int32_t uploaded_batches;       // 0
  int32_t failed_requests;        // 4
  int32_t pending_rows;           // 8    rows waiting in the upload queue
  int32_t sample_count;           // 12   samples of the open capture
  uint8_t capture_open;           // 16
  uint8_t process_running;        // 17
  uint8_t connected;              // 18
  uint8_t on_track;               // 19
  uint8_t replay_active;          // 20
  uint8_t padding_21[3];          // 21
  int32_t track_id;               // 24   -1 unknown
  char track_key[96];             // 28
  char config_key[96];            // 124
  char car_key[96];               // 220
  char category[16];              // 316
  uint8_t pending_limit_reached;  // 332
  char last_sync[64];             // 333
  char last_error[256];           // 397  last error, or the capture-disabled status text
  uint8_t padding_653[3];         // 653
} QvCaptureDiagnostics;

// The user's fuel calculator settings: 24 bytes.
typedef struct QvFuelConfig {
  int32_t average_laps;  // 0   valid laps averaged for the per-lap figure
  float extra_laps;      // 4   laps of fuel added on top of the race distance
  float warning_laps;    // 8   laps left below which the warning level is 1
  float critical_laps;   // 12  laps left at or below which the warning level is 2
  float tank_capacity;   // 16  litres; 0 = determine automatically
  float fuel_reserve;    // 20  safety reserve for the fuel needed
} QvFuelConfig;

// Creates and starts an engine on `data_folder` (null or empty: the current working folder).
// Null when the engine cannot be created or started. An engine whose stores cannot be opened
// still runs for the overlays; its diagnostics say why capture is off.
QvCaptureHandle qv_capture_create(const char* data_folder);
// Stops the engine and frees it. The overlay host must have stopped reading snapshots.
void qv_capture_destroy(QvCaptureHandle handle);

// Null `out`: nothing. Otherwise zero-filled, then filled from the engine (stays zero for a
// null handle).
void qv_capture_get_auth_status(QvCaptureHandle handle, QvAuthStatus* out);
void qv_capture_get_diagnostics(QvCaptureHandle handle, QvCaptureDiagnostics* out);

// Mailbox requests; null texts count as empty.
void qv_capture_login(QvCaptureHandle handle, const char* email, const char* password);
void qv_capture_login_google(QvCaptureHandle handle);
void qv_capture_logout(QvCaptureHandle handle);
// A null URL leaves a pending one as it is.
void qv_capture_configure_upload(QvCaptureHandle handle, const char* base_url);

// Used from the engine's next tick on. A null `config` does nothing.
void qv_capture_set_fuel_config(QvCaptureHandle handle, const QvFuelConfig* config);

// True when the engine's last tick found the simulator running and connected.
bool qv_capture_sim_connected(QvCaptureHandle handle);

// The engine's snapshot-ready event: a platform::AutoResetEvent*, set after every publication
// of the snapshot. Null for a null handle.
void* qv_capture_snapshot_event(QvCaptureHandle handle);

// The overlay data source: copies the latest published RuntimeSnapshot (15,632 bytes) to
// `destination` and returns it. A null handle fills the destination with zero bytes; a null
// destination does nothing (null comes back). The handle comes second because the overlay host
// passes it back as the callback's context.
void* qv_capture_read_snapshot(void* destination, QvCaptureHandle handle);

#ifdef __cplusplus
}  // extern "C"

#define QV_CAPTURE_AT(type, field, offset) \
  static_assert(offsetof(type, field) == (offset), #type "::" #field " moved")
static_assert(sizeof(QvAuthStatus) == 2401 && alignof(QvAuthStatus) == 1);
QV_CAPTURE_AT(QvAuthStatus, signed_in, 0);
QV_CAPTURE_AT(QvAuthStatus, email, 1);
QV_CAPTURE_AT(QvAuthStatus, expiry_text, 129);
QV_CAPTURE_AT(QvAuthStatus, error, 193);
QV_CAPTURE_AT(QvAuthStatus, access_token, 353);

static_assert(sizeof(QvCaptureDiagnostics) == 656 && alignof(QvCaptureDiagnostics) == 4);
QV_CAPTURE_AT(QvCaptureDiagnostics, uploaded_batches, 0);
QV_CAPTURE_AT(QvCaptureDiagnostics, failed_requests, 4);
QV_CAPTURE_AT(QvCaptureDiagnostics, pending_rows, 8);
QV_CAPTURE_AT(QvCaptureDiagnostics, sample_count, 12);
QV_CAPTURE_AT(QvCaptureDiagnostics, capture_open, 16);
QV_CAPTURE_AT(QvCaptureDiagnostics, process_running, 17);
QV_CAPTURE_AT(QvCaptureDiagnostics, connected, 18);
QV_CAPTURE_AT(QvCaptureDiagnostics, on_track, 19);
QV_CAPTURE_AT(QvCaptureDiagnostics, replay_active, 20);
QV_CAPTURE_AT(QvCaptureDiagnostics, padding_21, 21);
QV_CAPTURE_AT(QvCaptureDiagnostics, track_id, 24);
QV_CAPTURE_AT(QvCaptureDiagnostics, track_key, 28);
QV_CAPTURE_AT(QvCaptureDiagnostics, config_key, 124);
QV_CAPTURE_AT(QvCaptureDiagnostics, car_key, 220);
QV_CAPTURE_AT(QvCaptureDiagnostics, category, 316);
QV_CAPTURE_AT(QvCaptureDiagnostics, pending_limit_reached, 332);
QV_CAPTURE_AT(QvCaptureDiagnostics, last_sync, 333);
QV_CAPTURE_AT(QvCaptureDiagnostics, last_error, 397);
QV_CAPTURE_AT(QvCaptureDiagnostics, padding_653, 653);

static_assert(sizeof(QvFuelConfig) == 24 && alignof(QvFuelConfig) == 4);
QV_CAPTURE_AT(QvFuelConfig, average_laps, 0);
QV_CAPTURE_AT(QvFuelConfig, extra_laps, 4);
QV_CAPTURE_AT(QvFuelConfig, warning_laps, 8);
QV_CAPTURE_AT(QvFuelConfig, critical_laps, 12);
QV_CAPTURE_AT(QvFuelConfig, tank_capacity, 16);
QV_CAPTURE_AT(QvFuelConfig, fuel_reserve, 20);
#undef QV_CAPTURE_AT
#endif
