/*
 * Turns one local_sessions row into the start and finish bodies of an upload. For the start body a
 * single table drives both the SELECT and the reading: StartSelectSql lists the columns in table
 * order, and Value converts the column at the same index by the rule beside it. Both builders fill
 * an optional inside the store's WithConnection callback and serialize it afterwards, so an empty
 * result means the callback stopped early.
 */
#include "capture/cloud/ingest.h"

#include "capture/store/sqlite_util.h"

namespace omb {
using nlohmann::json;

json SqliteColumnTextOrNull(sqlite3_stmt* stmt, int col) {
  std::string text = ColumnText(stmt, col);
  return text.empty() ? json(nullptr) : json(std::move(text));
}

json SqliteColumnIntOrNull(sqlite3_stmt* stmt, int col) {
  // SQLite reads NULL as the integer 0, so without this test a missing number would be sent as a
  // real zero.
  if (sqlite3_column_type(stmt, col) == SQLITE_NULL) return nullptr;
  return sqlite3_column_int(stmt, col);
}

namespace {

// How a column becomes JSON. Plain text turns a missing value into "", the _or_null rules turn it
// into null, and embedded parses the stored text so that it goes out as JSON structure and not as
// a quoted string.
enum class Rule { text, text_or_null, integer_or_null, bool_or_null, real_or_null, embedded };

// The position in kSessionKeys is also the column index in the SELECT. `key` is the name on the
// wire and `column` the one in the table; they differ for availableVariables.
struct SessionKey {
  const char* key;
  const char* column;
  Rule rule;
};

// The "session" object: its keys, their columns and value rules.
constexpr SessionKey kSessionKeys[] = {
    {"driver_key", "driver_key", Rule::text},
    {"driver_name", "driver_name", Rule::text},
    {"driver_user_id", "driver_user_id", Rule::integer_or_null},
    {"source_user_id", "source_user_id", Rule::text_or_null},
    {"source_key", "source_key", Rule::text_or_null},
    {"track_key", "track_key", Rule::text},
    {"track_id", "track_id", Rule::text},
    {"track_name", "track_name", Rule::text},
    {"track_config_key", "track_config_key", Rule::text},
    {"track_config_name", "track_config_name", Rule::text},
    {"car_key", "car_key", Rule::text},
    {"car_name", "car_name", Rule::text},
    {"car_class_id", "car_class_id", Rule::integer_or_null},
    {"car_class_name", "car_class_name", Rule::text},
    {"session_type", "session_type", Rule::text},
    {"session_num", "session_num", Rule::integer_or_null},
    {"sim_session_id", "sim_session_id", Rule::text},
    {"subsession_id", "subsession_id", Rule::text},
    {"setup_mode", "setup_mode", Rule::text},
    {"setup_name", "setup_name", Rule::text},
    {"setup_id", "setup_id", Rule::text},
    {"series_name_raw", "series_name_raw", Rule::text},
    {"series_id_raw", "series_id_raw", Rule::text},
    {"is_ranked_raw", "is_ranked_raw", Rule::bool_or_null},
    {"iracing_discipline", "iracing_discipline", Rule::text_or_null},
    {"iracing_road_category", "iracing_road_category", Rule::text_or_null},
    {"car_number", "car_number", Rule::text_or_null},
    {"irating", "irating", Rule::integer_or_null},
    {"license_string", "license_string", Rule::text_or_null},
    {"iracing_license_class", "iracing_license_class", Rule::text_or_null},
    {"iracing_safety_rating", "iracing_safety_rating", Rule::real_or_null},
    {"iracing_mpr", "iracing_mpr", Rule::integer_or_null},
    {"series_fixed_flag_raw", "series_fixed_flag_raw", Rule::bool_or_null},
    {"race_results_positions", "race_results_positions", Rule::embedded},
    {"player_start_position", "player_start_position", Rule::integer_or_null},
    {"player_finish_position", "player_finish_position", Rule::integer_or_null},
    {"player_positions_gained_net", "player_positions_gained_net", Rule::integer_or_null},
    {"track_conditions", "track_conditions", Rule::text_or_null},
    {"track_wetness_max", "track_wetness_max", Rule::real_or_null},
    {"raw_setup_json", "raw_setup_json", Rule::embedded},
    {"availableVariables", "available_variables_json", Rule::embedded},
    {"started_at", "started_at", Rule::text},
    {"ended_at", "ended_at", Rule::text},
};
constexpr int kSessionKeyCount = static_cast<int>(std::size(kSessionKeys));
// Adding or removing a key stops the build here, since the server relies on the key set.
static_assert(kSessionKeyCount == 43);  // and "simulator", a constant

// Columns after the session's: local_capture_id, source_db_version, client_version,
// total_laps, total_samples, upload_batch_count.
std::string StartSelectSql() {
  // The text is joined from constants only; the session id goes in as a bound parameter. The comma
  // after the last session column is needed because the six fixed columns follow it.
  std::string sql = "SELECT ";
  for (const SessionKey& k : kSessionKeys) {
    sql += k.column;
    sql += ',';
  }
  sql +=
      "local_capture_id,source_db_version,client_version,total_laps,total_samples,"
      "upload_batch_count FROM local_sessions WHERE local_session_id=?";
  return sql;
}

json Value(sqlite3_stmt* s, int col, Rule rule) {
  // Taken before the value is read: SQLite leaves the column type undefined once a read has
  // converted it.
  const bool is_null = sqlite3_column_type(s, col) == SQLITE_NULL;
  switch (rule) {
    case Rule::text:
      return ColumnText(s, col);
    case Rule::text_or_null:
      return SqliteColumnTextOrNull(s, col);
    case Rule::integer_or_null:
      return SqliteColumnIntOrNull(s, col);
    case Rule::bool_or_null:
      // A stored 0 gives false, 5 gives true and NULL stays null, so unknown is kept apart from
      // no.
      return is_null ? json(nullptr) : json(sqlite3_column_int(s, col) != 0);
    case Rule::real_or_null:
      return is_null ? json(nullptr) : json(sqlite3_column_double(s, col));
    case Rule::embedded: {
      const std::string text = ColumnText(s, col);
      if (text.empty()) return nullptr;
      // With exceptions off, bad text yields a discarded value instead of a throw. "[1,2]" becomes
      // an array of two numbers, while the cut-off "[1,2" becomes null and the rest of the
      // document is still built.
      json parsed = json::parse(text, nullptr, /*allow_exceptions=*/false,
                                /*ignore_comments=*/false);
      return parsed.is_discarded() ? json(nullptr) : parsed;
    }
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> BuildIngestStartDocument(LocalSessionStore& store,
                                                    const std::string& local_session_id) {
  static const std::string kSql = StartSelectSql();
  std::optional<json> doc;
  store.WithConnection([&](sqlite3* db) {
    if (db == nullptr) return;
    SqlStatement stmt(db, kSql.c_str());
    BindText(stmt.get(), 1, local_session_id);
    // Returning leaves just the callback; doc stays empty and the function then gives nullopt.
    if (stmt.Step() != SQLITE_ROW) return;
    sqlite3_stmt* s = stmt.get();
    json session = json::object();
    for (int i = 0; i < kSessionKeyCount; ++i) {
      session[kSessionKeys[i].key] = Value(s, i, kSessionKeys[i].rule);
    }
    session["simulator"] = "iracing";
    // First column after the session's 43, which are 0 to 42; the totals are therefore read from
    // 46, 47 and 48.
    const int c = kSessionKeyCount;
    json d = json::object();
    d["protocol_version"] = 1;
    d["local_capture_id"] = ColumnText(s, c);
    d["source_db_version"] = sqlite3_column_int(s, c + 1);
    d["client_version"] = ColumnText(s, c + 2);
    d["artifact_kind"] = "local_sqlite_session";
    d["content_encoding"] = "gzip";
    d["session"] = std::move(session);
    d["totals"] = {{"laps", sqlite3_column_int(s, c + 3)},
                   {"samples", sqlite3_column_int(s, c + 4)},
                   {"upload_batch_count", sqlite3_column_int(s, c + 5)}};
    // Assigned last, so doc is either absent or complete.
    doc = std::move(d);
  });
  if (!doc) return std::nullopt;
  return DumpJson(*doc);
}

std::optional<std::string> BuildIngestFinishDocument(LocalSessionStore& store,
                                                     const std::string& local_session_id) {
  std::optional<json> doc;
  store.WithConnection([&](sqlite3* db) {
    if (db == nullptr) return;
    SqlStatement stmt(db,
                      "SELECT local_capture_id,total_laps,total_samples,upload_batch_count "
                      "FROM local_sessions WHERE local_session_id=?");
    BindText(stmt.get(), 1, local_session_id);
    if (stmt.Step() != SQLITE_ROW) return;
    sqlite3_stmt* s = stmt.get();
    json d = json::object();
    d["local_capture_id"] = ColumnText(s, 0);
    // The indexes follow the SELECT above: 0 capture id, 1 laps, 2 samples, 3 batches. Here the
    // batch count stands at the top level, not inside totals as in the start document.
    d["upload_batch_count"] = sqlite3_column_int(s, 3);
    d["totals"] = {{"laps", sqlite3_column_int(s, 1)}, {"samples", sqlite3_column_int(s, 2)}};
    d["derive"] = {{"track_map", true}, {"theoretical_reference", true}};
    d["exports"] = {{"json", false}};
    doc = std::move(d);
  });
  if (!doc) return std::nullopt;
  return DumpJson(*doc);
}

}  // namespace omb
