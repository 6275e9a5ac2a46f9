// Telemetry files the simulator wrote (tests/sim/data/telemetry): read and checked, a damaged
// or cut file refused with a message and never read outside; published as the simulator's live
// memory and read back record by record by the real reader; and the replay tool as a program.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "capture/sim/sim_reader.h"
#include "platform/process.h"
#include "tests/sim/context_json.h"
#include "tests/sim/publisher_programs.h"
#include "tests/support/ibt_file.h"
#include "tests/support/ibt_replay.h"
#include "tests/support/sim_image.h"
#include "tests/support/temp_env.h"


namespace {

using qvtest::IbtFile;
using qvtest::IbtPublisher;

struct Stint {
  const char* file;
  std::size_t records;
  double start_time;  // the first record's session time
  int first_lap;      // out of the stall
  int last_lap;
};
const Stint kStints[] = {
    {"langley_2015-05-28_14-46-23.ibt", 3578, 4198.283333610681, 173, 176},
    {"langley_2015-05-28_14-48-39.ibt", 3244, 4334.483333608704, 178, 181},
    {"langley_2015-05-28_14-50-46.ibt", 5476, 4461.583333606857, 183, 187},
};

std::filesystem::path StintPath(const char* file) { return qvtest::SimDataPath(std::string("telemetry/") + file); }

IbtFile LoadStint(const char* file) {
  std::string error;
  std::optional<IbtFile> f = IbtFile::Load(StintPath(file), &error);
  if (!f) throw std::runtime_error(error);
  return std::move(*f);
}

std::vector<std::uint8_t> FileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

template <typename T>
void Poke(std::vector<std::uint8_t>& bytes, std::size_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

TEST(IbtFile, ReadsTheStintsTheSimulatorRecorded) {
  for (const Stint& s : kStints) {
    SCOPED_TRACE(s.file);
    const IbtFile f = LoadStint(s.file);
    EXPECT_EQ(f.version(), 1);
    EXPECT_EQ(f.tick_rate(), 60);
    EXPECT_EQ(f.buffer_length(), 561);
    EXPECT_EQ(f.record_count(), s.records);
    EXPECT_EQ(f.variables().size(), 143u);
    EXPECT_DOUBLE_EQ(f.start_time(), s.start_time);
    EXPECT_NE(f.session_info().find("TrackDisplayName: Langley Speedway"), std::string::npos);
    EXPECT_NE(f.session_info().find("UserName: Driver 01"), std::string::npos);
    EXPECT_EQ(f.Find("PlayerCarIdx"), nullptr);
    EXPECT_EQ(f.Find("CarIdxLap"), nullptr);
    ASSERT_NE(f.Find("LapLastLapTime"), nullptr);
    EXPECT_EQ(f.Find("LapLastLapTime")->unit, "s");
    EXPECT_EQ(f.Value("NoSuchVariable", 0), std::nullopt);
    EXPECT_EQ(f.Value("Lap", s.records), std::nullopt);
    EXPECT_NEAR(*f.Value("SessionTime", 0), s.start_time, 1e-6);
    EXPECT_NEAR(*f.Value("SessionTime", s.records - 1), f.end_time(), 1e-6);
    // A blank record first, then the car in its stall past the line, on pit road.
    EXPECT_EQ(*f.Value("Lap", 0), 0);
    EXPECT_EQ(*f.Value("LapDistPct", 0), 0);
    EXPECT_EQ(*f.Value("Lat", 0), 0);
    EXPECT_EQ(*f.Value("Lap", 1), s.first_lap);
    EXPECT_NEAR(*f.Value("LapDistPct", 1), 0.1327, 1e-4);
    EXPECT_EQ(*f.Value("OnPitRoad", 1), 1);
    EXPECT_EQ(*f.Value("Lap", s.records - 1), s.last_lap);
  }

  // Records where the lap signals do what the simulator does.
  const struct {
    const char* file;
    std::size_t record;
    int lap;
    double pct;
    double last_lap;
    bool pit_road;
  } facts[] = {
      {"langley_2015-05-28_14-48-39.ibt", 2950, 180, 0.998511, 15.1757, false},   // the tick before the line
      {"langley_2015-05-28_14-48-39.ibt", 2951, 181, -0.000224, 15.1757, false},  // lap moves, fraction below 0
      {"langley_2015-05-28_14-48-39.ibt", 2965, 181, 0.01725, 15.2033, false},    // 14 ticks later: this lap's time
      {"langley_2015-05-28_14-48-39.ibt", 1135, 179, 0.00854, -1, false},         // the out lap: not timed
      {"langley_2015-05-28_14-50-46.ibt", 3433, 186, 0.38, 15.2772, false},       // before the reset
      {"langley_2015-05-28_14-50-46.ibt", 3434, 0, 0, 15.2772, false},            // the blank tick of the reset
      {"langley_2015-05-28_14-50-46.ibt", 3435, 186, 0.13271, 15.2772, true},     // the same lap from the stall
      {"langley_2015-05-28_14-50-46.ibt", 4548, 187, 0.05649, -1, false},         // the reset lap: not timed
  };
  for (const auto& k : facts) {
    SCOPED_TRACE(std::string(k.file) + " record " + std::to_string(k.record));
    const IbtFile f = LoadStint(k.file);
    EXPECT_EQ(*f.Value("Lap", k.record), k.lap);
    EXPECT_NEAR(*f.Value("LapDistPct", k.record), k.pct, k.pct == 0.38 ? 0.005 : 1e-5);
    EXPECT_NEAR(*f.Value("LapLastLapTime", k.record), k.last_lap, 1e-4);
    EXPECT_EQ(*f.Value("OnPitRoad", k.record) > 0.5, k.pit_road);
  }
}

// The laps each file shows and the simulator's own verdict on each: the out lap from the stall
// and the lap of the reset not timed (-1), every other completed lap timed, its time within a
// tick of the time between the records where the counter moved.
TEST(IbtFile, LapsAndTheSimulatorsVerdicts) {
  struct Lap {
    int lap;
    bool from_line;
    bool completed;
    bool reset;
    double verdict;  // NAN: none
  };
  const struct {
    const char* file;
    std::vector<Lap> laps;
  } cases[] = {
      {"langley_2015-05-28_14-46-23.ibt",
       {{173, false, true, false, -1}, {174, true, true, false, 15.1871}, {175, true, true, false, 15.0988},
        {176, true, false, false, NAN}}},
      {"langley_2015-05-28_14-48-39.ibt",
       {{178, false, true, false, -1}, {179, true, true, false, 15.1757}, {180, true, true, false, 15.2033},
        {181, true, false, false, NAN}}},
      {"langley_2015-05-28_14-50-46.ibt",
       {{183, false, true, false, -1}, {184, true, true, false, 15.1959}, {185, true, true, false, 15.2772},
        {186, true, true, true, -1}, {187, true, false, false, NAN}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.file);
    const IbtFile f = LoadStint(k.file);
    const std::vector<qvtest::IbtLap> laps = qvtest::IbtLaps(f);
    ASSERT_EQ(laps.size(), k.laps.size());
    EXPECT_EQ(laps.front().first_record, 1u) << "after the blank record";
    EXPECT_EQ(laps.back().end_record, f.record_count());
    for (std::size_t i = 0; i < laps.size(); ++i) {
      const qvtest::IbtLap& got = laps[i];
      const Lap& want = k.laps[i];
      SCOPED_TRACE("lap " + std::to_string(want.lap));
      EXPECT_EQ(got.lap, want.lap);
      EXPECT_EQ(got.from_line, want.from_line);
      EXPECT_EQ(got.completed, want.completed);
      EXPECT_EQ(got.reset, want.reset);
      if (i > 0) {
        EXPECT_EQ(got.first_record, laps[i - 1].end_record);
      }
      if (std::isnan(want.verdict)) {
        EXPECT_FALSE(got.verdict.has_value());
        continue;
      }
      ASSERT_TRUE(got.verdict.has_value());
      EXPECT_NEAR(*got.verdict, want.verdict, 1e-4);
      if (want.verdict > 0) {
        const double between = *f.Value("SessionTime", got.end_record) - *f.Value("SessionTime", got.first_record);
        EXPECT_NEAR(*got.verdict, between, 1 / 60.0);
      }
    }
  }
}

// A damaged or cut copy of a real file: refused with a message that says what is wrong.
TEST(IbtFile, RefusesDamagedAndCutFiles) {
  const std::vector<std::uint8_t> good = FileBytes(StintPath(kStints[1].file));
  ASSERT_EQ(good.size(), 1847944u);
  const std::size_t first_var = 144;
  const std::size_t lap_var = [&] {
    const IbtFile f = LoadStint(kStints[1].file);
    return f.Find("Lap")->header_at;
  }();
  using Bytes = std::vector<std::uint8_t>;
  const struct {
    const char* what;
    std::function<void(Bytes&)> damage;
    const char* said;
  } cases[] = {
      {"empty", [](Bytes& b) { b.clear(); }, "too short"},
      {"cut in the headers", [](Bytes& b) { b.resize(143); }, "too short"},
      {"cut in the variable records", [](Bytes& b) { b.resize(144 + 100 * 144); }, "variable records"},
      {"cut in the session text", [](Bytes& b) { b.resize(20736 + 100); }, "session-info"},
      {"cut before the records", [](Bytes& b) { b.resize(28060); }, "cut short"},
      {"cut in the records", [](Bytes& b) { b.resize(28060 + 561 * 3234 + 17); }, "cut short"},
      {"version 0", [](Bytes& b) { Poke<std::int32_t>(b, 0, 0); }, "not a telemetry file"},
      {"tick rate 0", [](Bytes& b) { Poke<std::int32_t>(b, 8, 0); }, "tick rate"},
      {"no data buffer", [](Bytes& b) { Poke<std::int32_t>(b, 32, 0); }, "data buffers"},
      {"nine data buffers", [](Bytes& b) { Poke<std::int32_t>(b, 32, 9); }, "data buffers"},
      {"records of 0 bytes", [](Bytes& b) { Poke<std::int32_t>(b, 36, 0); }, "records of"},
      {"records of -561 bytes", [](Bytes& b) { Poke<std::int32_t>(b, 36, -561); }, "records of"},
      // A record is a copy of one of the simulator's buffers: one longer than its whole memory is
      // a damaged header, not a file cut short.
      {"records of 100,000,000 bytes", [](Bytes& b) { Poke<std::int32_t>(b, 36, 100000000); },
       "records of 100000000 bytes, longer than the simulator's whole memory"},
      {"records of 2^31 - 1 bytes", [](Bytes& b) { Poke<std::int32_t>(b, 36, INT32_MAX); },
       "longer than the simulator's whole memory"},
      {"records beyond the end", [](Bytes& b) { Poke<std::int32_t>(b, 52, 1847945); }, "records of"},
      {"records in the headers", [](Bytes& b) { Poke<std::int32_t>(b, 52, 100); }, "records of"},
      {"-1 variables", [](Bytes& b) { Poke<std::int32_t>(b, 24, -1); }, "variable records"},
      {"a million variables", [](Bytes& b) { Poke<std::int32_t>(b, 24, 1000000); }, "variable records"},
      {"variables over the headers", [](Bytes& b) { Poke<std::int32_t>(b, 28, 0); }, "variable records"},
      {"variables beyond the end", [](Bytes& b) { Poke<std::int32_t>(b, 28, INT32_MAX); }, "variable records"},
      {"session text before the start", [](Bytes& b) { Poke<std::int32_t>(b, 20, -5); }, "session-info"},
      {"session text beyond the end", [](Bytes& b) { Poke<std::int32_t>(b, 16, INT32_MAX); }, "session-info"},
      {"record count below 0", [](Bytes& b) { Poke<std::int32_t>(b, 140, -3); }, "record count"},
      {"more records counted than held", [](Bytes& b) { Poke<std::int32_t>(b, 140, 3245); }, "cut short"},
      {"a variable of type 9", [&](Bytes& b) { Poke<std::int32_t>(b, lap_var, 9); }, "type 9"},
      {"a variable past the record", [&](Bytes& b) { Poke<std::int32_t>(b, lap_var + 4, 558); }, "inside a record"},
      {"a variable of 0 elements", [&](Bytes& b) { Poke<std::int32_t>(b, lap_var + 8, 0); }, "inside a record"},
      {"a variable of 2^30 elements", [&](Bytes& b) { Poke<std::int32_t>(b, lap_var + 8, 1 << 30); },
       "inside a record"},
      {"a variable at a negative offset", [&](Bytes& b) { Poke<std::int32_t>(b, lap_var + 4, -4); },
       "inside a record"},
      {"a variable without a name", [&](Bytes& b) { b[first_var + 16] = 0; }, "no name"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Bytes bytes = good;
    k.damage(bytes);
    std::string error;
    EXPECT_FALSE(IbtFile::Parse(std::move(bytes), "damaged.ibt", &error).has_value());
    EXPECT_EQ(error.rfind("damaged.ibt: ", 0), 0u) << error;
    EXPECT_NE(error.find(k.said), std::string::npos) << error;
  }

  // A file the simulator did not close counts no records: every whole record is taken. One
  // that counts fewer than it holds is taken as counted.
  for (const auto& [counted, taken] : {std::pair<std::int32_t, std::size_t>{0, 3244}, {10, 10}}) {
    Bytes bytes = good;
    Poke<std::int32_t>(bytes, 140, counted);
    bytes.resize(28060 + 561 * 3243 + 544);  // part of the last record: not taken
    std::string error;
    const std::optional<IbtFile> f = IbtFile::Parse(std::move(bytes), "open.ibt", &error);
    ASSERT_TRUE(f.has_value()) << error;
    EXPECT_EQ(f->record_count(), counted == 0 ? taken - 1 : taken);
    EXPECT_EQ(*f->Value("Lap", f->record_count() - 1), counted == 0 ? 181 : 178);
  }

  // Bytes of the headers and variable records changed at random, and files cut at random: each
  // is refused or read whole, and a file taken has every element of its variables readable in
  // its first and last record (the sanitizers catch a read outside the file).
  // The file's first 20 records.
  Bytes small(good.begin(), good.begin() + 28060 + 561 * 20);
  Poke<std::int32_t>(small, 140, 20);
  std::mt19937 random(73);
  int taken = 0;
  for (int round = 0; round < 1000; ++round) {
    Bytes bytes = small;
    const int changes = 1 + static_cast<int>(random() % 4);
    for (int c = 0; c < changes; ++c) {
      const std::size_t at = random() % (first_var + 143 * 144);
      bytes[at] = static_cast<std::uint8_t>(random());
    }
    if (round % 4 == 0) bytes.resize(random() % bytes.size());
    bytes.shrink_to_fit();
    std::string error;
    const std::optional<IbtFile> f = IbtFile::Parse(std::move(bytes), "random.ibt", &error);
    if (!f) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    ++taken;
    for (const qvtest::IbtVariable& v : f->variables()) {
      for (std::int32_t e = 0; e < v.count; ++e) {
        if (f->record_count() > 0) {
          (void)f->Value(v, 0, e);
          (void)f->Value(v, f->record_count() - 1, e);
        }
      }
    }
  }
  EXPECT_GT(taken, 0) << "no changed file was read";
}

// Every record of each file published and read back by the real reader: the lap counter, the
// fraction, the last lap time, pit road, speed and session time as the file holds them. The
// reader takes the buffer before the newest, so after record i it shows record i - 1.
TEST(IbtReplay, TheReaderSeesEveryRecordAsTheFileHoldsIt) {
  for (const Stint& s : kStints) {
    SCOPED_TRACE(s.file);
    const IbtFile f = LoadStint(s.file);
    IbtPublisher publisher(f);
    ASSERT_TRUE(publisher.ok()) << publisher.error();
    omb::SimReader reader(publisher.ReaderConfig());
    int mismatches = 0;
    std::string first_mismatch;
    auto check = [&](std::size_t r) {
      const omb::SimFrame& frame = reader.frame();
      const double lap = *f.Value("Lap", r);
      // The reader takes a lap counter below 1 (the blank record's 0) for lap 1.
      const bool same = frame.connected && frame.lap == std::max(1, static_cast<int>(lap)) &&
                        frame.lap_dist_pct == *f.Value("LapDistPct", r) &&
                        frame.lap_dist == *f.Value("LapDist", r) &&
                        frame.last_lap_time == *f.Value("LapLastLapTime", r) &&
                        frame.on_pit_road == (*f.Value("OnPitRoad", r) > 0.5) &&
                        frame.speed_kmh == *f.Value("Speed", r) * 3.6 &&
                        frame.session_time == *f.Value("SessionTime", r);
      if (!same && mismatches++ == 0) {
        first_mismatch = "record " + std::to_string(r) + ": lap " + std::to_string(frame.lap) + " for " +
                         std::to_string(lap) + ", fraction " + std::to_string(frame.lap_dist_pct) + " for " +
                         std::to_string(*f.Value("LapDistPct", r)) + ", last lap " +
                         std::to_string(frame.last_lap_time) + " for " +
                         std::to_string(*f.Value("LapLastLapTime", r));
      }
    };
    for (std::size_t i = 0; i < f.record_count(); ++i) {
      publisher.Publish(i);
      reader.Tick();
      if (i > 0) check(i - 1);
    }
    publisher.Publish(f.record_count() - 1);
    reader.Tick();
    check(f.record_count() - 1);
    EXPECT_EQ(mismatches, 0) << first_mismatch;
    EXPECT_EQ(publisher.ticks(), static_cast<std::int64_t>(f.record_count()) + 1);

    // The session text and the variable catalogue are the file's.
    const omb::SessionContext& ctx = reader.frame().context;
    EXPECT_EQ(ctx.track_display_name, "Langley Speedway");
    EXPECT_NEAR(ctx.track_length_m, 580.0, 0.5);
    EXPECT_EQ(ctx.player_car_idx, 0);
    EXPECT_EQ(omb::ReadVariableHeaders(reader.view()).size(), 143u);

    publisher.MarkClosed();
    reader.Tick();
    EXPECT_FALSE(reader.frame().connected);
  }
}

// A file on disk is read a record at a time: one cut short after it was loaded publishes the
// records it still holds, and for the first it no longer holds says why and publishes nothing.
TEST(IbtReplay, ARecordTheFileNoLongerHoldsIsNotPublished) {
  qvtest::TempEnv env;
  const std::filesystem::path copy = env.root() / "copy.ibt";
  std::filesystem::copy_file(StintPath(kStints[1].file), copy);
  std::string error;
  const std::optional<IbtFile> f = IbtFile::Load(copy, &error);
  ASSERT_TRUE(f.has_value()) << error;
  std::filesystem::resize_file(copy, 28060 + 561 * 100 + 17);
  IbtPublisher publisher(*f);
  ASSERT_TRUE(publisher.ok()) << publisher.error();
  EXPECT_TRUE(publisher.Publish(0));
  EXPECT_TRUE(publisher.Publish(99));
  EXPECT_FALSE(publisher.Publish(100));
  EXPECT_EQ(publisher.ticks(), 2);
  EXPECT_NE(publisher.error().find("copy.ibt: cannot read record 100: the file ends before it"), std::string::npos)
      << publisher.error();
  EXPECT_THROW((void)f->Value("Lap", 3000), std::runtime_error);
  EXPECT_EQ(*f->Value("Lap", 99), 178);
}

// A file (made here) with `variables` float variables V0, V1, ..., its session text and
// `records` records, record r holding r + v / 1000 in variable v.
std::vector<std::uint8_t> MakeIbt(int variables, const std::string& text, int records, int record_length = 0) {
  const int length = std::max(record_length, 4 * variables);
  const std::size_t vars_at = 144;
  const std::size_t text_at = vars_at + 144 * static_cast<std::size_t>(variables);
  const std::size_t records_at = text_at + text.size() + 1;
  std::vector<std::uint8_t> b(records_at + static_cast<std::size_t>(length) * records, 0);
  const std::int32_t header[10] = {2, 1, 60, 1, static_cast<std::int32_t>(text.size() + 1),
                                   static_cast<std::int32_t>(text_at), variables, static_cast<std::int32_t>(vars_at),
                                   1, length};
  std::memcpy(b.data(), header, sizeof header);
  Poke<std::int32_t>(b, 52, static_cast<std::int32_t>(records_at));
  Poke<std::int32_t>(b, 140, records);
  for (int v = 0; v < variables; ++v) {
    const std::size_t at = vars_at + 144 * static_cast<std::size_t>(v);
    Poke<std::int32_t>(b, at, omb::kSimFloat);
    Poke<std::int32_t>(b, at + 4, 4 * v);
    Poke<std::int32_t>(b, at + 8, 1);
    const std::string name = "V" + std::to_string(v);
    std::memcpy(b.data() + at + 16, name.data(), name.size());
    for (int r = 0; r < records; ++r) {
      Poke<float>(b, records_at + static_cast<std::size_t>(length) * r + 4 * v, static_cast<float>(r + v / 1000.0));
    }
  }
  std::memcpy(b.data() + text_at, text.data(), text.size());
  return b;
}

// What the live memory has no room for is refused with the reason, and so is a file with no
// variables (nothing a reader could read); what fits is published.
TEST(IbtReplay, AFileThatDoesNotFitTheLiveMemoryIsRefused) {
  const std::string text = "---\nWeekendInfo:\n TrackName: made\n...\n";
  const struct {
    const char* what;
    std::vector<std::uint8_t> bytes;
    const char* said;  // null: published
  } cases[] = {
      {"fits", MakeIbt(881, text, 3), nullptr},
      {"too many variables", MakeIbt(882, text, 3), "882 variables"},
      {"too long a session text", MakeIbt(2, std::string(qvtest::SimPublisher::kSessionInfoRoom + 1, 'x'), 3),
       "session-info text"},
      {"the longest session text", MakeIbt(2, std::string(qvtest::SimPublisher::kSessionInfoRoom, 'x'), 3),
       nullptr},
      {"too long records", MakeIbt(2, text, 3, qvtest::SimImage::kBufferLength + 1), "records have"},
      {"no variables", MakeIbt(0, text, 3, 4), "no variables"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    std::string error;
    const std::optional<IbtFile> f = IbtFile::Parse(k.bytes, k.what, &error);
    ASSERT_TRUE(f.has_value()) << error;
    IbtPublisher publisher(*f);
    if (k.said != nullptr) {
      EXPECT_FALSE(publisher.ok());
      EXPECT_NE(publisher.error().find(k.said), std::string::npos) << publisher.error();
      publisher.Publish(0);  // does nothing
      EXPECT_EQ(publisher.ticks(), 0);
      continue;
    }
    ASSERT_TRUE(publisher.ok()) << publisher.error();
    omb::SimReader reader(publisher.ReaderConfig());
    publisher.Publish(0);
    publisher.Publish(2);
    reader.Tick();
    ASSERT_TRUE(reader.frame().connected);
    const std::uint8_t* view = reader.view();
    const std::int32_t buffer = *omb::ChooseDataBuffer(view);
    const int last = static_cast<int>(f->variables().size()) - 1;
    double v = 0;
    ASSERT_TRUE(omb::ReadVariableValue(view, buffer, omb::FindVariable(view, "V" + std::to_string(last)), 0, v));
    EXPECT_FLOAT_EQ(static_cast<float>(v), static_cast<float>(last / 1000.0)) << "record 0";
    EXPECT_EQ(reader.raw_session_info().size(), f->session_info().size());
  }
}

#ifdef QV_IBT_REPLAY_PROGRAM

using qvtest::ObjectExists;
using qvtest::SemaphoreExists;
using qvtest::WaitFor;

using qvtest::ExitCode;

// The replay program with these arguments, its standard error into `err` (when given).
pid_t StartReplay(std::vector<std::string> args, const std::filesystem::path& err = {}) {
  args.insert(args.begin(), QV_IBT_REPLAY_PROGRAM);
  return qvtest::SpawnProgram(std::move(args), err);
}

TEST(IbtReplayProgram, RefusesBadOptionsAndFiles) {
  qvtest::TempEnv env;
  const std::string file = StintPath(kStints[1].file).string();
  std::vector<std::uint8_t> cut = FileBytes(file);
  cut.resize(cut.size() - 1000);
  const std::filesystem::path cut_file = env.root() / "cut.ibt";
  {
    std::ofstream out(cut_file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(cut.data()), static_cast<std::streamsize>(cut.size()));
  }
  // The file with one header field changed.
  auto with_header_int = [&](const char* name, std::size_t offset, std::int32_t value) {
    std::vector<std::uint8_t> bytes = FileBytes(file);
    Poke<std::int32_t>(bytes, offset, value);
    const std::filesystem::path path = env.root() / name;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  };
  const std::filesystem::path long_records_file = with_header_int("long-records.ibt", 36, 100000000);
  const std::filesystem::path no_variables_file = with_header_int("no-variables.ibt", 24, 0);
  // A named pipe nobody writes: opening it to read would wait for ever.
  const std::filesystem::path fifo = env.root() / "pipe.ibt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Files it cannot open, for the system's reasons: two links that lead to each other, and a file
  // nobody may read (root may: it runs without that right here, where setpriv is found).
  const std::filesystem::path loop = env.root() / "loop.ibt";
  std::filesystem::create_symlink(env.root() / "loop2.ibt", loop);
  std::filesystem::create_symlink(loop, env.root() / "loop2.ibt");
  const std::filesystem::path unreadable = env.root() / "unreadable.ibt";
  std::filesystem::copy_file(file, unreadable);
  ::chmod(unreadable.c_str(), 0);
  std::vector<std::string> without_access;
  if (::geteuid() == 0) {
    for (const char* setpriv : {"/usr/bin/setpriv", "/bin/setpriv"}) {
      if (::access(setpriv, X_OK) == 0) {
        without_access = {setpriv, "--bounding-set=-dac_override,-dac_read_search"};
        break;
      }
    }
  }
  const bool can_lack_access = ::geteuid() != 0 || !without_access.empty();
  const std::string tag = std::to_string(::getpid());
  const struct {
    std::vector<std::string> args;
    int exit_code;
    const char* said;
    bool lacks_access = false;  // run without the right to read every file
  } cases[] = {
      {{}, 2, "which file"},
      {{file, "--speed", "0"}, 2, "--speed"},
      {{file, "--speed", "101"}, 2, "--speed"},
      {{file, "--speed", "nan"}, 2, "--speed"},
      {{file, "--speed"}, 2, "needs a value"},
      {{file, file}, 2, "one file only"},
      {{file, "--bogus"}, 2, "unknown option"},
      {{file, "--memory-name", "no-slash"}, 2, "--memory-name"},
      {{file, "--process-name", "a/b"}, 2, "--process-name"},
      {{(env.root() / "missing.ibt").string()}, 1, "missing.ibt: cannot open the file: No such file or directory"},
      {{loop.string()}, 1, "loop.ibt: cannot open the file: Too many levels of symbolic links"},
      {{unreadable.string()}, 1, "unreadable.ibt: cannot open the file: Permission denied", true},
      {{cut_file.string()}, 1, "cut short"},
      {{long_records_file.string()}, 1, "longer than the simulator's whole memory"},
      {{no_variables_file.string()}, 1, "no-variables.ibt: the file has no variables"},
      {{env.root().string()}, 1, "is a folder, not a telemetry file"},
      {{fifo.string()}, 1, "is not a regular file"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.args.empty() ? std::string("no arguments") : k.args.back());
    if (k.lacks_access && !can_lack_access) {
      std::printf("not checked here (root, and no setpriv to run without its rights): %s\n", k.said);
      continue;
    }
    std::vector<std::string> args = {"--no-rename", "--memory-name", "/qvtest-ibtbad-" + tag, "--event-name",
                                     "/qvtest-ibtbad-ev-" + tag};
    args.insert(args.end(), k.args.begin(), k.args.end());
    const std::filesystem::path err = env.root() / "err.txt";
    pid_t pid = -1;
    if (k.lacks_access && !without_access.empty()) {
      args.insert(args.begin(), QV_IBT_REPLAY_PROGRAM);
      args.insert(args.begin(), without_access.begin(), without_access.end());
      pid = qvtest::SpawnProgram(std::move(args), err);
    } else {
      pid = StartReplay(args, err);
    }
    ASSERT_GT(pid, 0);
    EXPECT_EQ(ExitCode(pid), k.exit_code);
    const std::string said = qvtest::ReadText(err);
    EXPECT_NE(said.find(k.said), std::string::npos) << said;
    EXPECT_FALSE(ObjectExists("/qvtest-ibtbad-" + tag));
  }
}

// The program publishes under the simulator's names (private ones here) and its own process
// name, refuses to start beside a replay that publishes, and stops on SIGTERM with its objects
// removed; a replay that reaches the end of its file ends the same way by itself.
TEST(IbtReplayProgram, PublishesUnderItsNamesAndStopsCleanly) {
  const qvtest::PrivateSimNames private_names("ibtprog");
  const std::string& memory = private_names.memory;
  const std::string& event = private_names.event;
  const std::string process = "qvtest-ibt-" + std::to_string(::getpid()) + ".exe";
  const std::string file = StintPath(kStints[1].file).string();
  const std::vector<std::string> names = {"--memory-name", memory, "--event-name", event, "--quiet"};
  std::vector<std::string> slow = {file, "--speed", "0.1", "--process-name", process};
  slow.insert(slow.end(), names.begin(), names.end());
  const pid_t pid = StartReplay(slow);
  ASSERT_GT(pid, 0);
  qvtest::ReapOnExit reap{pid};

  const std::string_view wanted[] = {process};
  EXPECT_TRUE(WaitFor([&] { return platform::IsProcessRunning(wanted); }));
  omb::SimReader reader(qvtest::ReaderConfigFor(memory, event));
  ASSERT_TRUE(WaitFor(
      [&] {
        reader.Tick();
        return reader.frame().connected && reader.frame().lap == 178;
      }))
      << "the file's first lap never read";
  EXPECT_EQ(reader.frame().context.track_display_name, "Langley Speedway");

  // A second replay under the same names: refused, the first one's objects untouched.
  std::vector<std::string> second = {file, "--no-rename"};
  second.insert(second.end(), names.begin(), names.end());
  EXPECT_EQ(ExitCode(StartReplay(second)), 1);
  EXPECT_TRUE(ObjectExists(memory));
  reader.Tick();
  EXPECT_TRUE(reader.frame().connected);

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(ExitCode(pid), 0);
  reap.pid = -1;
  EXPECT_FALSE(ObjectExists(memory));
  EXPECT_FALSE(SemaphoreExists(event));
  reader.Tick();
  EXPECT_FALSE(reader.frame().connected);

  // The whole file at 100 times real time: it ends by itself, its objects removed.
  std::vector<std::string> fast = {file, "--speed", "100", "--no-rename"};
  fast.insert(fast.end(), names.begin(), names.end());
  EXPECT_EQ(ExitCode(StartReplay(fast)), 0);
  EXPECT_FALSE(ObjectExists(memory));
  EXPECT_FALSE(SemaphoreExists(event));
}

// A file far larger than the memory could hold (sparse here: a real file's records, then nothing
// written up to 30 GiB or 2 TiB, which reads as records of zeros) is published a record at a
// time: every whole record counts, and the reader meets the file's first lap.
TEST(IbtReplayProgram, PublishesAFileLargerThanTheMemoryARecordAtATime) {
  qvtest::TempEnv env;
  const qvtest::PrivateSimNames private_names("ibthuge");
  std::vector<std::uint8_t> bytes = FileBytes(StintPath(kStints[1].file));
  Poke<std::int32_t>(bytes, 140, 0);  // no record count, as in a file the simulator did not close
  std::int32_t length = 0;
  std::int32_t first_record = 0;
  std::memcpy(&length, bytes.data() + 36, 4);
  std::memcpy(&first_record, bytes.data() + omb::kSimHeaderSize + 4, 4);
  const std::filesystem::path huge = env.root() / "huge.ibt";
  for (const std::uintmax_t size : {std::uintmax_t{30} << 30, std::uintmax_t{2} << 40}) {
    SCOPED_TRACE(std::to_string(size) + " bytes");
    {
      std::ofstream out(huge, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    std::error_code ec;
    std::filesystem::resize_file(huge, size, ec);
    if (ec) GTEST_SKIP() << "this file system holds no sparse file of " << size << " bytes: " << ec.message();
    const std::filesystem::path err = env.root() / "err.txt";
    const pid_t pid = StartReplay({huge.string(), "--no-rename", "--memory-name", private_names.memory,
                                   "--event-name", private_names.event},
                                  err);
    ASSERT_GT(pid, 0);
    qvtest::ReapOnExit reap{pid};
    omb::SimReader reader(qvtest::ReaderConfigFor(private_names.memory, private_names.event));
    EXPECT_TRUE(WaitFor(
        [&] {
          reader.Tick();
          return reader.frame().connected && reader.frame().lap == 178;
        },
        60))
        << "the file's first lap never read: " << qvtest::ReadText(err);
    const std::uintmax_t records = (size - static_cast<std::uintmax_t>(first_record)) / static_cast<std::uintmax_t>(length);
    EXPECT_NE(qvtest::ReadText(err).find(": " + std::to_string(records) + " records at 60 Hz"), std::string::npos)
        << qvtest::ReadText(err);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(ExitCode(pid, 60), 0);
    reap.pid = -1;
    EXPECT_FALSE(ObjectExists(private_names.memory));
  }
}

#endif

}  // namespace
