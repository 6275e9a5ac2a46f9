/*
 * Converts the channel records to and from flat value lists. ToList writes the fields in a fixed
 * order, and FromList first checks the length, then reads the same positions back through typed
 * getters that refuse a wrong type instead of converting it. The position is a field's only
 * identity, so a change of order or count must be made in ToList, in FromList with its
 * RequireFields count, and in whatever sits at the other end of the channel.
 */
#include "shell/channels/messages.h"

#include <any>
#include <utility>
#include <variant>

#include "shell/channels/standard_codec.h"

namespace qv_overlays_pigeon {

namespace {

// A list shorter than the record is refused before any element is read.
void RequireFields(const EncodableList& list, std::size_t count, const char* record) {
  // Only a short list is refused: for a five-field record, four values raise
  // "OverlayBoundsMessage: 4 values, expected 5", while six pass and the sixth is never read.
  if (list.size() < count) {
    throw DecodeError(std::string(record) + ": " + std::to_string(list.size()) +
                      " values, expected " + std::to_string(count));
  }
}

// Returns a reference into `list`, with no numeric conversion: an integer where a double is
// expected raises. The index is not checked here, so RequireFields must have run first.
template <typename T>
const T& Get(const EncodableList& list, std::size_t i) {
  return std::get<T>(list[i]);
}

// Unwraps twice: the element must be a custom value, and the object inside must be exactly a T. A
// kind sent as a bare integer fails the first step, a custom value of another record the second.
// The reference points into `list`; the record constructors copy from it.
template <typename T>
const T& GetCustom(const EncodableList& list, std::size_t i) {
  return std::any_cast<const T&>(std::get<CustomEncodableValue>(list[i]).value());
}

// Null means absent, but the element must still be in the list, because the field count includes
// it. Anything other than null or a double raises.
std::optional<double> GetOptionalDouble(const EncodableList& list, std::size_t i) {
  if (list[i].IsNull()) return std::nullopt;
  return std::get<double>(list[i]);
}

// An absent value becomes a null element instead of being left out, which keeps the list length
// fixed. A present 0.0 stays a double, so zero and absent remain distinct.
EncodableValue OptionalDouble(const std::optional<double>& v) {
  return v ? EncodableValue(*v) : EncodableValue();
}

}  // namespace

// ---- OverlayBoundsMessage ----

OverlayBoundsMessage::OverlayBoundsMessage(OverlayKind kind, double x, double y, double width,
                                           double height)
    : kind_(kind), x_(x), y_(y), width_(width), height_(height) {}

// The kind is wrapped as a custom value because FromList looks for it in that form. The four
// numbers share one type, so swapping two of them here would pass the checks in FromList
// unnoticed.
EncodableList OverlayBoundsMessage::ToList() const {
  return {CustomEncodableValue(kind_), x_, y_, width_, height_};
}

OverlayBoundsMessage OverlayBoundsMessage::FromList(const EncodableList& list) {
  RequireFields(list, 5, "OverlayBoundsMessage");
  return OverlayBoundsMessage(GetCustom<OverlayKind>(list, 0), Get<double>(list, 1),
                              Get<double>(list, 2), Get<double>(list, 3), Get<double>(list, 4));
}

// ---- OverlayStyleMessage ----

OverlayStyleMessage::OverlayStyleMessage(bool show_header, bool show_lap_panel,
                                         std::int64_t lap_rows, bool hide_when_not_in_session,
                                         bool hide_in_replay, bool hide_in_garage, bool movable,
                                         double font_scale, bool font_auto,
                                         std::string options_json)
    : show_header_(show_header),
      show_lap_panel_(show_lap_panel),
      lap_rows_(lap_rows),
      hide_when_not_in_session_(hide_when_not_in_session),
      hide_in_replay_(hide_in_replay),
      hide_in_garage_(hide_in_garage),
      movable_(movable),
      font_scale_(font_scale),
      font_auto_(font_auto),
      options_json_(std::move(options_json)) {}

// Seven of the ten elements are flags, at 0, 1, 3 to 6 and 8, so the type checks catch few
// ordering mistakes. The options text goes out as it is, without being parsed.
EncodableList OverlayStyleMessage::ToList() const {
  return {show_header_, show_lap_panel_, lap_rows_,   hide_when_not_in_session_,
          hide_in_replay_, hide_in_garage_, movable_, font_scale_,
          font_auto_,  options_json_};
}

OverlayStyleMessage OverlayStyleMessage::FromList(const EncodableList& list) {
  // The count must equal the highest index read plus one, here 9 + 1; a smaller one would let the
  // getters index past the end of a short list.
  RequireFields(list, 10, "OverlayStyleMessage");
  return OverlayStyleMessage(Get<bool>(list, 0), Get<bool>(list, 1), Get<std::int64_t>(list, 2),
                             Get<bool>(list, 3), Get<bool>(list, 4), Get<bool>(list, 5),
                             Get<bool>(list, 6), Get<double>(list, 7), Get<bool>(list, 8),
                             Get<std::string>(list, 9));
}

// ---- OverlayConfigMessage ----

OverlayConfigMessage::OverlayConfigMessage(OverlayKind kind, bool enabled,
                                           const OverlayBoundsMessage& bounds,
                                           const OverlayStyleMessage& style)
    : kind_(kind), enabled_(enabled), bounds_(bounds), style_(style) {}

// Bounds and style each take one element as a nested custom value, so the list has four elements
// however many fields those records have.
EncodableList OverlayConfigMessage::ToList() const {
  return {CustomEncodableValue(kind_), enabled_, CustomEncodableValue(bounds_),
          CustomEncodableValue(style_)};
}

// The nested records must already be decoded objects inside their custom values; a plain list in
// their place is refused. The bounds carry a kind of their own, which is not compared with element
// 0.
OverlayConfigMessage OverlayConfigMessage::FromList(const EncodableList& list) {
  RequireFields(list, 4, "OverlayConfigMessage");
  return OverlayConfigMessage(GetCustom<OverlayKind>(list, 0), Get<bool>(list, 1),
                              GetCustom<OverlayBoundsMessage>(list, 2),
                              GetCustom<OverlayStyleMessage>(list, 3));
}

// ---- FuelConfigMessage ----

FuelConfigMessage::FuelConfigMessage(std::int64_t average_laps, double margin_laps,
                                     double warning_laps, double critical_laps,
                                     std::optional<double> fuel_reserve)
    : average_laps_(average_laps),
      margin_laps_(margin_laps),
      warning_laps_(warning_laps),
      critical_laps_(critical_laps),
      fuel_reserve_(fuel_reserve) {}

// Always five elements: without a reserve the last one is null.
EncodableList FuelConfigMessage::ToList() const {
  return {average_laps_, margin_laps_, warning_laps_, critical_laps_,
          OptionalDouble(fuel_reserve_)};
}

FuelConfigMessage FuelConfigMessage::FromList(const EncodableList& list) {
  RequireFields(list, 5, "FuelConfigMessage");
  // The lap average must be held as a 64-bit integer and the three thresholds as doubles. Their
  // sign and relative order are not checked, so a caller that depends on either has to test it.
  return FuelConfigMessage(Get<std::int64_t>(list, 0), Get<double>(list, 1),
                           Get<double>(list, 2), Get<double>(list, 3),
                           GetOptionalDouble(list, 4));
}

// ---- AuthStatusMessage ----

AuthStatusMessage::AuthStatusMessage(bool signed_in, std::string email,
                                     std::string access_expires_text, std::string error_message,
                                     std::string access_token)
    : signed_in_(signed_in),
      email_(std::move(email)),
      access_expires_text_(std::move(access_expires_text)),
      error_message_(std::move(error_message)),
      access_token_(std::move(access_token)) {}

// Four texts follow the flag, and their order is all that tells them apart.
EncodableList AuthStatusMessage::ToList() const {
  return {signed_in_, email_, access_expires_text_, error_message_, access_token_};
}

// A signed-out status still needs all five elements. An empty string is accepted for a text, a
// null is not.
AuthStatusMessage AuthStatusMessage::FromList(const EncodableList& list) {
  RequireFields(list, 5, "AuthStatusMessage");
  return AuthStatusMessage(Get<bool>(list, 0), Get<std::string>(list, 1),
                           Get<std::string>(list, 2), Get<std::string>(list, 3),
                           Get<std::string>(list, 4));
}

// ---- UploadDiagnosticsMessage ----

UploadDiagnosticsMessage::UploadDiagnosticsMessage(
    bool engine_present, std::int64_t uploaded_batches, std::int64_t failed_requests,
    std::int64_t pending_rows, std::int64_t capture_samples, bool capture_open,
    bool process_running, bool connected, bool on_track, bool replay_active,
    std::int64_t track_id, std::string track_key, std::string config_key, std::string car_key,
    std::string category, bool pending_limit, std::string last_sync, std::string last_error)
    : engine_present_(engine_present),
      uploaded_batches_(uploaded_batches),
      failed_requests_(failed_requests),
      pending_rows_(pending_rows),
      capture_samples_(capture_samples),
      capture_open_(capture_open),
      process_running_(process_running),
      connected_(connected),
      on_track_(on_track),
      replay_active_(replay_active),
      track_id_(track_id),
      track_key_(std::move(track_key)),
      config_key_(std::move(config_key)),
      car_key_(std::move(car_key)),
      category_(std::move(category)),
      pending_limit_(pending_limit),
      last_sync_(std::move(last_sync)),
      last_error_(std::move(last_error)) {}

// Laid out four to a row, so the first element of each row has index 0, 4, 8, 12 and 16, which
// helps when matching it against the indices in FromList.
EncodableList UploadDiagnosticsMessage::ToList() const {
  return {engine_present_,  uploaded_batches_, failed_requests_, pending_rows_,
          capture_samples_, capture_open_,     process_running_, connected_,
          on_track_,        replay_active_,    track_id_,        track_key_,
          config_key_,      car_key_,          category_,        pending_limit_,
          last_sync_,       last_error_};
}

UploadDiagnosticsMessage UploadDiagnosticsMessage::FromList(const EncodableList& list) {
  RequireFields(list, 18, "UploadDiagnosticsMessage");
  // C++ does not fix the order in which these arguments are evaluated, so with several wrong
  // elements any one of them may be the one that raises. No record exists until every element has
  // been read.
  return UploadDiagnosticsMessage(
      Get<bool>(list, 0), Get<std::int64_t>(list, 1), Get<std::int64_t>(list, 2),
      Get<std::int64_t>(list, 3), Get<std::int64_t>(list, 4), Get<bool>(list, 5),
      Get<bool>(list, 6), Get<bool>(list, 7), Get<bool>(list, 8), Get<bool>(list, 9),
      Get<std::int64_t>(list, 10), Get<std::string>(list, 11), Get<std::string>(list, 12),
      Get<std::string>(list, 13), Get<std::string>(list, 14), Get<bool>(list, 15),
      Get<std::string>(list, 16), Get<std::string>(list, 17));
}

// ---- OverlaysSnapshotMessage ----

OverlaysSnapshotMessage::OverlaysSnapshotMessage(bool layout_locked, EncodableList overlays,
                                                 bool sim_connected)
    : layout_locked_(layout_locked), overlays_(std::move(overlays)), sim_connected_(sim_connected) {}

// The overlays stay together as one nested list, so a snapshot of 28 overlays still has three
// elements, not 30.
EncodableList OverlaysSnapshotMessage::ToList() const {
  return {layout_locked_, overlays_, sim_connected_};
}

// Element 1 need only be a list, and an empty one is accepted. It is copied into the record, so
// the snapshot does not depend on `list` afterwards; code that takes an overlay out must check its
// type itself.
OverlaysSnapshotMessage OverlaysSnapshotMessage::FromList(const EncodableList& list) {
  RequireFields(list, 3, "OverlaysSnapshotMessage");
  return OverlaysSnapshotMessage(Get<bool>(list, 0), Get<EncodableList>(list, 1),
                                 Get<bool>(list, 2));
}

}  // namespace qv_overlays_pigeon
