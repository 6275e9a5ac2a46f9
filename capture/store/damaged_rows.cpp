/*
 * Judges rows read back from a damaged store: each check returns an empty text for a row that
 * holds together, or names the first disagreement it meets. A row is lifted out of a statement
 * into typed cells by column name. Its cells are then compared with one another, with ids and keys
 * rebuilt from their parts, with the JSON contexts kept in the same row, and with the batch's file
 * on disk. A queue row is judged against its batch row, whose values it takes as given, so the
 * batch should be judged first. A file that cannot be looked at or read is told through an
 * optional out text beside an empty result, so callers that pass one have to look at both.
 */
#include "capture/store/damaged_rows.h"

#include <cmath>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "capture/common/event_log.h"
#include "capture/common/slug.h"
#include "capture/store/batch_file.h"
#include "capture/store/store.h"
#include "capture/store/upload_batch.h"
#include "platform/file_io.h"
#include "platform/sha256.h"
#include "platform/text.h"
#include "platform/utf8.h"

namespace omb {
using nlohmann::json;
namespace fs = std::filesystem;

// Asks for the storage class first and calls only the accessor that fits it, so no value is turned
// into another type: a text "5" stays a text and fails a check that wants an integer.
SqlCell CellOf(sqlite3_stmt* s, int col) {
  SqlCell cell;
  cell.type = sqlite3_column_type(s, col);
  if (cell.type == SQLITE_INTEGER) {
    cell.integer = sqlite3_column_int64(s, col);
  } else if (cell.type == SQLITE_FLOAT) {
    cell.real = sqlite3_column_double(s, col);
  } else if (cell.type != SQLITE_NULL) {
    const void* p =
        cell.type == SQLITE_BLOB ? sqlite3_column_blob(s, col) : sqlite3_column_text(s, col);
    // SQLite gives a null pointer for a zero-length blob. The cell then keeps its type with an
    // empty `text`, so it is still told apart from NULL.
    if (p != nullptr) {
      // The length is asked for after the pointer, since fetching the value may change its
      // encoding and so its size. Taking the length rather than stopping at a zero byte keeps zero
      // bytes inside the value.
      cell.text.assign(static_cast<const char*>(p),
                       static_cast<std::size_t>(sqlite3_column_bytes(s, col)));
    }
  }
  return cell;
}

// The way back from CellOf, with the type kept. `i` counts parameters from 1, while CellOf counts
// columns from 0. An empty text or blob is bound as empty and not as NULL, because the string's
// data pointer is never null.
void BindCell(sqlite3_stmt* s, int i, const SqlCell& cell) {
  switch (cell.type) {
    case SQLITE_INTEGER:
      sqlite3_bind_int64(s, i, cell.integer);
      break;
    case SQLITE_FLOAT:
      sqlite3_bind_double(s, i, cell.real);
      break;
    case SQLITE_TEXT:
      // SQLITE_TRANSIENT has SQLite copy the bytes during the call, so the cell may change or go
      // away before the statement is stepped.
      sqlite3_bind_text(s, i, cell.text.data(), static_cast<int>(cell.text.size()),
                        SQLITE_TRANSIENT);
      break;
    case SQLITE_BLOB:
      sqlite3_bind_blob(s, i, cell.text.data(), static_cast<int>(cell.text.size()),
                        SQLITE_TRANSIENT);
      break;
    default:
      sqlite3_bind_null(s, i);
  }
}

// A column the row does not have gives one shared default cell instead of an error. Where a
// missing column must be told apart from a stored one, Has has to be asked first, as
// ContextProblem does. A reference to a found cell lasts only as long as the row keeps it.
const SqlCell& ReadRow::Get(const std::string& column) const {
  static const SqlCell kNull;
  auto it = cells.find(column);
  return it == cells.end() ? kNull : it->second;
}

// NULL, numbers, blobs and missing columns all come back as an empty text. Comparing with a text
// that is not empty therefore refuses them too, but two empty results do not show that two cells
// are alike.
std::string ReadRow::Text(const std::string& column) const {
  const SqlCell& c = Get(column);
  return c.type == SQLITE_TEXT ? c.text : std::string();
}

// A REAL is not converted, so 3.0 gives `otherwise`. Callers pass a value their own check refuses,
// such as 0 for a lap number that starts at 1, and need no separate test of the type.
std::int64_t ReadRow::Int(const std::string& column, std::int64_t otherwise) const {
  const SqlCell& c = Get(column);
  return c.type == SQLITE_INTEGER ? c.integer : otherwise;
}

// The statement must be standing on a row. When two result columns share a name, the later one
// replaces the earlier.
ReadRow ReadRowOf(sqlite3_stmt* s) {
  ReadRow row;
  for (int i = 0; i < sqlite3_column_count(s); ++i) {
    row.cells[sqlite3_column_name(s, i)] = CellOf(s, i);
  }
  return row;
}

// Built from the ids alone, whatever payload_path says: session "s1" and batch "b1" give
// s1/b1.json.gz under `payloads`. The ids are joined as they are; BatchRowProblem is the check
// that holds the session id to a folder name.
fs::path BatchFilePath(const fs::path& payloads, const std::string& local_session_id,
                       const std::string& batch_id) {
  return payloads / local_session_id / (batch_id + ".json.gz");
}

namespace {

bool IsText(const SqlCell& c) { return c.type == SQLITE_TEXT; }
bool IsIntOrNull(const SqlCell& c) { return c.type == SQLITE_INTEGER || c.type == SQLITE_NULL; }
bool IsTextOrNull(const SqlCell& c) { return c.type == SQLITE_TEXT || c.type == SQLITE_NULL; }

// The match is exact, case included. A true result also proves that the cell is a text, so callers
// may go on to read `c.text`.
bool OneOf(const SqlCell& c, std::initializer_list<const char*> words) {
  if (!IsText(c)) return false;
  for (const char* w : words) {
    if (c.text == w) return true;
  }
  return false;
}

// "%Y-%m-%dT%H:%M:%SZ", the time text of the database.
bool IsTimeText(const SqlCell& c) { return IsText(c) && IsUtcTimeText(c.text); }

// A parse error gives no value instead of an exception. The text "null" does parse, to a JSON
// null, so callers that need an object still have to test for one.
std::optional<json> ParsedJson(const SqlCell& c) {
  if (!IsText(c)) return std::nullopt;
  json parsed = json::parse(c.text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// A column that holds a JSON text or NULL.
bool IsJsonOrNull(const SqlCell& c) {
  // Only the syntax is checked, without building the value.
  return c.type == SQLITE_NULL || (IsText(c) && json::accept(c.text));
}

// How a column holds a value of a context object.
enum class Held { kText, kInt, kBool, kReal, kJson };

// Whether `c` holds `v` as the store writes it: JSON null is NULL, a text its text, a number
// its number, a flag 1 or 0, an embedded value its JSON text.
bool Holds(const SqlCell& c, const json& v, Held held) {
  // JSON has no infinity and the writer puts null in its place, while SQLite can keep an infinite
  // REAL. A null in the context therefore also fits a REAL that is not finite.
  if (v.is_null()) {
    return c.type == SQLITE_NULL ||
           (held == Held::kReal && c.type == SQLITE_FLOAT && !std::isfinite(c.real));
  }
  switch (held) {
    case Held::kText:
      if (!v.is_string() || !IsText(c)) return false;
      if (c.text == v.get_ref<const std::string&>()) return true;
      // The context is kept as the JSON writer writes it: a text that is not UTF-8 (the
      // simulator's names are stored as it gives them) with its bad bytes replaced.
      return !platform::IsValidUtf8(c.text) && DumpJson(json(c.text)) == DumpJson(v);
    // A JSON 3.0 is not an integer here and does not match a stored 3.
    case Held::kInt:
      return v.is_number_integer() && c.type == SQLITE_INTEGER &&
             c.integer == v.get<std::int64_t>();
    // Only 1 and 0 are flags: a stored 2 matches neither true nor false.
    case Held::kBool:
      return v.is_boolean() && c.type == SQLITE_INTEGER && c.integer == (v.get<bool>() ? 1 : 0);
    case Held::kReal:
      // Compared exactly, with no tolerance. A whole number may stand in the column as an INTEGER,
      // 4 for 4.0, so both storage classes are accepted.
      return v.is_number() &&
             ((c.type == SQLITE_FLOAT && c.real == v.get<double>()) ||
              (c.type == SQLITE_INTEGER && static_cast<double>(c.integer) == v.get<double>()));
    case Held::kJson: {
      // Compared as parsed values, so spacing and the order of an object's keys make no
      // difference.
      const std::optional<json> parsed = ParsedJson(c);
      return parsed && *parsed == v;
    }
  }
  return false;
}

// A missing key, a key set to null and an `object` that is not one all give JSON null. Holds then
// wants NULL in the column, so a value the context does not mention counts as a disagreement.
json Member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? json(nullptr) : *it;
}

// Ties a column to the context key it was filled from and to the way it holds the value. The two
// names can differ, as car_name and car_display_name do. ContextProblem walks tables of these, so
// a column is compared only when it has an entry.
struct ContextColumn {
  const char* column;
  const char* key;
  Held held;
};

// Written when the session starts, from the context kept whole in `session_info_json`.
constexpr ContextColumn kStartColumns[] = {
    {"track_id", "track_id", Held::kText},
    {"track_config_name", "track_config_name", Held::kText},
    {"car_name", "car_display_name", Held::kText},
    {"car_class_id", "car_class_id", Held::kInt},
    {"car_class_name", "car_class_name", Held::kText},
    {"session_type", "session_type", Held::kText},
    {"session_num", "session_num", Held::kInt},
    {"sim_session_id", "sim_session_id", Held::kText},
    {"subsession_id", "subsession_id", Held::kText},
    {"setup_mode", "setup_mode", Held::kText},
    {"setup_name", "setup_name", Held::kText},
    {"setup_id", "setup_id", Held::kText},
    {"series_name_raw", "series_name_raw", Held::kText},
    {"series_id_raw", "series_id_raw", Held::kText},
    {"is_ranked_raw", "is_ranked_raw", Held::kBool},
};

// Written when the session closes, from the context kept whole in the manifest.
constexpr ContextColumn kCloseColumns[] = {
    {"iracing_discipline", "iracing_discipline", Held::kText},
    {"iracing_road_category", "iracing_road_category", Held::kText},
    {"car_number", "car_number", Held::kText},
    {"irating", "irating", Held::kInt},
    {"license_string", "license_string", Held::kText},
    {"iracing_license_class", "iracing_license_class", Held::kText},
    {"iracing_safety_rating", "iracing_safety_rating", Held::kReal},
    {"iracing_mpr", "iracing_mpr", Held::kInt},
    {"series_fixed_flag_raw", "series_fixed_flag_raw", Held::kBool},
    {"race_results_positions", "race_results_positions", Held::kJson},
    {"player_start_position", "player_start_position", Held::kInt},
    {"player_finish_position", "player_finish_position", Held::kInt},
    {"player_positions_gained_net", "player_positions_gained_net", Held::kInt},
};

// The columns of `row` that disagree with `context`; columns the file does not have are left
// out.
std::string ContextProblem(const ReadRow& row, const json& context, const ContextColumn* begin,
                           const ContextColumn* end, const char* kept_in) {
  // Stops at the first disagreement, so the text names one column even when several differ. A
  // column that is there but NULL is still compared.
  for (const ContextColumn* c = begin; c != end; ++c) {
    if (row.Has(c->column) && !Holds(row.Get(c->column), Member(context, c->key), c->held)) {
      return std::string(c->column) + " disagrees with " + kept_in;
    }
  }
  return {};
}

// Gives the text back when it is all ASCII digits, otherwise an empty one: "12" stays "12", "12a"
// becomes "". Empty input gives an empty result too, so one test for empty refuses both.
std::string Digits(const std::string& text) {
  for (char ch : text) {
    if (!platform::IsAsciiDigit(ch)) return {};
  }
  return text;
}

// The server's id as the sync worker takes it into a path.
bool IsServerId(const std::string& id) {
  if (id.empty() || id.size() > 128) return false;
  for (char ch : id) {
    // Letters, digits and these four marks stand in a URL path without percent-escaping.
    if (!platform::IsAsciiAlnum(ch) && ch != '.' && ch != '_' && ch != '~' && ch != '-') {
      return false;
    }
  }
  return true;
}

// The keys made from the start context: the track's and the configuration's.
std::string KeysProblem(const ReadRow& row, const json& start) {
  // A text track_id must give exactly the key built from its slug; without one the key must be
  // NULL, so a leftover key is refused as well. The keys can only be checked with the same Slugify
  // that made them.
  const json track_id = Member(start, "track_id");
  const SqlCell& track_key = row.Get("track_key");
  if (track_id.is_string()
          ? !(IsText(track_key) &&
              track_key.text == "iracing:track:" + Slugify(track_id.get<std::string>()))
          : track_key.type != SQLITE_NULL) {
    return "track_key disagrees with track_id";
  }
  // The configuration's name comes first, then the track's short name, then the fixed
  // "config:default". An empty name is still a text and does not fall through to the next.
  json config = Member(start, "track_config_name");
  if (!config.is_string()) config = Member(start, "track_short_name");
  const std::string config_key = config.is_string() ? "config:" + Slugify(config.get<std::string>())
                                                    : std::string("config:default");
  if (row.Text("track_config_key") != config_key) {
    return "track_config_key disagrees with the configuration";
  }
  // With neither name in the context this is JSON null, and the column must be NULL.
  json track_name = Member(start, "track_display_name");
  if (!track_name.is_string()) track_name = Member(start, "track_name");
  if (!Holds(row.Get("track_name"), track_name, Held::kText)) {
    return "track_name disagrees with the context";
  }
  return {};
}

// The driver's key, user id and the account columns.
std::string DriverProblem(const ReadRow& row) {
  const SqlCell& key = row.Get("driver_key");
  const SqlCell& user = row.Get("driver_user_id");
  if (!IsIntOrNull(user) || !IsTextOrNull(key)) return "driver columns of the wrong type";
  if (IsText(key)) {
    static const std::string kPrefix = "iracing:user:";
    if (!key.text.starts_with(kPrefix)) return "driver_key is not a driver's key";
    // Compared as numbers: "iracing:user:42" goes with 42. The two are compared only when both are
    // there; either may be NULL without the other.
    if (user.type == SQLITE_INTEGER &&
        AtoiSaturated(key.text.substr(kPrefix.size())) != user.integer) {
      return "driver_key disagrees with driver_user_id";
    }
  }
  const SqlCell& car_key = row.Get("car_key");
  // 12 is the length of "iracing:car:", so "iracing:car:67" leaves "67". The bare prefix leaves
  // nothing and is refused.
  if (!(car_key.type == SQLITE_NULL ||
        (IsText(car_key) && car_key.text.starts_with("iracing:car:") &&
         !Digits(car_key.text.substr(12)).empty()))) {
    return "car_key is not a car's key";
  }
  // The types are compared as well because Text reads NULL and an empty text alike.
  if (row.Get("source_user_id").type != row.Get("source_key").type ||
      row.Text("source_user_id") != row.Text("source_key")) {
    return "source_key disagrees with source_user_id";
  }
  return {};
}

// Track conditions from the wetness: "unknown" without one, "dry" up to 0.3, above it "wet"
// or "mixed".
std::string ConditionsProblem(const ReadRow& row) {
  const SqlCell& conditions = row.Get("track_conditions");
  const SqlCell& wetness = row.Get("track_wetness_max");
  if (!OneOf(conditions, {"unknown", "dry", "wet", "mixed"})) {
    return "track_conditions is not a condition";
  }
  // OneOf has shown the cell to be a text. "unknown" goes only with a NULL wetness, and the other
  // three need a number.
  if (conditions.text == "unknown") {
    return wetness.type == SQLITE_NULL ? "" : "track_wetness_max without conditions";
  }
  const bool number = wetness.type == SQLITE_FLOAT || wetness.type == SQLITE_INTEGER;
  const double w =
      wetness.type == SQLITE_FLOAT ? wetness.real : static_cast<double>(wetness.integer);
  // Both sides must agree on which side of 0.3 the row lies: "dry" with 0.3 passes, "dry" with
  // 0.31 fails, and so does "wet" with 0.2. Above the limit "wet" and "mixed" are not told apart.
  // For a cell that is no number `w` means nothing, and `!number` decides first.
  if (!number || (conditions.text == "dry") != (w <= 0.3)) {
    return "track_conditions disagrees with track_wetness_max";
  }
  return {};
}

}  // namespace

// The order matters: both JSON columns must be known to be objects before the columns are compared
// with them. Only closed sessions pass, since the second half of the comparison needs the manifest
// written at the close.
std::string SessionRowProblem(const ReadRow& row) {
  const std::string id = row.Text("local_session_id");
  const std::string capture = row.Text("local_capture_id");
  // The session id is the capture id with "session-" in front: "local-a1" gives
  // "session-local-a1". Missing ids read as empty and fail the prefix test.
  if (!capture.starts_with("local-") || id != "session-" + capture || !IsSafeFolderName(id)) {
    return "the session's ids disagree";
  }
  if (row.Text("status") != "closed") return "status is not \"closed\"";
  if (!OneOf(row.Get("sync_status"), {"pending", "uploading", "failed", "finished"})) {
    return "sync_status is not an upload status";
  }
  if (row.Text("simulator") != "iracing" || row.Int("source_db_version", -1) != 2) {
    return "simulator or source_db_version is not the store's";
  }
  for (const char* column : {"started_at", "ended_at", "updated_at"}) {
    if (!IsTimeText(row.Get(column))) return std::string(column) + " is not a time";
  }
  const std::optional<json> start = ParsedJson(row.Get("session_info_json"));
  const std::optional<json> manifest = ParsedJson(row.Get("manifest_json"));
  // Member answers null for anything that is not an object, so without this test a row full of
  // NULLs would agree with a context such as "[]".
  if (!start || !start->is_object()) return "session_info_json is not a context";
  if (!manifest || !manifest->is_object() || !Member(*manifest, "close_reason").is_string()) {
    return "manifest_json is not a close manifest";
  }
  // Both are written at the close from one time text.
  if (!Holds(row.Get("ended_at"), Member(*manifest, "closed_at"), Held::kText)) {
    return "ended_at disagrees with the manifest";
  }
  for (const char* column : {"raw_setup_json", "available_variables_json"}) {
    if (!IsJsonOrNull(row.Get(column))) return std::string(column) + " is not JSON";
  }
  for (const char* column : {"client_version", "driver_name", "car_class_name", "last_error"}) {
    if (!IsTextOrNull(row.Get(column))) return std::string(column) + " is not a text";
  }
  const SqlCell& server = row.Get("server_capture_id");
  if (server.type != SQLITE_NULL && !(IsText(server) && IsServerId(server.text))) {
    return "server_capture_id is not a server's id";
  }
  std::string problem = ContextProblem(row, *start, std::begin(kStartColumns),
                                       std::end(kStartColumns), "the session's context");
  if (problem.empty()) {
    // A manifest without session_context gives null here, and the close columns the row has must
    // then hold no value.
    problem = ContextProblem(row, Member(*manifest, "session_context"), std::begin(kCloseColumns),
                             std::end(kCloseColumns), "the close manifest");
  }
  if (problem.empty()) problem = KeysProblem(row, *start);
  if (problem.empty()) problem = DriverProblem(row);
  if (problem.empty()) problem = ConditionsProblem(row);
  return problem;
}

std::string LapRowProblem(const ReadRow& row) {
  const std::int64_t number = row.Int("lap_number", 0);
  // The range is tested before the cast, so the id is never rebuilt from a number cut down to 32
  // bits. A lap_number that is missing or no integer reads as 0 and is refused here.
  if (number < 1 || number > INT32_MAX ||
      row.Text("local_lap_id") !=
          MakeLapId(row.Text("local_session_id"), static_cast<std::int32_t>(number))) {
    return "the lap's ids disagree";
  }
  if (!OneOf(row.Get("status"), {"open", "closed"})) return "status is not a lap's";
  const SqlCell& valid = row.Get("valid");
  // NULL is refused here, while sample_count below may be NULL.
  if (valid.type != SQLITE_INTEGER || (valid.integer != 0 && valid.integer != 1)) {
    return "valid is not a flag";
  }
  if (!OneOf(row.Get("lap_type"), {"normal", "outlap", "inlap", "pit_lap"}) ||
      !OneOf(row.Get("lap_type_source"), {"live"})) {
    return "lap_type is not a lap type";
  }
  const SqlCell& samples = row.Get("sample_count");
  if (!IsIntOrNull(samples) || samples.integer < 0) return "sample_count is not a count";
  for (const char* column : {"created_at", "updated_at"}) {
    if (!IsTimeText(row.Get(column))) return std::string(column) + " is not a time";
  }
  return {};
}

std::string BatchRowProblem(const ReadRow& row) {
  const std::string session = row.Text("local_session_id");
  const std::int64_t sequence = row.Int("sequence", 0);
  const std::string id = row.Text("batch_id");
  // The batch id must be the one made from the session and the sequence, so a row stitched from
  // two batches fails when these parts come from different ones. The session id must also do as a
  // folder name, because BatchFilePath makes a folder of it.
  if (!IsSafeFolderName(session) || sequence < 1 || sequence > INT32_MAX ||
      id != MakeBatchId(session, static_cast<std::int32_t>(sequence))) {
    return "the batch's ids disagree";
  }
  // The laps batch comes first, the samples batches after it.
  if (row.Text("batch_kind") != (sequence == 1 ? "laps" : "samples")) {
    return "batch_kind disagrees with sequence";
  }
  if (!OneOf(row.Get("status"), {"pending", "uploading", "synced", "failed", "quarantine"})) {
    return "status is not an upload status";
  }
  const SqlCell& encoding = row.Get("content_encoding");
  const SqlCell& attempts = row.Get("attempts");
  // NULL passes for content_encoding and attempts here; QueueRowProblem is stricter and wants
  // attempts to be an integer.
  if (!(encoding.type == SQLITE_NULL || OneOf(encoding, {"gzip"})) || !IsIntOrNull(attempts) ||
      attempts.integer < 0 || !IsTimeText(row.Get("created_at"))) {
    return "a column holds what the store never writes";
  }
  return {};
}

// Compares only the last two parts of the path and does not touch the disk. A path under another
// root still passes: any folder followed by s1/b1.json.gz names batch "b1" of session "s1".
std::string BatchFileNameProblem(const fs::path& named, const std::string& local_session_id,
                                 const std::string& batch_id) {
  if (named.filename() != batch_id + ".json.gz" ||
      named.parent_path().filename() != local_session_id) {
    return "payload_path does not name the batch's file";
  }
  return {};
}

namespace {

// The status is that of the entry itself, so a symbolic link is not a regular file even when it
// leads to one. An error counts as no.
bool IsRegularFile(const fs::path& file) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(file, ec);
  return !ec && fs::is_regular_file(st);
}

}  // namespace

std::string BatchFileContentProblem(const fs::path& file, std::int64_t size,
                                    const std::string& sha256, bool hash_file,
                                    std::string* unreadable) {
  std::error_code ec;
  const std::uintmax_t bytes = fs::file_size(file, ec);
  // A negative size is refused before the cast, which would turn -1 into a huge unsigned number.
  // Comparing sizes first also settles many mismatches without reading the file.
  if (ec || size < 0 || static_cast<std::uintmax_t>(size) != bytes) {
    return "payload_size disagrees with its file";
  }
  if (!hash_file) return {};
  // Batch files are written up to the 32-bit size the upload headers carry.
  std::string why;
  const std::optional<std::string> read = platform::ReadFile(file, 0x7FFFFFFF, &why);
  // A failed read says nothing about the row, so it is told through `unreadable` and no problem is
  // returned.
  if (!read && unreadable != nullptr) {
    *unreadable = why;
    return {};
  }
  // Without `unreadable` a failed read gets this far and is judged as an empty file. The hash is
  // compared as exact text.
  if (platform::Sha256Hex(read.value_or(std::string())) != sha256) {
    return "payload_sha256 disagrees with its file";
  }
  return {};
}

// Looks first where the ids put the file, then at `named`; an empty path means neither is a
// regular file. `named` is taken without checking that it names this batch, which is left to
// BatchFileNameProblem.
fs::path FindBatchFile(const fs::path& payloads, const std::string& local_session_id,
                       const std::string& batch_id, const fs::path& named,
                       std::string* unreachable) {
  const fs::path in_use = BatchFilePath(payloads, local_session_id, batch_id);
  // Cleared at the start so that a text from an earlier call is not taken for this one's. It is
  // set only when nothing was found and the first place could not be looked at.
  if (unreachable != nullptr) unreachable->clear();
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(in_use, ec);
  if (!ec && fs::is_regular_file(st)) return in_use;
  if (!named.empty() && IsRegularFile(named)) return named;
  // Not there is not found; anything else kept it from being looked at.
  if (ec && unreachable != nullptr && ec != std::errc::no_such_file_or_directory &&
      ec != std::errc::not_a_directory) {
    *unreachable = ec.message();
  }
  return {};
}

// payload_path is checked for its name only; the file that is measured and hashed is the one the
// ids lead to under `payloads`. `unreadable` is not cleared here, so it should be empty when
// passed in.
std::string BatchFileProblem(const ReadRow& row, const fs::path& payloads, bool hash_file,
                             std::string* unreadable) {
  const std::string session = row.Text("local_session_id");
  const std::string id = row.Text("batch_id");
  std::string problem = BatchFileNameProblem(fs::path(row.Text("payload_path")), session, id);
  if (!problem.empty()) return problem;
  const fs::path file = BatchFilePath(payloads, session, id);
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(file, ec);
  // Not there is not found; anything else kept it from being looked at.
  if (ec && unreadable != nullptr && ec != std::errc::no_such_file_or_directory &&
      ec != std::errc::not_a_directory) {
    *unreadable = ec.message();
    return {};
  }
  if (ec || !fs::is_regular_file(st)) return "its file is not there";
  const SqlCell& size = row.Get("payload_size");
  // The type is tested first because `integer` carries the size only in an INTEGER cell.
  if (size.type != SQLITE_INTEGER) return "payload_size disagrees with its file";
  return BatchFileContentProblem(file, size.integer, row.Text("payload_sha256"), hash_file,
                                 unreadable);
}

std::string QueueRowProblem(const ReadRow& row, const ReadRow& batch) {
  const std::string id = batch.Text("batch_id");
  if (row.Text("entity_type") != "batch" || row.Text("entity_id") != id ||
      row.Text("batch_id") != id) {
    return "the queue row's ids disagree";
  }
  // Only the file names are compared, so the two paths may differ in their folders. The fallbacks
  // -1 and -2 differ on purpose: two rows that both lack a size do not count as agreeing.
  if (fs::path(row.Text("payload_path")).filename() !=
          fs::path(batch.Text("payload_path")).filename() ||
      row.Text("payload_sha256") != batch.Text("payload_sha256") ||
      row.Int("payload_size", -1) != batch.Int("payload_size", -2)) {
    return "the queue row's file disagrees with its batch";
  }
  // Both change together; a start puts "uploading" back to "pending" one table after the other.
  auto settled = [](std::string status) {
    // Read this way, a queue row at "pending" agrees with a batch still at "uploading", as when a
    // start was cut off between the two tables. "failed" against "uploading" still disagrees.
    return status == "uploading" ? std::string("pending") : status;
  };
  if (settled(row.Text("status")) != settled(batch.Text("status"))) {
    return "the queue row's status disagrees";
  }
  const SqlCell& attempts = row.Get("attempts");
  if (attempts.type != SQLITE_INTEGER || attempts.integer < 0 ||
      !IsTimeText(row.Get("created_at"))) {
    return "a column holds what the store never writes";
  }
  return {};
}

}  // namespace omb
