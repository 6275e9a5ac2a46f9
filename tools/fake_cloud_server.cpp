// The loopback fake of the cloud service as a program, for running the whole system on one
// machine: it prints its address ("http://127.0.0.1:<port>") on the first line of standard
// output, serves until SIGINT or SIGTERM, and keeps a JSON status file current (requests seen,
// sessions started and finished, batches accepted, batch and finish requests). The tokens it
// hands out at a sign-in or a refresh expire an hour (access) and thirty days (refresh) after
// they are issued, by this machine's clock.
//
//   fake_cloud_server --status FILE [--upload-token TOKEN] [--digest-refusals N]
//                     [--finish-failures N] [--hold-finishes N] [--repeated-finish-conflicts]
//
// For tests by hand: --digest-refusals N refuses the first N batch posts as a body changed on its
// way would be (400 PAYLOAD_SHA256_MISMATCH), whatever they hold; --finish-failures N answers the
// first N finish requests 503; --hold-finishes N never answers the first N finish requests (the
// connection stays open until the server stops), as a finish still on its way when the program
// stops; --repeated-finish-conflicts answers a finish of a session whose finish was asked before
// (whatever that one was answered, or if it was not) 409 ALREADY_FINISHED, as a cloud that took
// the first one would, once the answers above are used.

#include <signal.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tests/support/fake_cloud_server.h"

namespace {

void WriteStatus(const std::string& path, const qvtest::FakeCloudServer& server) {
  const auto starts = server.requests_to("/api/ingest/sessions/start").size();
  std::size_t batches = 0, finished = 0;
  // The server numbers its capture ids srv-cap-1, srv-cap-2, ... in order of first start.
  for (std::size_t i = 1; i <= starts; ++i) {
    const std::string id = "srv-cap-" + std::to_string(i);
    batches += server.AcceptedBatches(id).size();
    if (server.IsFinished(id)) ++finished;
  }
  nlohmann::json status = {
      {"url", server.url()},
      {"requests", server.request_count()},
      {"session_starts", starts},
      {"batch_posts", server.requests_to("/api/ingest/sessions/*/batches").size()},
      {"finish_posts", server.requests_to("/api/ingest/sessions/*/finish").size()},
      {"batches_accepted", batches},
      {"sessions_finished", finished},
  };
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << status.dump(2) << "\n";
    if (!out) return;
  }
  std::rename(tmp.c_str(), path.c_str());
}

// UTC time `seconds_from_now` ahead, as "2026-12-15T07:00:00Z".
std::string UtcIn(std::time_t seconds_from_now) {
  const std::time_t t = std::time(nullptr) + seconds_from_now;
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

void ExpiriesFromNow(qvtest::FakeCloudServer& server) {
  server.SetTokenExpiries(UtcIn(60 * 60), UtcIn(30 * 24 * 60 * 60));
}

}  // namespace

constexpr const char* kUsage =
    "usage: %s --status FILE [--upload-token TOKEN] [--digest-refusals N]\n"
    "         [--finish-failures N] [--hold-finishes N] [--repeated-finish-conflicts]\n"
    "  --status FILE         the JSON status file kept current\n"
    "  --upload-token TOKEN  the upload token the ingest routes take (default upload-token-1)\n"
    "  --digest-refusals N   refuse the first N batch posts with 400 PAYLOAD_SHA256_MISMATCH,\n"
    "                        as a body changed on its way would be (default 0)\n"
    "  --finish-failures N   answer the first N finish requests 503 (default 0)\n"
    "  --hold-finishes N     never answer the first N finish requests (default 0)\n"
    "  --repeated-finish-conflicts\n"
    "                        answer a finish asked for again 409 ALREADY_FINISHED\n";

int main(int argc, char** argv) {
  std::string status_path;
  std::string token = "upload-token-1";
  long digest_refusals = 0;
  long finish_failures = 0;
  long held_finishes = 0;
  bool repeated_finish_conflicts = false;
  // A count of 0 to 100000 after `arg`; false (said) when it is not one.
  auto count = [&](int& i, std::string_view arg, long& out) {
    char* end = nullptr;
    out = std::strtol(argv[++i], &end, 10);
    if (end == argv[i] || *end != '\0' || out < 0 || out > 100000) {
      std::fprintf(stderr, "fake_cloud_server: %s wants a count of 0 to 100000\n",
                   std::string(arg).c_str());
      return false;
    }
    return true;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--status" && i + 1 < argc) {
      status_path = argv[++i];
    } else if (arg == "--upload-token" && i + 1 < argc) {
      token = argv[++i];
    } else if (arg == "--digest-refusals" && i + 1 < argc) {
      if (!count(i, arg, digest_refusals)) return 2;
    } else if (arg == "--finish-failures" && i + 1 < argc) {
      if (!count(i, arg, finish_failures)) return 2;
    } else if (arg == "--hold-finishes" && i + 1 < argc) {
      if (!count(i, arg, held_finishes)) return 2;
    } else if (arg == "--repeated-finish-conflicts") {
      repeated_finish_conflicts = true;
    } else if (arg == "--help" || arg == "-h") {
      std::printf(kUsage, argv[0]);
      return 0;
    } else {
      std::fprintf(stderr, kUsage, argv[0]);
      return 2;
    }
  }
  if (status_path.empty()) {
    std::fprintf(stderr, "fake_cloud_server: --status FILE is required\n");
    return 2;
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the server's threads start

  qvtest::FakeCloudServer server(1000000);
  server.SetUploadToken(token);
  for (long i = 0; i < digest_refusals; ++i) {
    server.Script("POST", "/api/ingest/sessions/*/batches",
                  qvtest::FakeAnswer::Json(400, R"({"code":"PAYLOAD_SHA256_MISMATCH",)"
                                                R"("detail":"X-Payload-Sha256 does not match"})"));
  }
  // Held first, then failed, whichever is given.
  for (long i = 0; i < held_finishes; ++i) {
    server.Script("POST", "/api/ingest/sessions/*/finish", qvtest::FakeAnswer::Hang());
  }
  for (long i = 0; i < finish_failures; ++i) {
    server.Script("POST", "/api/ingest/sessions/*/finish",
                  qvtest::FakeAnswer::Json(503, R"({"code":"UNAVAILABLE","detail":"try again"})"));
  }
  // The finishes asked for so far, by path: a second one is answered with a conflict, queued
  // from the hook, which runs before the request's answer is chosen.
  std::mutex finishes_mutex;
  std::set<std::string> finishes_asked;
  if (repeated_finish_conflicts) {
    server.SetRequestHook([&](const qvtest::RecordedRequest& request) {
      if (request.method != "POST" || !request.path.ends_with("/finish")) return;
      std::lock_guard<std::mutex> lock(finishes_mutex);
      if (!finishes_asked.insert(request.path).second) {
        server.Script("POST", request.path,
                      qvtest::FakeAnswer::Json(409, R"({"code":"ALREADY_FINISHED",)"
                                                    R"("detail":"the session is finished"})"));
      }
    });
  }
  ExpiriesFromNow(server);
  WriteStatus(status_path, server);
  std::printf("%s\n", server.url().c_str());
  std::fflush(stdout);

  std::size_t seen = 0;
  for (;;) {
    timespec wait{0, 100 * 1000 * 1000};
    const int sig = sigtimedwait(&set, nullptr, &wait);
    ExpiriesFromNow(server);  // tokens issued from now on
    const std::size_t count = server.request_count();
    if (count != seen || sig > 0) {
      seen = count;
      WriteStatus(status_path, server);
    }
    if (sig > 0) break;
  }
  server.Stop();
  server.SetRequestHook(nullptr);
  WriteStatus(status_path, server);
  return 0;
}
