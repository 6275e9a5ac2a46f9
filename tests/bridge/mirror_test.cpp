// The bridge's copy of the simulator's memory, without Wine: a scripted simulator (three data
// buffers, each tick filling the oldest with its tick number and raising its count last) and
// a reader of the mirror that checks the buffer it would take holds one tick's bytes only.
// The copy seam lets the simulator move on in the middle of a copy.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bridge/mirror.h"
#include "capture/sim/sim_reader.h"

namespace {

using qvbridge::CopyResult;
using qvbridge::Mirror;
using qvbridge::PollPacer;
using qvbridge::WakePolicy;

constexpr std::size_t kSize = 0x123000;
constexpr std::int32_t kBufferLength = 0x8000;
constexpr std::int32_t kFirstBuffer = 0x10000;
constexpr std::int32_t kText = 0x80000;
constexpr std::int32_t kTextHalf = 0x4000;

void Put(std::vector<std::uint8_t>& m, std::size_t at, std::int32_t v) { std::memcpy(m.data() + at, &v, 4); }
std::int32_t Get(const std::vector<std::uint8_t>& m, std::size_t at) { return omb::ReadSimInt32(m.data(), at); }
std::size_t Entry(int i) { return omb::kSimHeaderSize + 16 * static_cast<std::size_t>(i); }

// The simulator as the mirror sees it.
struct Simulator {
  std::vector<std::uint8_t> mem = std::vector<std::uint8_t>(kSize, 0);
  int count;
  std::int32_t next = 1;
  std::int32_t counter = 0;
  int half = 0;

  explicit Simulator(int buffers = 3) : count(buffers) {
    Put(mem, omb::kSimVersionOffset, 2);
    Put(mem, omb::kSimStatusOffset, 1);
    Put(mem, 8, 60);
    Put(mem, omb::kSimVarCountOffset, 1);
    Put(mem, omb::kSimVarHeaderOffsetOffset, 0x1000);
    std::memcpy(mem.data() + 0x1000 + 16, "Stamp", 6);
    Put(mem, omb::kSimBufferCountOffset, count);
    Put(mem, omb::kSimBufferCountOffset + 4, kBufferLength);
    for (int i = 0; i < count; ++i) {
      Put(mem, Entry(i) + 4, kFirstBuffer + i * 2 * kBufferLength);
      Fill(i, next);
      Put(mem, Entry(i), next++);
    }
    Text("first text");
  }
  int Oldest() const {
    int oldest = 0;
    for (int i = 1; i < count; ++i) {
      if (Get(mem, Entry(i)) < Get(mem, Entry(oldest))) oldest = i;
    }
    return oldest;
  }
  void Fill(int b, std::int32_t stamp, double share = 1.0) {
    const std::size_t at = static_cast<std::size_t>(Get(mem, Entry(b) + 4));
    for (std::int32_t w = 0; w < static_cast<std::int32_t>(kBufferLength / 4 * share); ++w) Put(mem, at + 4 * w, stamp);
  }
  // One tick: the oldest buffer filled, its count raised last.
  void Tick() {
    const int b = Oldest();
    Fill(b, next);
    Put(mem, Entry(b), next++);
  }
  // The start of the next tick: half the oldest buffer written, its count not yet raised.
  void HalfTick() { Fill(Oldest(), next, 0.5); }
  // A new text in the half not in use, then where it is, then its counter.
  void Text(const std::string& text) {
    half = 1 - half;
    const std::size_t at = static_cast<std::size_t>(kText + half * kTextHalf);
    std::memset(mem.data() + at, 0, kTextHalf);
    std::memcpy(mem.data() + at, text.data(), text.size());
    Put(mem, omb::kSimSessionInfoLengthOffset, kTextHalf);
    Put(mem, omb::kSimSessionInfoOffsetOffset, static_cast<std::int32_t>(at));
    Put(mem, omb::kSimSessionInfoUpdateOffset, ++counter);
  }
  // The stamp of the buffer a reader takes, -1 when it holds more than one tick's bytes.
  std::int32_t ReaderStamp() const { return StampOf(mem); }

  static std::int32_t StampOf(const std::vector<std::uint8_t>& m) {
    if (!omb::CheckSimHeader(m.data())) return -2;
    const auto offset = omb::ChooseDataBuffer(m.data());
    if (!offset) return -2;
    std::int32_t tick = -3;
    for (int i = 0; i < Get(m, omb::kSimBufferCountOffset); ++i) {
      if (Get(m, Entry(i) + 4) == *offset) tick = Get(m, Entry(i));
    }
    for (std::int32_t w = 0; w < kBufferLength / 4; ++w) {
      if (Get(m, static_cast<std::size_t>(*offset + 4 * w)) != tick) return -1;
    }
    return tick;
  }
};

std::string TextOf(const std::vector<std::uint8_t>& m) {
  const std::int32_t at = Get(m, omb::kSimSessionInfoOffsetOffset);
  return std::string(reinterpret_cast<const char*>(m.data() + at));
}

// Whatever the simulator does while a buffer is being copied (nothing, whole ticks, or a tick
// it is still writing), the buffer a reader of the mirror takes holds one tick only, during the
// copy and after it, and the mirror catches up with the simulator once it is given the chance.
TEST(BridgeMirror, ReaderNeverTakesAHalfCopiedBuffer) {
  struct Case {
    const char* what;
    int ticks_before;  // whole ticks between two copies
    int ticks_during;  // whole ticks while a buffer is copied
    bool half_during;  // then the start of one more, its count not raised
  };
  const Case cases[] = {
      {"quiet", 1, 0, false},         {"missed ticks between copies", 3, 0, false},
      {"a tick during the copy", 1, 1, false}, {"two ticks during the copy", 1, 2, false},
      {"lapped during the copy", 2, 4, false}, {"half a tick during the copy", 1, 0, true},
      {"a tick and half another", 1, 1, true}, {"lapped, then half a tick", 3, 3, true},
  };
  for (int buffers : {3, 4}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(buffers) + " buffers");
      Simulator sim(buffers);
      std::vector<std::uint8_t> dst(kSize, 0);
      Mirror mirror(dst.data(), dst.size());
      ASSERT_TRUE(mirror.Copy(sim.mem.data(), sim.mem.size()).layout_copied);
      ASSERT_EQ(Simulator::StampOf(dst), sim.ReaderStamp());

      struct Seam {
        Simulator* sim;
        const Case* c;
        std::vector<std::uint8_t>* dst;
        bool disturbed = false;
        int torn_during = 0;
      } seam{&sim, &c, &dst};
      mirror.SetAfterBufferCopy(
          [](void* arg, int) {
            auto* s = static_cast<Seam*>(arg);
            if (Simulator::StampOf(*s->dst) < 0) ++s->torn_during;
            if (s->disturbed) return;
            s->disturbed = true;
            for (int i = 0; i < s->c->ticks_during; ++i) s->sim->Tick();
            if (s->c->half_during) s->sim->HalfTick();
          },
          &seam);
      for (int round = 0; round < 12; ++round) {
        for (int i = 0; i < c.ticks_before; ++i) sim.Tick();
        seam.disturbed = false;
        mirror.Copy(sim.mem.data(), sim.mem.size());
        EXPECT_GE(Simulator::StampOf(dst), 0) << "round " << round;
        if (c.half_during && seam.disturbed) sim.Tick();  // the simulator finishes that tick
      }
      EXPECT_EQ(seam.torn_during, 0);
      // Left alone, the mirror shows what the simulator shows.
      seam.disturbed = true;
      mirror.Copy(sim.mem.data(), sim.mem.size());
      mirror.Copy(sim.mem.data(), sim.mem.size());
      EXPECT_EQ(Simulator::StampOf(dst), sim.ReaderStamp());
    }
  }
}

// Copies that find nothing new copy nothing and wake nobody; one tick is one buffer.
TEST(BridgeMirror, CopiesOnlyWhatChanged) {
  Simulator sim;
  std::vector<std::uint8_t> dst(kSize, 0);
  Mirror mirror(dst.data(), dst.size());
  CopyResult r = mirror.Copy(sim.mem.data(), sim.mem.size());
  EXPECT_TRUE(r.live);
  EXPECT_TRUE(r.layout_copied);
  EXPECT_TRUE(r.changed());
  EXPECT_EQ(r.newest_tick, 3);
  r = mirror.Copy(sim.mem.data(), sim.mem.size());
  EXPECT_FALSE(r.changed());
  sim.Tick();
  r = mirror.Copy(sim.mem.data(), sim.mem.size());
  EXPECT_EQ(r.buffers_copied, 1);
  EXPECT_FALSE(r.session_info_copied);
  EXPECT_EQ(r.newest_tick, 4);
  EXPECT_EQ(Mirror::NewestTick(sim.mem.data(), sim.mem.size()), 4);
}

// A new session text is in the mirror before its counter says so; the text in use is never
// written over, since the simulator's new text goes to the other half.
TEST(BridgeMirror, SessionTextArrivesBeforeItsCounter) {
  Simulator sim;
  std::vector<std::uint8_t> dst(kSize, 0);
  Mirror mirror(dst.data(), dst.size());
  mirror.Copy(sim.mem.data(), sim.mem.size());
  EXPECT_EQ(TextOf(dst), "first text");
  for (const std::string text : {"second, longer text", "third", "fourth text"}) {
    sim.Text(text);
    sim.Tick();
    const std::string before = TextOf(dst);
    const std::int32_t counter_before = Get(dst, omb::kSimSessionInfoUpdateOffset);
    // Mid-copy (at the buffer seam, after the text): the text a reader finds under the mirror's
    // counter is still whole and belongs to that counter.
    struct Seen {
      std::vector<std::uint8_t>* dst;
      std::string text;
      std::int32_t counter;
    } seen{&dst, "", 0};
    mirror.SetAfterBufferCopy(
        [](void* arg, int) {
          auto* s = static_cast<Seen*>(arg);
          s->text = TextOf(*s->dst);
          s->counter = Get(*s->dst, omb::kSimSessionInfoUpdateOffset);
        },
        &seen);
    const CopyResult r = mirror.Copy(sim.mem.data(), sim.mem.size());
    EXPECT_TRUE(r.session_info_copied);
    EXPECT_EQ(TextOf(dst), text);
    EXPECT_EQ(Get(dst, omb::kSimSessionInfoUpdateOffset), sim.counter);
    EXPECT_NE(counter_before, sim.counter);
    EXPECT_TRUE((seen.counter == counter_before && seen.text == before) || (seen.counter == sim.counter && seen.text == text))
        << "counter " << seen.counter << " with text \"" << seen.text << "\"";
  }
}

// A simulator that is not live (or whose header cannot be trusted) makes the mirror not live,
// once; a live one again is copied whole. Offsets outside the memory copy nothing.
TEST(BridgeMirror, NotLiveOrOddHeadersCloseTheMirrorAndNeverReachOutside) {
  struct Case {
    const char* what;
    std::size_t at;
    std::int32_t value;
    bool live;
  };
  const Case cases[] = {
      {"status 0", omb::kSimStatusOffset, 0, false},
      {"version 0", omb::kSimVersionOffset, 0, false},
      {"no buffers", omb::kSimBufferCountOffset, 0, false},
      {"too many buffers", omb::kSimBufferCountOffset, 17, false},
      {"negative buffer count", omb::kSimBufferCountOffset, -3, false},
      {"buffer offset before the memory", Entry(1) + 4, -8, true},
      {"buffer offset past the memory", Entry(1) + 4, static_cast<std::int32_t>(kSize), true},
      {"buffer length past the memory", omb::kSimBufferCountOffset + 4, 0x7fffffff, true},
      {"negative buffer length", omb::kSimBufferCountOffset + 4, -1, true},
      {"text past the memory", omb::kSimSessionInfoOffsetOffset, static_cast<std::int32_t>(kSize - 4), true},
      {"negative text offset", omb::kSimSessionInfoOffsetOffset, -100, true},
      {"huge variable count", omb::kSimVarCountOffset, 0x7fffffff, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Simulator sim;
    std::vector<std::uint8_t> dst(kSize, 0);
    Mirror mirror(dst.data(), dst.size());
    ASSERT_TRUE(mirror.Copy(sim.mem.data(), sim.mem.size()).live);
    Put(sim.mem, c.at, c.value);
    sim.Tick();
    Put(sim.mem, omb::kSimSessionInfoUpdateOffset, ++sim.counter);
    CopyResult r = mirror.Copy(sim.mem.data(), sim.mem.size());
    EXPECT_EQ(r.live, c.live);
    EXPECT_EQ(r.closed, !c.live);
    EXPECT_EQ(Get(dst, omb::kSimStatusOffset), c.live ? 1 : 0);
    r = mirror.Copy(sim.mem.data(), sim.mem.size());
    EXPECT_FALSE(r.closed) << "closed twice";
  }
  // Back to live after status 0: copied whole, live again.
  Simulator sim;
  std::vector<std::uint8_t> dst(kSize, 0);
  Mirror mirror(dst.data(), dst.size());
  mirror.Copy(sim.mem.data(), sim.mem.size());
  Put(sim.mem, omb::kSimStatusOffset, 0);
  EXPECT_TRUE(mirror.Copy(sim.mem.data(), sim.mem.size()).closed);
  Put(sim.mem, omb::kSimStatusOffset, 1);
  sim.Tick();
  const CopyResult r = mirror.Copy(sim.mem.data(), sim.mem.size());
  EXPECT_TRUE(r.layout_copied);
  EXPECT_EQ(Simulator::StampOf(dst), sim.ReaderStamp());
  // A memory smaller than a header is not live and is not read.
  EXPECT_FALSE(mirror.Copy(sim.mem.data(), 40).live);
  EXPECT_EQ(Mirror::NewestTick(sim.mem.data(), 40), -1);
}

// Another buffer count or other offsets (a new simulator run) are copied whole.
TEST(BridgeMirror, NewLayoutIsCopiedWhole) {
  Simulator sim(3);
  std::vector<std::uint8_t> dst(kSize, 0);
  Mirror mirror(dst.data(), dst.size());
  mirror.Copy(sim.mem.data(), sim.mem.size());
  Simulator other(4);
  for (int i = 0; i < 7; ++i) other.Tick();
  other.Text("another race");
  const CopyResult r = mirror.Copy(other.mem.data(), other.mem.size());
  EXPECT_TRUE(r.layout_copied);
  EXPECT_EQ(Get(dst, omb::kSimBufferCountOffset), 4);
  EXPECT_EQ(TextOf(dst), "another race");
  EXPECT_EQ(Simulator::StampOf(dst), other.ReaderStamp());
}

// When to poll: each row is one wake-up (seconds since the start, event or not, whether a tick
// had already come when the wait began, newest tick, how long the bridge was kept off the
// processor) and the mode that follows it.
TEST(BridgeWakePolicy, TakenSignalsSwitchToPollingForGrowingSpellsLateWakeUpsDoNot) {
  using Mode = WakePolicy::Mode;
  struct Wake {
    double at;
    bool signalled;
    std::int64_t tick;
    Mode after;
    bool came_late = false;  // a tick came before the wait began
    double off_ms = 0;       // ready to run but not running meanwhile
  };
  struct Case {
    const char* what;
    std::vector<Wake> wakes;
    int spells;
  };
  const Mode E = Mode::kEvent, P = Mode::kPoll;
  const Case cases[] = {
      {"every tick seen", {{0, true, 1, E}, {0.016, true, 2, E}, {0.033, true, 3, E}, {0.05, true, 4, E}}, 0},
      {"a wake-up without a new tick is no miss", {{0, true, 5, E}, {0.01, true, 5, E}, {0.02, true, 6, E}}, 0},
      {"a skip alone", {{0, true, 1, E}, {0.03, true, 3, E}, {0.05, true, 4, E}, {3, true, 6, E}}, 0},
      // A simulator catching up after a stall: two ticks back to back, then the late signal
      // of the first with the third already there.
      {"skips followed by a burst", {{0, true, 1, E}, {0.05, true, 3, E}, {0.051, true, 4, E}, {0.07, true, 5, E},
                                     {0.5, true, 7, E}, {0.501, true, 8, E}, {0.52, true, 9, E}}, 0},
      {"every other signal taken",
       {{0, true, 1, E}, {0.033, true, 3, E}, {0.066, true, 5, E}, {0.1, true, 7, P}}, 1},
      {"two taken signals within two seconds",
       {{0, true, 1, E}, {0.03, true, 3, E}, {0.06, true, 5, E}, {1.0, true, 6, E}, {1.03, true, 8, E},
        {1.06, true, 10, P}},
       1},
      // A busy machine: the bridge was woken for the tick it skipped but ran only after the next
      // one; that one's signal then wakes it again at once, with nothing new.
      {"late wake-ups, each followed by the signal it lacked",
       {{0, true, 1, E}, {0.04, true, 3, E}, {0.041, true, 3, E}, {0.1, true, 5, E}, {0.101, true, 5, E},
        {0.2, true, 7, E}, {0.201, true, 7, E}, {0.25, true, 8, E}},
       0},
      {"ticks that came before the wait began",
       {{0, true, 1, E}, {0.04, true, 3, E, true}, {0.08, true, 5, E, true}, {0.12, true, 7, E, true},
        {0.14, true, 8, E}},
       0},
      {"a skip judged at a wait the bridge came to late",
       {{0, true, 1, E}, {0.033, true, 3, E}, {0.07, true, 5, E, true}, {0.1, true, 6, E}, {0.133, true, 8, E},
        {0.17, true, 10, E, true}, {0.2, true, 11, E}},
       0},
      // Another program takes every signal: each wait times out while the ticks go on.
      {"ticks while waits timed out",
       {{0, true, 1, E}, {0.2, false, 13, E}, {0.4, false, 25, E}, {0.6, false, 37, P}}, 1},
      {"ticks while one wait timed out, then the signal it lacked",
       {{0, true, 1, E}, {0.2, false, 13, E}, {0.21, true, 13, E}, {0.23, true, 14, E}}, 0},
      {"a quiet timeout", {{0, true, 1, E}, {0.2, false, 1, E}}, 0},
      {"a simulator that started again", {{0, true, 500, E}, {0.02, true, 1, E}, {0.04, true, 2, E}}, 0},
      // A busy machine: the bridge was ready to wait but not running while two ticks came, whose
      // two signals the event held as one.
      {"skips while the bridge was kept off the processor",
       {{0, true, 1, E}, {0.04, true, 3, E, false, 20}, {0.08, true, 5, E, false, 12}, {0.12, true, 7, E, false, 30},
        {0.16, true, 9, E, false, 9}, {0.18, true, 10, E}},
       0},
      {"every other signal taken, the bridge slow to wake",
       {{0, true, 1, E}, {0.033, true, 3, E, false, 3}, {0.066, true, 5, E, false, 5}, {0.1, true, 7, P, false, 2}}, 1},
      {"polling for five seconds, then the event again",
       {{0, false, 1, E}, {0.2, false, 13, E}, {0.4, false, 25, E}, {0.6, false, 37, P}, {5.5, false, 330, P},
        {5.7, false, 342, E}},
       1},
      {"the next spell is ten seconds",
       {{0, false, 1, E}, {0.2, false, 13, E}, {0.4, false, 25, E}, {0.6, false, 37, P}, {5.7, false, 342, E},
        {5.9, false, 354, E}, {6.1, false, 366, E}, {6.3, false, 378, P}, {16.2, false, 960, P},
        {16.4, false, 972, E}},
       2},
      {"a calm minute brings the spell back to five seconds",
       {{0, false, 1, E}, {0.2, false, 13, E}, {0.4, false, 25, E}, {0.6, false, 37, P}, {5.7, false, 342, E},
        {5.75, true, 343, E}, {70, true, 344, E}, {70.2, false, 356, E}, {70.4, false, 368, E},
        {70.6, false, 380, P}, {75.5, false, 700, P}, {75.7, false, 712, E}},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WakePolicy policy;
    const auto t0 = WakePolicy::Clock::time_point{} + std::chrono::hours(1);
    int row = 0;
    std::int64_t last = -1;
    for (const Wake& w : c.wakes) {
      const auto at = t0 + std::chrono::duration_cast<WakePolicy::Clock::duration>(std::chrono::duration<double>(w.at));
      const std::int64_t before_wait = w.came_late ? last + 1 : last;
      const auto off = std::chrono::duration_cast<WakePolicy::Clock::duration>(
          std::chrono::duration<double, std::milli>(w.off_ms));
      EXPECT_EQ(policy.OnWake(w.signalled, before_wait, w.tick, at, off), w.after) << "row " << row;
      last = w.tick;
      ++row;
    }
    EXPECT_EQ(policy.poll_spells(), c.spells);
  }
}

// Polling sleeps until shortly before the next tick is due, then looks every half millisecond
// (less often once the simulator is a period late); the period follows the simulator's, also
// when a poll sees several ticks at once.
double Ms(PollPacer::Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

TEST(BridgePollPacer, SleepsUntilTheNextTickIsNearlyDue) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  const auto t0 = PollPacer::Clock::time_point{} + std::chrono::hours(1);
  PollPacer pacer;
  EXPECT_EQ(pacer.SleepFor(t0), PollPacer::kStep) << "nothing seen yet";
  // Ticks every 16.667 ms.
  for (int i = 0; i < 40; ++i) pacer.OnTick(100 + i, t0 + microseconds(16667 * i));
  const auto last = t0 + microseconds(16667 * 39);
  EXPECT_NEAR(Ms(pacer.period()), 16.667, 0.01);
  struct Row {
    double after_ms;  // since the last tick
    double sleep_ms;
  };
  const Row rows[] = {{0, 14.667}, {10, 4.667}, {14.6, 0.067}, {14.7, 0.5}, {16.0, 0.5}, {31.0, 0.5},
                      {31.5, 4.0},  {500, 4.0},  {1016, 50.0}};
  for (const Row& r : rows) {
    const auto now = last + std::chrono::duration_cast<PollPacer::Clock::duration>(
                                std::chrono::duration<double, std::milli>(r.after_ms));
    EXPECT_NEAR(Ms(pacer.SleepFor(now)), r.sleep_ms, 0.01)
        << r.after_ms << " ms after the tick";
  }
  // Two ticks seen by one poll, a third of a period late: the period barely moves.
  pacer.OnTick(141, last + microseconds(16667 * 2 + 5000));
  EXPECT_NEAR(Ms(pacer.period()), 16.98, 0.05);
  // A slower simulator (30 ticks a second) is followed within a few dozen ticks.
  auto t = last + milliseconds(40);
  for (int i = 0; i < 60; ++i) pacer.OnTick(142 + i, t += microseconds(33333));
  EXPECT_NEAR(Ms(pacer.period()), 33.3, 0.2);
}

}  // namespace
