// Telemetry samples: one row per kept frame, grouped into short transactions.

#include <cmath>

#include "capture/store/sqlite_util.h"
#include "capture/store/store.h"
#include "platform/clock.h"

namespace omb {

namespace {

constexpr const char* kInsertSample =
    "INSERT OR REPLACE INTO local_lap_samples (local_session_id,local_lap_id,sample_index,"
    "session_time_ms,lap_time_ms,lap_dist_pct,lap_dist_m,speed,throttle,brake,clutch,steering,"
    "rpm,gear,g_lat,g_lon,x,y,z,yaw,pitch,roll,on_track,track_surface,player_race_position,"
    "fuel_level,track_temp,air_temp,tyre_wear_fl,tyre_wear_fr,tyre_wear_rl,tyre_wear_rr,"
    "tyre_temp_fl_inner,tyre_temp_fl_middle,tyre_temp_fl_outer,tyre_temp_fr_inner,"
    "tyre_temp_fr_middle,tyre_temp_fr_outer,tyre_temp_rl_inner,tyre_temp_rl_middle,"
    "tyre_temp_rl_outer,tyre_temp_rr_inner,tyre_temp_rr_middle,tyre_temp_rr_outer,track_wetness,"
    "created_at,player_class_position) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,"
    "?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";

constexpr const char* kLapProgress =
    "UPDATE local_laps SET sample_count=max(COALESCE(sample_count,0),?), last_sample_index=?, "
    "updated_at=? WHERE local_lap_id=?";

// A race position: NULL when negative or NaN.
void BindPosition(sqlite3_stmt* s, int i, double v) {
  if (std::isnan(v) || v < 0) {
    BindNull(s, i);
  } else {
    BindDouble(s, i, v);
  }
}

bool Prepare(sqlite3* db, const char* sql, sqlite3_stmt*& stmt) {
  if (stmt == nullptr && sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    stmt = nullptr;
  }
  return stmt != nullptr;
}

}  // namespace

bool LocalSessionStore::InsertLapSample(const std::string& local_session_id,
                                        const std::string& local_lap_id,
                                        std::int32_t sample_index, const SimFrame& f) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (db_ == nullptr || local_session_id.empty() || local_lap_id.empty()) return false;
  if (!transaction_open_) {
    ExecSql(db_, "BEGIN IMMEDIATE;");
    transaction_open_ = true;
    rows_in_transaction_ = 0;
    transaction_begun_ = platform::SteadyNow();
  }
  const std::string now = FormatUtcNow();
  if (!Prepare(db_, kInsertSample, sample_insert_)) return false;

  sqlite3_stmt* s = sample_insert_;
  BindText(s, 1, local_session_id);
  BindText(s, 2, local_lap_id);
  BindInt(s, 3, sample_index);
  BindInt(s, 4, SessionTimeMs(f.session_time));
  BindNull(s, 5);
  BindDouble(s, 6, f.lap_dist_pct);
  BindDouble(s, 7, f.lap_dist);
  BindDouble(s, 8, f.speed_kmh);
  BindDouble(s, 9, f.throttle);
  BindDouble(s, 10, f.brake);
  BindDouble(s, 11, f.clutch);
  BindDouble(s, 12, f.steering);
  BindDouble(s, 13, f.rpm);
  BindInt(s, 14, f.gear);
  BindOptional(s, 15, f.lat_accel);
  BindOptional(s, 16, f.long_accel);
  BindOptional(s, 17, f.pos_x);
  BindOptional(s, 18, f.pos_y);
  BindOptional(s, 19, f.pos_z);
  BindOptional(s, 20, f.yaw);
  BindOptional(s, 21, f.pitch);
  BindOptional(s, 22, f.roll);
  BindInt(s, 23, f.on_track ? 1 : 0);
  BindOptional(s, 24, f.player_track_surface);
  BindPosition(s, 25, f.position);
  BindOptional(s, 26, f.fuel_level);
  BindOptional(s, 27, f.track_temp_c);
  BindOptional(s, 28, f.air_temp_c);
  BindOptional(s, 29, f.tyre_wear_lf);
  BindOptional(s, 30, f.tyre_wear_rf);
  BindOptional(s, 31, f.tyre_wear_lr);
  BindOptional(s, 32, f.tyre_wear_rr);
  BindOptional(s, 33, f.tyre_temp_lf_l);
  BindOptional(s, 34, f.tyre_temp_lf_m);
  BindOptional(s, 35, f.tyre_temp_lf_r);
  BindOptional(s, 36, f.tyre_temp_rf_l);
  BindOptional(s, 37, f.tyre_temp_rf_m);
  BindOptional(s, 38, f.tyre_temp_rf_r);
  BindOptional(s, 39, f.tyre_temp_lr_l);
  BindOptional(s, 40, f.tyre_temp_lr_m);
  BindOptional(s, 41, f.tyre_temp_lr_r);
  BindOptional(s, 42, f.tyre_temp_rr_l);
  BindOptional(s, 43, f.tyre_temp_rr_m);
  BindOptional(s, 44, f.tyre_temp_rr_r);
  BindOptional(s, 45, f.track_wetness);
  BindText(s, 46, now);
  BindPosition(s, 47, f.class_position);
  const int rc = sqlite3_step(s);
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  if (rc != SQLITE_DONE) return false;

  if (!Prepare(db_, kLapProgress, lap_progress_)) return false;
  sqlite3_stmt* u = lap_progress_;
  // sample_index + 1 saturates: the count never wraps.
  BindInt(u, 1, sample_index == INT32_MAX ? sample_index : sample_index + 1);
  BindInt(u, 2, sample_index);
  BindText(u, 3, now);
  BindText(u, 4, local_lap_id);
  sqlite3_step(u);
  sqlite3_reset(u);
  sqlite3_clear_bindings(u);

  ++rows_in_transaction_;
  // Commit every 120 rows, and also once the transaction has been open for a second, so that a
  // crash never loses more than about a second of samples. The background thread commits, so
  // the tick does not wait for the WAL writes; should it not get to it while the rows double,
  // the commit happens here.
  if (rows_in_transaction_ >= kRowsPerTransaction ||
      platform::SteadyNow() - transaction_begun_ >= kMaxTransactionAge) {
    if (!background_running_.load() || rows_in_transaction_ >= 2 * kRowsPerTransaction) {
      CommitOpenTransactionLocked();
    } else if (!commit_requested_) {
      commit_requested_ = true;
      background_wake_.Set();
    }
  }
  return true;
}

}  // namespace omb
