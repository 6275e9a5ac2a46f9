/*
 * Checks timestamp parsing, expiry arithmetic, expiry wording and credential storage for an access
 * and refresh token pair. Parsing comes first because the expiry checks and texts start from the
 * same ISO strings, with 0 ticks as the parser's failure value. The expiry tests depend on the
 * clock held by TempEnv, so they create it before building or judging any expiry. The storage
 * tests use an in-memory backend and look at its raw entries as well as at what the store returns.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "capture/cloud/token_store.h"
#include "platform/clock.h"
#include "tests/support/temp_env.h"

namespace {
using namespace std::chrono_literals;
using omb::kTicksPerSecond;

// 2026-03-01T10:00:00Z in ticks.
constexpr std::int64_t kMarch1 = 1772359200LL * kTicksPerSecond;

TEST(ParseIsoTimestamp, AcceptsTheServiceFormsAndRejectsTheRest) {
  // Each form names the same instant: an offset is subtracted, so 12:00 at +02:00 and 05:30 at
  // -04:30 both give 10:00 UTC. A missing zone is read as UTC, and outer whitespace is ignored.
  for (const char* same : {"2026-03-01T10:00:00Z", "2026-03-01 10:00:00z",
                           "2026-03-01T12:00:00+02:00", "2026-03-01T12:00:00+0200",
                           "2026-03-01T05:30:00-04:30", "2026-03-01T10:00:00",
                           "  2026-03-01T10:00:00Z\t\r\n", "2026-03-01t11:00:00+01"}) {
    EXPECT_EQ(omb::ParseIsoTimestamp(same), kMarch1) << same;
  }
  // Half a second is 5,000,000 ticks, so one second is ten million.
  EXPECT_EQ(omb::ParseIsoTimestamp("2026-03-01T10:00:00.5Z"), kMarch1 + 5'000'000);
  // Fractions are cut to milliseconds: .123456 keeps 123 ms, or 1,230,000 ticks.
  EXPECT_EQ(omb::ParseIsoTimestamp("2026-03-01T10:00:00.123456Z"), kMarch1 + 1'230'000);
  // Digits count by their decimal place, so .04 is 40 ms, not 4 ms.
  EXPECT_EQ(omb::ParseIsoTimestamp("2026-03-01T10:00:00.04Z"), kMarch1 + 400'000);
  EXPECT_EQ(omb::ParseIsoTimestamp("1970-01-01T00:00:01Z"), kTicksPerSecond);

  // The epoch itself is among the refused inputs, since its tick count would equal the failure
  // value 0; one second later is the earliest whole second accepted.
  for (const char* bad :
       {"", "2026-03-01T10:00Z", "2026-3-1T10:00:00Z", "1970-01-01T00:00:00Z",
        "1969-12-31T23:59:59Z", "2026-03-01T10:00:00+2", "2026-03-01T10:00:00 Z",
        "2026-03-01T10:00:00.Z", "2026-03-01X10:00:00Z", "garbage",
        "2026-03-01T10:00:00Z trailing", "\xD9\xA2\xD9\xA0\xD9\xA2\xD9\xA6-03-01T10:00:00Z"}) {
    EXPECT_EQ(omb::ParseIsoTimestamp(bad), 0) << bad;
  }
  // The length cap: 64 bytes still parse, 65 are refused before any matching.
  std::string padded = "2026-03-01T10:00:00Z";
  padded.append(64 - padded.size(), ' ');
  EXPECT_EQ(omb::ParseIsoTimestamp(padded), kMarch1);
  // The extra byte is only a trailing space, so the cap applies to the raw length, before
  // trimming.
  EXPECT_EQ(omb::ParseIsoTimestamp(padded + " "), 0);
  EXPECT_EQ(omb::ParseIsoTimestamp(std::string(100000, '1')), 0);
}

// The format has no fraction, so the result is exact only while the clock stands on a whole
// second.
std::string IsoIn(std::chrono::system_clock::duration from_now) {
  const auto t = platform::UtcNow() + from_now;
  return platform::FormatTime(platform::ToUtc(t).tm, "%Y-%m-%dT%H:%M:%SZ");
}

TEST(TokenExpiry, MarginsCompareWithTheClock) {
  qvtest::TempEnv env;
  // Validity needs strictly more time left than the margin. With 90 s left and a margin of 90 the
  // token is already invalid and within the margin; 91 s reverses both.
  struct Case {
    std::chrono::seconds left;  // expiry minus now
    std::int64_t margin;
    bool valid;     // IsValidFor
    bool within;    // ExpiresWithin
  } cases[] = {
      {91s, 90, true, false}, {90s, 90, false, true},  {61s, 60, true, false},
      {60s, 60, false, true}, {59s, 60, false, true},  {31s, 30, true, false},
      {30s, 30, false, true}, {1s, 0, true, false},    {0s, 0, false, true},
      {-5s, 0, false, true},  {-5s, 30, false, true},
  };
  for (const auto& c : cases) {
    const std::string expiry = IsoIn(c.left);
    EXPECT_EQ(omb::IsValidFor("tok", expiry, c.margin), c.valid) << expiry << " " << c.margin;
    // For a readable expiry both predicates agree; they part only on the unreadable ones below.
    EXPECT_EQ(omb::IsUsableFor("tok", expiry, c.margin), c.valid) << expiry << " " << c.margin;
    EXPECT_EQ(omb::ExpiresWithin(expiry, c.margin), c.within) << expiry << " " << c.margin;
    EXPECT_FALSE(omb::IsValidFor("", expiry, c.margin));
    EXPECT_FALSE(omb::IsUsableFor("", expiry, c.margin));
  }
  // An expiry that cannot be read: never valid, always usable, never within a margin.
  for (const char* unreadable : {"", "soon"}) {
    EXPECT_FALSE(omb::IsValidFor("tok", unreadable, 0));
    EXPECT_TRUE(omb::IsUsableFor("tok", unreadable, 0));
    EXPECT_FALSE(omb::IsUsableFor("", unreadable, 0));
    EXPECT_FALSE(omb::ExpiresWithin(unreadable, 30));
  }
}

// The sign is dropped and the largest nonzero unit decides the layout. Seconds appear only below
// one minute, while smaller units down to minutes stay even at zero: 90061 is 86400 + 3600 + 60 +
// 1, and the last second is lost. INT64_MIN has no positive counterpart in 64 signed bits, so its
// magnitude can't be taken by plain negation.
TEST(TokenExpiry, DurationText) {
  const struct {
    std::int64_t seconds;
    const char* text;
  } cases[] = {
      {0, "0s"},          {59, "59s"},          {60, "1m"},     {61, "1m"},
      {3599, "59m"},      {3600, "1h 0m"},      {86400, "1d 0h 0m"},
      {90061, "1d 1h 1m"}, {-90, "1m"},         {-59, "59s"},
      {INT64_MIN, "106751991167300d 15h 30m"},
  };
  for (const auto& c : cases) EXPECT_EQ(omb::DurationText(c.seconds), c.text) << c.seconds;
}

TEST(TokenExpiry, ExpiryTextInLocalTime) {
  // POSIX zone strings count hours west of UTC as positive, hence the minus for east.
  qvtest::TempEnv env("CET-1");  // one hour east of UTC, no daylight saving
  auto& clock = env.clock();
  // Now is 2026-03-14T12:00:00Z.
  EXPECT_EQ(omb::TokenExpiryText(""), "");
  // Text that does not parse comes back unchanged.
  EXPECT_EQ(omb::TokenExpiryText("mañana"), "mañana");
  EXPECT_EQ(omb::TokenExpiryText("2026-03-14T13:05:00Z"),
            "2026-03-14 14:05:00 local (faltan 1h 5m)");
  clock.Advance(-500ms);  // 3,900.5 s ahead
  EXPECT_EQ(omb::TokenExpiryText("2026-03-14T13:05:00Z"),
            "2026-03-14 14:05:00 local (faltan 1h 5m)");
  EXPECT_EQ(omb::TokenExpiryText("2026-03-14T11:55:00Z"),
            "2026-03-14 12:55:00 local (expiro hace 4m)");  // 299.5 s past, cut towards 0
  clock.Advance(1s);  // now 12:00:00.5
  EXPECT_EQ(omb::TokenExpiryText("2026-03-14T11:55:00Z"),
            "2026-03-14 12:55:00 local (expiro hace 5m)");
  // The expiry is half a second past, but the difference is cut to 0 before the wording is chosen,
  // and 0 counts as time remaining.
  EXPECT_EQ(omb::TokenExpiryText("2026-03-14T12:00:00Z"),
            "2026-03-14 13:00:00 local (faltan 0s)");
  EXPECT_EQ(omb::TokenExpiryText("2026-03-14T12:00:00+01:00"),
            "2026-03-14 12:00:00 local (expiro hace 1h 0m)");
}

TEST(TokenStore, EntriesNamedAfterTheDeviceId) {
  platform::MemoryCredentialBackend backend;
  std::string device = "qv-17734896000000000";
  // The lambda captures by reference, so assigning to device below changes the names this store
  // uses.
  omb::TokenStore store(&backend, [&] { return device; });

  EXPECT_EQ(omb::ReadAccessToken(store), "");
  ASSERT_TRUE(omb::StoreTokens(store, "acc", "ref"));
  EXPECT_EQ(backend.Read("ombrelio/client_nvx_iracing/access/qv-17734896000000000"), "acc");
  EXPECT_EQ(backend.Read("ombrelio/client_nvx_iracing/refresh/qv-17734896000000000"), "ref");
  EXPECT_EQ(backend.UserOf("ombrelio/client_nvx_iracing/access/qv-17734896000000000"),
            "ombrelio");
  EXPECT_EQ(omb::ReadAccessToken(store), "acc");
  EXPECT_EQ(omb::ReadRefreshToken(store), "ref");

  device = "equipo-ñ";  // the name follows the device id each time
  // The first pair still exists, but under the old id, so it is not found.
  EXPECT_EQ(omb::ReadAccessToken(store), "");
  ASSERT_TRUE(omb::StoreTokens(store, "a2", "r2"));
  EXPECT_EQ(backend.Read("ombrelio/client_nvx_iracing/refresh/equipo-ñ"), "r2");

  omb::DeleteStoredTokens(store);
  omb::DeleteStoredTokens(store);  // twice is harmless
  EXPECT_EQ(omb::ReadAccessToken(store), "");
  EXPECT_EQ(omb::ReadRefreshToken(store), "");
  EXPECT_EQ(backend.size(), 2u);  // the first device's pair is another device's business
}

TEST(TokenStore, RefusedOrIncompleteWritesStoreNothing) {
  platform::MemoryCredentialBackend backend;
  omb::TokenStore store(&backend, [] { return std::string("dev"); });
  // Both tokens must be present before either is written; the size check below would expose a lone
  // access token left behind.
  EXPECT_FALSE(omb::StoreTokens(store, "acc", ""));
  EXPECT_FALSE(omb::StoreTokens(store, "", "ref"));
  EXPECT_EQ(backend.size(), 0u);

  backend.SetWritable(false);
  EXPECT_FALSE(omb::StoreTokens(store, "acc", "ref"));
  EXPECT_EQ(backend.size(), 0u);

  // A store without a device-id source builds empty names: nothing is read or written.
  backend.SetWritable(true);
  omb::TokenStore unnamed(&backend, {});
  EXPECT_FALSE(omb::StoreTokens(unnamed, "acc", "ref"));
  EXPECT_EQ(omb::ReadAccessToken(unnamed), "");
  EXPECT_EQ(backend.size(), 0u);
  // The lower-level write refuses an empty name by itself, even with a writable backend.
  EXPECT_FALSE(omb::CredentialWrite(&backend, "", "x"));
}

}  // namespace
