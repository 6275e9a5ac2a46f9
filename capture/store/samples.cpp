// Telemetry samples: one row per kept frame. The capture thread queues them; the rows are
// written in transactions of up to 120 on the store's background thread, or by the next other
// store operation, whichever comes first.

#include <algorithm>
#include <cmath>

#include "capture/common/event_log.h"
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

constexpr const char* kSampleTargetExists =
    "SELECT EXISTS(SELECT 1 FROM local_sessions WHERE local_session_id=?) AND "
    "EXISTS(SELECT 1 FROM local_laps WHERE local_lap_id=?)";

constexpr const char* kLapProgress =
    "UPDATE local_laps SET sample_count=max(COALESCE(sample_count,0),?), last_sample_index=?, "
    "updated_at=? WHERE local_lap_id=?";

using Value = QueuedSample::Value;

// Rows written into a transaction leave the queue's count in groups of this many.
constexpr std::size_t kRowsCountedTogether = 8;

// One turn of a loop that watches memory another thread changes.
inline void SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

Value Int(std::int32_t v) { return {Value::Kind::kInteger, v, 0.0}; }
Value Real(double v) { return {Value::Kind::kReal, 0, v}; }
Value Null() { return {}; }
Value Optional(const std::optional<double>& v) { return v ? Real(*v) : Null(); }
Value Optional(const std::optional<std::int32_t>& v) { return v ? Int(*v) : Null(); }
// A race position: NULL when negative or NaN.
Value Position(double v) { return std::isnan(v) || v < 0 ? Null() : Real(v); }

// Parameters 3 to 47; 46 (created_at) is bound from the sample's text.
void FillValues(std::array<Value, 47>& v, std::int32_t sample_index, const SimFrame& f) {
  v[2] = Int(sample_index);
  v[3] = Int(SessionTimeMs(f.session_time));
  v[4] = Null();
  v[5] = Real(f.lap_dist_pct);
  v[6] = Real(f.lap_dist);
  v[7] = Real(f.speed_kmh);
  v[8] = Real(f.throttle);
  v[9] = Real(f.brake);
  v[10] = Real(f.clutch);
  v[11] = Real(f.steering);
  v[12] = Real(f.rpm);
  v[13] = Int(f.gear);
  v[14] = Optional(f.lat_accel);
  v[15] = Optional(f.long_accel);
  v[16] = Optional(f.pos_x);
  v[17] = Optional(f.pos_y);
  v[18] = Optional(f.pos_z);
  v[19] = Optional(f.yaw);
  v[20] = Optional(f.pitch);
  v[21] = Optional(f.roll);
  v[22] = Int(f.on_track ? 1 : 0);
  v[23] = Optional(f.player_track_surface);
  v[24] = Position(f.position);
  v[25] = Optional(f.fuel_level);
  v[26] = Optional(f.track_temp_c);
  v[27] = Optional(f.air_temp_c);
  v[28] = Optional(f.tyre_wear_lf);
  v[29] = Optional(f.tyre_wear_rf);
  v[30] = Optional(f.tyre_wear_lr);
  v[31] = Optional(f.tyre_wear_rr);
  v[32] = Optional(f.tyre_temp_lf_l);
  v[33] = Optional(f.tyre_temp_lf_m);
  v[34] = Optional(f.tyre_temp_lf_r);
  v[35] = Optional(f.tyre_temp_rf_l);
  v[36] = Optional(f.tyre_temp_rf_m);
  v[37] = Optional(f.tyre_temp_rf_r);
  v[38] = Optional(f.tyre_temp_lr_l);
  v[39] = Optional(f.tyre_temp_lr_m);
  v[40] = Optional(f.tyre_temp_lr_r);
  v[41] = Optional(f.tyre_temp_rr_l);
  v[42] = Optional(f.tyre_temp_rr_m);
  v[43] = Optional(f.tyre_temp_rr_r);
  v[44] = Optional(f.track_wetness);
  v[46] = Position(f.class_position);
}

// The NOT NULL columns filled from the frame's reals (lap fraction, speed, throttle, brake,
// steering, rpm): a NaN there is stored as NULL, which the table refuses.
bool RequiredValuesPresent(const std::array<Value, 47>& v) {
  static constexpr int kRequired[] = {5, 7, 8, 9, 11, 12};
  return std::none_of(std::begin(kRequired), std::end(kRequired),
                      [&](int i) { return std::isnan(v[i].real); });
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
  if (local_session_id.empty() || local_lap_id.empty()) return false;
  QueuedSample q;
  FillValues(q.values, sample_index, f);
  if (!RequiredValuesPresent(q.values)) return false;
  q.created_at = platform::UtcNow();

  bool wake = false;
  bool write_here = false;
  bool paced = false;
  bool wait_for_room = false;
  std::uint64_t release_target = 0;
  {
    std::unique_lock<std::mutex> lock(queue_mutex_);
    if (ready_session_id_ && *ready_session_id_ == local_session_id &&
        *ready_lap_id_ == local_lap_id) {
      q.local_session_id = ready_session_id_;
      q.local_lap_id = ready_lap_id_;
    } else {
      lock.unlock();
      if (!SampleTargetReady(local_session_id, local_lap_id, q.local_session_id,
                             q.local_lap_id)) {
        return false;
      }
      lock.lock();
    }
    if (!accepting_samples_) return false;
    const auto now = platform::SteadyNow();
    if (queue_.empty()) first_queued_at_ = now;
    queue_.push_back(std::move(q));
    // The background thread wakes by itself when the oldest sample has waited a second; it is
    // told only of a full transaction, so that the usual call makes no system call.
    const bool full = queue_.size() >= static_cast<std::size_t>(kRowsPerTransaction);
    const std::size_t unwritten = queue_.size() + writing_left_;
    if (!background_running_.load()) {
      write_here = QueueDue(now) || unwritten >= kQueuedSamplesPacingACaller;
    } else if (unwritten >= kQueuedSamplesPacingACaller) {
      // A caller faster than the writes (or a database that cannot be written): it waits for a
      // few rows to be written, so the queue stops growing and nothing accepted is dropped.
      paced = wake = true;
      wait_for_room = unwritten >= kMaxQueuedSamples;
      release_target = rows_written_.load() +
                       (wait_for_room ? unwritten + 1 - kMaxQueuedSamples
                                      : unwritten - kQueuedSamplesPacingACaller +
                                            kRowsReleasingACaller);
    } else if (full && !wake_requested_) {
      wake_requested_ = wake = true;
    }
  }
  if (write_here) {
    std::lock_guard<std::mutex> lock(mutex_);
    WriteQueuedSamplesLocked();
  } else if (wake) {
    background_wake_.Set();
  }
  if (paced) {
    // The rows usually follow within a fraction of a millisecond: watch for them on the
    // processor, because a thread that sleeps or yields can wait milliseconds to get one back.
    // The limit is the caller's own time, whatever clock the store's records are dated by.
    const auto give_up = std::chrono::steady_clock::now() + kMaxPacingWait;
    while (rows_written_.load() < release_target && background_running_.load() &&
           std::chrono::steady_clock::now() < give_up) {
      SpinPause();
    }
  }
  if (wait_for_room) {
    std::unique_lock<std::mutex> lock(queue_mutex_);
    while (rows_written_.load() < release_target && accepting_samples_ &&
           background_running_.load()) {
      // Said again after each wake: the target reached may have been another caller's.
      release_at_ = std::min(release_at_, release_target);
      rows_written_cv_.wait(lock);
    }
  }
  return true;
}

bool LocalSessionStore::SampleTargetReady(const std::string& local_session_id,
                                          const std::string& local_lap_id,
                                          std::shared_ptr<const std::string>& session,
                                          std::shared_ptr<const std::string>& lap) {
  // A new lap: once per lap, the rows its samples need must exist (the foreign keys would
  // refuse them) and the statements must prepare.
  lap_checks_waiting_.fetch_add(1);
  std::unique_lock<std::mutex> lock(mutex_);
  lap_checks_waiting_.fetch_sub(1);
  if (db_ == nullptr || !Prepare(db_, kInsertSample, sample_insert_) ||
      !Prepare(db_, kLapProgress, lap_progress_)) {
    return false;
  }
  SqlStatement exists(db_, kSampleTargetExists);
  BindText(exists.get(), 1, local_session_id);
  BindText(exists.get(), 2, local_lap_id);
  if (exists.Step() != SQLITE_ROW || sqlite3_column_int(exists.get(), 0) == 0) return false;
  std::lock_guard<std::mutex> queue_lock(queue_mutex_);
  if (!ready_session_id_ || *ready_session_id_ != local_session_id) {
    ready_session_id_ = std::make_shared<const std::string>(local_session_id);
  }
  ready_lap_id_ = std::make_shared<const std::string>(local_lap_id);
  session = ready_session_id_;
  lap = ready_lap_id_;
  return true;
}

const std::string& LocalSessionStore::CreatedAtTextLocked(std::chrono::system_clock::time_point t) {
  const std::int64_t second =
      std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  if (created_at_text_.empty() || second != created_at_second_) {
    created_at_text_ = FormatUtcTime(t);
    created_at_second_ = second;
  }
  return created_at_text_;
}

bool LocalSessionStore::QueueDue(std::chrono::steady_clock::time_point now) const {
  return !queue_.empty() && (queue_.size() >= static_cast<std::size_t>(kRowsPerTransaction) ||
                             now - first_queued_at_ >= kMaxTransactionAge);
}

void LocalSessionStore::WriteQueuedSamplesIfDueLocked() {
  while (WriteOneTransactionLocked(false) > 0) {
  }
}

void LocalSessionStore::WriteQueuedSamplesLocked() {
  // The rows queued now, and no more: a caller queuing meanwhile cannot keep this going.
  std::size_t left;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    left = queue_.size() + writing_left_;
  }
  while (left > 0) {
    const std::size_t n = WriteOneTransactionLocked(true);
    if (n == 0) break;
    left -= std::min(left, n);
  }
}

std::size_t LocalSessionStore::WriteOneTransactionLocked(bool force) {
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    if (writing_next_ >= writing_.size()) {
      writing_.clear();
      writing_next_ = 0;
      if (queue_.empty() || (!force && !QueueDue(platform::SteadyNow()))) return 0;
      writing_.swap(queue_);
      writing_left_ = writing_.size();
      wake_requested_ = false;
    }
  }
  const std::size_t begin = writing_next_;
  const std::size_t end =
      db_ == nullptr ? writing_.size()
                     : std::min(writing_.size(), begin + std::size_t{kRowsPerTransaction});
  std::string first_error;
  if (db_ != nullptr) {
    // The outcome of BEGIN is not examined: after a commit that failed but left the
    // transaction open, the next BEGIN fails harmlessly and the next COMMIT retries.
    ExecSql(db_, "BEGIN IMMEDIATE;");
    const bool was_failing = sample_writes_failing_;
    for (std::size_t i = begin; i < end; ++i) {
      const bool ok = WriteSampleLocked(writing_[i]);
      if (!ok && !sample_writes_failing_ && first_error.empty()) first_error = sqlite3_errmsg(db_);
      sample_writes_failing_ = !ok;
      // The rows are in the open transaction: they no longer count against the queue's bound
      // (told in groups, which keeps the queue's lock off most rows).
      const std::size_t done = i + 1 - begin;
      if (done % kRowsCountedTogether == 0) {
        RowsWritten(kRowsCountedTogether);
      } else if (i + 1 == end) {
        RowsWritten(done % kRowsCountedTogether);
      }
    }
    const bool in_transaction = sqlite3_get_autocommit(db_) == 0;
    // A commit that fails and ends the transaction (an I/O error or a full disk while the
    // rows reach the file) rolls back every row it held.
    if (!ExecSql(db_, "COMMIT;") && in_transaction && sqlite3_get_autocommit(db_) != 0) {
      if (!was_failing && first_error.empty()) first_error = sqlite3_errmsg(db_);
      sample_writes_failing_ = true;
    }
  }
  writing_next_ = end;
  if (writing_next_ == writing_.size()) {
    writing_.clear();
    writing_next_ = 0;
  }
  if (db_ == nullptr) {
    RowsWritten(end - begin);  // dropped without a connection: nothing is to wait for them
    return end - begin;
  }
  {
    // Kept for the diagnostics as well: on a full disk the log record below may not be
    // writable either.
    std::lock_guard<std::mutex> lock(status_mutex_);
    if (!sample_writes_failing_) {
      sample_write_error_.clear();
    } else if (!first_error.empty()) {
      sample_write_error_ = first_error;
    }
  }
  if (!first_error.empty() && logger_) {
    logger_->LogRuntime("local_sample.write_failed", {{"error", first_error}}, "error");
  }
  return end - begin;
}

void LocalSessionStore::RowsWritten(std::size_t rows) {
  bool release = false;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    writing_left_ -= rows;
    if (rows_written_.fetch_add(rows) + rows >= release_at_) {
      release_at_ = kNoneWaiting;
      release = true;
    }
  }
  // A caller waiting at the bound goes on (the one whose target was reached; the others say
  // theirs again).
  if (release) rows_written_cv_.notify_all();
}

std::string LocalSessionStore::SampleWriteError() const {
  std::lock_guard<std::mutex> lock(status_mutex_);
  return sample_write_error_;
}

bool LocalSessionStore::WriteSampleLocked(const QueuedSample& q) {
  if (!Prepare(db_, kInsertSample, sample_insert_)) return false;
  sqlite3_stmt* s = sample_insert_;
  const std::string& created_at = CreatedAtTextLocked(q.created_at);
  BindText(s, 1, *q.local_session_id);
  BindText(s, 2, *q.local_lap_id);
  for (int i = 2; i < 47; ++i) {
    const Value& v = q.values[i];
    if (v.kind == Value::Kind::kInteger) {
      BindInt(s, i + 1, v.integer);
    } else if (v.kind == Value::Kind::kReal) {
      BindDouble(s, i + 1, v.real);
    } else {
      BindNull(s, i + 1);
    }
  }
  BindText(s, 46, created_at);  // parameter 46 is the one text among them
  const int rc = sqlite3_step(s);
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  if (rc != SQLITE_DONE) return false;

  if (!Prepare(db_, kLapProgress, lap_progress_)) return false;
  sqlite3_stmt* u = lap_progress_;
  // sample_index + 1 saturates: the count never wraps.
  const std::int32_t sample_index = q.values[2].integer;
  BindInt(u, 1, sample_index == INT32_MAX ? sample_index : sample_index + 1);
  BindInt(u, 2, sample_index);
  BindText(u, 3, created_at);
  BindText(u, 4, *q.local_lap_id);
  sqlite3_step(u);
  sqlite3_reset(u);
  sqlite3_clear_bindings(u);
  return true;
}

}  // namespace omb
