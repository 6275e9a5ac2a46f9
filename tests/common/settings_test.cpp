/*
 * Writes config.json and capture.json under a temporary root, loads them with LoadCaptureSettings
 * and checks the resulting paths, numbers and sync targets. A file that does not parse is passed
 * over in favour of defaults, while valid JSON holding the wrong type for a key can throw. The
 * later tests call SaveAuthSettings, which merges six sign-in fields into config.json, or returns
 * false and leaves the existing file as it was. Loading also creates the spool and log folders, so
 * it changes the disk.
 */
#include "capture/common/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "tests/support/temp_env.h"

namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using qvtest::ReadText;
using qvtest::WriteText;

// The helpers write to base/config, the folder used unless base/client_nvx_iracing/config holds
// both files.
class SettingsTest : public qvtest::TempEnvTest {
 protected:
  fs::path base() const { return env_.root() / "base"; }
  fs::path cfg_dir() const { return base() / "config"; }
  void WriteConfig(const std::string& text) { WriteText(cfg_dir() / "config.json", text); }
  void WriteCapture(const std::string& text) { WriteText(cfg_dir() / "capture.json", text); }
};

TEST_F(SettingsTest, NoFilesGivesDefaultsTargetAndFolders) {
  omb::CaptureSettings s = omb::LoadCaptureSettings(base());
  // The default spool lies outside base, so the settings folder and the captured data do not share
  // a parent below the root.
  fs::path spool = env_.root() / "Quorvalen" / "spool";
  EXPECT_EQ(s.config_json_path, cfg_dir() / "config.json");
  EXPECT_EQ(s.capture_json_path, cfg_dir() / "capture.json");
  EXPECT_EQ(s.overlays_json_path, cfg_dir() / "overlays.json");
  EXPECT_EQ(s.spool_dir, spool);
  EXPECT_EQ(s.queue_db_path, spool / "uploader_queue.sqlite");
  EXPECT_EQ(s.workspace_read_db_path, spool / "workspace_local_read.sqlite");
  EXPECT_EQ(s.logging.dir, base() / "client_nvx_iracing" / "logs");
  ASSERT_EQ(s.sync_targets.size(), 1u);
  EXPECT_EQ(s.sync_targets[0].name, "server");
  EXPECT_EQ(s.sync_targets[0].url, omb::kDefaultServerUrl);
  EXPECT_EQ(s.sync_targets[0].token, "");
  EXPECT_TRUE(s.sync_targets[0].required);
  EXPECT_TRUE(fs::is_directory(spool));
  EXPECT_TRUE(fs::is_directory(s.logging.dir));
  struct stat st{};
  ASSERT_EQ(::stat(spool.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions: the spool is open
  // to its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(s.max_write_hz, 60.0);
  EXPECT_EQ(s.min_samples, 80);
  EXPECT_EQ(s.sync_batch_target_bytes, 2097152);
}

TEST_F(SettingsTest, FolderChoiceNeedsBothFilesInPreferredFolder) {
  fs::path preferred = base() / "client_nvx_iracing" / "config";
  // With capture.json alone the preferred folder is passed over whole: its min_samples of 3 is not
  // mixed in, and the default 80 stands.
  WriteText(preferred / "capture.json", "{\"min_samples\": 3}");
  omb::CaptureSettings s = omb::LoadCaptureSettings(base());
  EXPECT_EQ(s.config_json_path, cfg_dir() / "config.json");
  EXPECT_EQ(s.min_samples, 80);

  WriteText(preferred / "config.json", "{}");
  s = omb::LoadCaptureSettings(base());
  EXPECT_EQ(s.config_json_path, preferred / "config.json");
  EXPECT_EQ(s.min_samples, 3);
  // The default log folder is the same whichever config folder is chosen; compare the test above.
  EXPECT_EQ(s.logging.dir, base() / "client_nvx_iracing" / "logs");
}

TEST_F(SettingsTest, PathRuleRelativeAbsoluteAndEmpty) {
  fs::path abs = env_.root() / "elsewhere" / "q.sqlite";
  // Relative paths start from the folder of config.json, not from base or the working directory.
  // From base/config, "../logs/./x/../y" climbs to base, enters logs, and x/.. cancels out, giving
  // base/logs/y. An empty string is a relative path with nothing to add, so it yields the config
  // folder itself.
  WriteConfig(json{{"spool_dir", "spool"},
                   {"queue_db_path", abs.string()},
                   {"workspace_read_db_path", ""},
                   {"logging", {{"dir", "../logs/./x/../y"}}}}
                  .dump());
  omb::CaptureSettings s = omb::LoadCaptureSettings(base());
  EXPECT_EQ(s.spool_dir, cfg_dir() / "spool");
  EXPECT_EQ(s.queue_db_path, abs);
  EXPECT_EQ(s.workspace_read_db_path, cfg_dir());
  EXPECT_EQ(s.logging.dir, base() / "logs" / "y");
  EXPECT_TRUE(fs::is_directory(cfg_dir() / "spool"));
  EXPECT_TRUE(fs::is_directory(base() / "logs" / "y"));
}

TEST_F(SettingsTest, SpoolAloneMovesNoDatabase) {
  WriteConfig(R"({"spool_dir": "spool"})");
  omb::CaptureSettings s = omb::LoadCaptureSettings(base());
  // The queue database default does not follow a configured spool_dir; moving it takes its own
  // queue_db_path key.
  EXPECT_EQ(s.queue_db_path, env_.root() / "Quorvalen" / "spool" / "uploader_queue.sqlite");
}

TEST_F(SettingsTest, ClampTable) {
  // Each row sets one of the two member pointers and leaves the other null, which tells the loop
  // whether to look in the settings or in their logging part.
  struct Case {
    const char* json;
    std::int32_t omb::CaptureSettings::*int_field;
    std::int32_t omb::LoggingSettings::*log_field;
    std::int32_t expected;
  };
  // Values are first brought into the 32-bit range and then raised to the key's minimum, if it has
  // one. So 1e12 becomes 2147483647 and 1000 becomes 65536, while 65536 itself passes unchanged.
  // batch_size shows no such minimum: the lowest 64-bit integer ends as the lowest 32-bit one.
  const Case cases[] = {
      {R"({"sync_batch_target_bytes": 1000})", &omb::CaptureSettings::sync_batch_target_bytes,
       nullptr, 65536},
      {R"({"sync_batch_target_bytes": 65536})", &omb::CaptureSettings::sync_batch_target_bytes,
       nullptr, 65536},
      {R"({"sync_batch_target_bytes": 1e12})", &omb::CaptureSettings::sync_batch_target_bytes,
       nullptr, 2147483647},
      {R"({"quarantine_ttl_days": 0})", &omb::CaptureSettings::quarantine_ttl_days, nullptr, 1},
      {R"({"free_plan_max_pending_batches": -3})",
       &omb::CaptureSettings::free_plan_max_pending_batches, nullptr, 0},
      {R"({"free_plan_max_pending_batches": 5})",
       &omb::CaptureSettings::free_plan_max_pending_batches, nullptr, 5},
      {R"({"batch_size": -9223372036854775808})", &omb::CaptureSettings::batch_size, nullptr,
       -2147483647 - 1},
      {R"({"logging": {"max_file_mb": 0}})", nullptr, &omb::LoggingSettings::max_file_mb, 1},
      {R"({"logging": {"retention_days": -5}})", nullptr, &omb::LoggingSettings::retention_days,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    WriteConfig(c.json);
    omb::CaptureSettings s = omb::LoadCaptureSettings(base());
    if (c.int_field) {
      EXPECT_EQ(s.*(c.int_field), c.expected);
    } else {
      EXPECT_EQ(s.logging.*(c.log_field), c.expected);
    }
  }
  // This field is compared as a floating-point value, so it does not fit the table; 0.05 is raised
  // to 0.1.
  WriteConfig(R"({"logging": {"runtime_context_every_n_seconds": 0.05}})");
  EXPECT_EQ(omb::LoadCaptureSettings(base()).logging.runtime_context_every_n_seconds, 0.1);
}

TEST_F(SettingsTest, KeyTypes) {
  // An integer key accepts any JSON number or boolean: 80.9 loses its fraction, true counts as 1,
  // and a number beyond the range stops at its end.
  WriteCapture(R"({"min_samples": 80.9})");
  EXPECT_EQ(omb::LoadCaptureSettings(base()).min_samples, 80);
  WriteCapture(R"({"min_samples": true})");
  EXPECT_EQ(omb::LoadCaptureSettings(base()).min_samples, 1);
  WriteCapture(R"({"min_samples": -1e300})");
  // Written as a subtraction because 2147483648 on its own does not fit a 32-bit int.
  EXPECT_EQ(omb::LoadCaptureSettings(base()).min_samples, -2147483647 - 1);
  // A pit_strategy that is not an object is ignored and wet_threshold keeps its default of 0.5. A
  // wrong type inside the object is an error, as the last entry below shows.
  WriteCapture(R"({"max_write_hz": 30, "pit_strategy": 4, "file_prefix": "x"})");
  omb::CaptureSettings s = omb::LoadCaptureSettings(base());
  EXPECT_EQ(s.max_write_hz, 30.0);
  EXPECT_EQ(s.file_prefix, "x");
  EXPECT_EQ(s.wet_threshold, 0.5);

  // The rules differ by key type: true is fine for the integer min_samples but not for the
  // floating-point max_write_hz, and 1 does not stand in for a boolean.
  const char* failing[] = {
      R"({"max_write_hz": true})",
      R"({"max_write_hz": "60"})",
      R"({"min_samples": "80"})",
      R"({"capture_replay": 1})",
      R"({"file_prefix": 3})",
      R"({"pit_strategy": {"wet_threshold": "0.5"}})",
  };
  for (const char* text : failing) {
    SCOPED_TRACE(text);
    WriteCapture(text);
    EXPECT_THROW(omb::LoadCaptureSettings(base()), nlohmann::json::type_error);
  }
  // The last failing text is still in capture.json and would throw by itself, so it is replaced
  // before config.json is tested.
  WriteCapture("{}");
  WriteConfig(R"({"logging": {"enabled": "yes"}})");
  try {
    omb::LoadCaptureSettings(base());
    FAIL() << "no error";
  } catch (const nlohmann::json::type_error& e) {
    EXPECT_THAT(e.what(), testing::HasSubstr("type must be boolean, but is string"));
  }
}

TEST_F(SettingsTest, InvalidOrCommentedJsonIsSkippedAndBomAccepted) {
  // The comment spoils one file and the trailing comma the other. Neither 5 nor "t" comes through,
  // and unlike a wrong type this does not throw.
  WriteCapture("{\"min_samples\": 5, // comment\n}");
  WriteConfig("{\"token\": \"t\",}");
  omb::CaptureSettings s = omb::LoadCaptureSettings(base());
  EXPECT_EQ(s.min_samples, 80);
  ASSERT_EQ(s.sync_targets.size(), 1u);
  EXPECT_EQ(s.sync_targets[0].url, omb::kDefaultServerUrl);
  EXPECT_EQ(s.sync_targets[0].token, "");

  // The three leading bytes are the UTF-8 byte order mark. config.json is still the broken one
  // from above, so each file is judged separately.
  WriteCapture("\xEF\xBB\xBF{\"min_samples\": 5}");
  EXPECT_EQ(omb::LoadCaptureSettings(base()).min_samples, 5);
}

// A settings file that is a FIFO, or far larger than any settings file, reads as invalid:
// defaults, at once (a FIFO used to block start-up until something wrote to it).
TEST_F(SettingsTest, FifoOrHugeSettingsFileGivesDefaults) {
  // mkfifo does not create missing parent folders.
  fs::create_directories(cfg_dir());
  ASSERT_EQ(::mkfifo((cfg_dir() / "capture.json").c_str(), 0600), 0);
  WriteConfig(R"({"token": "t"})");
  omb::CaptureSettings s = omb::LoadCaptureSettings(base());
  EXPECT_EQ(s.min_samples, 80);
  ASSERT_EQ(s.sync_targets.size(), 1u);
  // The token proves that the unreadable capture.json did not cost the valid config.json its
  // values.
  EXPECT_EQ(s.sync_targets[0].token, "t");
  // Writing the sign-in fields back refuses a config that is not a regular file.
  fs::remove(cfg_dir() / "config.json");
  // mkfifo fails on a name that exists, hence the removal just before.
  ASSERT_EQ(::mkfifo((cfg_dir() / "config.json").c_str(), 0600), 0);
  EXPECT_FALSE(omb::SaveAuthSettings(cfg_dir() / "config.json", s));

  // Both FIFOs must go first: opening one for writing would wait for a reader that never comes.
  fs::remove(cfg_dir() / "capture.json");
  fs::remove(cfg_dir() / "config.json");
  std::string huge = R"({"min_samples": 5, "pad": ")";
  // 5 << 20 is 5,242,880 bytes of padding. The text is still valid JSON, so only its size can
  // explain getting 80 and not 5.
  huge.append(5 << 20, 'x');
  huge += "\"}";
  WriteCapture(huge);
  WriteConfig("{}");
  EXPECT_EQ(omb::LoadCaptureSettings(base()).min_samples, 80);
}

TEST_F(SettingsTest, Targets) {
  // An empty server_url removes the server target, whereas a missing one gives the default URL.
  WriteConfig(R"({"server_url": ""})");
  EXPECT_TRUE(omb::LoadCaptureSettings(base()).sync_targets.empty());

  WriteConfig(R"({"server_url": "", "local_server_url": "http://127.0.0.1:9"})");
  auto s = omb::LoadCaptureSettings(base());
  ASSERT_EQ(s.sync_targets.size(), 1u);
  EXPECT_EQ(s.sync_targets[0].name, "local");
  EXPECT_EQ(s.sync_targets[0].token, "");
  // A local target counts as required unless local_required says otherwise.
  EXPECT_TRUE(s.sync_targets[0].required);

  WriteConfig(R"({"server_url": "https://a", "token": "T", "local_server_url": "http://l",
                  "local_token": "LT", "local_required": false})");
  s = omb::LoadCaptureSettings(base());
  // With both URLs set the server comes first, and each target carries its own token.
  ASSERT_EQ(s.sync_targets.size(), 2u);
  EXPECT_EQ(s.sync_targets[0].name, "server");
  EXPECT_EQ(s.sync_targets[0].url, "https://a");
  EXPECT_EQ(s.sync_targets[0].token, "T");
  EXPECT_EQ(s.sync_targets[1].name, "local");
  EXPECT_EQ(s.sync_targets[1].url, "http://l");
  EXPECT_EQ(s.sync_targets[1].token, "LT");
  EXPECT_FALSE(s.sync_targets[1].required);

  // local_token is read only when local_server_url is set: a wrong type elsewhere is ignored.
  WriteConfig(R"({"local_server_url": "", "local_token": 5})");
  // server_url is absent here, not empty, so the default server is the one target left.
  EXPECT_EQ(omb::LoadCaptureSettings(base()).sync_targets.size(), 1u);
}

TEST_F(SettingsTest, SpoolThatCannotBeCreatedFailsTheLoad) {
  // A regular file stands where a parent folder is needed, so creating the folder fails even for
  // root, which a permission bit would not ensure.
  WriteText(cfg_dir() / "blocker", "file");
  WriteConfig(R"({"spool_dir": "blocker/spool"})");
  EXPECT_THROW(omb::LoadCaptureSettings(base()), fs::filesystem_error);
}

// The event log is not the capture: a log folder that cannot be created leaves the load and
// its database paths whole (the event logger says what is wrong with the folder).
TEST_F(SettingsTest, LogFolderThatCannotBeCreatedDoesNotFailTheLoad) {
  WriteText(cfg_dir() / "blocker", "file");
  WriteConfig(R"({"logging": {"dir": "blocker/logs"}})");
  const omb::CaptureSettings s = omb::LoadCaptureSettings(base());
  // The configured path is kept as resolved even though nothing exists there.
  EXPECT_EQ(s.logging.dir, cfg_dir() / "blocker" / "logs");
  EXPECT_FALSE(s.queue_db_path.empty());
  EXPECT_TRUE(fs::is_directory(s.spool_dir));
}

// Sign-in fields shared by the save tests. The refresh expiry is empty so that the tests show it
// is written as "" and not left out.
omb::CaptureSettings AuthFields() {
  omb::CaptureSettings s;
  s.auth_mode = "user_token";
  s.auth_device_id = "dev-1";
  s.auth_user_email = "ana@example.com";
  s.auth_user_id = "u7";
  s.auth_access_expires_at = "2026-03-14T13:00:00Z";
  s.auth_refresh_expires_at = "";
  return s;
}

TEST_F(SettingsTest, SaveAuthOnMissingFileWritesSixSortedKeys) {
  fs::path path = env_.root() / "new" / "dir" / "config.json";
  ASSERT_TRUE(omb::SaveAuthSettings(path, AuthFields()));
  // Comparing the whole text pins the key order, the two-space indent and the final newline, and
  // shows that none of the other settings are written.
  EXPECT_EQ(ReadText(path),
            "{\n"
            "  \"auth_access_expires_at\": \"2026-03-14T13:00:00Z\",\n"
            "  \"auth_device_id\": \"dev-1\",\n"
            "  \"auth_mode\": \"user_token\",\n"
            "  \"auth_refresh_expires_at\": \"\",\n"
            "  \"auth_user_email\": \"ana@example.com\",\n"
            "  \"auth_user_id\": \"u7\"\n"
            "}\n");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file may remain beside the target after a successful save.
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
}

TEST_F(SettingsTest, SaveAuthRoundTripKeepsOtherKeysAndMode) {
  WriteConfig(R"({"token": "secret", "server_url": "https://x", "spool_dir": "s",
                  "logging": {"retention_days": 3}, "zz_unknown": [1, 2],
                  "auth_mode": "old", "auth_user_email": "old@x"})");
  fs::path path = cfg_dir() / "config.json";
  ::chmod(path.c_str(), 0640);
  ASSERT_TRUE(omb::SaveAuthSettings(path, AuthFields()));
  json doc = json::parse(ReadText(path));
  EXPECT_EQ(doc["token"], "secret");
  EXPECT_EQ(doc["server_url"], "https://x");
  EXPECT_EQ(doc["spool_dir"], "s");
  EXPECT_EQ(doc["logging"]["retention_days"], 3);
  EXPECT_EQ(doc["zz_unknown"], json::array({1, 2}));
  EXPECT_EQ(doc["auth_mode"], "user_token");
  EXPECT_EQ(doc["auth_user_email"], "ana@example.com");
  // Five keys from the old file (token, server_url, spool_dir, logging, zz_unknown) plus the six
  // sign-in keys make 11; auth_mode and auth_user_email were replaced, not added.
  EXPECT_EQ(doc.size(), 11u);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // An existing file keeps its own mode; 0600 is for a file the save creates.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  omb::CaptureSettings loaded = omb::LoadCaptureSettings(base());
  EXPECT_EQ(loaded.auth_device_id, "dev-1");
  EXPECT_EQ(loaded.auth_user_id, "u7");
  EXPECT_EQ(loaded.token, "secret");
}

TEST_F(SettingsTest, SaveAuthRefusesFileThatIsNotAJsonObject) {
  // A cut-off object, a valid array and an empty file are all refused. The text must survive
  // unchanged, since overwriting it would lose a token the user could still recover.
  for (const char* text : {"{\"token\": \"x\",", "[1,2]", ""}) {
    SCOPED_TRACE(text);
    WriteConfig(text);
    EXPECT_FALSE(omb::SaveAuthSettings(cfg_dir() / "config.json", AuthFields()));
    EXPECT_EQ(ReadText(cfg_dir() / "config.json"), text);
  }
}

// The record of a failed load has an empty config path: a save must refuse it without
// touching anything (an atomic write of "" would go through "./.tmp").
TEST_F(SettingsTest, SaveAuthRefusesEmptyPath) {
  // The working directory belongs to the whole process, so it is restored before any check can end
  // the test early.
  const fs::path saved_cwd = fs::current_path();
  fs::current_path(env_.root());
  // This marker sits where a temporary file for an empty path would land, so a stray write or
  // rename would show.
  WriteText(env_.root() / ".tmp", "not ours");
  const bool saved = omb::SaveAuthSettings(fs::path(), AuthFields());
  fs::current_path(saved_cwd);
  EXPECT_FALSE(saved);
  ASSERT_TRUE(fs::exists(env_.root() / ".tmp"));
  EXPECT_EQ(ReadText(env_.root() / ".tmp"), "not ours");
}

}  // namespace
