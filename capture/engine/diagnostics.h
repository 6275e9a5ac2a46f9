#pragma once
// The engine's health report: the status record the user interface's upload panel polls, the
// identity keys shown in it, the roster checks written to the crash log and the texts of the
// tick-exception reports.

#include <cstdint>
#include <string>

#include "capture/sim/session_context.h"
#include "capture/sim/sim_frame.h"

struct QvCaptureDiagnostics;
struct QvAuthStatus;

namespace omb {

struct AuthStatus;

struct CaptureDiagnostics {
  std::int32_t uploaded_batches = 0;
  std::int32_t failed_requests = 0;
  std::int32_t pending_rows = 0;
  std::int32_t sample_count = 0;
  bool capture_open = false;
  bool process_running = false;
  bool connected = false;
  bool on_track = false;
  bool replay_active = false;
  std::int32_t track_id = -1;
  std::string track_key;
  std::string config_key;
  std::string car_key;
  std::string category;
  bool pending_limit_reached = false;
  std::string last_sync;
  std::string last_error;
};

// Track, configuration and car keys and the category label of `context`, written into the
// record's texts (a reused record allocates nothing once its texts are long enough).
void BuildContextKeys(CaptureDiagnostics& diagnostics, const SessionContext& context);

// The four frame flags, the track id and the context keys.
void FillFrameDiagnostics(CaptureDiagnostics& diagnostics, const SimFrame& frame);

// "capture disabled (<reason or unknown>); overlays running in telemetry-only mode"
std::string CaptureDisabledText(const std::string& reason);

// The exception in flight, described for a crash-log line. Call only inside a catch block.
std::string DescribeCurrentException();

// Watches whether the connected simulator delivers a roster and writes one crash-log line
// (and a dump of the session text) each time that changes.
class RosterMonitor {
 public:
  void Check(const SimFrame& frame, const std::string& raw_session_info);
  // -1 unknown, 0 roster present, 1 roster empty.
  std::int32_t state() const { return state_; }

 private:
  std::int32_t state_ = -1;
};

// Tick-exception crash-log lines: the first ten, then one line that silences the rest.
// Returns the diagnostics' last-error text for the report.
std::string WriteTickExceptionLines(const std::string& text, std::int32_t& counter);

// The C records, zero-filled first, texts cut to their width minus one byte.
void CopyToC(const CaptureDiagnostics& from, QvCaptureDiagnostics& to);
void CopyToC(const AuthStatus& from, QvAuthStatus& to);

}  // namespace omb
