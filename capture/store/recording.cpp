// Sessions and laps: ids, the session row at the start and its completion at the close, and
// one row per lap.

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

const std::string& UnknownIfEmpty(const std::string& text) {
  static const std::string kUnknown = "unknown";
  return text.empty() ? kUnknown : text;
}

template <typename T>
json OptionalOrNull(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

void BindIntNullIfNegative(sqlite3_stmt* s, int i, std::int32_t v) {
  if (v < 0) {
    BindNull(s, i);
  } else {
    BindInt(s, i, v);
  }
}

// The driver's numeric user id, or NULL when the text is empty.
void BindUserId(sqlite3_stmt* s, int i, const std::string& user_id) {
  if (user_id.empty()) {
    BindNull(s, i);
  } else {
    BindInt(s, i, AtoiSaturated(user_id));
  }
}

std::string TrackConfigKey(const SessionContext& c) {
  const std::string& name = c.track_config_name.empty() ? c.track_short_name : c.track_config_name;
  return name.empty() ? std::string("config:default") : "config:" + Slugify(name);
}

}  // namespace

std::int32_t SessionTimeMs(double session_time) {
  const std::int32_t ms = platform::saturating_cast<std::int32_t>(session_time * 1000.0);
  return ms < 0 ? 0 : ms;
}

std::int32_t AtoiSaturated(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && platform::IsAsciiSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::int64_t value = 0;
  constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  for (; i < text.size() && platform::IsAsciiDigit(text[i]); ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > kLimit) value = kLimit;  // saturates; the remaining digits change nothing
  }
  if (negative) return static_cast<std::int32_t>(-value);
  return value >= kLimit ? std::numeric_limits<std::int32_t>::max()
                         : static_cast<std::int32_t>(value);
}

std::string DumpJson(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string CaptureIdTimestamp() {
  platform::CivilTime t = platform::ToLocal(platform::UtcNow());
  char micro[8];
  std::snprintf(micro, sizeof micro, "%06d", t.microsecond);
  return platform::FormatTime(t.tm, "%Y%m%d_%H%M%S_") + micro;
}

std::string RandomHex(int count) {
  thread_local std::mt19937_64 engine(std::random_device{}());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(count > 0 ? static_cast<std::size_t>(count) : 0);
  for (int i = 0; i < count; ++i) out += kDigits[engine() & 0xF];
  return out;
}

std::string MakeCaptureId() { return "cap_" + CaptureIdTimestamp() + "_" + RandomHex(10); }

std::string MakeLapId(const std::string& local_session_id, std::int32_t lap_number) {
  return local_session_id + "-lap-" + std::to_string(lap_number < 1 ? 1 : lap_number);
}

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
  j["race_results_positions"] = c.race_results_positions;
  j["player_start_position"] = OptionalOrNull(c.player_start_position);
  j["player_finish_position"] = OptionalOrNull(c.player_finish_position);
  j["player_positions_gained_net"] = OptionalOrNull(c.player_positions_gained_net);
  return j;
}

std::string ResolveDriverName(const SessionContext& c) {
  if (!c.driver_user_name.empty() && c.driver_user_name != "*") return c.driver_user_name;
  const std::int32_t idx = c.player_car_idx >= 0 ? c.player_car_idx : c.driver_car_idx;
  for (const DriverEntry& d : c.drivers) {
    if (d.car_idx != idx) continue;
    for (const std::string* name : {&d.user_name, &d.abbrev_name, &d.team_name, &d.initials}) {
      if (!name->empty()) return *name;
    }
    return {};
  }
  return {};
}

LocalSessionIds LocalSessionStore::OpenSession(const SimFrame& frame,
                                               const CaptureSettings& settings) {
  LocalSessionIds ids;
  std::shared_ptr<TelemetryLogger> logger;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (db_ == nullptr) return {};
    WriteQueuedSamplesLocked();
    const SessionContext& c = frame.context;
    const std::string capture_id = MakeCaptureId();
    ids.local_capture_id = "local-" + capture_id;
    ids.local_session_id = "session-" + ids.local_capture_id;
    ids.local_lap_id = MakeLapId(ids.local_session_id, frame.lap);
    const std::string now = FormatUtcNow();
    const std::string driver_key =
        c.driver_user_id.empty() ? std::string() : "iracing:user:" + c.driver_user_id;
    const std::string car_key = c.car_id >= 0 ? "iracing:car:" + std::to_string(c.car_id) : "";
    const std::string track_key = c.track_id.empty() ? "" : "iracing:track:" + Slugify(c.track_id);
    const std::string track_name =
        c.track_display_name.empty() ? c.track_name : c.track_display_name;
    const std::string context_json = DumpJson(BuildSessionContextJson(c));

    SqlStatement stmt(
        db_,
        "INSERT INTO local_sessions (local_session_id,local_capture_id,status,sync_status,"
        "simulator,source_db_version,client_version,started_at,updated_at,driver_key,driver_name,"
        "driver_user_id,source_user_id,source_key,track_key,track_id,track_name,track_config_key,"
        "track_config_name,car_key,car_name,car_class_id,car_class_name,session_type,session_num,"
        "sim_session_id,subsession_id,setup_mode,setup_name,setup_id,series_name_raw,"
        "series_id_raw,is_ranked_raw,iracing_discipline,iracing_road_category,car_number,irating,"
        "license_string,iracing_license_class,iracing_safety_rating,iracing_mpr,"
        "series_fixed_flag_raw,session_info_json,raw_setup_json,available_variables_json,"
        "total_laps,total_samples) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,"
        "?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,0,0)");
    sqlite3_stmt* s = stmt.get();
    BindText(s, 1, ids.local_session_id);
    BindText(s, 2, ids.local_capture_id);
    BindText(s, 3, "recording");
    BindText(s, 4, "not_started");
    BindText(s, 5, "iracing");
    BindInt(s, 6, 2);
    BindTextOrNull(s, 7, settings.file_prefix);
    BindText(s, 8, now);
    BindText(s, 9, now);
    BindTextOrNull(s, 10, driver_key);
    BindTextOrNull(s, 11, ResolveDriverName(c));
    BindUserId(s, 12, c.driver_user_id);
    BindTextOrNull(s, 13, settings.auth_user_id);
    BindTextOrNull(s, 14, settings.auth_user_id);
    BindTextOrNull(s, 15, track_key);
    BindTextOrNull(s, 16, c.track_id);
    BindTextOrNull(s, 17, track_name);
    BindText(s, 18, TrackConfigKey(c));
    BindTextOrNull(s, 19, c.track_config_name);
    BindTextOrNull(s, 20, car_key);
    BindTextOrNull(s, 21, c.car_display_name);
    BindIntNullIfNegative(s, 22, c.car_class_id);
    BindTextOrNull(s, 23, c.car_class_name);
    BindTextOrNull(s, 24, c.session_type);
    BindIntNullIfNegative(s, 25, c.session_num);
    BindTextOrNull(s, 26, c.sim_session_id);
    BindTextOrNull(s, 27, c.subsession_id);
    BindText(s, 28, UnknownIfEmpty(c.setup_mode));
    BindTextOrNull(s, 29, c.setup_name);
    BindTextOrNull(s, 30, c.setup_id);
    BindTextOrNull(s, 31, c.series_name_raw);
    BindTextOrNull(s, 32, c.series_id_raw);
    BindOptional(s, 33, c.is_ranked_raw);
    BindText(s, 34, UnknownIfEmpty(c.iracing_discipline));
    BindText(s, 35, UnknownIfEmpty(c.iracing_road_category));
    BindTextOrNull(s, 36, c.car_number);
    BindOptional(s, 37, c.irating);
    BindTextOrNull(s, 38, c.license_string);
    BindText(s, 39, UnknownIfEmpty(c.iracing_license_class));
    BindOptional(s, 40, c.iracing_safety_rating);
    BindOptional(s, 41, c.iracing_mpr);
    BindOptional(s, 42, c.series_fixed_flag_raw);
    BindText(s, 43, context_json);
    BindTextOrNull(s, 44, c.raw_setup_json);
    BindTextOrNull(s, 45, c.available_variables_json);
    if (stmt.Step() != SQLITE_DONE) return {};
    logger = logger_;
  }
  OpenLap(ids.local_session_id, frame.lap, frame.session_time);
  if (logger) {
    logger->LogRuntime("local_session.started", json{{"sim", "iracing"},
                                                     {"local_session_id", ids.local_session_id},
                                                     {"capture_id", ids.local_capture_id}});
  }
  return ids;
}

std::string LocalSessionStore::OpenLap(const std::string& local_session_id,
                                       std::int32_t lap_number, double session_time) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (db_ == nullptr || local_session_id.empty()) return {};
  WriteQueuedSamplesLocked();
  const std::string lap_id = MakeLapId(local_session_id, lap_number);
  const std::string now = FormatUtcNow();
  SqlStatement stmt(db_,
                    "INSERT INTO local_laps (local_lap_id,local_session_id,lap_number,status,"
                    "lap_started_at_ms,first_sample_index,created_at,updated_at) "
                    "VALUES (?,?,?,?,?,?,?,?) ON CONFLICT(local_session_id,lap_number) DO UPDATE "
                    "SET status='open', updated_at=excluded.updated_at");
  sqlite3_stmt* s = stmt.get();
  BindText(s, 1, lap_id);
  BindText(s, 2, local_session_id);
  BindInt(s, 3, lap_number < 1 ? 1 : lap_number);
  BindText(s, 4, "open");
  BindInt(s, 5, SessionTimeMs(session_time));
  BindInt(s, 6, 0);
  BindText(s, 7, now);
  BindText(s, 8, now);
  stmt.Step();
  return lap_id;
}

void LocalSessionStore::CloseLap(const std::string& local_lap_id, double session_time,
                                 bool valid, const std::string& invalid_reason,
                                 const std::string& lap_type) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (db_ == nullptr || local_lap_id.empty()) return;
  WriteQueuedSamplesLocked();
  const std::string now = FormatUtcNow();
  const std::int32_t end_ms = SessionTimeMs(session_time);
  SqlStatement stmt(
      db_,
      "UPDATE local_laps SET status='closed', lap_ended_at_ms=?, "
      "lap_time_seconds=MAX(0.001, (? - COALESCE(lap_started_at_ms,0)) / 1000.0), "
      "sample_count=(SELECT COUNT(*) FROM local_lap_samples WHERE local_lap_id=?), "
      "track_wetness_max=(SELECT MAX(track_wetness) FROM local_lap_samples WHERE local_lap_id=? "
      "AND track_wetness IS NOT NULL), valid=?, invalid_reason=?, lap_type=?, updated_at=? "
      "WHERE local_lap_id=?");
  sqlite3_stmt* s = stmt.get();
  BindInt(s, 1, end_ms);
  BindInt(s, 2, end_ms);
  BindText(s, 3, local_lap_id);
  BindText(s, 4, local_lap_id);
  BindInt(s, 5, valid ? 1 : 0);
  BindTextOrNull(s, 6, invalid_reason);
  BindText(s, 7, lap_type.empty() ? std::string("normal") : lap_type);
  BindText(s, 8, now);
  BindText(s, 9, local_lap_id);
  stmt.Step();
}

void LocalSessionStore::CloseSession(const std::string& local_session_id, const SimFrame& frame,
                                     const std::string& close_reason) {
  std::shared_ptr<TelemetryLogger> logger;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (db_ == nullptr || local_session_id.empty()) return;
    WriteQueuedSamplesLocked();
    const SessionContext& c = frame.context;
    const std::string now = FormatUtcNow();
    const std::string manifest = DumpJson(json{{"close_reason", close_reason},
                                               {"closed_at", now},
                                               {"session_context", BuildSessionContextJson(c)}});
    const std::string driver_key =
        c.driver_user_id.empty() ? std::string() : "iracing:user:" + c.driver_user_id;

    std::string conditions = "unknown";
    std::optional<double> wetness_max;
    {
      SqlStatement q(db_,
                     "SELECT MIN(track_wetness), MAX(track_wetness) FROM local_lap_samples "
                     "WHERE local_session_id=? AND track_wetness IS NOT NULL");
      BindText(q.get(), 1, local_session_id);
      if (q.Step() == SQLITE_ROW && sqlite3_column_type(q.get(), 0) != SQLITE_NULL) {
        const double lo = sqlite3_column_double(q.get(), 0);
        const double hi = sqlite3_column_double(q.get(), 1);
        conditions = hi <= 0.3 ? "dry" : (lo >= 0.5 ? "wet" : "mixed");
        wetness_max = hi;
      }
    }

    SqlStatement stmt(
        db_,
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
        "WHERE local_session_id=?");
    sqlite3_stmt* s = stmt.get();
    BindText(s, 1, now);
    BindText(s, 2, now);
    BindText(s, 3, manifest);
    BindText(s, 4, UnknownIfEmpty(c.iracing_discipline));
    BindText(s, 5, UnknownIfEmpty(c.iracing_road_category));
    BindTextOrNull(s, 6, c.car_number);
    BindOptional(s, 7, c.irating);
    BindTextOrNull(s, 8, c.license_string);
    BindText(s, 9, UnknownIfEmpty(c.iracing_license_class));
    BindOptional(s, 10, c.iracing_safety_rating);
    BindOptional(s, 11, c.iracing_mpr);
    BindOptional(s, 12, c.series_fixed_flag_raw);
    if (c.race_results_positions.is_null()) {
      BindNull(s, 13);
    } else {
      BindText(s, 13, DumpJson(c.race_results_positions));
    }
    BindOptional(s, 14, c.player_start_position);
    BindOptional(s, 15, c.player_finish_position);
    BindOptional(s, 16, c.player_positions_gained_net);
    BindText(s, 17, ResolveDriverName(c));
    BindText(s, 18, driver_key);
    BindUserId(s, 19, c.driver_user_id);
    BindText(s, 20, conditions);
    BindOptional(s, 21, wetness_max);
    BindText(s, 22, local_session_id);
    BindText(s, 23, local_session_id);
    BindText(s, 24, local_session_id);
    stmt.Step();
    logger = logger_;
  }
  if (logger) {
    logger->LogRuntime("local_session.closed", json{{"sim", "iracing"},
                                                    {"local_session_id", local_session_id},
                                                    {"reason", close_reason}});
  }
}

}  // namespace omb
