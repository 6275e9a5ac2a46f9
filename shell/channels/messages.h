#pragma once
// The records the user interface and the host exchange on their channels. Each travels as a
// list of values, element i being field i: integers as 64-bit integers, reals as 64-bit
// floats, texts as strings, an absent optional as null, and kinds and nested messages as
// custom values (see pigeon_codec.h for their type codes).
//
// FromList accepts exactly one representation per field. A wrong element raises
// std::bad_variant_access (or std::bad_any_cast for a custom value of another type); a list
// with fewer elements than fields raises DecodeError; extra elements are ignored.

#include <cstdint>
#include <optional>
#include <string>

#include "shell/channels/encodable_value.h"

namespace qv_overlays_pigeon {

// The overlay kinds; the value indexes every per-kind table. A decoded kind may lie outside
// 0..27: whoever uses it as an index checks it first.
enum class OverlayKind : std::int32_t {
  kFuel = 0,
  kRelative = 1,
  kStandings = 2,
  kDeltaBar = 3,
  kInputTelemetry = 4,
  kSessionTimer = 5,
  kRadar = 6,
  kWeather = 7,
  kWind = 8,
  kTachometer = 9,
  kFlag = 10,
  kLapTimer = 11,
  kInfoBar = 12,
  kSectorDelta = 13,
  kFlatTrackMap = 14,
  kBlindSpot = 15,
  kFasterCarsBehind = 16,
  kSlowCarAhead = 17,
  kRejoin = 18,
  kPitlaneHelper = 19,
  kBattle = 20,
  kTelemetryInspector = 21,
  kGarageCover = 22,
  kTrackMap = 23,
  kCornerName = 24,
  kTwitchChat = 25,
  kHeartRate = 26,
  kCornerCoach = 27,
};

// Where an overlay window lies on the screen, in screen pixels.
class OverlayBoundsMessage {
 public:
  OverlayBoundsMessage(OverlayKind kind, double x, double y, double width, double height);

  OverlayKind kind() const { return kind_; }
  double x() const { return x_; }
  double y() const { return y_; }
  double width() const { return width_; }
  double height() const { return height_; }

  EncodableList ToList() const;
  static OverlayBoundsMessage FromList(const EncodableList& list);
  bool operator==(const OverlayBoundsMessage&) const = default;

 private:
  OverlayKind kind_;
  double x_;
  double y_;
  double width_;
  double height_;
};

// The presentation settings of one overlay.
class OverlayStyleMessage {
 public:
  OverlayStyleMessage(bool show_header, bool show_lap_panel, std::int64_t lap_rows,
                      bool hide_when_not_in_session, bool hide_in_replay, bool hide_in_garage,
                      bool movable, double font_scale, bool font_auto, std::string options_json);

  bool show_header() const { return show_header_; }
  bool show_lap_panel() const { return show_lap_panel_; }
  std::int64_t lap_rows() const { return lap_rows_; }
  bool hide_when_not_in_session() const { return hide_when_not_in_session_; }
  bool hide_in_replay() const { return hide_in_replay_; }
  bool hide_in_garage() const { return hide_in_garage_; }
  bool movable() const { return movable_; }
  double font_scale() const { return font_scale_; }
  bool font_auto() const { return font_auto_; }
  const std::string& options_json() const { return options_json_; }

  EncodableList ToList() const;
  static OverlayStyleMessage FromList(const EncodableList& list);
  bool operator==(const OverlayStyleMessage&) const = default;

 private:
  bool show_header_;
  bool show_lap_panel_;
  std::int64_t lap_rows_;
  bool hide_when_not_in_session_;
  bool hide_in_replay_;
  bool hide_in_garage_;
  bool movable_;
  double font_scale_;
  bool font_auto_;
  std::string options_json_;
};

// Everything about one overlay. Bounds and style are held by value, so a copy or a
// moved-from message is always complete.
class OverlayConfigMessage {
 public:
  OverlayConfigMessage(OverlayKind kind, bool enabled, const OverlayBoundsMessage& bounds,
                       const OverlayStyleMessage& style);

  OverlayKind kind() const { return kind_; }
  bool enabled() const { return enabled_; }
  const OverlayBoundsMessage& bounds() const { return bounds_; }
  const OverlayStyleMessage& style() const { return style_; }

  EncodableList ToList() const;
  static OverlayConfigMessage FromList(const EncodableList& list);
  bool operator==(const OverlayConfigMessage&) const = default;

 private:
  OverlayKind kind_;
  bool enabled_;
  OverlayBoundsMessage bounds_;
  OverlayStyleMessage style_;
};

// The fuel calculator's settings, sent by the user interface.
class FuelConfigMessage {
 public:
  FuelConfigMessage(std::int64_t average_laps, double margin_laps, double warning_laps,
                    double critical_laps, std::optional<double> fuel_reserve);

  std::int64_t average_laps() const { return average_laps_; }
  double margin_laps() const { return margin_laps_; }
  double warning_laps() const { return warning_laps_; }
  double critical_laps() const { return critical_laps_; }
  // Null when absent.
  const double* fuel_reserve() const { return fuel_reserve_ ? &*fuel_reserve_ : nullptr; }

  EncodableList ToList() const;
  static FuelConfigMessage FromList(const EncodableList& list);
  bool operator==(const FuelConfigMessage&) const = default;

 private:
  std::int64_t average_laps_;
  double margin_laps_;
  double warning_laps_;
  double critical_laps_;
  std::optional<double> fuel_reserve_;
};

// The native sign-in state.
class AuthStatusMessage {
 public:
  AuthStatusMessage(bool signed_in, std::string email, std::string access_expires_text,
                    std::string error_message, std::string access_token);

  bool signed_in() const { return signed_in_; }
  const std::string& email() const { return email_; }
  const std::string& access_expires_text() const { return access_expires_text_; }
  const std::string& error_message() const { return error_message_; }
  const std::string& access_token() const { return access_token_; }

  EncodableList ToList() const;
  static AuthStatusMessage FromList(const EncodableList& list);
  bool operator==(const AuthStatusMessage&) const = default;

 private:
  bool signed_in_;
  std::string email_;
  std::string access_expires_text_;
  std::string error_message_;
  std::string access_token_;
};

// The capture and upload status shown by the user interface.
class UploadDiagnosticsMessage {
 public:
  UploadDiagnosticsMessage(bool engine_present, std::int64_t uploaded_batches,
                           std::int64_t failed_requests, std::int64_t pending_rows,
                           std::int64_t capture_samples, bool capture_open, bool process_running,
                           bool connected, bool on_track, bool replay_active,
                           std::int64_t track_id, std::string track_key, std::string config_key,
                           std::string car_key, std::string category, bool pending_limit,
                           std::string last_sync, std::string last_error);

  bool engine_present() const { return engine_present_; }
  std::int64_t uploaded_batches() const { return uploaded_batches_; }
  std::int64_t failed_requests() const { return failed_requests_; }
  std::int64_t pending_rows() const { return pending_rows_; }
  std::int64_t capture_samples() const { return capture_samples_; }
  bool capture_open() const { return capture_open_; }
  bool process_running() const { return process_running_; }
  bool connected() const { return connected_; }
  bool on_track() const { return on_track_; }
  bool replay_active() const { return replay_active_; }
  std::int64_t track_id() const { return track_id_; }
  const std::string& track_key() const { return track_key_; }
  const std::string& config_key() const { return config_key_; }
  const std::string& car_key() const { return car_key_; }
  const std::string& category() const { return category_; }
  bool pending_limit() const { return pending_limit_; }
  const std::string& last_sync() const { return last_sync_; }
  const std::string& last_error() const { return last_error_; }

  EncodableList ToList() const;
  static UploadDiagnosticsMessage FromList(const EncodableList& list);
  bool operator==(const UploadDiagnosticsMessage&) const = default;

 private:
  bool engine_present_;
  std::int64_t uploaded_batches_;
  std::int64_t failed_requests_;
  std::int64_t pending_rows_;
  std::int64_t capture_samples_;
  bool capture_open_;
  bool process_running_;
  bool connected_;
  bool on_track_;
  bool replay_active_;
  std::int64_t track_id_;
  std::string track_key_;
  std::string config_key_;
  std::string car_key_;
  std::string category_;
  bool pending_limit_;
  std::string last_sync_;
  std::string last_error_;
};

// The whole overlay configuration. `overlays` is a plain list of values, each a custom value
// holding an OverlayConfigMessage; its elements are not examined when decoding.
class OverlaysSnapshotMessage {
 public:
  OverlaysSnapshotMessage(bool layout_locked, EncodableList overlays, bool sim_connected);

  bool layout_locked() const { return layout_locked_; }
  const EncodableList& overlays() const { return overlays_; }
  bool sim_connected() const { return sim_connected_; }

  EncodableList ToList() const;
  static OverlaysSnapshotMessage FromList(const EncodableList& list);
  bool operator==(const OverlaysSnapshotMessage&) const = default;

 private:
  bool layout_locked_;
  EncodableList overlays_;
  bool sim_connected_;
};

// A failure reported to the user interface; travels only inside error replies.
class FlutterError {
 public:
  explicit FlutterError(std::string code, std::string message = {},
                        EncodableValue details = EncodableValue())
      : code_(std::move(code)), message_(std::move(message)), details_(std::move(details)) {}

  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  const EncodableValue& details() const { return details_; }

 private:
  std::string code_;
  std::string message_;
  EncodableValue details_;
};

}  // namespace qv_overlays_pigeon
