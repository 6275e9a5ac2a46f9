#include "platform/x11.h"

#include <gtest/gtest.h>
// After gtest: Xlib defines None and Bool as macros.
#include <X11/Xlib.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "platform/event.h"
#include "tests/support/patience.h"
#include "tests/support/xvfb.h"

namespace {

using platform::x11::Connection;
using platform::x11::WaitResult;
using namespace std::chrono_literals;

std::mutex g_lines_mutex;
std::vector<std::string> g_lines;

void CollectLine(std::string_view line) {
  std::lock_guard lock(g_lines_mutex);
  g_lines.emplace_back(line);
}

std::vector<std::string> TakeLines() {
  std::lock_guard lock(g_lines_mutex);
  return std::exchange(g_lines, {});
}

class X11Base : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    server_ = qvtest::Xvfb::Start(640, 480, &error);
    ASSERT_TRUE(server_) << error;
    platform::x11::SetLogSink(&CollectLine);
    TakeLines();
  }
  void TearDown() override { platform::x11::SetLogSink(nullptr); }

  std::unique_ptr<Connection> Connect() {
    // The cookie lives in the server's private authority file.
    setenv("XAUTHORITY", server_->auth_file().c_str(), 1);
    return Connection::Open(server_->display_name());
  }

  std::unique_ptr<qvtest::Xvfb> server_;
};

TEST(X11Connection, NoDisplayGivesNoConnection) {
  const char* saved = std::getenv("DISPLAY");
  std::string keep = saved ? saved : "";
  unsetenv("DISPLAY");
  EXPECT_EQ(Connection::Open(), nullptr);
  if (saved) setenv("DISPLAY", keep.c_str(), 1);
  // A display nobody serves.
  EXPECT_EQ(Connection::Open(":64999"), nullptr);
}

TEST_F(X11Base, ErrorOfARequestIsLoggedAndTheProcessGoesOn) {
  auto c = Connect();
  ASSERT_TRUE(c);
  const auto before = platform::x11::ErrorCount();
  XMapWindow(c->display(), 0x7ffff0);  // no such window
  XSync(c->display(), False);
  EXPECT_EQ(platform::x11::ErrorCount(), before + 1);
  auto lines = TakeLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("X error: BadWindow"), std::string::npos) << lines[0];
  EXPECT_FALSE(c->lost());
  // The connection still works.
  EXPECT_GT(XDisplayWidth(c->display(), 0), 0);
  XSync(c->display(), False);
  EXPECT_TRUE(TakeLines().empty());
}

TEST_F(X11Base, TrapRecordsErrorsWithoutLogging) {
  auto c = Connect();
  ASSERT_TRUE(c);
  {
    platform::x11::ErrorTrap trap(*c);
    EXPECT_EQ(trap.Sync(), 0);
    XMapWindow(c->display(), 0x7ffff0);
    EXPECT_EQ(trap.Sync(), BadWindow);
    XUnmapWindow(c->display(), 0x7ffff1);
    EXPECT_EQ(trap.Sync(), BadWindow);  // the first error stays
  }
  EXPECT_TRUE(TakeLines().empty());
  // Outside the trap errors are logged again.
  XMapWindow(c->display(), 0x7ffff0);
  XSync(c->display(), False);
  EXPECT_EQ(TakeLines().size(), 1u);
}

TEST_F(X11Base, WaitReportsTheOtherDescriptorXInputAndTimeout) {
  auto c = Connect();
  ASSERT_TRUE(c);
  platform::AutoResetEvent event;
  EXPECT_EQ(platform::x11::Wait(*c, event.fd(), 0ms), WaitResult::Timeout);
  event.Set();
  EXPECT_EQ(platform::x11::Wait(*c, event.fd(), qvtest::kPatience), WaitResult::Fd);
  EXPECT_TRUE(event.TryConsume());

  Display* d = c->display();
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
  XSelectInput(d, w, StructureNotifyMask);
  XMapWindow(d, w);
  // The MapNotify arrives; Wait flushes the request itself.
  EXPECT_EQ(platform::x11::Wait(*c, event.fd(), qvtest::kPatience), WaitResult::XInput);
  XEvent e;
  XNextEvent(d, &e);
  EXPECT_EQ(e.type, MapNotify);
  EXPECT_EQ(platform::x11::Wait(*c, -1, 0ms), WaitResult::Timeout);
}

TEST_F(X11Base, AWriteToABrokenSocketOnAConnectionsThreadDoesNotEndTheProcess) {
  // The X library writes without MSG_NOSIGNAL; a server dying in the middle of a write is a
  // race no test can hit on purpose, so the thread's protection is checked on a socket pair.
  int result = 0, error = 0;
  std::thread t([&] {
    auto c = Connect();
    ASSERT_TRUE(c);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    close(fds[1]);
    result = static_cast<int>(write(fds[0], "x", 1));
    error = errno;
    close(fds[0]);
  });
  t.join();
  EXPECT_EQ(result, -1);
  EXPECT_EQ(error, EPIPE);
}

TEST_F(X11Base, LostServerEndsTheConnectionNotTheProcess) {
  auto c = Connect();
  ASSERT_TRUE(c);
  Display* d = c->display();
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
  XMapWindow(d, w);
  XSync(d, False);
  server_->Kill();
  // Requests sent after the server is gone.
  for (int i = 0; i < 3; ++i) {
    XMoveWindow(d, w, i, i);
    XFlush(d);
  }

  EXPECT_EQ(platform::x11::Wait(*c, -1, qvtest::kPatience), WaitResult::Lost);
  EXPECT_TRUE(c->lost());
  // Requests after the loss are ignored by Xlib; none of them ends the process.
  XMoveWindow(d, w, 5, 5);
  XSync(d, False);
  {
    platform::x11::ErrorTrap trap(*c);
    EXPECT_NE(trap.Sync(), 0);
  }
  EXPECT_EQ(platform::x11::Wait(*c, -1, 0ms), WaitResult::Lost);
  auto lines = TakeLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("X connection lost"), std::string::npos) << lines[0];
  c.reset();  // closing a lost connection is safe
}

// A server that goes away is one line in the log, however many connections (one per overlay
// thread) notice it.
TEST_F(X11Base, LostServerIsLoggedOnceForAllItsConnections) {
  std::vector<std::unique_ptr<Connection>> connections;
  for (int i = 0; i < 5; ++i) {
    connections.push_back(Connect());
    ASSERT_TRUE(connections.back());
    XSync(connections.back()->display(), False);
  }
  server_->Kill();
  for (auto& c : connections) EXPECT_EQ(platform::x11::Wait(*c, -1, qvtest::kPatience), WaitResult::Lost);
  int lost_lines = 0;
  for (const std::string& line : TakeLines()) lost_lines += line.find("X connection lost") != std::string::npos;
  EXPECT_EQ(lost_lines, 1);
  connections.clear();

  // A new server (under the same name or another) that goes away is logged again.
  std::string error;
  server_ = qvtest::Xvfb::Start(640, 480, &error);
  ASSERT_TRUE(server_) << error;
  auto again = Connect();
  ASSERT_TRUE(again);
  XSync(again->display(), False);
  server_->Kill();
  EXPECT_EQ(platform::x11::Wait(*again, -1, qvtest::kPatience), WaitResult::Lost);
  lost_lines = 0;
  for (const std::string& line : TakeLines()) lost_lines += line.find("X connection lost") != std::string::npos;
  EXPECT_EQ(lost_lines, 1);
}

}  // namespace
