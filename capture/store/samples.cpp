// Telemetry samples: one row per kept frame. The capture thread queues them, among the steps
// of the sessions and laps; the rows are written in transactions of up to 120 on the store's
// background thread, or by the next other store operation, whichever comes first. Writes that
// fail for a while are kept and tried again (see store.h).

#include <algorithm>
#include <cmath>

#include "capture/common/event_log.h"
#include "capture/store/disk_space.h"
#include "capture/store/said_text.h"
#include "capture/store/sqlite_util.h"
#include "capture/store/store.h"
#include "platform/clock.h"

namespace omb {

namespace fs = std::filesystem;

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

// Prepares `stmt` once; SQLite's result of the preparing (SQLITE_OK when it is ready).
int Prepare(sqlite3* db, const char* sql, sqlite3_stmt*& stmt) {
  if (stmt != nullptr) return SQLITE_OK;
  const int rc = NoteResult(db, sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr));
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    stmt = nullptr;
  }
  return rc;
}

bool Succeeded(int rc) { return rc == SQLITE_DONE || rc == SQLITE_OK; }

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
    if (ready_session_id_ && ready_lap_id_ && *ready_session_id_ == local_session_id &&
        *ready_lap_id_ == local_lap_id) {
      q.local_session_id = ready_session_id_;
      q.local_lap_id = ready_lap_id_;
    } else if (const auto lap = queued_laps_.find(local_lap_id);
               lap != queued_laps_.end() && *lap->second.session == local_session_id) {
      // A lap opened through the store: its row is written before its samples.
      ready_session_id_ = q.local_session_id = lap->second.session;
      ready_lap_id_ = q.local_lap_id = lap->second.lap;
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
    q.number = ++queued_;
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
    RunStartCheck();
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
  // A lap not opened through the store: its rows must exist (the foreign keys would refuse the
  // samples) and the statements must prepare.
  lap_checks_waiting_.fetch_add(1);
  std::unique_lock<std::mutex> lock(mutex_);
  lap_checks_waiting_.fetch_sub(1);
  if (db_ == nullptr) return false;
  if (Prepare(db_, kInsertSample, sample_insert_) != SQLITE_OK ||
      Prepare(db_, kLapProgress, lap_progress_) != SQLITE_OK) {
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

void LocalSessionStore::QueueStep(std::shared_ptr<const RecordingStep> step) {
  QueuedSample q;
  bool write_here = false;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    if (!accepting_samples_) return;
    if (step->kind == RecordingStep::Kind::kOpenLap) {
      // The lap's samples are taken without a look at the database: its row is queued before.
      if (!ready_session_id_ || *ready_session_id_ != step->local_session_id) {
        ready_session_id_ = std::make_shared<const std::string>(step->local_session_id);
      }
      ready_lap_id_ = std::make_shared<const std::string>(step->local_lap_id);
      queued_laps_[step->local_lap_id] = {ready_session_id_, ready_lap_id_};
    } else if (step->kind == RecordingStep::Kind::kCloseSession) {
      // No sample follows a session's close.
      for (auto it = queued_laps_.begin(); it != queued_laps_.end();) {
        it = *it->second.session == step->local_session_id ? queued_laps_.erase(it) : std::next(it);
      }
    }
    q.step = std::move(step);
    if (queue_.empty()) first_queued_at_ = platform::SteadyNow();
    q.number = ++queued_;
    queue_.push_back(std::move(q));
    write_soon_ = true;
    write_here = !background_running_.load();
  }
  if (write_here) {
    RunStartCheck();
    std::lock_guard<std::mutex> lock(mutex_);
    WriteQueuedSamplesLocked();
  } else {
    background_wake_.Set();
  }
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
  return !queue_.empty() &&
         (write_soon_ || queue_.size() >= static_cast<std::size_t>(kRowsPerTransaction) ||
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

bool LocalSessionStore::TakeRowsLocked(bool force) {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  if (holding_) {
    // While the writes fail everything kept is in writing_, in order, so that the oldest
    // samples can be found and the bound kept.
    if (writing_next_ > 0) {
      writing_.erase(writing_.begin(), writing_.begin() + static_cast<std::ptrdiff_t>(writing_next_));
      writing_next_ = 0;
    }
    writing_left_ += queue_.size();
    for (QueuedSample& q : queue_) writing_.push_back(std::move(q));
    queue_.clear();
    wake_requested_ = false;
    write_soon_ = false;
    return !writing_.empty();
  }
  if (writing_next_ < writing_.size()) return true;
  writing_.clear();
  writing_next_ = 0;
  if (queue_.empty() || (!force && !QueueDue(platform::SteadyNow()))) return false;
  writing_.swap(queue_);
  writing_left_ = writing_.size();
  wake_requested_ = false;
  write_soon_ = false;
  return true;
}

std::size_t LocalSessionStore::WriteOneTransactionLocked(bool force) {
  // Nothing goes into a file before it passed the start's check (RunStartCheck).
  if (start_check_due_.load()) return 0;
  if (!TakeRowsLocked(force)) return 0;
  if (holding_) DropOldestSamplesLocked();
  const std::size_t begin = writing_next_;
  if (db_ == nullptr) {
    // Dropped without a connection: nothing is to wait for them.
    const std::size_t n = writing_.size() - begin;
    writing_.clear();
    writing_next_ = 0;
    RowsWritten(n);
    PublishProgressLocked();
    return n;
  }
  // While the writes fail, one row shows whether they go in again.
  const std::size_t end =
      std::min(writing_.size(), begin + (holding_ ? std::size_t{1} : std::size_t{kRowsPerTransaction}));
  refused_.assign(end - begin, false);
  int rc = SQLITE_OK;
  std::string message;
  NoRoom no_room = NoRoom::kNone;
  const Attempt attempt = TryTransactionLocked(begin, end, refused_, rc, message, no_room);
  if (attempt == Attempt::kHeld) {
    ReportAttemptLocked(true, true, rc, message, no_room);
    return 0;
  }
  if (attempt == Attempt::kCommitted) {
    CommittedLocked(begin, end, refused_);
  } else {
    for (std::size_t i = begin; i < end; ++i) {
      if (!writing_[i].step) lost_laps_.insert(*writing_[i].local_lap_id);
    }
  }
  const bool refused = attempt == Attempt::kRefused ||
                       std::find(refused_.begin(), refused_.end(), true) != refused_.end();
  writing_next_ = end;
  if (writing_next_ == writing_.size()) {
    writing_.clear();
    writing_next_ = 0;
  }
  PublishProgressLocked();
  if (attempt == Attempt::kCommitted) NoteDiskWroteLocked(path_.parent_path());
  ReportAttemptLocked(refused, false, rc, message, NoRoom::kNone);
  return end - begin;
}

LocalSessionStore::Attempt LocalSessionStore::TryTransactionLocked(
    std::size_t begin, std::size_t end, std::vector<bool>& refused, int& rc, std::string& message,
    NoRoom& no_room) {
  // Another program's write lock is waited for briefly, and not at all once the writes fail:
  // they are tried again about every tick instead (the store's other users keep their wait).
  sqlite3_busy_timeout(db_, holding_ ? 0 : kWriteBusyTimeoutMs);
  struct RestoreBusyTimeout {
    sqlite3* db;
    ~RestoreBusyTimeout() { sqlite3_busy_timeout(db, kBusyTimeoutMs); }
  } restore{db_};
  // Rows written into the open transaction no longer count against the queue's bound (told in
  // groups, which keeps the queue's lock off most rows); a transaction given up counts them
  // again.
  std::size_t counted = 0;
  // The laps this attempt found losing a sample: a close of such a lap later in the same
  // transaction must already see it (it is written before the commit). Taken back when the
  // attempt is given up, since its rows are then tried again.
  std::vector<std::string> lost_here;
  auto give_up = [&](int code) {
    rc = code;
    message = sqlite3_errmsg(db_);
    no_room = NoRoomOf(db_, code);  // before anything else runs on the connection
    if (sqlite3_get_autocommit(db_) == 0) ExecSql(db_, "ROLLBACK;");
    RowsBack(counted);
    for (const std::string& lap : lost_here) lost_laps_.erase(lap);
    return Attempt::kHeld;
  };
  // BEGIN fails harmlessly inside a transaction that another operation's failed commit left
  // open: the rows join it and the commit below ends it.
  const int begin_rc = ExecSqlResult(db_, "BEGIN IMMEDIATE;");
  if (begin_rc != SQLITE_OK && sqlite3_get_autocommit(db_) != 0) return give_up(begin_rc);
  for (std::size_t i = begin; i < end; ++i) {
    const int row_rc = WriteEntryLocked(writing_[i]);
    if (!Succeeded(row_rc)) {
      // A row that cannot go in now, or whose failure ended the whole transaction: all wait.
      if (ClassifyFailure(row_rc) != SqlFailure::kRefused || sqlite3_get_autocommit(db_) != 0) {
        return give_up(row_rc);
      }
      // A row refused for itself (a constraint) is lost; the others go on.
      refused[i - begin] = true;
      if (!writing_[i].step && lost_laps_.insert(*writing_[i].local_lap_id).second) {
        lost_here.push_back(*writing_[i].local_lap_id);
      }
      if (rc == SQLITE_OK) {
        rc = row_rc;
        message = sqlite3_errmsg(db_);
      }
    }
    const std::size_t done = i + 1 - begin;
    if (done % kRowsCountedTogether == 0) {
      RowsWritten(kRowsCountedTogether);
      counted += kRowsCountedTogether;
    } else if (i + 1 == end) {
      RowsWritten(done % kRowsCountedTogether);
      counted += done % kRowsCountedTogether;
    }
  }
  const int commit_rc = ExecSqlResult(db_, "COMMIT;");
  if (commit_rc == SQLITE_OK) return Attempt::kCommitted;
  if (ClassifyFailure(commit_rc) != SqlFailure::kRefused) return give_up(commit_rc);
  // A commit refused for good (a commit hook, say) loses the rows as written.
  rc = commit_rc;
  message = sqlite3_errmsg(db_);
  if (sqlite3_get_autocommit(db_) == 0) ExecSql(db_, "ROLLBACK;");
  return Attempt::kRefused;
}

void LocalSessionStore::CommittedLocked(std::size_t begin, std::size_t end,
                                        const std::vector<bool>& refused) {
  for (std::size_t i = begin; i < end; ++i) {
    const QueuedSample& q = writing_[i];
    if (!q.step) {
      if (refused[i - begin]) {
        lost_laps_.insert(*q.local_lap_id);
      } else if (last_marked_lap_ != q.local_lap_id) {
        last_marked_lap_ = q.local_lap_id;
        const auto lap = open_laps_.find(*q.local_lap_id);
        if (lap != open_laps_.end()) lap->second.has_samples = true;
      }
      continue;
    }
    const RecordingStep& step = *q.step;
    const bool written = !refused[i - begin];
    switch (step.kind) {
      case RecordingStep::Kind::kOpenSession:
        if (!written) break;
        open_sessions_[step.local_session_id] = q.step;
        if (logger_ && !step.again) {
          logger_->LogRuntime("local_session.started",
                              nlohmann::json{{"sim", "iracing"},
                                             {"local_session_id", step.local_session_id},
                                             {"capture_id", step.local_capture_id}});
        }
        break;
      case RecordingStep::Kind::kOpenLap:
        if (!written) break;
        open_laps_[step.local_lap_id].step = q.step;
        last_marked_lap_.reset();
        break;
      case RecordingStep::Kind::kCloseLap:
        if (!written) break;
        open_laps_.erase(step.local_lap_id);
        lost_laps_.erase(step.local_lap_id);
        last_marked_lap_.reset();
        break;
      case RecordingStep::Kind::kCloseSession:
        open_sessions_.erase(step.local_session_id);
        // Said whatever the update reported.
        if (logger_) {
          logger_->LogRuntime("local_session.closed",
                              nlohmann::json{{"sim", "iracing"},
                                             {"local_session_id", step.local_session_id},
                                             {"reason", step.close_reason}});
        }
        break;
    }
  }
}

void LocalSessionStore::DropOldestSamplesLocked() {
  const auto first = writing_.begin() + static_cast<std::ptrdiff_t>(writing_next_);
  if (static_cast<std::size_t>(writing_.end() - first) <= kHeldSamplesBeforeDropping) return;
  // Only samples go (the steps are few, and every lap keeps its row); the bound counts them.
  const std::size_t samples = static_cast<std::size_t>(
      std::count_if(first, writing_.end(), [](const QueuedSample& q) { return !q.step; }));
  if (samples <= kHeldSamplesBeforeDropping) return;
  // Down to kHeldSamplesAfterDropping at once: the rows move once per few seconds of samples,
  // not on every try.
  const std::size_t to_drop = samples - kHeldSamplesAfterDropping;
  std::size_t dropped = 0;
  auto out = first;
  for (auto it = first; it != writing_.end(); ++it) {
    if (dropped < to_drop && !it->step) {
      lost_laps_.insert(*it->local_lap_id);
      ++dropped;
      continue;
    }
    if (out != it) *out = std::move(*it);
    ++out;
  }
  writing_.erase(out, writing_.end());
  dropped_while_holding_ += static_cast<std::int64_t>(dropped);
  RowsWritten(dropped);
  PublishProgressLocked();
}

void LocalSessionStore::ReportAttemptLocked(bool failed, bool held, int rc,
                                            const std::string& message, NoRoom no_room) {
  const bool was_failing = sample_writes_failing_;
  const bool was_holding = holding_;
  sample_writes_failing_ = failed;
  holding_ = held;
  std::size_t held_rows = 0;
  if (held) {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    held_rows = writing_left_ + queue_.size();
  }
  {
    // Kept for the diagnostics as well: on a full disk the log record below may not be
    // writable either.
    std::lock_guard<std::mutex> lock(status_mutex_);
    if (!failed) {
      sample_write_error_.clear();
    } else if (held || !was_failing) {
      sample_write_error_ = message;
      failure_rc_ = rc;
    }
    held_rows_ = held_rows;
    dropped_rows_ = dropped_while_holding_;
  }
  if (failed && !was_failing && logger_) {
    logger_->LogRuntime("local_sample.write_failed", {{"error", message}}, "error");
  }
  // Said as the store's one full disk (once a spell), beside the record above.
  if (held && no_room != NoRoom::kNone) {
    SayQueueDiskFullLocked(no_room);
  }
  if (was_holding && !held) {
    {
      // What came meanwhile follows at once.
      std::lock_guard<std::mutex> lock(queue_mutex_);
      write_soon_ = true;
    }
    if (logger_) {
      logger_->LogRuntime("local_sample.write_resumed",
                          {{"dropped_samples", dropped_while_holding_}});
    }
    dropped_while_holding_ = 0;
  }
}

void LocalSessionStore::PublishProgressLocked() {
  std::uint64_t oldest;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    if (writing_next_ < writing_.size()) {
      oldest = writing_[writing_next_].number;
    } else if (!queue_.empty()) {
      oldest = queue_.front().number;
    } else {
      oldest = queued_ + 1;
    }
  }
  {
    std::lock_guard<std::mutex> lock(progress_mutex_);
    oldest_unwritten_ = oldest;
  }
  progress_cv_.notify_all();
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

void LocalSessionStore::RowsBack(std::size_t rows) {
  if (rows == 0) return;
  std::lock_guard<std::mutex> lock(queue_mutex_);
  writing_left_ += rows;
}

std::uint64_t LocalSessionStore::QueuedWrites() {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  return queued_;
}

bool LocalSessionStore::WaitForWrites(std::uint64_t through) {
  // The rows waited for are due now. Left to the queue's own rule, a sample queued after the
  // last step taken (a step is due at once, a sample only with 119 others or once it has waited
  // kMaxTransactionAge by the store's clock) would be written only when that clock has moved a
  // second on: the waiter would wait for the background thread's poll, and for ever on a clock
  // that stands still.
  bool wake = false;
  bool write_here = false;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    if (!queue_.empty() && queue_.front().number <= through) {
      write_soon_ = true;
      if (background_running_.load()) {
        wake = true;
      } else {
        write_here = accepting_samples_;
      }
    }
  }
  if (wake) {
    background_wake_.Set();
  } else if (write_here) {
    // No background thread yet (before EnsureSchema): nobody else would write them.
    RunStartCheck();
    std::lock_guard<std::mutex> lock(mutex_);
    WriteQueuedSamplesLocked();
  }
  std::unique_lock<std::mutex> lock(progress_mutex_);
  for (;;) {
    if (oldest_unwritten_ > through) return true;
    if (waits_end_) return false;
    if (!waits_limited_) {
      progress_cv_.wait(lock);
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now < waits_end_at_) {
      progress_cv_.wait_until(lock, waits_end_at_);
    } else if (holding_.load()) {
      return false;  // the grace is over and the database still takes no writes
    } else {
      // The writes go in, only slowly (a busy machine): they are waited for.
      progress_cv_.wait_for(lock, kRetryPeriod);
    }
  }
}

void LocalSessionStore::StopWaitingForWrites(std::chrono::milliseconds grace) {
  {
    std::lock_guard<std::mutex> lock(progress_mutex_);
    waits_limited_ = true;
    waits_end_at_ = std::chrono::steady_clock::now() + grace;
  }
  progress_cv_.notify_all();
}

std::string LocalSessionStore::SampleWriteError() const {
  std::lock_guard<std::mutex> lock(status_mutex_);
  if (sample_write_error_.empty() || held_rows_ == 0) return sample_write_error_;
  const int primary = failure_rc_ & 0xff;
  std::string text = primary == SQLITE_BUSY || primary == SQLITE_LOCKED
                         ? "queue database busy (another program holds its write lock): "
                         : "queue database cannot be written: ";
  text += sample_write_error_;
  text += "; " + std::to_string(held_rows_) + " writes kept in memory";
  if (dropped_rows_ > 0) text += ", the oldest " + std::to_string(dropped_rows_) + " samples dropped";
  return text;
}

std::string LocalSessionStore::DamagedDatabaseNotice() const {
  std::lock_guard<std::mutex> lock(status_mutex_);
  return damaged_notice_;
}

int LocalSessionStore::WriteEntryLocked(const QueuedSample& q) {
  return q.step ? WriteStepLocked(*q.step) : WriteSampleLocked(q);
}

int LocalSessionStore::WriteSampleLocked(const QueuedSample& q) {
  if (const int rc = Prepare(db_, kInsertSample, sample_insert_); rc != SQLITE_OK) return rc;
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
  const int rc = NoteResult(db_, sqlite3_step(s));
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  if (rc != SQLITE_DONE) return rc;

  if (const int prc = Prepare(db_, kLapProgress, lap_progress_); prc != SQLITE_OK) return prc;
  sqlite3_stmt* u = lap_progress_;
  // sample_index + 1 saturates: the count never wraps.
  const std::int32_t sample_index = q.values[2].integer;
  BindInt(u, 1, sample_index == INT32_MAX ? sample_index : sample_index + 1);
  BindInt(u, 2, sample_index);
  BindText(u, 3, created_at);
  BindText(u, 4, *q.local_lap_id);
  const int urc = NoteResult(db_, sqlite3_step(u));
  sqlite3_reset(u);
  sqlite3_clear_bindings(u);
  // The progress is a running figure (the lap's close recounts it): only a failure that says
  // the database cannot be written now counts.
  return ClassifyFailure(urc) == SqlFailure::kRefused || Succeeded(urc) ? SQLITE_DONE : urc;
}

namespace {

// "a", "a and b", "a, b and c".
std::string Listed(const std::vector<std::string>& parts) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += i + 1 == parts.size() ? " and " : ", ";
    text += parts[i];
  }
  return text;
}

// The session a lap id names (see MakeLapId).
std::string SessionOfLap(const std::string& local_lap_id) {
  return local_lap_id.substr(0, local_lap_id.rfind("-lap-"));
}

}  // namespace

void LocalSessionStore::SayWritesLostLocked(const std::vector<QueuedSample>& rows) {
  // What is dropped of each session, in the order of the recording.
  struct Dropped {
    std::string id;
    std::int64_t samples = 0;
    std::int64_t lap_closes = 0;
    std::int64_t valid_closes = 0;  // laps that would have closed valid
    bool opened = false;            // its own row: nothing of it is in the database
    bool closed = false;
  };
  std::vector<Dropped> sessions;
  const auto of = [&](const std::string& id) -> Dropped& {
    const auto it = std::find_if(sessions.begin(), sessions.end(),
                                 [&](const Dropped& d) { return d.id == id; });
    return it != sessions.end() ? *it : sessions.emplace_back(Dropped{id});
  };
  for (const QueuedSample& q : rows) {
    if (!q.step) {
      ++of(*q.local_session_id).samples;
      continue;
    }
    const RecordingStep& step = *q.step;
    switch (step.kind) {
      case RecordingStep::Kind::kOpenSession:
        of(step.local_session_id).opened = true;
        break;
      case RecordingStep::Kind::kOpenLap:
        of(step.local_session_id);
        break;
      case RecordingStep::Kind::kCloseLap: {
        Dropped& d = of(SessionOfLap(step.local_lap_id));
        ++d.lap_closes;
        if (step.valid && !lost_laps_.contains(step.local_lap_id)) ++d.valid_closes;
        break;
      }
      case RecordingStep::Kind::kCloseSession:
        of(step.local_session_id).closed = true;
        break;
    }
  }

  // Why the database took none of them, and what would have let it.
  const fs::path folder = path_.parent_path();
  std::string why;
  std::string keep;
  const NoRoom no_room = disk_full_spells_.Failing();
  if (no_room != NoRoom::kNone) {
    why = NoRoomText(no_room, folder);
    keep = std::string("Freeing some space there") +
           (no_room == NoRoom::kQuota ? " (or a larger quota)" : "") +
           " before stopping the program would have kept it: what waits in memory goes in by "
           "itself once there is room";
  } else {
    std::lock_guard<std::mutex> lock(status_mutex_);
    const int primary = failure_rc_ & 0xff;
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
      why = "another program holds its write lock";
      keep = "Stopping that program first would have kept it: what waits in memory goes in by "
             "itself once the lock is let go";
    } else {
      why = sample_write_error_.empty() ? std::string("it took no writes") : sample_write_error_;
      keep = "What waits in memory goes in by itself once the database takes writes again: a "
             "stop before then loses it";
    }
  }

  std::string said;
  nlohmann::json listed = nlohmann::json::array();
  for (const Dropped& d : sessions) {
    std::vector<std::string> parts;
    if (d.samples > 0) parts.push_back(Counted(d.samples, "sample"));
    if (d.lap_closes > 0) parts.push_back("the close of " + Counted(d.lap_closes, "lap"));
    if (d.closed) parts.push_back("the session's close");
    if (parts.empty()) parts.push_back("the opening of a lap");
    // Its laps closed valid in the database, and those that would have closed so.
    std::int64_t valid = d.valid_closes;
    bool counted = true;
    if (!d.opened) {
      SqlStatement q(db_,
                     "SELECT COUNT(*) FROM local_laps WHERE local_session_id=?1 "
                     "AND status='closed' AND valid=1");
      BindText(q.get(), 1, d.id);
      counted = q.Step() == SQLITE_ROW;
      if (counted) valid += sqlite3_column_int64(q.get(), 0);
    }
    if (!said.empty()) said += "; ";
    said += "of session " + d.id + ", " + Listed(parts) +
            (d.opened ? " (all of it: the session never reached the database), so it is not kept"
                      : ", so the next start closes it as closed_unfinalized, keeping here what "
                        "reached the database,") +
            " and it will not be uploaded: " +
            (!counted     ? std::string("its completed valid laps never reach the cloud")
             : valid == 0 ? std::string("it has no completed valid lap")
                          : "its " + Counted(valid, "completed valid lap") +
                                (valid == 1 ? " never reaches" : " never reach") + " the cloud");
    listed.push_back({{"local_session_id", d.id},
                      {"samples", d.samples},
                      {"lap_closes", d.lap_closes},
                      {"session_close", d.closed},
                      {"session_row", !d.opened},
                      {"valid_laps", counted ? nlohmann::json(valid) : nlohmann::json(nullptr)}});
  }
  const std::string line = "the queue database " + path_.filename().string() +
                           " could not be written before the program stopped (" + why +
                           "): what waited in memory is dropped, " + said + ". " + keep;
  SayLocked("local_store.writes_lost",
            {{"error", line}, {"rows", rows.size()}, {"sessions", std::move(listed)}}, "error",
            line);
}

}  // namespace omb
