/*
 * Exercises the saved overlay layouts: their JSON text, the rules for profile names, and the store
 * that keeps one file per profile next to an index of names. The text functions are checked on
 * their own against golden files and tables of odd input, then through a store working on real
 * files in a temporary folder. A store has to be started with Init before it is used, and a test
 * that needs files from an earlier run writes them before that call. Layouts belong to the test
 * and are passed in, so a load changes the caller's object in place. Expected results are mostly
 * read back from disk, because some saves report nothing to the caller.
 */
#include "shell/profiles.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/temp_env.h"

namespace {

namespace fs = std::filesystem;
using omb::DefaultLayout;
using omb::OverlayLayout;
using omb::ProfileStore;
using qvtest::ReadText;
using qvtest::WriteText;
using Names = std::vector<std::string>;

// tests/shell/data/<name> in the source tree.
fs::path DataPath(const std::string& name) {
  // QV_SOURCE_DIR wins when it is set. Otherwise the search climbs from the folder of the running
  // binary, so a build folder inside the source tree finds the data whatever the working directory
  // is.
  const fs::path rel = fs::path("tests") / "shell" / "data";
  if (const char* src = std::getenv("QV_SOURCE_DIR")) return fs::path(src) / rel / name;
  std::error_code ec;
  // If the link cannot be read, ec is set and the loop body never runs. The climb also stops at
  // the root folder, which is not itself searched.
  for (fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
       !ec && !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
    if (fs::is_directory(dir / rel)) return dir / rel / name;
  }
  // Last resort: a path relative to the working directory, which is right when the tests are run
  // from the top of the source tree.
  return rel / name;
}

// The layout of the custom golden file: two overlays changed in every field.
OverlayLayout CustomLayout() {
  // Changing this layout means changing custom_profile.json too, since its text is compared byte
  // for byte.
  OverlayLayout layout = DefaultLayout();
  auto& delta = layout[3];
  delta.enabled = true;
  delta.x = 100.7;
  delta.y = -20.25;
  delta.width = 360.5;
  delta.height = 0.1;
  delta.show_header = true;
  // 4294967301, which needs more than 32 bits: cut to 32 it would come back as 5, so a narrowing
  // anywhere on the way to the file or back shows up.
  delta.lap_rows = (std::int64_t{1} << 32) + 5;
  delta.movable = true;
  delta.font_scale = 1.25;
  delta.font_auto = true;
  // JSON held as a string inside JSON. The value already contains \" around the 1, so writing it
  // must escape both the quotes and the backslashes again, while the two-byte UTF-8 letter checks
  // text outside ASCII.
  delta.options_json = "{\"title\":\"A\xc3\xb1o \\\"1\\\"\",\"n\":40}";
  auto& bar = layout[12];
  // Covers what the first overlay leaves alone: the three hide flags, and a negative lap_rows.
  bar.enabled = true;
  bar.hide_when_not_in_session = true;
  bar.hide_in_replay = true;
  bar.hide_in_garage = true;
  bar.lap_rows = -3;
  bar.font_scale = 0.8;
  bar.options_json = "{\"prefix\":\"\xe6\x97\xa5\xe6\x9c\xac\"}";
  return layout;
}

// Runs each test on a temporary data root. The paths are spelled out here rather than asked of the
// store, so a store that wrote to another place or under another name would fail the tests instead
// of agreeing with itself.
class ProfilesTest : public qvtest::TempEnvTest {
 protected:
  fs::path Folder() const { return env_.root() / "Ombrelio"; }
  fs::path Profiles() const { return Folder() / "profiles"; }
  fs::path File(const std::string& name) const { return Profiles() / (name + ".json"); }
  fs::path Index() const { return Profiles() / "profiles_index.json"; }

  // Acts as one program start on whatever the folder holds now. Calling it again in the same test
  // stands for a restart, since the new store knows nothing but what is on disk.
  ProfileStore Started() {
    ProfileStore store(omb::GetDataFolder());
    store.Init();
    return store;
  }
};

TEST_F(ProfilesTest, WrittenFormMatchesGoldenFilesByteForByte) {
  EXPECT_EQ(omb::ProfileFileText(DefaultLayout()), ReadText(DataPath("default_profile.json")));
  EXPECT_EQ(omb::ProfileFileText(CustomLayout()), ReadText(DataPath("custom_profile.json")));
  EXPECT_EQ(omb::ProfilesIndexText("Quali 2", {"default", "Race", "Quali 2"}),
            ReadText(DataPath("index.json")));

  // And on disk, through the store's save operations.
  ProfileStore store = Started();
  // A fresh store has "default" as its current profile, so SaveCurrent writes default.json.
  OverlayLayout layout = CustomLayout();
  store.SaveCurrent(layout);
  EXPECT_EQ(ReadText(File("default")), ReadText(DataPath("custom_profile.json")));
  // An empty result means success, hence ASSERT_FALSE. SaveAs also lists the new name at the end
  // and makes it current, so after these two saves the index must hold default, Race, Quali 2 in
  // that order, with Quali 2 current.
  ASSERT_FALSE(store.SaveAs("Race", layout));
  ASSERT_FALSE(store.SaveAs("Quali 2", layout));
  EXPECT_EQ(ReadText(Index()), ReadText(DataPath("index.json")));
}

TEST_F(ProfilesTest, ReadingTheWrittenFormGivesTheLayoutBack) {
  // Starts from the defaults, not from the custom layout, so the changed values can only have come
  // from the text.
  OverlayLayout read = DefaultLayout();
  ASSERT_TRUE(omb::ReadProfileText(omb::ProfileFileText(CustomLayout()), read));
  EXPECT_EQ(read, CustomLayout());
  // LF line ends read the same as CR LF.
  std::string lf = omb::ProfileFileText(CustomLayout());
  // The written form ends its lines with CR LF; dropping each CR leaves the same text with LF
  // alone.
  lf.erase(std::remove(lf.begin(), lf.end(), '\r'), lf.end());
  read = DefaultLayout();
  ASSERT_TRUE(omb::ReadProfileText(lf, read));
  EXPECT_EQ(read, CustomLayout());
}

TEST_F(ProfilesTest, InvalidUtf8InOptionsIsWrittenAsReplacementCharacters) {
  OverlayLayout layout = DefaultLayout();
  // Two bytes that can never occur in UTF-8. Each is replaced by its own U+FFFD, so two bad bytes
  // become six bytes in the text, and the rest of the string is kept.
  layout[5].options_json = "{\"name\":\"bad \xff\xfe end\"}";
  const std::string text = omb::ProfileFileText(layout);
  EXPECT_NE(text.find("bad \xef\xbf\xbd\xef\xbf\xbd end"), std::string::npos);

  ProfileStore store = Started();
  store.SaveCurrent(layout);
  OverlayLayout read = DefaultLayout();
  // The replacement happens on writing, so the loaded string has the replacement characters and
  // the original bytes cannot be recovered from the file.
  store.LoadCurrent(read);
  EXPECT_EQ(read[5].options_json, "{\"name\":\"bad \xef\xbf\xbd\xef\xbf\xbd end\"}");
}

TEST_F(ProfilesTest, LenientReading) {
  // Overlays 3 and 12 differ from the defaults here, so a reader that reset a field instead of
  // keeping it would be caught.
  const OverlayLayout before = CustomLayout();
  struct Case {
    const char* what;
    std::string text;
    bool read;
    // Makes on a copy of the starting layout just the changes the text should cause; an empty body
    // means nothing may change.
    std::function<void(OverlayLayout&)> expect;  // applied to `before`
  };
  // Elements 0 to 28 carry lap_rows 10 to 38. The layout has 28 entries, so the last element, with
  // 38, has nowhere to go and must be dropped without making the whole read fail.
  const std::string object_29 = [] {
    std::string s = "{\"overlays\":[";
    for (int i = 0; i < 29; ++i) s += std::string(i ? "," : "") + "{\"lap_rows\":" + std::to_string(i + 10) + "}";
    return s + "]}";
  }();
  const Case cases[] = {
      {"not JSON", "{\"overlays\":[", false, [](OverlayLayout&) {}},
      {"top level not an object", "[{\"overlays\":[]}]", false, [](OverlayLayout&) {}},
      {"overlays missing", "{\"version\":1}", false, [](OverlayLayout&) {}},
      {"overlays not an array", "{\"overlays\":{\"0\":{\"x\":1}}}", false, [](OverlayLayout&) {}},
      {"three objects change entries 0 to 2 only",
       "{\"overlays\":[{\"x\":1},{\"y\":2},{\"enabled\":true}]}", true,
       [](OverlayLayout& l) {
         l[0].x = 1;
         l[1].y = 2;
         l[2].enabled = true;
       }},
      {"wrong types keep the old values",
       "{\"overlays\":[{},{},{},{\"x\":\"5\",\"enabled\":1,\"font_scale\":null,\"options_json\":{},"
       "\"lap_rows\":6.0,\"movable\":\"false\"}]}",
       true, [](OverlayLayout&) {}},
      {"an integer lap_rows is taken, a whole float is not",
       "{\"overlays\":[{\"lap_rows\":6},{\"lap_rows\":6.0},{\"lap_rows\":6e0},{\"lap_rows\":-7}]}", true,
       [](OverlayLayout& l) {
         // Entries 1 and 2 are given 6.0 and 6e0. Both are whole numbers but are written as
         // floats, so those entries keep their old lap_rows.
         l[0].lap_rows = 6;
         l[3].lap_rows = -7;
       }},
      {"lap_rows beyond the signed range keeps the largest value",
       "{\"overlays\":[{\"lap_rows\":18446744073709551615}]}", true,
       [](OverlayLayout& l) { l[0].lap_rows = std::numeric_limits<std::int64_t>::max(); }},
      {"integers are taken for real fields",
       "{\"overlays\":[{\"x\":7,\"font_scale\":2,\"height\":1e3}]}", true,
       [](OverlayLayout& l) {
         // The opposite direction is allowed: a real field takes 7 and 2 as written, and 1e3 as
         // 1000.
         l[0].x = 7;
         l[0].font_scale = 2;
         l[0].height = 1000;
       }},
      {"non-objects are skipped, unknown keys ignored",
       "{\"overlays\":[null,5,\"x\",{\"wat\":1,\"show_header\":false}],\"version\":\"two\"}", true,
       [](OverlayLayout& l) { l[3].show_header = false; }},
      {"a 29th element is ignored", object_29, true,
       [](OverlayLayout& l) {
         // Runs from 10 in entry 0 to 37 in entry 27.
         for (int i = 0; i < 28; ++i) l[i].lap_rows = i + 10;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row gets a fresh copy, and the whole layout is compared afterwards, so a stray change
    // to an overlay the row does not mention also fails. For the rows that return false this shows
    // that a refused text leaves the layout untouched.
    OverlayLayout layout = before;
    EXPECT_EQ(omb::ReadProfileText(c.text, layout), c.read);
    OverlayLayout expected = before;
    c.expect(expected);
    EXPECT_EQ(layout, expected);
  }
}

TEST(ProfileNames, Validity) {
  struct Case {
    // A std::string rather than a char pointer, so the row with an embedded NUL keeps all five of
    // its characters instead of ending at "nul".
    std::string name;
    bool valid;
  };
  // Names become file names, so dots, slashes, control characters and non-ASCII letters are
  // refused. The limit is 32 characters: 32 pass, 33 do not.
  const Case cases[] = {
      {"default", true},
      {"Default", true},
      {"Race 1 - wet_setup", true},
      {std::string(32, 'a'), true},
      {std::string(33, 'a'), false},
      {"", false},
      {"a.b", false},
      {"../x", false},
      {"x/y", false},
      {"A\xc3\xb1o", false},
      {"tab\there", false},
      {std::string("nul\0x", 5), false},
      // Its file would be the index itself.
      {"profiles_index", false},
      {"profiles_index2", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(omb::IsValidProfileName(c.name), c.valid) << "'" << c.name << "'";
  }
}

TEST_F(ProfilesTest, FirstStartWritesTheIndexWithDefaultOnly) {
  ProfileStore store = Started();
  EXPECT_EQ(store.names(), Names{"default"});
  EXPECT_EQ(store.current(), "default");
  EXPECT_EQ(ReadText(Index()), omb::ProfilesIndexText("default", {"default"}));
  // "default" is listed without having a file; starting alone does not write one.
  EXPECT_FALSE(fs::exists(File("default")));
}

TEST_F(ProfilesTest, LegacyFileBecomesTheDefaultProfileAndStays) {
  const std::string legacy = omb::ProfileFileText(CustomLayout());
  // Must be in place before the store starts, because the import is part of starting.
  WriteText(Folder() / "overlays.json", legacy);
  ProfileStore store = Started();
  EXPECT_EQ(ReadText(File("default")), legacy);
  EXPECT_EQ(ReadText(Folder() / "overlays.json"), legacy);
  EXPECT_EQ(store.names(), Names{"default"});
  OverlayLayout layout = DefaultLayout();
  store.LoadCurrent(layout);
  EXPECT_EQ(layout, CustomLayout());

  // An existing default profile is not overwritten by the legacy file.
  const std::string own = omb::ProfileFileText(DefaultLayout());
  // Differs from the legacy text, so a second import on the next start would be noticed.
  WriteText(File("default"), own);
  Started();
  EXPECT_EQ(ReadText(File("default")), own);
}

TEST_F(ProfilesTest, IndexAndFolderScan) {
  struct Case {
    const char* what;
    const char* index;  // null: no index file
    Names expected;
    std::string current;
  };
  // A readable index object decides alone, even when it is empty: Race.json is on disk in each
  // row, yet "{}" gives just default. The folder is scanned when the index is absent, broken or
  // not an object. "default" is added in front when it is not listed, and a current name that is
  // not in the list falls back to it.
  const Case cases[] = {
      {"listed names, invalid and repeated ones skipped",
       "{\"profiles\":[\"default\",\"Race\",\"bad/name\",\"Race\",5,\"Quali\",\"profiles_index\"],"
       "\"current\":\"Quali\"}",
       {"default", "Race", "Quali"}, "Quali"},
      {"current not listed", "{\"profiles\":[\"Race\"],\"current\":\"Other\"}", {"default", "Race"}, "default"},
      {"current of another type", "{\"profiles\":[\"Race\"],\"current\":1}", {"default", "Race"}, "default"},
      {"an empty object counts as read: no scan", "{}", {"default"}, "default"},
      {"profiles not an array", "{\"profiles\":\"Race\",\"current\":\"Race\"}", {"default"}, "default"},
      {"broken index: the folder is scanned", "{\"profiles\":", {"default", "Race"}, "default"},
      {"index not an object: the folder is scanned", "[\"Race\"]", {"default", "Race"}, "default"},
      {"no index: the folder is scanned", nullptr, {"default", "Race"}, "default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each start rewrites the index, so without clearing the folder a row would read the list left
    // by the row before it.
    fs::remove_all(Folder());
    // The one file a scan should find. The entries after it must be passed over: another
    // extension, a stem with a dot, a leftover temporary file, and a directory whose name looks
    // like a profile.
    WriteText(File("Race"), "{}");
    WriteText(Profiles() / "notes.txt", "x");
    WriteText(Profiles() / "a.b.json", "{}");
    WriteText(Profiles() / "Race.json.tmp", "{}");
    fs::create_directories(Profiles() / "Folder.json");
    if (c.index) WriteText(Index(), c.index);
    ProfileStore store = Started();
    EXPECT_EQ(store.names(), c.expected);
    EXPECT_EQ(store.current(), c.current);
    // Every start leaves the index reflecting the list.
    EXPECT_EQ(ReadText(Index()), omb::ProfilesIndexText(c.current, c.expected));
  }
}

TEST_F(ProfilesTest, OperationErrors) {
  ProfileStore store = Started();
  OverlayLayout layout = DefaultLayout();
  ASSERT_FALSE(store.SaveAs("Race", layout));
  ASSERT_FALSE(store.SaveAs("Quali", layout));
  // Taken after both saves, when Quali is current. The rows share this one store, so each failed
  // operation has to leave it exactly as the next row expects it.
  const std::string index_before = ReadText(Index());

  struct Case {
    const char* what;
    // Returns the error, or nothing on success.
    std::function<std::optional<qv_overlays_pigeon::FlutterError>()> op;
    const char* code;
    const char* message;
  };
  const std::string long_name(33, 'x');
  // The wording depends on the operation: Rename calls a malformed name invalid and an unlisted
  // one unknown, while Delete calls even "profiles_index" unknown.
  const Case cases[] = {
      {"switch to an unlisted name", [&] { return store.Switch("Nope", layout, {}); }, "invalid_profile",
       "Unknown or invalid profile name"},
      {"switch to an invalid name", [&] { return store.Switch("a.b", layout, {}); }, "invalid_profile",
       "Unknown or invalid profile name"},
      {"save as an invalid name", [&] { return store.SaveAs(long_name, layout); }, "invalid_profile",
       "Invalid profile name"},
      {"save as the index's name", [&] { return store.SaveAs("profiles_index", layout); }, "invalid_profile",
       "Invalid profile name"},
      {"rename default", [&] { return store.Rename("default", "Other"); }, "default_profile",
       "The default profile cannot be renamed"},
      {"rename from an invalid name", [&] { return store.Rename("", "Other"); }, "invalid_profile",
       "Invalid profile name"},
      {"rename to the index's name", [&] { return store.Rename("Race", "profiles_index"); }, "invalid_profile",
       "Invalid profile name"},
      {"rename an unlisted name", [&] { return store.Rename("Nope", "Other"); }, "invalid_profile",
       "Unknown profile name"},
      {"rename to a listed name", [&] { return store.Rename("Race", "Quali"); }, "name_taken",
       "A profile with that name already exists"},
      {"rename to default", [&] { return store.Rename("Race", "default"); }, "name_taken",
       "A profile with that name already exists"},
      {"delete default", [&] { return store.Delete("default", layout, {}); }, "default_profile",
       "The default profile cannot be deleted"},
      {"delete an unlisted name", [&] { return store.Delete("Nope", layout, {}); }, "invalid_profile",
       "Unknown profile name"},
      {"delete the index", [&] { return store.Delete("profiles_index", layout, {}); }, "invalid_profile",
       "Unknown profile name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto error = c.op();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), c.code);
    EXPECT_EQ(error->message(), c.message);
    EXPECT_TRUE(error->details().IsNull());
    EXPECT_EQ(store.names(), (Names{"default", "Race", "Quali"}));
    EXPECT_EQ(store.current(), "Quali");
    EXPECT_EQ(ReadText(Index()), index_before);
  }
  // Renaming to the same name succeeds and changes nothing.
  EXPECT_FALSE(store.Rename("Race", "Race"));
  EXPECT_EQ(ReadText(Index()), index_before);
}

TEST_F(ProfilesTest, SwitchReloadsOverWhatIsInMemoryAndPushes) {
  ProfileStore store = Started();
  OverlayLayout layout = DefaultLayout();
  // Profile B's file gives overlay 4 no font_scale.
  WriteText(File("B"), "{\"overlays\":[{},{},{},{},{\"x\":5}]}");
  ASSERT_FALSE(store.SaveAs("A", layout));
  ASSERT_FALSE(store.SaveAs("B", layout));  // lists B (and overwrites its file)
  // SaveAs has just written a full layout to B's file, so the partial one has to be put back
  // before B is loaded.
  WriteText(File("B"), "{\"overlays\":[{},{},{},{},{\"x\":5}]}");
  // Leaves B, which the last SaveAs made current, so that the later switch to B is a real one. It
  // also shows that an empty push callback is accepted.
  ASSERT_FALSE(store.Switch("A", layout, {}));
  layout[4].font_scale = 1.7;  // unsaved

  int pushes = 0;
  OverlayLayout seen_by_push;
  ASSERT_FALSE(store.Switch("B", layout, [&] {
    ++pushes;
    // Copies the layout at the moment of the push. Were the push to come before the reload, this
    // copy would still hold the old x and differ from the final layout.
    seen_by_push = layout;
  }));
  EXPECT_EQ(pushes, 1);
  EXPECT_EQ(layout[4].x, 5);
  // B's file has no font_scale for this overlay, so the unsaved 1.7 from A carries over: loading
  // changes the fields present in the file and does not reset the others.
  EXPECT_EQ(layout[4].font_scale, 1.7);
  EXPECT_EQ(seen_by_push, layout);
  EXPECT_EQ(store.current(), "B");
  EXPECT_EQ(ReadText(Index()), omb::ProfilesIndexText("B", {"default", "A", "B"}));
}

TEST_F(ProfilesTest, RenameAndDelete) {
  ProfileStore store = Started();
  OverlayLayout layout = CustomLayout();
  ASSERT_FALSE(store.SaveAs("Race", layout));
  ASSERT_FALSE(store.SaveAs("Quali", layout));
  // Race and Quali were saved from the same layout, so this text also serves as the expected
  // content of Quali's file after its rename.
  const std::string race_file = ReadText(File("Race"));

  // Renaming the current profile makes the new name current; the file moves, a stray file
  // of the new name is replaced.
  WriteText(File("Sprint"), "stray");
  ASSERT_FALSE(store.Rename("Quali", "Sprint"));
  EXPECT_EQ(store.names(), (Names{"default", "Race", "Sprint"}));
  EXPECT_EQ(store.current(), "Sprint");
  EXPECT_FALSE(fs::exists(File("Quali")));
  EXPECT_EQ(ReadText(File("Sprint")), race_file);
  EXPECT_EQ(ReadText(Index()), omb::ProfilesIndexText("Sprint", {"default", "Race", "Sprint"}));

  // A listed profile whose file is gone cannot be renamed; nothing changes.
  fs::remove(File("Race"));
  auto error = store.Rename("Race", "Endurance");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), "rename_failed");
  EXPECT_EQ(error->message(), "Could not rename the profile file on disk");
  EXPECT_EQ(store.names(), (Names{"default", "Race", "Sprint"}));

  // Deleting another profile leaves the layout alone.
  int pushes = 0;
  auto push = [&] { ++pushes; };
  // Race's file was removed above, yet deleting the profile succeeds: a missing file is an error
  // for Rename but not for Delete.
  ASSERT_FALSE(store.Delete("Race", layout, push));
  EXPECT_EQ(pushes, 0);
  EXPECT_EQ(layout, CustomLayout());
  EXPECT_EQ(store.names(), (Names{"default", "Sprint"}));

  // Deleting the current one goes back to default, reloads it and pushes.
  store.SaveCurrent(layout);
  OverlayLayout default_saved = DefaultLayout();
  default_saved[0].enabled = true;
  // Written behind the store's back, so the layout that comes back after the deletion must have
  // been read from disk.
  WriteText(File("default"), omb::ProfileFileText(default_saved));
  ASSERT_FALSE(store.Delete("Sprint", layout, push));
  EXPECT_EQ(pushes, 1);
  EXPECT_FALSE(fs::exists(File("Sprint")));
  EXPECT_EQ(store.current(), "default");
  EXPECT_EQ(layout, default_saved);
  EXPECT_EQ(ReadText(Index()), omb::ProfilesIndexText("default", {"default"}));

  // "Default" is an ordinary name.
  ASSERT_FALSE(store.SaveAs("Default", layout));
  ASSERT_FALSE(store.Rename("Default", "Other"));
  ASSERT_FALSE(store.Delete("Other", layout, push));
  EXPECT_EQ(store.names(), Names{"default"});
  // Saving, renaming and deleting "Default" must not touch default.json; the two names differ only
  // in case.
  EXPECT_TRUE(fs::exists(File("default")));
}

TEST_F(ProfilesTest, IndexNameNeverReachesTheIndexFile) {
  ProfileStore store = Started();
  OverlayLayout layout = CustomLayout();
  ASSERT_FALSE(store.SaveAs("Race", layout));
  const std::string index = ReadText(Index());
  // Here a true value is an error, so all three calls must be refused. A profile of this name
  // would have the index as its file, and saving, renaming or deleting it would replace or remove
  // the list.
  EXPECT_TRUE(store.SaveAs("profiles_index", layout));
  EXPECT_TRUE(store.Rename("Race", "profiles_index"));
  EXPECT_TRUE(store.Delete("profiles_index", layout, {}));
  EXPECT_EQ(ReadText(Index()), index);
  EXPECT_EQ(store.names(), (Names{"default", "Race"}));
}

TEST_F(ProfilesTest, FailedWriteKeepsTheOldFile) {
  ProfileStore store = Started();
  OverlayLayout layout = CustomLayout();
  store.SaveCurrent(layout);
  const std::string good = ReadText(File("default"));
  layout[0].enabled = true;

  // The temporary file cannot be opened.
  fs::create_directories(Profiles() / "default.json.tmp");
  // A directory stands where the temporary file should go. SaveCurrent gives the test no error to
  // look at, so the file on disk is what gets checked.
  store.SaveCurrent(layout);
  EXPECT_EQ(ReadText(File("default")), good);
  fs::remove(Profiles() / "default.json.tmp");

  // A short write: the file size limit stops the write part-way.
  struct sigaction ignore {}, old {};
  // The default action of SIGXFSZ ends the process. With the signal ignored, a write past the
  // limit fails with an error the store can handle.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
  struct rlimit limit {}, saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  limit = saved;
  // Lowers just the soft limit. The hard limit stays as it was, so the saved value can be put back
  // without privileges.
  limit.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  // The limit holds for any regular file this process writes, including test output sent to a
  // file, so it is lifted right after this call and before the results are checked.
  store.SaveCurrent(layout);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);
  EXPECT_EQ(ReadText(File("default")), good);
  // A write that fails part-way must also remove its temporary file.
  EXPECT_FALSE(fs::exists(Profiles() / "default.json.tmp"));

  // The next good write goes through.
  store.SaveCurrent(layout);
  EXPECT_EQ(ReadText(File("default")), omb::ProfileFileText(layout));
}

TEST_F(ProfilesTest, NonRegularFilesAreNotRead) {
  // No store has run yet, and mkfifo does not create parent folders.
  fs::create_directories(Profiles());
  ASSERT_EQ(::mkfifo(File("default").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(Index().c_str(), 0600), 0);
  // Neither read blocks: the FIFO index counts as unreadable (the folder is scanned) and the
  // FIFO profile changes nothing.
  ProfileStore store(omb::GetDataFolder());
  // Opening a FIFO for reading normally waits for a writer. None ever comes here, so a store that
  // simply opened the file would hang the test rather than fail it.
  store.Init();
  EXPECT_EQ(store.names(), Names{"default"});
  OverlayLayout layout = CustomLayout();
  store.LoadCurrent(layout);
  EXPECT_EQ(layout, CustomLayout());
}

TEST(ProfilesUnknownFolder, NothingIsReadOrWritten) {
  // Braces are needed: with parentheses this line would declare a function taking a function, not
  // a store with an empty path.
  ProfileStore store{fs::path()};
  store.Init();
  EXPECT_EQ(store.names(), Names{"default"});
  EXPECT_TRUE(store.ProfilePath("default").empty());
  EXPECT_TRUE(store.ProfilesIndexPath().empty());
  OverlayLayout layout = CustomLayout();
  auto error = store.SaveAs("Race", layout);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), "invalid_profile");
  EXPECT_EQ(error->message(), "Could not resolve profile path");
  store.SaveCurrent(layout);  // no error, nothing written
  // The failed SaveAs must not leave Race in the list.
  EXPECT_EQ(store.names(), Names{"default"});
}

TEST_F(ProfilesTest, DataFolderIsCreatedUnderTheAppDataRoot) {
  // No store is started in this test, so the folder checked next cannot be the work of Init.
  EXPECT_EQ(omb::GetDataFolder(), Folder());
  EXPECT_TRUE(fs::is_directory(Folder()));
}

}  // namespace
