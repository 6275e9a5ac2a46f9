#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/browser.h"
#include "platform/paths.h"
#include "tests/support/patience.h"
#include "tests/support/temp_env.h"

namespace {
namespace fs = std::filesystem;

class PathOverride {
 public:
  explicit PathOverride(const std::string& path) : old_(platform::GetEnv("PATH")) {
    ::setenv("PATH", path.c_str(), 1);
  }
  ~PathOverride() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// Waits until the opener has written `path` (it writes it whole, by a rename), generously.
void WaitForFile(const fs::path& path) {
  const auto end = std::chrono::steady_clock::now() + qvtest::kPatience;
  while (!fs::exists(path) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The address reaches xdg-open as one argument, untouched: no shell reads it.
TEST(DesktopBrowser, HandsTheAddressToXdgOpenAsOneArgument) {
  qvtest::TempEnv env;
  const fs::path bin = env.root() / "bin";
  const fs::path out = env.root() / "args.txt";
  qvtest::WriteText(bin / "xdg-open",
                    "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > \"" + out.string() + ".tmp\"\n"
                    "mv \"" + out.string() + ".tmp\" \"" + out.string() + "\"\n");
  ::chmod((bin / "xdg-open").c_str(), 0700);
  PathOverride path(bin.string() + ":/usr/bin:/bin");

  const std::string url =
      "https://x.example/start?a=1&b=$(touch " + (env.root() / "pwned").string() + ");c 'd'";
  platform::DesktopBrowser browser;
  ASSERT_TRUE(browser.Open(url));
  WaitForFile(out);
  EXPECT_EQ(qvtest::ReadText(out), "1\n" + url + "\n");
  EXPECT_FALSE(fs::exists(env.root() / "pwned"));
}

TEST(DesktopBrowser, FailsWithoutAnOpener) {
  qvtest::TempEnv env;
  PathOverride path((env.root() / "empty").string());
  platform::DesktopBrowser browser;
  EXPECT_FALSE(browser.Open("https://x.example/"));
  EXPECT_FALSE(browser.Open(""));
}

// The opener starts with every signal at its default action and none blocked, whatever this
// program ignores (SIGPIPE) or blocks (the termination signals) on the calling thread.
TEST(DesktopBrowser, TheOpenerStartsWithDefaultSignalsAndNoneBlocked) {
  qvtest::TempEnv env;
  const fs::path bin = env.root() / "bin";
  const fs::path out = env.root() / "signals.txt";
  // The shell reads its own status with builtins only: a command it forks could read the
  // shell's mask while the shell blocks every signal around the fork.
  qvtest::WriteText(bin / "xdg-open",
                    "#!/bin/sh\nwhile IFS= read -r line; do case \"$line\" in SigIgn:*|SigBlk:*) "
                    "echo \"$line\";; esac; done < /proc/self/status > \"" + out.string() +
                        ".tmp\"\nmv \"" + out.string() + ".tmp\" \"" + out.string() + "\"\n");
  ::chmod((bin / "xdg-open").c_str(), 0700);
  PathOverride path(bin.string() + ":/usr/bin:/bin");

  struct sigaction ignore{}, old_pipe{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  platform::DesktopBrowser browser;
  const bool opened = browser.Open("https://x.example/");
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_TRUE(opened);
  WaitForFile(out);
  const std::string text = qvtest::ReadText(out);
  const auto mask = [&](const std::string& key) {
    const auto at = text.find(key + ":");
    return at == std::string::npos ? ~0ull : std::stoull(text.substr(at + key.size() + 1), nullptr, 16);
  };
  EXPECT_EQ(mask("SigIgn") & (1ull << (SIGPIPE - 1)), 0u) << text;
  EXPECT_EQ(mask("SigBlk"), 0u) << text;
}

}  // namespace
