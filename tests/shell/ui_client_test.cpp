// tools/ui_client.py against the real socket: the Python client (on the independent codec
// peer) plays the user interface, this test plays the host with a recording API.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "shell/channels/socket_messenger.h"
#include "tests/shell/recording_host_api.h"
#include "tests/support/patience.h"
#include "tests/support/temp_env.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace qv_overlays_pigeon;
using nlohmann::json;

// QV_SOURCE_DIR wins and is used without checking that the script exists there. Otherwise the
// search climbs from the executable's folder, then from the working directory, and throws if
// neither has the script above it.
fs::path ClientScript() {
  const fs::path relative = "tools/ui_client.py";
  if (const char* source = std::getenv("QV_SOURCE_DIR")) return fs::path(source) / relative;
  for (fs::path dir : {platform::ExecutableDir(), fs::current_path()}) {
    // The root folder is its own parent, so the comparison with root_path() ends the climb; the
    // root itself is not searched. A relative path ends when it becomes empty.
    for (; !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
      if (fs::exists(dir / relative)) return dir / relative;
    }
  }
  throw std::runtime_error("tools/ui_client.py not found; set QV_SOURCE_DIR");
}

// Host and test share one thread: the socket is served only while RunClient loops, so the handlers
// and the recording API run inside that call. Tests read api_.calls and events_ after it returns,
// without locking.
class UiClientTest : public qvtest::TempEnvTest {
 protected:
  void SetUp() override {
    SocketMessenger::Options options;
    options.path = env_.root() / "ui.sock";
    messenger_ = std::make_unique<SocketMessenger>(options);
    // Set before Start so that the first client to connect already finds it. The first test
    // compares these values with the client's "hello" line: arguments, data folder and
    // accessibility.
    messenger_->SetHello({{"--verbose"}, "/srv/quorvalen/data", false});
    messenger_->SetLogger(nullptr);
    ASSERT_TRUE(messenger_->Start(nullptr));
    OverlaysHostApi::SetUp(messenger_.get(), &api_);
  }

  // Runs the client with `args` while serving the socket; returns its exit status and fills
  // `events_` with its output lines.
  int RunClient(std::vector<std::string> args, const std::string& input = {}) {
    const fs::path out = env_.root() / "client-out.txt";
    const fs::path in = env_.root() / "client-in.txt";
    // Written even when the input is empty, so the client's standard input is a file that ends and
    // never the terminal of the test run.
    qvtest::WriteText(in, input);
    std::vector<std::string> argv = {"python3", ClientScript().string(), "--socket",
                                     messenger_->socket_path().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    // The pointers refer to the strings held in argv, so argv must not change from here until the
    // spawn. The list has to end with a null pointer.
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptors 0 and 1 become files. With a pipe for output the client could block on a full
    // buffer while this thread is busy serving the socket; a file needs no reader.
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    // posix_spawnp returns the error number itself instead of setting errno, hence the check of
    // rc.
    const int rc = ::posix_spawnp(&pid, "python3", &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start python3");

    int status = -1;
    const auto deadline = std::chrono::steady_clock::now() + qvtest::kPatience;
    for (;;) {
      // The list is rebuilt each round because the descriptors to watch change once a client
      // connects. The 20 ms limit on poll lets the loop notice the child's exit and the deadline
      // even when the socket is quiet.
      std::vector<pollfd> fds;
      messenger_->AppendPollFds(&fds);
      ::poll(fds.data(), fds.size(), 20);
      messenger_->ProcessEvents();
      if (on_connected_ && messenger_->client_connected()) {
        on_connected_();
        on_connected_ = nullptr;
      }
      // With WNOHANG waitpid returns 0 while the client still runs, and its pid once it has ended
      // and been reaped.
      if (::waitpid(pid, &status, WNOHANG) == pid) break;
      // Past the deadline the client is killed and then reaped with a blocking wait, so no process
      // is left behind. Its status then shows a signal, and the function returns -1.
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "the client did not finish";
        break;
      }
    }
    // Events of an earlier run are dropped. Each output line must be a complete JSON document;
    // json::parse throws on anything else and fails the test.
    events_.clear();
    std::istringstream lines(qvtest::ReadText(out));
    for (std::string line; std::getline(lines, line);) events_.push_back(json::parse(line));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Returns the first event printed for the operation, so a second call of the same operation
  // would not be seen here. Without a match the result is a JSON null.
  json CallEvent(const std::string& op) const {
    for (const auto& e : events_) {
      if (e.value("call", "") == op) return e;
    }
    return nullptr;
  }

  // Declared before messenger_, so it is destroyed after it: the handlers registered on the
  // messenger hold a pointer to this object.
  qvtest::RecordingApi api_;
  std::unique_ptr<SocketMessenger> messenger_;
  std::vector<json> events_;
  std::function<void()> on_connected_;
};

TEST_F(UiClientTest, CallsWithJsonArgumentsReachTheHostAndPrintTheirReplies) {
  // An operation may be followed by a JSON array of its arguments; the last three have none. That
  // makes seven calls, recorded in this order.
  const int status = RunClient({
      "setEnabled", R"(["Radar", true])",
      "setBounds", R"([{"kind": 6, "x": 10.5, "y": -20, "width": 320, "height": 200}])",
      "setFuelConfig", R"([{"average_laps": 5, "margin_laps": 1.5, "warning_laps": 2,
                            "critical_laps": 1, "fuel_reserve": null}])",
      "renameProfile", R"(["Night", "Día de lluvia"])",
      "loadConfig", "currentProfile", "nativeAuthStatus",
  });
  EXPECT_EQ(status, 0);

  ASSERT_EQ(api_.calls.size(), 7u);
  // The extra parentheses keep the preprocessor from splitting the braced list at its comma into
  // two macro arguments. The name "Radar" and the number 6 in the next call both arrive as kRadar.
  EXPECT_EQ(api_.calls[0].args, (EncodableList{CustomEncodableValue(OverlayKind::kRadar), true}));
  EXPECT_EQ(api_.calls[1].args, EncodableList{CustomEncodableValue(
                                    OverlayBoundsMessage(OverlayKind::kRadar, 10.5, -20, 320, 200))});
  EXPECT_EQ(api_.calls[2].args,
            EncodableList{CustomEncodableValue(FuelConfigMessage(5, 1.5, 2, 1, std::nullopt))});
  EXPECT_EQ(api_.calls[3].args, (EncodableList{"Night", "Día de lluvia"}));

  ASSERT_FALSE(events_.empty());
  EXPECT_EQ(events_[0]["hello"],
            json::parse(R"({"protocol": 1, "arguments": ["--verbose"],
                            "dataFolder": "/srv/quorvalen/data", "accessibility": false})"));
  EXPECT_EQ(CallEvent("setEnabled")["result"], nullptr);
  const json config = CallEvent("loadConfig")["result"];
  EXPECT_EQ(config["layout_locked"], true);
  ASSERT_EQ(config["overlays"].size(), 28u);
  // The overlays are listed by kind, so the entry at index 6 carries kind 6, both on itself and in
  // its bounds.
  EXPECT_EQ(config["overlays"][6]["kind"], 6);
  EXPECT_EQ(config["overlays"][6]["bounds"]["kind"], 6);
  EXPECT_TRUE(config["overlays"][6]["style"].contains("options_json"));
  EXPECT_EQ(CallEvent("currentProfile")["result"], "Night");
  EXPECT_EQ(CallEvent("nativeAuthStatus")["result"]["email"], "ana@example.com");
}

TEST_F(UiClientTest, ErrorsAndNullArgumentsArePrintedAndSetTheStatus) {
  // Makes the recording API answer deleteProfile with this error, while the null argument of
  // setEnabled is refused before the API is called. Both failures reach the client as error events
  // and lead to exit status 3.
  api_.errors.emplace("deleteProfile", FlutterError("not_found", "No profile named x.", {}));
  const int status = RunClient({"setEnabled", "[null, true]", "deleteProfile", R"(["x"])"});
  EXPECT_EQ(status, 3);
  EXPECT_EQ(CallEvent("setEnabled")["error"],
            json::parse(R"({"code": "kind_arg unexpectedly null.", "message": "Error",
                            "details": null})"));
  EXPECT_EQ(CallEvent("deleteProfile")["error"]["code"], "not_found");
  ASSERT_EQ(api_.calls.size(), 1u);  // setEnabled never reached the API
}

TEST_F(UiClientTest, TheClientAnswersTheFirstFrameMessageAndNotifications) {
  int first_frames = 0;
  OverlaysFlutterApi notifications(messenger_.get());
  int delivered = 0;
  std::vector<std::string> failures;
  // The lambda captures locals by reference. That holds because it runs only inside RunClient
  // below, while they are still alive.
  messenger_->SetMessageHandler(
      kUiFirstFrameChannel, [&](const std::uint8_t*, std::size_t, BinaryReply reply) {
        ++first_frames;
        reply(nullptr, 0);
        // As the host does on its tick: tell the user interface about a moved overlay.
        notifications.onOverlayMoved(
            OverlayBoundsMessage(OverlayKind::kFlag, 100, 50, 240, 80), [&] { ++delivered; },
            [&](const FlutterError& e) { failures.push_back(e.code()); });
        notifications.onAuthChanged(qvtest::SampleAuth(), [&] { ++delivered; },
                                    [&](const FlutterError& e) { failures.push_back(e.code()); });
      });
  // The 2 matches the two notifications sent by the handler. Each success callback adds one to
  // delivered, so the count shows that the client answered both.
  EXPECT_EQ(RunClient({"--first-frame", "--notifications", "2", "isSupported"}), 0);
  EXPECT_EQ(first_frames, 1);
  EXPECT_EQ(delivered, 2);
  EXPECT_TRUE(failures.empty());
  std::vector<json> notes;
  for (const auto& e : events_) {
    if (e.contains("notification")) notes.push_back(e);
  }
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0]["notification"], "onOverlayMoved");
  EXPECT_EQ(notes[0]["value"],
            json::parse(R"({"kind": 10, "x": 100.0, "y": 50.0, "width": 240.0, "height": 80.0})"));
  EXPECT_EQ(notes[1]["notification"], "onAuthChanged");
  EXPECT_EQ(notes[1]["value"]["signed_in"], true);
}

TEST_F(UiClientTest, InteractiveCallsComeFromStandardInputUntilItEnds) {
  // The call on the command line comes first, then one call per input line. The comment line is
  // skipped, and the unknown operation and the text "yes" given for a boolean are rejected by the
  // client itself, which leaves three calls for the host.
  const int status = RunClient({"--interactive", "listProfiles"},
                               "setOverlayLanguage [true]\n"
                               "# a comment\n"
                               "noSuchOperation\n"
                               "setEnabled [\"Flag\", \"yes\"]\n"
                               "switchProfile [\"Night\"]\n");
  EXPECT_EQ(status, 3);  // the two bad lines
  ASSERT_EQ(api_.calls.size(), 3u);
  EXPECT_EQ(api_.calls[0].op, "listProfiles");
  EXPECT_EQ(api_.calls[1].args, EncodableList{true});
  EXPECT_EQ(api_.calls[2].args, EncodableList{"Night"});
  int usage_errors = 0;
  // contains() yields a bool, which adds 0 or 1.
  for (const auto& e : events_) usage_errors += e.contains("usageError");
  EXPECT_EQ(usage_errors, 2);
  EXPECT_EQ(CallEvent("listProfiles")["result"], json::parse(R"(["Default", "Night"])"));
  EXPECT_EQ(CallEvent("switchProfile")["result"]["overlays"].size(), 28u);
}

}  // namespace
