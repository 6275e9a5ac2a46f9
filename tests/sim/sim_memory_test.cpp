// The memory layer of the simulator reader, on images built by the fake simulator.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "capture/sim/sim_reader.h"
#include "tests/support/sim_image.h"

namespace {

using omb::kSimMemorySize;
using qvtest::SimImage;

// The table starts at byte 48 and has 16 bytes per entry, so its end is (count + 3) * 16. 74494
// entries would end at 1191952, 16 bytes past the view, and the largest count must not pass
// through a product that wraps in 32 bits.
TEST(SimHeader, ChecksVersionStatusAndBufferTableEnd) {
  struct Case {
    std::int32_t version, status, buffers;
    bool ok;
  } cases[] = {
      {1, 1, 1, true},       {2, 1, 74493, true},  // (74493 + 3) * 16 == 0x123000
      {2, 1, 74494, false},  {0, 1, 1, false},   {2, 0, 1, false},
      {2, 2, 1, false},      {2, 1, 0, false},   {2, 1, -1, false},
      {2, 1, std::numeric_limits<std::int32_t>::max(), false},
  };
  for (const Case& c : cases) {
    SimImage image;
    image.SetInt(0, c.version);
    image.SetInt(4, c.status);
    image.SetInt(32, c.buffers);
    EXPECT_EQ(omb::CheckSimHeader(image.view()), c.ok)
        << c.version << " " << c.status << " " << c.buffers;
  }
}

// With {3, 9, 9} index 1 counts as the highest and index 2 as the second, and a lone buffer is its
// own choice. The negative pair shows that ticks compare as signed numbers and that no starting
// value such as 0 may beat a real tick.
TEST(SimHeader, ChoosesSecondHighestTickLowerIndexOnTies) {
  struct Case {
    std::vector<std::int32_t> ticks;
    int chosen;
  } cases[] = {
      {{10, 12, 11}, 2}, {{7}, 0}, {{5, 5}, 1}, {{3, 9, 9}, 2}, {{4, 3, 2, 1}, 1},
      {{-5, -7}, 1},
  };
  for (const Case& c : cases) {
    SimImage image;
    image.SetInt(32, static_cast<std::int32_t>(c.ticks.size()));
    for (std::size_t i = 0; i < c.ticks.size(); ++i) {
      // A table entry holds its tick at byte 0 and the buffer's offset at byte 4. The offset 1000
      // + i makes the returned value tell which entry was chosen.
      image.SetInt(48 + 16 * i, c.ticks[i]);
      image.SetInt(48 + 16 * i + 4, 1000 + static_cast<std::int32_t>(i));
    }
    EXPECT_EQ(omb::ChooseDataBuffer(image.view()), 1000 + c.chosen) << ::testing::PrintToString(c.ticks);
  }
}

TEST(SimHeader, ChosenBufferOffsetMustLieInsideTheView) {
  for (std::int64_t offset : {-1LL, static_cast<long long>(kSimMemorySize),
                              static_cast<long long>(std::numeric_limits<std::int32_t>::min())}) {
    SimImage image(1);
    // Byte 52 is the offset field of entry 0 (48 + 4).
    image.SetInt(52, static_cast<std::int32_t>(offset));
    EXPECT_FALSE(omb::ChooseDataBuffer(image.view())) << offset;
  }
  SimImage image(1);
  // The last byte of the view is still accepted: the choice checks only where a buffer starts, and
  // each element read does its own bounds check.
  image.SetInt(52, static_cast<std::int32_t>(kSimMemorySize - 1));
  EXPECT_EQ(omb::ChooseDataBuffer(image.view()), static_cast<std::int32_t>(kSimMemorySize - 1));
}

// The simulator can rewrite the buffer count between the header check and the buffer choice:
// the choice never scans a table that would run past the view end.
TEST(SimHeader, BufferChoiceChecksTheCountItScans) {
  for (std::int32_t count : {74494, std::numeric_limits<std::int32_t>::max(), 0, -3}) {
    SimImage image(1);
    // The header is good at this point, so a failure below can only come from the choice reading
    // the count again.
    ASSERT_TRUE(omb::CheckSimHeader(image.view()));
    image.SetInt(32, count);
    EXPECT_FALSE(omb::ChooseDataBuffer(image.view())) << count;
  }
  SimImage image(1);
  image.SetInt(32, 74493);  // the last entry ends exactly at the view end
  // This is the tick field of the last entry: 48 + 16 * 74492 = 1191920, and 16 bytes more is the
  // view end. Getting entry 0 back proves that the scan reached this tick.
  image.SetInt(48 + 16 * 74492, 5);  // the highest tick: entry 0 (tick 1) comes second
  EXPECT_EQ(omb::ChooseDataBuffer(image.view()), SimImage::kFirstBufferOffset);
}

TEST(SimVariables, ConvertsEachTypeToDouble) {
  SimImage image;
  // The order of the first two variables matters: "c" takes byte 0 of the buffer and "b" byte 1,
  // which is the byte overwritten with 7 below.
  image.AddVar("c", omb::kSimChar);
  image.AddVar("b", omb::kSimBool);
  image.AddVar("i", omb::kSimInt);
  image.AddVar("u", omb::kSimBitField);
  image.AddVar("f", omb::kSimFloat);
  image.AddVar("d", omb::kSimDouble);
  image.Set("c", -3);
  image.Set("i", -70000);
  image.Set("u", 4294967295.0);  // every flag bit set keeps its pattern
  // 1.5 has an exact float form, so it can be compared for equality after widening. 0.1 has none,
  // so it is stored only as a double.
  image.Set("f", 1.5);
  image.Set("d", 0.1);
  // A bool byte other than 1 still reads as true.
  image.bytes()[image.BufferOffset(image.ReadBuffer()) + 1] = 7;
  const auto buffer = *omb::ChooseDataBuffer(image.view());
  auto read = [&](const char* name) {
    // No expected value is -99, so a read that reports success without writing its output still
    // fails the comparison.
    double v = -99;
    EXPECT_TRUE(omb::ReadVariableValue(image.view(), buffer, omb::FindVariable(image.view(), name), 0, v))
        << name;
    return v;
  };
  EXPECT_EQ(read("c"), -3.0);
  EXPECT_EQ(read("b"), 1.0);
  EXPECT_EQ(read("i"), -70000.0);
  // Read as a signed 32-bit integer, the same bits would give -1.
  EXPECT_EQ(read("u"), 4294967295.0);
  EXPECT_EQ(read("f"), 1.5);
  EXPECT_EQ(read("d"), 0.1);
}

TEST(SimVariables, UnreadableElementsLeaveTheOutputAlone) {
  SimImage image;
  // AddVar returns the byte offset of the variable's record, so the view plus that offset is the
  // record pointer the read takes.
  const std::size_t none = image.AddVar("None", omb::kSimFloat, 0);
  const std::size_t arr = image.AddVar("Arr", omb::kSimFloat, 4);
  const std::size_t bad = image.AddVar("Bad", omb::kSimFloat);
  // The type is the first field of a record. This value is none of the types the reader converts,
  // so the read is refused although the element exists.
  image.SetInt(bad, 6);
  const std::uint8_t* v = image.view();
  const auto buffer = *omb::ChooseDataBuffer(v);
  double out = 42;
  EXPECT_FALSE(omb::ReadVariableValue(v, buffer, v + none, 0, out));
  EXPECT_FALSE(omb::ReadVariableValue(v, buffer, v + arr, 4, out));
  EXPECT_FALSE(omb::ReadVariableValue(v, buffer, v + arr, -1, out));
  // Index 3 is the last of the four elements. This read succeeds and overwrites the output, so the
  // marker value has to be set again for the failures after it.
  EXPECT_TRUE(omb::ReadVariableValue(v, buffer, v + arr, 3, out));
  out = 42;
  EXPECT_FALSE(omb::ReadVariableValue(v, buffer, v + bad, 0, out));
  EXPECT_FALSE(omb::ReadVariableValue(v, buffer, nullptr, 0, out));
  EXPECT_EQ(out, 42);
}

TEST(SimVariables, ElementsAreReadOnlyInsideTheView) {
  SimImage image;
  const std::size_t rec = image.AddVar("D", omb::kSimDouble, 2);
  const std::uint8_t* v = image.view();
  double out = 0;
  // Element 0 ends exactly at the view end.
  image.SetInt(rec + 4, static_cast<std::int32_t>(kSimMemorySize - 8));
  EXPECT_TRUE(omb::ReadVariableValue(v, 0, v + rec, 0, out));
  // Element 1 would start at the view end itself.
  EXPECT_FALSE(omb::ReadVariableValue(v, 0, v + rec, 1, out));
  // Moving the buffer by one byte pushes the last byte of the double out of the view.
  EXPECT_FALSE(omb::ReadVariableValue(v, 1, v + rec, 0, out));
  // The sum is negative here: -size + (size - 8) = -8, before the start of the view.
  EXPECT_FALSE(omb::ReadVariableValue(v, -static_cast<std::int32_t>(kSimMemorySize), v + rec, 0, out));
  // Offsets and indices near the 32-bit limits never wrap into the view.
  const std::size_t big = image.AddVar("Big", omb::kSimDouble);
  // Bytes 8 and 4 of a record are its count and its offset in the buffer. The huge count lets the
  // huge index pass the count check, so only the address check can refuse it.
  image.SetInt(big + 8, std::numeric_limits<std::int32_t>::max());
  image.SetInt(big + 4, std::numeric_limits<std::int32_t>::max());
  EXPECT_FALSE(omb::ReadVariableValue(v, std::numeric_limits<std::int32_t>::max(), v + big,
                                      std::numeric_limits<std::int32_t>::max() - 1, out));
  image.SetInt(big + 4, std::numeric_limits<std::int32_t>::min());
  // The two smallest 32-bit values add up to -2^32, which wraps to 0 in 32 bits and would look
  // like the start of the view. The sum needs a wider type.
  EXPECT_FALSE(omb::ReadVariableValue(v, std::numeric_limits<std::int32_t>::min(), v + big, 0, out));
}

TEST(SimVariables, LookupByExactNameUpTo32Bytes) {
  SimImage image;
  const std::string full32(32, 'N');
  const std::size_t first = image.AddVar(full32, omb::kSimFloat);  // no NUL in the field
  const std::size_t speed = image.AddVar("Speed", omb::kSimFloat);
  // A second record with the same name must not replace the first one in the lookup.
  image.AddVar("Speed", omb::kSimInt);
  image.AddVar("", omb::kSimInt);
  const std::uint8_t* v = image.view();
  EXPECT_EQ(omb::FindVariable(v, full32), v + first);
  // 33 characters cannot fit the field, and the name must not be cut to 32 and then match.
  EXPECT_EQ(omb::FindVariable(v, full32 + "N"), nullptr);
  EXPECT_EQ(omb::FindVariable(v, "Speed"), v + speed);
  EXPECT_EQ(omb::FindVariable(v, "speed"), nullptr);
  // A record with an empty name exists, yet the empty name finds nothing.
  EXPECT_EQ(omb::FindVariable(v, ""), nullptr);
}

// Enough names that many share a first slot of the lookup table: each is found at its own
// record, and names that are not there (prefixes, longer names) are not.
TEST(SimVariables, ManyNamesEachFoundAtItsRecord) {
  SimImage image;
  std::vector<std::size_t> records;
  for (int i = 0; i < 400; ++i) {
    records.push_back(image.AddVar("Var" + std::to_string(i), omb::kSimFloat));
  }
  const std::uint8_t* v = image.view();
  for (int i = 0; i < 400; ++i) {
    EXPECT_EQ(omb::FindVariable(v, "Var" + std::to_string(i)), v + records[i]) << i;
    EXPECT_EQ(omb::FindVariable(v, "Var" + std::to_string(i) + "x"), nullptr) << i;
  }
  EXPECT_EQ(omb::FindVariable(v, "Var"), nullptr);
  EXPECT_EQ(omb::FindVariable(v, "Var400"), nullptr);
}

TEST(SimVariables, CacheFollowsTheHeader) {
  SimImage image;
  const std::size_t rec = image.AddVar("Speed", omb::kSimFloat);
  image.AddVar("RPM", omb::kSimFloat);
  const std::uint8_t* v = image.view();
  // This lookup builds the cache under the old name. Without it the next one would read the
  // renamed record straight away and show nothing about caching.
  ASSERT_NE(omb::FindVariable(v, "Speed"), nullptr);
  // The simulator renames a variable: the cache keeps its map until a header value moves.
  std::memcpy(image.bytes().data() + rec + 16, "Velo\0", 6);
  EXPECT_EQ(omb::FindVariable(v, "Velo"), nullptr);
  image.SetInt(12, 1);  // session-info update counter alone
  EXPECT_EQ(omb::FindVariable(v, "Velo"), v + rec);
  EXPECT_EQ(omb::FindVariable(v, "Speed"), nullptr);
  EXPECT_EQ(omb::GetThreadVariableCache().session_info_update, 1);

  // Byte 28 holds the offset of the variable records. With an invalid one the lookup fails without
  // storing it, so the cache still describes the last good header.
  image.SetInt(28, -1);
  EXPECT_EQ(omb::FindVariable(v, "Velo"), nullptr);
  EXPECT_TRUE(omb::ReadVariableHeaders(v).empty());
  EXPECT_EQ(omb::GetThreadVariableCache().header_offset, SimImage::kVarHeaderOffset);  // untouched
}

TEST(SimVariables, HugeCountsReadOnlyTheRecordsInsideTheView) {
  SimImage image;
  image.AddVar("Speed", omb::kSimFloat);
  // Byte 24 is the variable count.
  image.SetInt(24, std::numeric_limits<std::int32_t>::max());
  const std::uint8_t* v = image.view();
  EXPECT_NE(omb::FindVariable(v, "Speed"), nullptr);
  // Records are 144 bytes, so at most 8277 fit in the view. The limit here is 24832 slots, which a
  // table sized from the claimed count would far exceed.
  EXPECT_LE(omb::GetThreadVariableCache().table.size(), 3 * kSimMemorySize / 144);
  // Records with an empty name are left out, so the blank space after the one real record adds
  // nothing.
  EXPECT_EQ(omb::ReadVariableHeaders(v).size(), 1u);
  // Records that would cross the view end are not read.
  image.SetInt(28, static_cast<std::int32_t>(kSimMemorySize - 143));
  // A record starting 143 bytes before the view end would need one byte more than there is.
  EXPECT_EQ(omb::FindVariable(v, "Speed"), nullptr);
  EXPECT_TRUE(omb::ReadVariableHeaders(v).empty());
}

TEST(SimVariables, AnyNameTakesTheFirstReadable) {
  SimImage image;
  image.AddVar("Empty", omb::kSimFloat, 0);
  image.Put("Second", 2.0);
  image.Put("Third", 3.0);
  const std::uint8_t* v = image.view();
  const auto buffer = *omb::ChooseDataBuffer(v);
  double out = 0;
  // The list is in order of preference. A missing name, a null pointer and a variable with no
  // elements are passed over, and the search stops at "Second" without trying "Third".
  EXPECT_TRUE(omb::ReadVariableAnyName(v, buffer, {"Missing", nullptr, "Empty", "Second", "Third"}, out));
  EXPECT_EQ(out, 2.0);
  out = 9;
  EXPECT_FALSE(omb::ReadVariableAnyName(v, buffer, {"Missing", "Empty"}, out));
  EXPECT_EQ(out, 9);
}

TEST(SimVariables, CatalogueCopiesRecordsAndRepairsTexts) {
  SimImage image;
  image.AddVar("Speed", omb::kSimFloat, 1, "m/s", "GPS vehicle speed");
  image.AddVar("", omb::kSimInt);
  image.AddVar("CarIdxLap", omb::kSimInt, 64, "", "Laps started by car index");
  // The unit is split in two literals because C is a hex digit and would otherwise join the
  // escape. The 64-character description fills its field and leaves no room for a NUL.
  image.AddVar("Temp\xE9", omb::kSimFloat, 0, "\xB0" "C", std::string(64, 'd'));
  const auto vars = omb::ReadVariableHeaders(image.view());
  // Four records were added, but the one without a name is skipped, so index 1 is "CarIdxLap".
  ASSERT_EQ(vars.size(), 3u);
  EXPECT_EQ(vars[0], (omb::VariableInfo{"Speed", "m/s", "GPS vehicle speed", omb::kSimFloat, 1}));
  EXPECT_EQ(vars[1].count, 64);
  EXPECT_EQ(vars[2].name, "Temp\xC3\xA9");
  EXPECT_EQ(vars[2].unit, "\xC2\xB0" "C");
  EXPECT_EQ(vars[2].description, std::string(64, 'd'));
  EXPECT_EQ(vars[2].count, 1);  // raised to at least 1

  // The dump throws on invalid UTF-8, so it succeeds only if the two Latin-1 bytes were repaired
  // when the records were copied.
  const std::string text = omb::VariableHeadersToJson(vars).dump();  // strict: must not throw
  EXPECT_EQ(text.substr(0, 85),
            R"([{"count":1,"description":"GPS vehicle speed","name":"Speed","type":4,"unit":"m/s"},{)");
}

// Halves round away from zero, so 2.5 gives 3 where rounding to even would give 2. A result of
// zero loses its minus sign, and a value that is absent or not finite gives an empty text.
TEST(SimText, RoundedIntegerText) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double v;
    bool present;
    const char* text;
  } cases[] = {{2.5, true, "3"},   {-2.5, true, "-3"}, {0.4, true, "0"},  {-0.4, true, "0"},
               {-0.5, true, "-1"}, {7, true, "7"},     {1e15, true, "1000000000000000"},
               {nan, true, ""},    {inf, true, ""},    {-inf, true, ""},  {3, false, ""}};
  for (const Case& c : cases) EXPECT_EQ(omb::RoundedIntegerText(c.v, c.present), c.text) << c.v;
  // The lowest double has 309 digits and a minus sign. It fits no integer type, so the text cannot
  // come from an integer conversion.
  EXPECT_EQ(omb::RoundedIntegerText(-1.7976931348623157e308, true).size(), 310u);
}

// When any sequence is invalid, every byte is taken as one Latin-1 character: C0 80 becomes U+00C0
// and U+0080, written as C3 80 C2 80. Valid sequences in the same text are therefore converted a
// second time, as the "Jos" case shows.
TEST(SimText, RepairUtf8KeepsValidTextAndConvertsInvalidWhole) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abc \xC3\xA9 \xE2\x82\xAC", "abc \xC3\xA9 \xE2\x82\xAC"},
      {"Jos\xE9 \xC3\xA9", "Jos\xC3\xA9 \xC3\x83\xC2\xA9"},  // one bad byte converts all of it
      {"\xC0\x80", "\xC3\x80\xC2\x80"},                      // overlong
      {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80"},          // surrogate
      {"\xF4\x90\x80\x80", "\xC3\xB4\xC2\x90\xC2\x80\xC2\x80"},  // beyond U+10FFFF
      {"\xE2\x82", "\xC3\xA2\xC2\x82"},                      // cut sequence
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(omb::RepairUtf8(c.in), c.out) << c.in;
}

// The event waited on is the one of the publisher whose memory a tick mapped: before that the
// reader waits on nothing.
TEST(SimWait, NegativeTimeFailsWithoutOpening) {
  qvtest::FakeSimulator sim;
  sim.Publish(SimImage());
  omb::SimReader reader(sim.ReaderConfig());
  sim.Signal();
  EXPECT_FALSE(reader.WaitForData(0)) << "no memory mapped, yet the event was waited on";
  reader.Tick();
  ASSERT_TRUE(reader.frame().connected);
  // The failed wait must not use up a post.
  EXPECT_FALSE(reader.WaitForData(-1));
  // The post is still there for the first real wait, and posts that piled up wake once.
  sim.Signal();
  sim.Signal();
  EXPECT_TRUE(reader.WaitForData(0));
  // The wait before this one took all the posts made so far, so this one runs out its 10 ms.
  EXPECT_FALSE(reader.WaitForData(10));
  sim.Signal();
  EXPECT_TRUE(reader.WaitForData(1000));
}

TEST(SimWait, MissingSemaphoreFailsAndIsRetried) {
  qvtest::FakeSimulator sim;
  sim.Publish(SimImage());
  omb::SimReaderConfig config = sim.ReaderConfig();
  // Nobody has created this event yet. The memory is separate from it, so the tick below still
  // connects.
  config.data_event_name = sim.event_name() + "-late";
  omb::SimReader reader(config);
  reader.Tick();
  ASSERT_TRUE(reader.frame().connected);
  EXPECT_FALSE(reader.WaitForData(0));
  platform::NamedSemaphore late;
  ASSERT_TRUE(late.Create(config.data_event_name));
  late.Post();
  // The same reader opens the event now, with no tick in between: a failed open is not remembered.
  EXPECT_TRUE(reader.WaitForData(0));
}

}  // namespace
