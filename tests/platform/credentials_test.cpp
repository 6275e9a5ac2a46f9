/*
 * Runs one set of checks against two credential stores, an in-memory one and the Secret Service
 * one, through the shared CredentialBackend interface. The fixture builds the backend for the
 * current parameter, puts a prefix unique to the run before the entry names, and deletes those
 * entries afterwards. Separate tests cover an unreachable bus, a cancelled backend and a store
 * that refuses writes. The environment variable QV_SECRET_SERVICE_TEST decides which side runs:
 * the value "1" enables the service leg and skips the unreachable-bus test.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "platform/credentials.h"
#include "platform/paths.h"

namespace {
using platform::CredentialBackend;

struct BackendCase {
  const char* name;
  std::function<std::unique_ptr<CredentialBackend>()> make;
  bool needs_service;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const BackendCase& c, std::ostream* os) { *os << c.name; }

// The same contract for every backend. The Secret Service leg runs only inside the keyring
// session that CTest starts for it (tests/support/keyring-session).
class CredentialContract : public ::testing::TestWithParam<BackendCase> {
 protected:
  // A skip here returns before backend_ is set; GoogleTest then leaves out the test body but still
  // calls TearDown.
  void SetUp() override {
    if (GetParam().needs_service && platform::GetEnv("QV_SECRET_SERVICE_TEST") != "1") {
      GTEST_SKIP() << "runs in the CTest test platform.SecretServiceContract";
    }
    backend_ = GetParam().make();
    std::random_device rd;
    // Process id plus a random number keeps two runs that share one keyring from touching each
    // other's entries.
    prefix_ = "qv-test/" + std::to_string(::getpid()) + "-" + std::to_string(rd()) + "/";
  }
  // The null check covers a skipped SetUp. A test that writes a new name must add it to this list,
  // or the entry stays in a real keyring.
  void TearDown() override {
    if (!backend_) return;
    for (const char* n : {"a", "b", "ñandú/é", "bytes"}) backend_->Delete(prefix_ + n);
  }
  std::string Name(const std::string& n) const { return prefix_ + n; }

  std::unique_ptr<CredentialBackend> backend_;
  std::string prefix_;
};

TEST_P(CredentialContract, WriteReadReplaceDelete) {
  auto& b = *backend_;
  EXPECT_EQ(b.Read(Name("a")), "");  // missing entry
  b.Delete(Name("a"));               // deleting a missing entry is harmless

  ASSERT_TRUE(b.Write(Name("a"), "ombrelio", "first-token"));
  ASSERT_TRUE(b.Write(Name("b"), "ombrelio", "other-token"));
  EXPECT_EQ(b.Read(Name("a")), "first-token");
  EXPECT_EQ(b.Read(Name("b")), "other-token");

  ASSERT_TRUE(b.Write(Name("a"), "ombrelio", "second-token"));  // replaces, one entry
  EXPECT_EQ(b.Read(Name("a")), "second-token");

  b.Delete(Name("a"));
  EXPECT_EQ(b.Read(Name("a")), "");
  EXPECT_EQ(b.Read(Name("b")), "other-token");  // the other entry stays
  b.Delete(Name("a"));
  EXPECT_EQ(b.Read(Name("b")), "other-token");
}

TEST_P(CredentialContract, KeepsBytesAndNonAsciiNames) {
  auto& b = *backend_;
  // Every visible ASCII character plus UTF-8 text, read back byte for byte.
  std::string secret;
  // 0x21 to 0x7E gives 94 characters; the five bytes of ñ and € after them make a 99-byte secret.
  for (char c = 0x21; c < 0x7F; ++c) secret.push_back(c);
  secret += "\xC3\xB1\xE2\x82\xAC";
  ASSERT_TRUE(b.Write(Name("bytes"), "ombrelio", secret));
  EXPECT_EQ(b.Read(Name("bytes")), secret);

  ASSERT_TRUE(b.Write(Name("ñandú/é"), "ombrelio", "tok"));
  EXPECT_EQ(b.Read(Name("ñandú/é")), "tok");
  // Names are not folded to ASCII: the accentless spelling is a different, missing entry.
  EXPECT_EQ(b.Read(Name("nandu/e")), "");
}

INSTANTIATE_TEST_SUITE_P(
    Backends, CredentialContract,
    ::testing::Values(
        BackendCase{"Memory", [] { return std::make_unique<platform::MemoryCredentialBackend>(); },
                    false},
        BackendCase{"SecretService",
                    [] { return std::make_unique<platform::SecretServiceBackend>(); }, true}),
    [](const auto& info) { return std::string(info.param.name); });

// With no Secret Service reachable nothing is kept anywhere else: writes fail, reads are empty,
// and every call returns promptly.
TEST(CredentialsWithoutService, WritesFailAndNothingFallsBack) {
  // The skip returns before the bus address is changed, so the keyring session keeps its own.
  if (platform::GetEnv("QV_SECRET_SERVICE_TEST") == "1") GTEST_SKIP();
  const std::string old_bus = platform::GetEnv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qv-test-bus", 1);
  const auto started = std::chrono::steady_clock::now();
  {
    // The inner block destroys the backend before the elapsed time is read, so its destructor
    // counts towards the 15 seconds too.
    platform::SecretServiceBackend b(std::chrono::seconds(5));
    EXPECT_FALSE(b.Write("qv-test/none", "ombrelio", "secret"));
    EXPECT_EQ(b.Read("qv-test/none"), "");
    b.Delete("qv-test/none");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  if (old_bus.empty()) {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  } else {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", old_bus.c_str(), 1);
  }
}

TEST(CredentialsWithoutService, CancelledBackendRefusesAtOnce) {
  platform::SecretServiceBackend b;
  b.Cancel();
  EXPECT_FALSE(b.Write("qv-test/cancelled", "ombrelio", "secret"));
  EXPECT_EQ(b.Read("qv-test/cancelled"), "");
}

// A refused write must leave both the old secret and the old user in place, not an emptied entry.
TEST(MemoryCredentialBackend, RefusedWritesChangeNothing) {
  platform::MemoryCredentialBackend b;
  ASSERT_TRUE(b.Write("t", "ombrelio", "old"));
  b.SetWritable(false);
  EXPECT_FALSE(b.Write("t", "ombrelio", "new"));
  EXPECT_EQ(b.Read("t"), "old");
  EXPECT_EQ(b.UserOf("t"), "ombrelio");
}

}  // namespace
