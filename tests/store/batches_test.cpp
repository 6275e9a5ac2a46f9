// Upload batch building: the "laps" and "samples" documents, the size cut, the rows
// registered for each batch, and builds that fail or repeat.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <limits>
#include <random>

#include "platform/file_io.h"
#include "tests/store/batch_fixture.h"

namespace {
using nlohmann::json;
using storetest::BatchTest;
using storetest::BatchText;
using storetest::SampleValues;
namespace fs = std::filesystem;

json SamplesDoc(std::int32_t lap, const json& rows) {
  json doc = json::object();
  doc["batch_kind"] = "samples";
  doc["columns"] = json::array();
  for (const char* c : omb::kSampleColumns) doc["columns"].push_back(c);
  doc["lap_number"] = lap;
  doc["rows"] = rows;
  return doc;
}

// The length the cut is decided on: the compact document without batch_id and sequence.
std::size_t MeasuredLength(json doc) {
  doc.erase("batch_id");
  doc.erase("sequence");
  return omb::DumpJson(doc).size();
}

TEST_F(BatchTest, DocumentsRowsAndFilesOfOneSession) {
  const std::string s = NewSession();
  const std::string lap1 = w().AddLap(s, 1, "closed");
  w().AddSamples(s, lap1, 3, [](int n) {
    SampleValues v = storetest::DefaultSample(n);
    v[22] = std::nullopt;  // player_race_position
    v[43] = 2.0;           // player_class_position, a real
    v[11] = -1;            // gear, an integer
    return v;
  });
  const std::string lap2 = w().AddLap(s, 2, "open");
  w().AddSamples(s, lap2, 2);
  const std::string lap3 = w().AddLap(s, 3, "closed", "off_track");
  w().AddSamples(s, lap3, 2);
  w().AddLap(s, 4, "closed", "");  // an empty reason counts as none; no samples
  const std::string lap5 = w().AddLap(s, 5, "closed");
  w().AddSamples(s, lap5, 2);
  w().peer().Exec(
      "UPDATE local_laps SET valid=NULL, lap_time_seconds=NULL, sample_count=NULL, "
      "track_wetness_max=NULL, lap_type='out_lap', lap_type_source='inferred' "
      "WHERE lap_number=5");

  ASSERT_TRUE(store_.BuildUploadBatches(s, settings_, 0));

  auto batches = w().peer().Rows(
      "SELECT batch_id, sequence, batch_kind, status, first_lap_number, last_lap_number, "
      "first_sample_index, last_sample_index, sample_count, payload_path, payload_sha256, "
      "payload_size, content_encoding, attempts, created_at, last_attempt_at, synced_at, error "
      "FROM local_upload_batches ORDER BY sequence");
  ASSERT_EQ(batches.size(), 3u);
  const std::string created = batches[0][14];
  EXPECT_EQ(created, "2026-03-14T12:00:00Z");
  const std::vector<std::vector<std::string>> expected_meta = {
      {s + "-batch-1", "1", "laps", "pending", "<null>", "<null>", "<null>", "<null>", "0"},
      {s + "-batch-2", "2", "samples", "pending", "1", "1", "<null>", "<null>", "3"},
      {s + "-batch-3", "3", "samples", "pending", "5", "5", "<null>", "<null>", "2"},
  };
  for (std::size_t i = 0; i < batches.size(); ++i) {
    const auto& b = batches[i];
    EXPECT_EQ(std::vector<std::string>(b.begin(), b.begin() + 9), expected_meta[i]);
    const fs::path file = PayloadDir(s) / (b[0] + ".json.gz");
    EXPECT_EQ(b[9], file.string());
    const std::string bytes = omb::ReadFileBytes(file);
    EXPECT_EQ(b[10], qvtest::Sha256Hex(bytes));
    EXPECT_EQ(b[11], std::to_string(bytes.size()));
    EXPECT_EQ(std::vector<std::string>(b.begin() + 12, b.end()),
              (std::vector<std::string>{"gzip", "0", created, "<null>", "<null>", "<null>"}));
  }

  EXPECT_EQ(BatchText(batches[0][9]),
            R"({"batch_id":")" + s + R"(-batch-1","batch_kind":"laps","columns":[],"laps":[)"
            R"({"invalid_reason":null,"lap_number":1,"lap_time_seconds":91.25,"lap_type":"normal",)"
            R"("lap_type_source":"live","local_lap_id":")" + s + R"(-lap-1","sample_count":0,)"
            R"("track_wetness_max":0.3,"valid":true},)"
            R"({"invalid_reason":null,"lap_number":4,"lap_time_seconds":94.25,"lap_type":"normal",)"
            R"("lap_type_source":"live","local_lap_id":")" + s + R"(-lap-4","sample_count":0,)"
            R"("track_wetness_max":0.3,"valid":true},)"
            R"({"invalid_reason":null,"lap_number":5,"lap_time_seconds":0.0,"lap_type":"out_lap",)"
            R"("lap_type_source":"inferred","local_lap_id":")" + s + R"(-lap-5","sample_count":0,)"
            R"("track_wetness_max":null,"valid":false}],"sequence":1})");

  json lap1_doc = SamplesDoc(1, w().ExpectedRows(lap1));
  lap1_doc["batch_id"] = s + "-batch-2";
  lap1_doc["sequence"] = 2;
  const std::string lap1_text = BatchText(batches[1][9]);
  EXPECT_EQ(lap1_text, omb::DumpJson(lap1_doc));
  // NULL, an integer column and a real column holding a whole number, as written.
  EXPECT_NE(lap1_text.find(R"(,-1,)"), std::string::npos);
  EXPECT_NE(lap1_text.find(R"(,null,)"), std::string::npos);
  EXPECT_NE(lap1_text.find(R"(,2.0])"), std::string::npos);
  json lap5_doc = SamplesDoc(5, w().ExpectedRows(lap5));
  lap5_doc["batch_id"] = s + "-batch-3";
  lap5_doc["sequence"] = 3;
  EXPECT_EQ(BatchText(batches[2][9]), omb::DumpJson(lap5_doc));

  auto queue = w().peer().Rows(
      "SELECT entity_type, entity_id, batch_id, status, attempts, payload_path, payload_sha256, "
      "payload_size, created_at, last_attempt_at, synced_at, error FROM local_sync_queue "
      "ORDER BY id");
  ASSERT_EQ(queue.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(queue[i], (std::vector<std::string>{"batch", batches[i][0], batches[i][0], "pending",
                                                  "0", batches[i][9], batches[i][10],
                                                  batches[i][11], created, "<null>", "<null>",
                                                  "<null>"}));
  }
  EXPECT_EQ(w().peer().Rows("SELECT sync_status, upload_batch_count, updated_at FROM "
                            "local_sessions")[0],
            (std::vector<std::string>{"pending", "3", created}));
}

TEST_F(BatchTest, SessionWithoutUploadableLapsGetsOnlyTheLapsBatch) {
  const std::string s = NewSession();
  w().AddSamples(s, w().AddLap(s, 1, "open"), 5);
  ASSERT_TRUE(store_.BuildUploadBatches(s, settings_, 1 << 20));
  auto rows = w().peer().Rows("SELECT batch_kind FROM local_upload_batches");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "laps");
  EXPECT_EQ(json::parse(BatchText(PayloadDir(s) / (s + "-batch-1.json.gz")))["laps"], json::array());
  EXPECT_EQ(w().peer().Text("SELECT upload_batch_count FROM local_sessions"), "1");
}

// Every batch but a lap's last ends with the row that brought the measured length to the
// threshold; targets below 65,536 count as 65,536.
TEST_F(BatchTest, SamplesAreCutWhereTheDocumentReachesTheThreshold) {
  struct Case {
    std::int32_t target;
    std::size_t threshold;
  };
  for (const Case& c : {Case{0, 65536}, Case{-5, 65536}, Case{1000, 65536},
                        Case{65536, 65536}, Case{100000, 100000}}) {
    SCOPED_TRACE(c.target);
    const std::string s = NewSession();
    const std::string lap1 = w().AddLap(s, 1, "closed");
    w().AddSamples(s, lap1, 700);
    const std::string lap2 = w().AddLap(s, 2, "closed");
    w().AddSamples(s, lap2, 10);
    ASSERT_TRUE(store_.BuildUploadBatches(s, settings_, c.target));

    auto batches = w().peer().Rows(
        "SELECT payload_path, first_lap_number, sample_count FROM local_upload_batches "
        "WHERE local_session_id='" + s + "' AND batch_kind='samples' ORDER BY sequence");
    ASSERT_GE(batches.size(), 3u);
    std::map<std::string, json> rows_by_lap;
    for (std::size_t i = 0; i < batches.size(); ++i) {
      json doc = json::parse(BatchText(batches[i][0]));
      const std::string lap = batches[i][1];
      EXPECT_EQ(doc["rows"].size(), std::stoul(batches[i][2]));
      const bool last_of_lap = i + 1 == batches.size() || batches[i + 1][1] != lap;
      if (!last_of_lap) {
        EXPECT_GE(MeasuredLength(doc), c.threshold);
        json shorter = doc;
        shorter["rows"].erase(shorter["rows"].size() - 1);
        EXPECT_LT(MeasuredLength(shorter), c.threshold);
      } else {
        EXPECT_LT(MeasuredLength(doc), c.threshold);
      }
      for (auto& r : doc["rows"]) rows_by_lap[lap].push_back(r);
    }
    EXPECT_EQ(rows_by_lap["1"], w().ExpectedRows(lap1));
    EXPECT_EQ(rows_by_lap["2"], w().ExpectedRows(lap2));
  }
}

// Rows shaped so that the document reaches 65,536 bytes exactly at the lap's last row: that
// row ends the batch and no empty batch follows.
TEST_F(BatchTest, ThresholdReachedExactlyAtTheLastRowGivesNoEmptyBatch) {
  auto row = [](int n, int extra_digits) {
    SampleValues v = storetest::DefaultSample(0);
    v[0] = 1000 + n;                          // four digits for every row
    v[1] = 100000 + n;                        // six digits
    v[2] = std::pow(10.0, extra_digits);      // 1 to 10 digits
    return v;
  };
  auto row_length = [&](int extra) {
    json r = json::array();
    const SampleValues v = row(0, extra);
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (omb::IsSampleIntegerColumn(i)) {
        r.push_back(static_cast<std::int32_t>(*v[i]));
      } else {
        r.push_back(*v[i]);
      }
    }
    return omb::DumpJson(r).size();
  };
  const std::size_t shortest = row_length(0);
  ASSERT_EQ(row_length(9), shortest + 9);
  const std::size_t gap = 65536 - omb::DumpJson(SamplesDoc(1, json::array())).size();
  std::size_t k = 1;
  while (k * (shortest + 9) + (k - 1) < gap) ++k;
  ASSERT_LE(k * shortest + (k - 1), gap);
  std::vector<int> extras(k, 0);
  std::size_t spare = gap - (k * shortest + (k - 1));
  for (int& e : extras) {
    e = static_cast<int>(std::min<std::size_t>(9, spare));
    spare -= static_cast<std::size_t>(e);
  }
  ASSERT_EQ(spare, 0u);

  const std::string s = NewSession();
  const std::string lap = w().AddLap(s, 1, "closed");
  w().AddSamples(s, lap, static_cast<int>(k), [&](int n) { return row(n, extras[n]); });
  ASSERT_TRUE(store_.BuildUploadBatches(s, settings_, 65536));

  auto batches = w().peer().Rows(
      "SELECT payload_path, sample_count FROM local_upload_batches WHERE batch_kind='samples'");
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0][1], std::to_string(k));
  EXPECT_EQ(MeasuredLength(json::parse(BatchText(batches[0][0]))), 65536u);
}

TEST_F(BatchTest, SequenceTenFollowsNine) {
  const std::string s = NewSession();
  for (int lap = 1; lap <= 9; ++lap) w().AddSamples(s, w().AddLap(s, lap, "closed"), 2);
  ASSERT_TRUE(store_.BuildUploadBatches(s, settings_, 0));
  auto rows = w().peer().Rows(
      "SELECT batch_id, sequence, first_lap_number FROM local_upload_batches ORDER BY sequence");
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows[8], (std::vector<std::string>{s + "-batch-9", "9", "8"}));
  EXPECT_EQ(rows[9], (std::vector<std::string>{s + "-batch-10", "10", "9"}));
  const fs::path tenth = PayloadDir(s) / (s + "-batch-10.json.gz");
  ASSERT_TRUE(fs::exists(tenth));
  EXPECT_EQ(json::parse(BatchText(tenth))["sequence"], 10);
}

TEST_F(BatchTest, SecondBuildChangesNothing) {
  const std::string s = NewSession();
  w().AddSamples(s, w().AddLap(s, 1, "closed"), 5);
  ASSERT_TRUE(store_.BuildUploadBatches(s, settings_, 0));
  const auto before = w().peer().Rows("SELECT * FROM local_upload_batches");
  const auto queue_before = w().peer().Rows("SELECT * FROM local_sync_queue");
  env_.clock().Advance(std::chrono::hours(1));
  // A lap that turned up since then is not added either.
  w().AddSamples(s, w().AddLap(s, 2, "closed"), 5);
  EXPECT_TRUE(store_.BuildUploadBatches(s, settings_, 0));
  EXPECT_EQ(w().peer().Rows("SELECT * FROM local_upload_batches"), before);
  EXPECT_EQ(w().peer().Rows("SELECT * FROM local_sync_queue"), queue_before);
  EXPECT_EQ(fs::directory_iterator(PayloadDir(s)) == fs::directory_iterator(), false);
  EXPECT_EQ(std::distance(fs::directory_iterator(PayloadDir(s)), fs::directory_iterator()), 2);
}

// A build is all or nothing: a file that cannot be written, or rows that cannot be inserted,
// leave no batch row, no queue row and no file behind, and the session is not "pending".
TEST_F(BatchTest, FailedBuildLeavesNoBatchBehind) {
  const std::string s = NewSession();
  for (int lap = 1; lap <= 3; ++lap) w().AddSamples(s, w().AddLap(s, lap, "closed"), 3);
  // The third batch's file name is taken by a folder, so its write fails.
  const fs::path blocker = PayloadDir(s) / (s + "-batch-3.json.gz");
  fs::create_directories(blocker / "x");
  EXPECT_FALSE(store_.BuildUploadBatches(s, settings_, 0));
  EXPECT_EQ(w().peer().Int("SELECT COUNT(*) FROM local_upload_batches"), 0);
  EXPECT_EQ(w().peer().Int("SELECT COUNT(*) FROM local_sync_queue"), 0);
  EXPECT_FALSE(fs::exists(PayloadDir(s) / (s + "-batch-1.json.gz")));
  EXPECT_FALSE(fs::exists(PayloadDir(s) / (s + "-batch-2.json.gz")));
  EXPECT_EQ(w().peer().Rows("SELECT sync_status, upload_batch_count FROM local_sessions")[0],
            (std::vector<std::string>{"not_started", "0"}));
  EXPECT_TRUE(store_.NextUploadableBatches("server", 10, true).empty());

  // Once the way is clear the same session builds in full.
  fs::remove_all(blocker);
  ASSERT_TRUE(store_.BuildUploadBatches(s, settings_, 0));
  EXPECT_EQ(w().peer().Int("SELECT COUNT(*) FROM local_upload_batches"), 4);

  // Rows that cannot go in (no such session): the files written for them are removed.
  const std::string ghost = "session-local-cap_ghost";
  EXPECT_FALSE(store_.BuildUploadBatches(ghost, settings_, 0));
  EXPECT_FALSE(fs::exists(PayloadDir(ghost) / (ghost + "-batch-1.json.gz")));
}

// Samples whose text is awkward to write: NULL, non-finite values (stored as NULL or written
// as null), signed zeros, tiny and huge magnitudes, subnormals, 32-bit floats widened, whole
// numbers in real columns, integer columns at and beyond their 32 bits, random bit patterns.
// The columns the table keeps NOT NULL get neither NULL nor NaN (which SQLite stores as NULL).
SampleValues AwkwardSample(int n) {
  auto may_be_null = [](std::size_t i) {
    return !(i <= 1 || i == 3 || (i >= 5 && i <= 7) || i == 9 || i == 10 || i == 11);
  };
  static const double kReals[] = {
      std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
      -std::numeric_limits<double>::infinity(), -0.0, 0.0, 1e-5, -1.5e-7, 1e-4, 1e15, 1e16,
      -123456789012345678.0, 1e21, 1e300, 5e-324, 2.2250738585072009e-308, 0.1, 1.0 / 3.0,
      static_cast<double>(0.1f), static_cast<double>(-80.3f), static_cast<double>(1e-7f),
      static_cast<double>(3.4028235e38f), 2.0, -17.0, 9007199254740993.0};
  static const double kInts[] = {0, -1, 2147483647, -2147483648.0, 4294967297.0, 7};
  std::mt19937_64 rng(static_cast<std::uint64_t>(n) * 7919u + 1);
  SampleValues v = storetest::DefaultSample(n);
  for (std::size_t i = 1; i < v.size(); ++i) {
    const auto pick = rng() % 8;
    if (pick == 0) {
      if (may_be_null(i)) v[i] = std::nullopt;
    } else if (omb::IsSampleIntegerColumn(i)) {
      v[i] = kInts[rng() % std::size(kInts)];
    } else if (pick < 5) {
      v[i] = kReals[rng() % std::size(kReals)];
      if (std::isnan(*v[i]) && !may_be_null(i)) v[i] = -0.0;
    } else if (pick == 5) {
      double d;
      const std::uint64_t bits = rng();
      std::memcpy(&d, &bits, sizeof d);
      v[i] = std::isnan(d) && !may_be_null(i) ? 5e-324 : d;
    } else {
      v[i] = static_cast<double>(static_cast<float>(std::ldexp(double(rng() % 1000000), -9)));
    }
  }
  return v;
}

// The files, batch rows and queue rows of a session's build; the build is then forgotten so
// that the session can be built again.
struct BuildResult {
  std::map<std::string, std::string> files;  // name -> bytes
  std::vector<std::vector<std::string>> batches;
  std::vector<std::vector<std::string>> queue;
};

// The text is written on several threads, in pieces that are joined again: the files are the
// same bytes whatever the number of threads, and each document is the JSON library's dump of
// the rows in the database. Laps cross the rows read per visit to the database (4,096), end
// exactly on it, and have no rows at all; batches are cut small and not at all.
TEST_F(BatchTest, TheFilesAreTheSameBytesOnAnyNumberOfThreads) {
  const std::string s = NewSession();
  const std::string lap1 = w().AddLap(s, 1, "closed");
  w().AddSamples(s, lap1, 4096 + 333, AwkwardSample);
  const std::string lap2 = w().AddLap(s, 2, "closed");
  w().AddSamples(s, lap2, 4096, [](int n) { return AwkwardSample(n + 100000); });
  w().AddLap(s, 3, "closed");
  const std::string lap4 = w().AddLap(s, 4, "closed");
  w().AddSamples(s, lap4, 5, [](int n) { return AwkwardSample(n + 200000); });

  auto build = [&](int threads, std::int32_t target) {
    store_.SetBatchBuildThreads(threads);
    BuildResult r;
    EXPECT_TRUE(store_.BuildUploadBatches(s, settings_, target));
    for (const auto& e : fs::directory_iterator(PayloadDir(s))) {
      r.files[e.path().filename().string()] = omb::ReadFileBytes(e.path());
    }
    r.batches = w().peer().Rows(
        "SELECT batch_id, sequence, batch_kind, first_lap_number, sample_count, payload_path, "
        "payload_sha256, payload_size FROM local_upload_batches ORDER BY sequence");
    r.queue = w().peer().Rows(
        "SELECT entity_id, payload_path, payload_sha256, payload_size FROM local_sync_queue "
        "ORDER BY id");
    w().peer().Exec("DELETE FROM local_sync_queue");
    w().peer().Exec("DELETE FROM local_upload_batches");
    w().peer().Exec("UPDATE local_sessions SET sync_status='not_started', upload_batch_count=0");
    fs::remove_all(PayloadDir(s));
    return r;
  };

  for (std::int32_t target : {0, 8 << 20}) {
    SCOPED_TRACE(target);
    const BuildResult one = build(1, target);
    ASSERT_EQ(one.files.size(), one.batches.size());
    std::map<std::string, json> rows_by_lap;
    for (const auto& b : one.batches) {
      if (b[2] != "samples") continue;
      const std::string bytes = one.files.at(fs::path(b[5]).filename().string());
      const std::string doc_text = qvtest::Gunzip(bytes).value_or("");
      const json doc = json::parse(doc_text);
      EXPECT_EQ(doc_text, omb::DumpJson(doc)) << b[0];
      for (const auto& r : doc["rows"]) rows_by_lap[b[3]].push_back(r);
    }
    // The library writes a non-finite number as null.
    auto expected = [&](const std::string& lap) {
      json rows = w().ExpectedRows(lap);
      for (json& row : rows) {
        for (json& v : row) {
          if (v.is_number_float() && !std::isfinite(v.get<double>())) v = nullptr;
        }
      }
      return rows;
    };
    EXPECT_TRUE(rows_by_lap["1"] == expected(lap1));
    EXPECT_TRUE(rows_by_lap["2"] == expected(lap2));
    EXPECT_TRUE(rows_by_lap["4"] == expected(lap4));
    EXPECT_EQ(rows_by_lap.count("3"), 0u);
    if (target == 0) {
      EXPECT_GT(one.batches.size(), 20u);
    }

    for (int threads : {2, 3, 4, 7}) {
      SCOPED_TRACE(threads);
      const BuildResult many = build(threads, target);
      EXPECT_EQ(many.files, one.files);
      EXPECT_EQ(many.batches, one.batches);
      EXPECT_EQ(many.queue, one.queue);
    }
  }
}

// A batch file that cannot be written while others are being written on other threads fails
// the build: no file, no batch row and no queue row are left, and the next build is whole.
TEST_F(BatchTest, AFileFailingOnAnotherThreadFailsTheWholeBuild) {
  const std::string s = NewSession();
  for (int lap = 1; lap <= 3; ++lap) w().AddSamples(s, w().AddLap(s, lap, "closed"), 600);
  store_.SetBatchBuildThreads(4);
  for (int blocked : {2, 6, 9}) {
    SCOPED_TRACE(blocked);
    const fs::path blocker = PayloadDir(s) / (s + "-batch-" + std::to_string(blocked) + ".json.gz");
    fs::create_directories(blocker / "x");
    EXPECT_FALSE(store_.BuildUploadBatches(s, settings_, 0));
    EXPECT_EQ(w().peer().Int("SELECT COUNT(*) FROM local_upload_batches"), 0);
    EXPECT_EQ(w().peer().Int("SELECT COUNT(*) FROM local_sync_queue"), 0);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(PayloadDir(s))) {
      left.push_back(e.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{blocker.filename().string()});
    fs::remove_all(blocker);
  }
  ASSERT_TRUE(store_.BuildUploadBatches(s, settings_, 0));
  EXPECT_GT(w().peer().Int("SELECT COUNT(*) FROM local_upload_batches"), 9);
}

// A crash between a build's file writes and its commit leaves files but no rows: at the next
// start the session is built again and what no row names in its folder is removed.
TEST_F(BatchTest, InterruptedBuildIsRedoneAndItsLeftoversRemoved) {
  const std::string done = NewSession();
  w().AddSamples(done, w().AddLap(done, 1, "closed"), 3);
  ASSERT_TRUE(store_.BuildUploadBatches(done, settings_, 0));
  const fs::path kept = PayloadDir(done) / (done + "-batch-1.json.gz");
  const std::string kept_bytes = omb::ReadFileBytes(kept);

  const std::string cut = NewSession();
  w().AddSamples(cut, w().AddLap(cut, 1, "closed"), 3);
  fs::create_directories(PayloadDir(cut));
  platform::WriteFileAtomically(PayloadDir(cut) / (cut + "-batch-1.json.gz"), "half a build");
  platform::WriteFileAtomically(PayloadDir(cut) / (cut + "-batch-2.json.gz.tmp"), "cut short");
  platform::WriteFileAtomically(PayloadDir(done) / "stray.json.gz.tmp", "cut short");
  // The folder of a session this database does not have (one of a damaged database kept
  // aside, whose uploads wait in it) is not this database's to judge.
  const fs::path other = PayloadDir("session-local-cap_elsewhere");
  fs::create_directories(other);
  platform::WriteFileAtomically(other / "session-local-cap_elsewhere-batch-1.json.gz", "x");
  const fs::path top_tmp = PayloadDir("") / "leftover.tmp";
  platform::WriteFileAtomically(top_tmp, "x");

  // A session whose recording was cut short stays as it is.
  const std::string unfinished = NewSession();
  w().peer().Exec("UPDATE local_sessions SET status='closed_unfinalized' WHERE local_session_id='" +
                  unfinished + "'");

  // A capture discarded at its close is never uploaded; a manifest that is not JSON hides
  // nothing.
  const std::string discarded = NewSession();
  w().AddSamples(discarded, w().AddLap(discarded, 1, "closed"), 3);
  w().peer().Exec(
      "UPDATE local_sessions SET manifest_json='{\"close_reason\": \"discarded_no_completed_laps\"}' "
      "WHERE local_session_id='" + discarded + "'");
  w().peer().Exec("UPDATE local_sessions SET manifest_json='{' WHERE local_session_id='" + cut + "'");

  EXPECT_EQ(store_.SessionsAwaitingBatches(), std::vector<std::string>{cut});
  EXPECT_EQ(store_.RecoverInterruptedBatchBuilds(settings_, 0), 1);

  EXPECT_TRUE(store_.SessionsAwaitingBatches().empty());
  EXPECT_EQ(w().peer().Int("SELECT COUNT(*) FROM local_upload_batches WHERE local_session_id='" +
                           cut + "'"),
            2);
  EXPECT_NE(BatchText(PayloadDir(cut) / (cut + "-batch-1.json.gz")), "");  // rebuilt, valid
  EXPECT_FALSE(fs::exists(PayloadDir(cut) / (cut + "-batch-2.json.gz.tmp")));
  EXPECT_FALSE(fs::exists(PayloadDir(done) / "stray.json.gz.tmp"));
  EXPECT_EQ(omb::ReadFileBytes(kept), kept_bytes);
  EXPECT_TRUE(fs::exists(other / "session-local-cap_elsewhere-batch-1.json.gz"));
  EXPECT_FALSE(fs::exists(top_tmp));
  for (const std::string& id : {unfinished, discarded}) {
    EXPECT_EQ(w().peer().Int("SELECT COUNT(*) FROM local_upload_batches WHERE local_session_id='" +
                             id + "'"),
              0);
  }
  // Nothing left to do the second time.
  EXPECT_EQ(store_.RecoverInterruptedBatchBuilds(settings_, 0), 0);
  EXPECT_EQ(store_.RemoveOrphanPayloads(settings_), 0);
}

// A data folder moved elsewhere (or a copy of one) still holds the batch files its rows name,
// by their session folder and file name: the start's sweep of leftovers removes none of them.
TEST_F(BatchTest, TheSweepOfLeftoversKeepsTheFilesOfAMovedDataFolder) {
  const std::string s = NewSession();
  w().AddSamples(s, w().AddLap(s, 1, "closed"), 3);
  ASSERT_TRUE(store_.BuildUploadBatches(s, settings_, 0));
  const auto files = [&] {
    return std::distance(fs::directory_iterator(PayloadDir(s)), fs::directory_iterator());
  };
  const auto built = files();
  ASSERT_EQ(built, 2);
  // The rows as they were written before the folder was moved here.
  for (const char* table : {"local_upload_batches", "local_sync_queue"}) {
    w().peer().Exec(std::string("UPDATE ") + table + " SET payload_path = replace(payload_path, '" +
                    path_.parent_path().string() +
                    "', '/home/someone/.local/share/Quorvalen/spool')");
  }
  EXPECT_EQ(store_.RemoveOrphanPayloads(settings_), 0);
  EXPECT_EQ(files(), built);
}

TEST_F(BatchTest, RefusesEmptyUnsafeOrClosed) {
  const std::string s = NewSession();
  EXPECT_FALSE(store_.BuildUploadBatches("", settings_, 0));
  for (const char* id : {"../escape", "a/b", ".hidden", "..", "x y"}) {
    EXPECT_FALSE(store_.BuildUploadBatches(id, settings_, 0)) << id;
  }
  EXPECT_FALSE(fs::exists(path_.parent_path() / "escape"));
  store_.Close();
  EXPECT_FALSE(store_.BuildUploadBatches(s, settings_, 0));
}

// The size kept row by row equals the length of the real compact dump after every row, and
// the finished text equals the dump of the whole document, over rows with every kind of value.
TEST(SamplesBatchDocument, MeasureAndTextMatchTheCompactDump) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  std::string create = "CREATE TABLE t (";
  std::string insert = "INSERT INTO t VALUES (";
  std::string select = "SELECT ";
  for (std::size_t i = 0; i < omb::kSampleColumnCount; ++i) {
    create += (i ? ",c" : "c") + std::to_string(i);
    insert += i ? ",?" : "?";
    select += (i ? ",c" : "c") + std::to_string(i);
  }
  sqlite3_exec(db, (create + ")").c_str(), nullptr, nullptr, nullptr);
  std::mt19937_64 rng(7);
  const double specials[] = {0.0, -0.0, 1e300, -1e-300, 5e-324, 0.1, 1.0 / 3.0, 123456789.0,
                             1e21, 1e-7, -2.5, std::numeric_limits<double>::infinity()};
  const long long ints[] = {0, -1, 2147483647, -2147483648LL, 4294967297LL, 42};
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, (insert + ")").c_str(), -1, &ins, nullptr);
  for (int r = 0; r < 300; ++r) {
    for (int i = 0; i < static_cast<int>(omb::kSampleColumnCount); ++i) {
      const auto pick = rng() % 6;
      if (pick == 0) {
        sqlite3_bind_null(ins, i + 1);
      } else if (pick == 1) {
        sqlite3_bind_int64(ins, i + 1, ints[rng() % std::size(ints)]);
      } else if (pick == 2) {
        sqlite3_bind_double(ins, i + 1, specials[rng() % std::size(specials)]);
      } else {
        double d;
        const std::uint64_t bits = rng();
        std::memcpy(&d, &bits, sizeof d);
        if (!std::isfinite(d)) d = 1.5;
        sqlite3_bind_double(ins, i + 1, pick == 3 ? d : std::ldexp(double(rng() % 100000), -7));
      }
    }
    ASSERT_EQ(sqlite3_step(ins), SQLITE_DONE);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);

  omb::SamplesBatchDocument doc(12);
  json expected = SamplesDoc(12, json::array());
  sqlite3_stmt* sel = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, (select + " FROM t").c_str(), -1, &sel, nullptr), SQLITE_OK);
  while (sqlite3_step(sel) == SQLITE_ROW) {
    std::string text;
    omb::AppendSampleRowJson(sel, text);
    json row = json::array();
    for (int i = 0; i < static_cast<int>(omb::kSampleColumnCount); ++i) {
      if (sqlite3_column_type(sel, i) == SQLITE_NULL) {
        row.push_back(nullptr);
      } else if (omb::IsSampleIntegerColumn(static_cast<std::size_t>(i))) {
        row.push_back(sqlite3_column_int(sel, i));
      } else {
        row.push_back(sqlite3_column_double(sel, i));
      }
    }
    ASSERT_EQ(text, omb::DumpJson(row));
    doc.AppendRow(text);
    expected["rows"].push_back(row);
    ASSERT_EQ(doc.MeasuredLength(), omb::DumpJson(expected).size());
  }
  sqlite3_finalize(sel);
  sqlite3_close(db);
  EXPECT_EQ(doc.row_count(), 300);
  expected["batch_id"] = "session-x-batch-7";
  expected["sequence"] = 7;
  EXPECT_EQ(doc.Text("session-x-batch-7", 7), omb::DumpJson(expected));
}

}  // namespace
