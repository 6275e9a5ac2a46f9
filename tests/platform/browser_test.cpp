#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/browser.h"
#include "platform/paths.h"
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
  for (int i = 0; i < 500 && !fs::exists(out); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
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

}  // namespace
