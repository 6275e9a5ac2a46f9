// Sessions and laps: ids, the session row at the start and its completion at the close, and
// one row per lap.

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>

#include "capture/common/slug.h"
#include "capture/store/sqlite_util.h"
#include "capture/store/store.h"
#include "platform/clock.h"
#include "platform/numeric.h"
#include "platform/text.h"

namespace omb {
using nlohmann::json;

namespace {

// Returns a reference, either to the argument or to one static string, so nothing is copied. The
// argument must outlive the use of the result.
const std::string& UnknownIfEmpty(const std::string& text) {
  static const std::string kUnknown = "unknown";
  return text.empty() ? kUnknown : text;
}

// Unset values become an explicit JSON null, so the key stays in the object and a reader can tell
// "not known" from a stored 0 or false.
template <typename T>
json OptionalOrNull(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

// Parameter values kept with a queued step.
SqlValue Text(const std::string& text) { return text; }
// The NULL made here is the monostate alternative of SqlValue. WriteStepLocked looks for exactly
// that to learn whether a lap close came with a reason.
SqlValue TextOrNull(const std::string& text) { return text.empty() ? SqlValue() : SqlValue(text); }
// Negative numbers mean "not set" in the context. 0 is a real value and is stored.
SqlValue IntNullIfNegative(std::int32_t v) { return v < 0 ? SqlValue() : SqlValue(v); }
template <typename T>
SqlValue Optional(const std::optional<T>& v) {
  return v ? SqlValue(*v) : SqlValue();
}
// Overload resolution prefers this non-template for optional<bool>, so flags are stored as the
// integers 1 and 0.
SqlValue Optional(const std::optional<bool>& v) { return v ? SqlValue(*v ? 1 : 0) : SqlValue(); }
// The driver's numeric user id, or NULL when the text is empty.
SqlValue UserId(const std::string& user_id) {
  // Only an empty text gives NULL. A text without leading digits, such as "abc", is stored as 0.
  return user_id.empty() ? SqlValue() : SqlValue(AtoiSaturated(user_id));
}

// There are 47 columns for 45 parameters, since the two totals start as literal zeros and are
// counted at the close. Parameters bind by position, so a new column must be added at the same
// place here and in the list OpenSession builds.
constexpr const char* kInsertSession =
    "INSERT INTO local_sessions (local_session_id,local_capture_id,status,sync_status,"
    "simulator,source_db_version,client_version,started_at,updated_at,driver_key,driver_name,"
    "driver_user_id,source_user_id,source_key,track_key,track_id,track_name,track_config_key,"
    "track_config_name,car_key,car_name,car_class_id,car_class_name,session_type,session_num,"
    "sim_session_id,subsession_id,setup_mode,setup_name,setup_id,series_name_raw,"
    "series_id_raw,is_ranked_raw,iracing_discipline,iracing_road_category,car_number,irating,"
    "license_string,iracing_license_class,iracing_safety_rating,iracing_mpr,"
    "series_fixed_flag_raw,session_info_json,raw_setup_json,available_variables_json,"
    "total_laps,total_samples) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,"
    "?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,0,0)";

// Opening a lap number that the session already has reopens its row: only status and updated_at
// change, while the id, start time and creation time stay as first written. MakeLapId and OpenLap
// both raise numbers below 1 to 1, so laps 0 and 1 of a session share one row.
constexpr const char* kInsertLap =
    "INSERT INTO local_laps (local_lap_id,local_session_id,lap_number,status,"
    "lap_started_at_ms,first_sample_index,created_at,updated_at) "
    "VALUES (?,?,?,?,?,?,?,?) ON CONFLICT(local_session_id,lap_number) DO UPDATE "
    "SET status='open', updated_at=excluded.updated_at";

// The lap time is the simulator's if given, else the time between start and end, at least 0.001 s.
// Start 60000 ms and end 152500 ms give 92.5 s; an end before the start, after the session clock
// jumped back, gives 0.001. The sample count and wetness come from the stored rows, so the lap's
// samples must be written first, which the queue's order ensures.
constexpr const char* kCloseLap =
    "UPDATE local_laps SET status='closed', lap_ended_at_ms=?, "
    "lap_time_seconds=COALESCE(?, MAX(0.001, (? - COALESCE(lap_started_at_ms,0)) / 1000.0)), "
    "sample_count=(SELECT COUNT(*) FROM local_lap_samples WHERE local_lap_id=?), "
    "track_wetness_max=(SELECT MAX(track_wetness) FROM local_lap_samples WHERE local_lap_id=? "
    "AND track_wetness IS NOT NULL), valid=?, invalid_reason=?, lap_type=?, updated_at=? "
    "WHERE local_lap_id=?";

// The lap close's parameters 6 (valid) and 7 (the reason).
constexpr int kCloseLapValidParam = 6;
constexpr int kCloseLapReasonParam = 7;

// An aggregate without GROUP BY returns one row even when no sample matches, with NULL in both
// columns. The reader must therefore test the column type and not just whether a row came.
constexpr const char* kSessionWetness =
    "SELECT MIN(track_wetness), MAX(track_wetness) FROM local_lap_samples "
    "WHERE local_session_id=? AND track_wetness IS NOT NULL";

// Driver name, key and user id keep their stored values when the closing frame has none. The
// licence, rating, car number and position columns have no such guard: a value missing from the
// closing frame overwrites what the start stored with NULL or "unknown". The two totals are
// counted when the statement runs.
constexpr const char* kCloseSession =
    "UPDATE local_sessions SET status='closed', ended_at=?, updated_at=?, manifest_json=?, "
    "iracing_discipline=?, iracing_road_category=?, car_number=?, irating=?, "
    "license_string=?, iracing_license_class=?, iracing_safety_rating=?, iracing_mpr=?, "
    "series_fixed_flag_raw=?, race_results_positions=?, player_start_position=?, "
    "player_finish_position=?, player_positions_gained_net=?, "
    "driver_name=COALESCE(NULLIF(?,''), driver_name), "
    "driver_key=COALESCE(NULLIF(?,''), driver_key), "
    "driver_user_id=COALESCE(?, driver_user_id), track_conditions=?, track_wetness_max=?, "
    "total_laps=(SELECT COUNT(*) FROM local_laps WHERE local_session_id=?), "
    "total_samples=(SELECT COUNT(*) FROM local_lap_samples WHERE local_session_id=?) "
    "WHERE local_session_id=?";

// The discipline, road category, car number and the driver's licence and ratings, as the
// session's start and close both write them (9 parameters).
void AppendDriverLicence(std::vector<SqlValue>& params, const SessionContext& c) {
  // The order must match the column order in both kInsertSession (34 to 42) and kCloseSession (4
  // to 12). Adding a value here shifts each later parameter in both, including kConditionsParam
  // and kWetnessMaxParam.
  params.insert(params.end(), {Text(UnknownIfEmpty(c.iracing_discipline)),
                               Text(UnknownIfEmpty(c.iracing_road_category)),
                               TextOrNull(c.car_number),
                               Optional(c.irating),
                               TextOrNull(c.license_string),
                               Text(UnknownIfEmpty(c.iracing_license_class)),
                               Optional(c.iracing_safety_rating),
                               Optional(c.iracing_mpr),
                               Optional(c.series_fixed_flag_raw)});
}

// The close's parameters 20 and 21 (track conditions, wetness maximum), found when it is
// written.
constexpr int kConditionsParam = 20;
// Before these two come 3 values for the times and manifest, 9 from AppendDriverLicence and 7 for
// results and driver: 3 + 9 + 7 = 19.
constexpr int kWetnessMaxParam = 21;

// The key is built from the configuration name, else the track's short name, and is
// "config:default" when both are empty, so the column is filled for each session.
std::string TrackConfigKey(const SessionContext& c) {
  const std::string& name = c.track_config_name.empty() ? c.track_short_name : c.track_config_name;
  return name.empty() ? std::string("config:default") : "config:" + Slugify(name);
}

}  // namespace

// Seconds become whole milliseconds held within 32 bits, which reach about 24.8 days. Times before
// zero count as 0.
std::int32_t SessionTimeMs(double session_time) {
  const std::int32_t ms = platform::saturating_cast<std::int32_t>(session_time * 1000.0);
  return ms < 0 ? 0 : ms;
}

// Reads like C's atoi: leading spaces, one optional sign, then digits up to the first other
// character. "12ab" gives 12 and a text without digits gives 0, but out-of-range numbers stop at
// the 32-bit limits.
std::int32_t AtoiSaturated(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && platform::IsAsciiSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::int64_t value = 0;
  // The limit is 2147483648, one above the largest int32, because the smallest int32 has exactly
  // that magnitude. "-2147483648" thus comes out exact.
  constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  for (; i < text.size() && platform::IsAsciiDigit(text[i]); ++i) {
    value = value * 10 + (text[i] - '0');
    // Clamping after each digit keeps value at or below 2^31 before the next multiplication, so
    // value * 10 + 9 stays far inside 64 bits however long the text is.
    if (value > kLimit) value = kLimit;  // saturates; the remaining digits change nothing
  }
  if (negative) return static_cast<std::int32_t>(-value);
  // A positive 2147483648 does not fit, so reaching the limit gives 2147483647.
  return value >= kLimit ? std::numeric_limits<std::int32_t>::max()
                         : static_cast<std::int32_t>(value);
}

// Writes compact JSON. The replace handler puts U+FFFD in place of invalid UTF-8, where the
// library's default handler would throw and the session step would not be queued.
std::string DumpJson(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Uses local time, unlike the row timestamps, which are UTC. The microseconds are padded to six
// digits, so 4217 becomes "_004217"; with the terminator that takes 7 of the 8 bytes.
std::string CaptureIdTimestamp() {
  platform::CivilTime t = platform::ToLocal(platform::UtcNow());
  char micro[8];
  std::snprintf(micro, sizeof micro, "%06d", t.microsecond);
  return platform::FormatTime(t.tm, "%Y%m%d_%H%M%S_") + micro;
}

// Each thread has its own engine, seeded once at first use, so no lock is needed. Each digit uses
// the low four bits of one draw, and a count of 0 or less gives an empty text.
std::string RandomHex(int count) {
  thread_local std::mt19937_64 engine(std::random_device{}());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(count > 0 ? static_cast<std::size_t>(count) : 0);
  for (int i = 0; i < count; ++i) out += kDigits[engine() & 0xF];
  return out;
}

// The random digits tell apart captures whose timestamps are equal, which can also happen when
// local time is set back.
std::string MakeCaptureId() { return "cap_" + CaptureIdTimestamp() + "_" + RandomHex(10); }

// The id follows from session and lap number alone, so the same lap gets the same id each time.
// SessionOfLap in samples.cpp cuts it at the last "-lap-" to get the session back, so the
// separator must change in both places.
std::string MakeLapId(const std::string& local_session_id, std::int32_t lap_number) {
  return local_session_id + "-lap-" + std::to_string(lap_number < 1 ? 1 : lap_number);
}

// The same object goes into session_info_json at the start and into the manifest at the close, so
// a change here alters both.
json BuildSessionContextJson(const SessionContext& c) {
  json j = json::object();
  j["event_type"] = JsonStringOrNull(c.event_type);
  j["iracing_discipline"] = UnknownIfEmpty(c.iracing_discipline);
  j["iracing_road_category"] = UnknownIfEmpty(c.iracing_road_category);
  j["irating"] = OptionalOrNull(c.irating);
  j["license_string"] = JsonStringOrNull(c.license_string);
  j["iracing_license_class"] = UnknownIfEmpty(c.iracing_license_class);
  j["iracing_safety_rating"] = OptionalOrNull(c.iracing_safety_rating);
  j["iracing_mpr"] = OptionalOrNull(c.iracing_mpr);
  j["series_fixed_flag_raw"] = OptionalOrNull(c.series_fixed_flag_raw);
  j["context_quality"] = c.context_quality;
  j["track_id"] = JsonStringOrNull(c.track_id);
  j["track_display_name"] = JsonStringOrNull(c.track_display_name);
  j["track_name"] = JsonStringOrNull(c.track_name);
  j["track_short_name"] = JsonStringOrNull(c.track_short_name);
  j["track_config_name"] = JsonStringOrNull(c.track_config_name);
  j["session_type"] = JsonStringOrNull(c.session_type);
  j["session_name"] = JsonStringOrNull(c.session_name);
  j["session_num"] = JsonIntOrNull(c.session_num);
  j["sim_session_id"] = JsonStringOrNull(c.sim_session_id);
  j["subsession_id"] = JsonStringOrNull(c.subsession_id);
  j["car_display_name"] = JsonStringOrNull(c.car_display_name);
  j["car_screen_name"] = JsonStringOrNull(c.car_screen_name);
  j["car_number"] = JsonStringOrNull(c.car_number);
  j["car_class_id"] = JsonIntOrNull(c.car_class_id);
  j["car_class_name"] = JsonStringOrNull(c.car_class_name);
  j["driver_user_name"] = JsonStringOrNull(c.driver_user_name);
  j["driver_user_id"] = JsonStringOrNull(c.driver_user_id);
  j["setup_mode"] = UnknownIfEmpty(c.setup_mode);
  j["setup_name"] = JsonStringOrNull(c.setup_name);
  j["setup_id"] = JsonStringOrNull(c.setup_id);
  j["series_name_raw"] = JsonStringOrNull(c.series_name_raw);
  j["series_id_raw"] = JsonStringOrNull(c.series_id_raw);
  j["is_ranked_raw"] = OptionalOrNull(c.is_ranked_raw);
  // This member already holds JSON and is copied as it is, including a JSON null.
  j["race_results_positions"] = c.race_results_positions;
  j["player_start_position"] = OptionalOrNull(c.player_start_position);
  j["player_finish_position"] = OptionalOrNull(c.player_finish_position);
  j["player_positions_gained_net"] = OptionalOrNull(c.player_positions_gained_net);
  return j;
}

// A user name of "*" counts as missing, and the name is then looked up in the driver list. An
// empty result is stored as NULL at the start and leaves the stored name alone at the close.
std::string ResolveDriverName(const SessionContext& c) {
  if (!c.driver_user_name.empty() && c.driver_user_name != "*") return c.driver_user_name;
  // The player's car index comes first; the driver's is used only when that one is negative.
  const std::int32_t idx = c.player_car_idx >= 0 ? c.player_car_idx : c.driver_car_idx;
  for (const DriverEntry& d : c.drivers) {
    if (d.car_idx != idx) continue;
    for (const std::string* name : {&d.user_name, &d.abbrev_name, &d.team_name, &d.initials}) {
      if (!name->empty()) return *name;
    }
    // Only the first entry with this car index is consulted. If its four names are all empty, the
    // search ends without a name.
    return {};
  }
  return {};
}

// The answer can be out of date as soon as the lock is released. It only saves callers needless
// work; QueueStep checks the flag again under the same lock.
bool LocalSessionStore::Recording() {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  return accepting_samples_;
}

// Queues the session's row and then its first lap's. Returned ids mean the steps were handed to
// QueueStep, not that the rows are in the database. Empty ids mean the store was not accepting
// when asked.
LocalSessionIds LocalSessionStore::OpenSession(const SimFrame& frame,
                                               const CaptureSettings& settings) {
  if (!Recording()) return {};
  const SessionContext& c = frame.context;
  LocalSessionIds ids;
  const std::string capture_id = MakeCaptureId();
  ids.local_capture_id = "local-" + capture_id;
  ids.local_session_id = "session-" + ids.local_capture_id;
  ids.local_lap_id = MakeLapId(ids.local_session_id, frame.lap);
  const std::string now = FormatUtcNow();
  const std::string driver_key =
      c.driver_user_id.empty() ? std::string() : "iracing:user:" + c.driver_user_id;
  // Car id 0 is a valid id; only negative ones leave the key empty, which is stored as NULL.
  const std::string car_key = c.car_id >= 0 ? "iracing:car:" + std::to_string(c.car_id) : "";
  const std::string track_key = c.track_id.empty() ? "" : "iracing:track:" + Slugify(c.track_id);
  const std::string& track_name = c.track_display_name.empty() ? c.track_name : c.track_display_name;

  // The step is shared because CommittedLocked keeps it in open_sessions_ after its queue entry is
  // gone.
  auto step = std::make_shared<RecordingStep>();
  step->kind = RecordingStep::Kind::kOpenSession;
  step->local_session_id = ids.local_session_id;
  step->local_capture_id = ids.local_capture_id;
  step->params = {
      Text(ids.local_session_id),                  // 1
      Text(ids.local_capture_id),                  // 2
      Text("recording"),                           // 3
      Text("not_started"),                         // 4
      Text("iracing"),                             // 5
      SqlValue(std::int32_t{2}),                   // 6
      TextOrNull(settings.file_prefix),            // 7
      Text(now),                                   // 8
      Text(now),                                   // 9
      TextOrNull(driver_key),                      // 10
      TextOrNull(ResolveDriverName(c)),            // 11
      UserId(c.driver_user_id),                    // 12
      TextOrNull(settings.auth_user_id),           // 13
      TextOrNull(settings.auth_user_id),           // 14
      TextOrNull(track_key),                       // 15
      TextOrNull(c.track_id),                      // 16
      TextOrNull(track_name),                      // 17
      Text(TrackConfigKey(c)),                     // 18
      TextOrNull(c.track_config_name),             // 19
      TextOrNull(car_key),                         // 20
      TextOrNull(c.car_display_name),              // 21
      IntNullIfNegative(c.car_class_id),           // 22
      TextOrNull(c.car_class_name),                // 23
      TextOrNull(c.session_type),                  // 24
      IntNullIfNegative(c.session_num),            // 25
      TextOrNull(c.sim_session_id),                // 26
      TextOrNull(c.subsession_id),                 // 27
      Text(UnknownIfEmpty(c.setup_mode)),          // 28
      TextOrNull(c.setup_name),                    // 29
      TextOrNull(c.setup_id),                      // 30
      TextOrNull(c.series_name_raw),               // 31
      TextOrNull(c.series_id_raw),                 // 32
      Optional(c.is_ranked_raw),                   // 33
  };
  AppendDriverLicence(step->params, c);  // 34 to 42
  step->params.insert(step->params.end(),
                      {Text(DumpJson(BuildSessionContextJson(c))),  // 43
                       TextOrNull(c.raw_setup_json),                // 44
                       TextOrNull(c.available_variables_json)});    // 45
  QueueStep(std::move(step));
  // Queued after the session so that the session's row is written first. The returned id is not
  // needed: it is built from the same session id and lap number as ids.local_lap_id.
  OpenLap(ids.local_session_id, frame.lap, frame.session_time);
  return ids;
}

// Once the step is queued, QueueStep makes this the lap that InsertLapSample accepts samples for
// without looking in the database, so call this before the lap's first sample.
std::string LocalSessionStore::OpenLap(const std::string& local_session_id,
                                       std::int32_t lap_number, double session_time) {
  if (local_session_id.empty() || !Recording()) return {};
  const std::string lap_id = MakeLapId(local_session_id, lap_number);
  const std::string now = FormatUtcNow();
  auto step = std::make_shared<RecordingStep>();
  step->kind = RecordingStep::Kind::kOpenLap;
  step->local_session_id = local_session_id;
  step->local_lap_id = lap_id;
  step->params = {Text(lap_id),
                  Text(local_session_id),
                  SqlValue(lap_number < 1 ? 1 : lap_number),
                  Text("open"),
                  SqlValue(SessionTimeMs(session_time)),
                  SqlValue(std::int32_t{0}),
                  Text(now),
                  Text(now)};
  QueueStep(std::move(step));
  return lap_id;
}

// Queues the close without asking Recording(): QueueStep drops the step when the store no longer
// accepts any. Validity and sample count are settled only when the step is written.
void LocalSessionStore::CloseLap(const std::string& local_lap_id, double session_time,
                                 bool valid, const std::string& invalid_reason,
                                 const std::string& lap_type, std::optional<double> lap_time) {
  if (local_lap_id.empty()) return;
  const std::int32_t end_ms = SessionTimeMs(session_time);
  // The simulator's time is stored as it gave it; one that is no time (not above 0, not
  // finite) leaves the row's length.
  const bool timed = lap_time && *lap_time > 0 && std::isfinite(*lap_time);
  auto step = std::make_shared<RecordingStep>();
  step->kind = RecordingStep::Kind::kCloseLap;
  step->local_lap_id = local_lap_id;
  // Kept beside the parameters so that SayWritesLostLocked can count the valid laps among closes
  // that were never written.
  step->valid = valid;
  // The end time is bound twice, as the stored end and for the fallback length. The lap id is
  // bound three times, for the two subqueries and the WHERE.
  step->params = {SqlValue(end_ms),
                  timed ? SqlValue(*lap_time) : SqlValue(),
                  SqlValue(end_ms),
                  Text(local_lap_id),
                  Text(local_lap_id),
                  SqlValue(std::int32_t{valid ? 1 : 0}),
                  TextOrNull(invalid_reason),
                  Text(lap_type.empty() ? std::string("normal") : lap_type),
                  Text(FormatUtcNow()),
                  Text(local_lap_id)};
  QueueStep(std::move(step));
}

// Call this after the session's last sample and lap close. The totals and track conditions are
// computed when this step is written, and QueueStep forgets the session's queued laps at this
// point.
void LocalSessionStore::CloseSession(const std::string& local_session_id, const SimFrame& frame,
                                     const std::string& close_reason) {
  if (local_session_id.empty()) return;
  const SessionContext& c = frame.context;
  const std::string now = FormatUtcNow();
  const std::string manifest = DumpJson(json{{"close_reason", close_reason},
                                             {"closed_at", now},
                                             {"session_context", BuildSessionContextJson(c)}});
  const std::string driver_key =
      c.driver_user_id.empty() ? std::string() : "iracing:user:" + c.driver_user_id;
  auto step = std::make_shared<RecordingStep>();
  step->kind = RecordingStep::Kind::kCloseSession;
  step->local_session_id = local_session_id;
  step->close_reason = close_reason;
  step->params = {Text(now), Text(now), Text(manifest)};  // 1 to 3
  AppendDriverLicence(step->params, c);                    // 4 to 12
  step->params.insert(
      step->params.end(),
      {c.race_results_positions.is_null() ? SqlValue()
                                          : Text(DumpJson(c.race_results_positions)),  // 13
       Optional(c.player_start_position),        // 14
       Optional(c.player_finish_position),       // 15
       Optional(c.player_positions_gained_net),  // 16
       Text(ResolveDriverName(c)),               // 17: empty keeps the stored name
       Text(driver_key),                         // 18: empty keeps the stored key
       UserId(c.driver_user_id),                 // 19
       SqlValue(),                               // 20: track conditions, when written
       SqlValue(),                               // 21: wetness maximum, when written
       Text(local_session_id),                   // 22
       Text(local_session_id),                   // 23
       Text(local_session_id)});                 // 24
  QueueStep(std::move(step));
}

// Runs on the store's connection inside the transaction of TryTransactionLocked and returns
// SQLite's result code. SQLITE_DONE is success, also for an update that matched no row; for other
// codes the caller decides whether to keep the step for another try or give it up.
int LocalSessionStore::WriteStepLocked(const RecordingStep& step) {
  switch (step.kind) {
    case RecordingStep::Kind::kOpenSession: {
      SqlStatement insert(db_, kInsertSession);
      if (!insert) return insert.prepare_result();
      BindValues(insert.get(), step.params);
      return insert.Step();
    }
    case RecordingStep::Kind::kOpenLap: {
      SqlStatement insert(db_, kInsertLap);
      if (!insert) return insert.prepare_result();
      BindValues(insert.get(), step.params);
      return insert.Step();
    }
    case RecordingStep::Kind::kCloseLap: {
      SqlStatement update(db_, kCloseLap);
      if (!update) return update.prepare_result();
      BindValues(update.get(), step.params);
      // A lap that lost samples is never valid.
      if (lost_laps_.count(step.local_lap_id) > 0) {
        // Binding a parameter again replaces its earlier value. The check belongs here and not in
        // CloseLap, because samples can still be lost while the close waits in the queue.
        BindInt(update.get(), kCloseLapValidParam, 0);
        // SQLite numbers parameters from 1 and the vector from 0, hence the minus one. A reason
        // the caller gave is kept; only a missing one is filled in.
        if (std::holds_alternative<std::monostate>(step.params[kCloseLapReasonParam - 1])) {
          BindText(update.get(), kCloseLapReasonParam, kSamplesLostReason);
        }
      }
      return update.Step();
    }
    case RecordingStep::Kind::kCloseSession: {
      // Track conditions from the session's sample wetness: none is "unknown"; up to 0.3 "dry",
      // from 0.5 "wet", between or across "mixed".
      std::string conditions = "unknown";
      // Stays NULL when no sample had a wetness, so an unknown maximum is not stored as 0.
      SqlValue wetness_max;
      {
        // The inner scope ends this statement's use before the update is prepared.
        SqlStatement q(db_, kSessionWetness);
        if (!q) return q.prepare_result();
        BindText(q.get(), 1, step.local_session_id);
        const int rc = q.Step();
        if (rc == SQLITE_ROW && sqlite3_column_type(q.get(), 0) != SQLITE_NULL) {
          const double lo = sqlite3_column_double(q.get(), 0);
          const double hi = sqlite3_column_double(q.get(), 1);
          // For example, 0.0 to 0.2 is dry, 0.5 to 0.9 is wet, and both 0.1 to 0.6 and 0.35 to 0.4
          // are mixed.
          conditions = hi <= 0.3 ? "dry" : (lo >= 0.5 ? "wet" : "mixed");
          wetness_max = hi;
        } else if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
          // A failed read returns before the update, so the session is not closed with conditions
          // that were never determined.
          return rc;
        }
      }
      SqlStatement update(db_, kCloseSession);
      if (!update) return update.prepare_result();
      BindValues(update.get(), step.params);
      // These two binds must follow BindValues, which has just put the queued NULLs into
      // parameters 20 and 21.
      BindText(update.get(), kConditionsParam, conditions);
      BindValue(update.get(), kWetnessMaxParam, wetness_max);
      return update.Step();
    }
  }
  // Reached only if kind holds a value outside the four cases, since each case returns.
  return SQLITE_MISUSE;
}

}  // namespace omb
