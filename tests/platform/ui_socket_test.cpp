// The UI socket: frames, the socket file, and who may connect.

#include "platform/ui_socket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/temp_env.h"
#include "tests/support/ui_socket_client.h"

namespace {

using platform::UiFrame;
using platform::UiFrameKind;
using platform::UiFrameReader;
using Status = UiFrameReader::Status;

// Encodes one frame as it goes over the wire; a frame that cannot be encoded fails the calling
// test.
std::vector<std::uint8_t> Bytes(const UiFrame& frame) {
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(platform::AppendUiFrame(frame, &out));
  return out;
}

bool Same(const UiFrame& a, const UiFrame& b) {
  return a.kind == b.kind && a.id == b.id && a.channel == b.channel && a.payload == b.payload;
}

// Fixes the byte order as well as the field order: numbers go out lowest byte first, so id
// 0x01020304 becomes 4, 3, 2, 1. The length is 1 + 4 + 2 for the header, 2 for the channel and 3
// for the payload, 12 in all.
TEST(UiFrames, LayoutIsLengthKindIdChannelPayload) {
  const UiFrame frame{UiFrameKind::kReply, 0x01020304, "ab", {9, 8, 7}};
  const std::vector<std::uint8_t> expected = {
      12, 0, 0, 0,  // bytes after the length field
      2,            // reply
      4, 3, 2, 1,   // id
      2, 0,         // channel size
      'a', 'b', 9, 8, 7};
  EXPECT_EQ(Bytes(frame), expected);
}

TEST(UiFrames, ReaderCutsAStreamFedInAnyPieces) {
  // The frames cover the edges: an empty payload, an empty channel, the highest id, a non-ASCII
  // channel, and a payload that spans many pieces of 4096 bytes.
  const std::vector<UiFrame> frames = {
      {UiFrameKind::kMessage, 1, "dev.flutter.pigeon.ostrelane.OverlaysHostApi.loadConfig", {}},
      {UiFrameKind::kReply, 7, "", {12, 0}},
      {UiFrameKind::kMessage, 0xFFFFFFFF, "canal-ñ", std::vector<std::uint8_t>(70000, 0xAB)},
  };
  std::vector<std::uint8_t> stream;
  for (const auto& f : frames) platform::AppendUiFrame(f, &stream);
  // One-byte pieces stop the reader inside every field, and the last size delivers all three
  // frames in a single Feed.
  for (std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{4096}, stream.size()}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    UiFrameReader reader;
    std::vector<UiFrame> got;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      reader.Feed(stream.data() + at, std::min(piece, stream.size() - at));
      UiFrame f;
      std::string error;
      Status s;
      while ((s = reader.Next(&f, &error)) == Status::kFrame) got.push_back(f);
      // Between pieces the reader must ask for more. A header cut in the middle is not an error.
      ASSERT_EQ(s, Status::kNeedMore) << error;
    }
    ASSERT_EQ(got.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_TRUE(Same(got[i], frames[i])) << i;
    // Nothing is left over after the last frame, so the reader consumed exactly the bytes it was
    // given.
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

// Most of these inputs stop before the announced body, so the reader has to refuse from the header
// alone, without waiting for or storing up to 4 GiB.
TEST(UiFrames, MalformedHeadersAreRefusedBeforeTheirBody) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  // A frame needs at least 7 bytes after the length field (kind, id, channel size), so a length of
  // 6 is too short. With length 8 one byte remains for a channel that claims two. C3 28 is a
  // two-byte lead without its continuation.
  const Case cases[] = {
      {"over the cap", {0x01, 0x00, 0x00, 0x04}},            // 64 MiB + 1
      {"huge length", {0xFF, 0xFF, 0xFF, 0xFF}},
      {"shorter than a header", {6, 0, 0, 0, 1, 0, 0, 0, 0, 0}},
      {"unknown kind", {100, 0, 0, 0, 3}},
      {"kind zero", {100, 0, 0, 0, 0}},
      {"channel overruns the frame", {8, 0, 0, 0, 1, 0, 0, 0, 0, 2, 0, 'a'}},
      {"channel not UTF-8", {9, 0, 0, 0, 1, 0, 0, 0, 0, 2, 0, 0xC3, 0x28}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UiFrameReader reader;
    reader.Feed(c.bytes.data(), c.bytes.size());
    UiFrame f;
    std::string error;
    EXPECT_EQ(reader.Next(&f, &error), Status::kMalformed);
    EXPECT_FALSE(error.empty());
  }
  // Exactly at the cap is fine (the body is simply not there yet).
  UiFrameReader reader;
  // Length 0x04000000, exactly 64 MiB, then a complete 7-byte header with an empty channel.
  const std::vector<std::uint8_t> at_cap = {0x00, 0x00, 0x00, 0x04, 1, 0, 0, 0, 0, 0, 0};
  reader.Feed(at_cap.data(), at_cap.size());
  UiFrame f;
  // The error argument may be null.
  EXPECT_EQ(reader.Next(&f, nullptr), Status::kNeedMore);
  // A frame that would exceed a cap is not written.
  std::vector<std::uint8_t> out;
  // The last argument replaces the default cap: 100 payload bytes do not fit in 50.
  EXPECT_FALSE(platform::AppendUiFrame({UiFrameKind::kMessage, 1, "c", std::vector<std::uint8_t>(100)},
                                       &out, 50));
  // The channel size field has 16 bits, so 70000 cannot be written in it (65535 is the most).
  EXPECT_FALSE(platform::AppendUiFrame({UiFrameKind::kMessage, 1, std::string(70000, 'c'), {}}, &out));
  // Both refusals leave the output untouched. Half a frame in it would put the whole stream out of
  // step.
  EXPECT_TRUE(out.empty());
}

// ---- the server ----

class UiSocketServerTest : public qvtest::TempEnvTest {
 protected:
  platform::UiSocketServer::Options Opts() {
    platform::UiSocketServer::Options o;
    o.path = env_.root() / "ui.sock";
    return o;
  }

  // The callbacks record into the fixture's members through this, so a server must not outlive the
  // fixture; the tests keep theirs in local variables.
  std::unique_ptr<platform::UiSocketServer> MakeServer(platform::UiSocketServer::Options o) {
    platform::UiSocketServer::Events e;
    e.on_connected = [this] { ++connects_; };
    e.on_frame = [this](UiFrame&& f) { frames_.push_back(std::move(f)); };
    e.on_disconnected = [this](const std::string& why) { drops_.push_back(why); };
    e.on_refused = [this](const std::string& why) { refusals_.push_back(why); };
    return std::make_unique<platform::UiSocketServer>(std::move(o), std::move(e));
  }

  // Runs server and clients in turns on this one thread until done holds. A test leaves a client
  // out of the list when it should stay idle.
  bool Pump(platform::UiSocketServer& server, std::vector<qvtest::UiSocketClient*> clients,
            const std::function<bool()>& done) {
    return qvtest::PumpUntil([&](std::vector<pollfd>* fds) { server.AppendPollFds(fds); },
                             [&] { server.ProcessEvents(); }, clients, done);
  }

  int connects_ = 0;
  std::vector<UiFrame> frames_;
  std::vector<std::string> drops_;
  std::vector<std::string> refusals_;
};

TEST_F(UiSocketServerTest, SocketFileIsPrivateAndRemovedAtTheEnd) {
  // The path is kept outside the block because the last check comes after the server is destroyed.
  const auto path = Opts().path;
  {
    auto server = MakeServer(Opts());
    std::string error;
    ASSERT_TRUE(server->Listen(&error)) << error;
    struct stat st {};
    // lstat looks at the entry itself, so a link to a socket would not pass.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

// Goes through three things that can stand at the path: a dead socket, a live one and an ordinary
// file. Only the first may be replaced.
TEST_F(UiSocketServerTest, LeftoverFilesAreReplacedOnlyWhenNobodyListens) {
  const auto path = Opts().path;
  // A socket file whose process died: nothing answers, so it is replaced.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    // bind creates the file, and closing the descriptor does not remove it. This leaves what a
    // crashed process would leave.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  auto first = MakeServer(Opts());
  std::string error;
  ASSERT_TRUE(first->Listen(&error)) << error;

  // A live one is left alone.
  auto second = MakeServer(Opts());
  // The second server has to notice that somebody answers at the path, and report that instead of
  // taking the file over.
  EXPECT_FALSE(second->Listen(&error));
  EXPECT_NE(error.find("listens"), std::string::npos) << error;
  qvtest::UiSocketClient client;
  ASSERT_TRUE(client.Connect(path)) << "the first server still owns the socket";
  // Its destructor must not remove the file, which belongs to the first server; otherwise new
  // clients could no longer reach that one.
  second.reset();
  EXPECT_TRUE(std::filesystem::exists(path)) << "a server that never bound removes nothing";

  // Something that is not a socket is never removed.
  first.reset();
  qvtest::WriteText(path, "not a socket");
  auto third = MakeServer(Opts());
  EXPECT_FALSE(third->Listen(&error));
  // The content is compared too, so a file removed and made again would not pass.
  EXPECT_EQ(qvtest::ReadText(path), "not a socket");
}

TEST_F(UiSocketServerTest, OnlyOneClientOfOurOwnUserAtATime) {
  auto server = MakeServer(Opts());
  ASSERT_TRUE(server->Listen(nullptr));
  qvtest::UiSocketClient a, b;
  ASSERT_TRUE(a.Connect(Opts().path));
  ASSERT_TRUE(Pump(*server, {&a}, [&] { return connects_ == 1; }));

  // Connect succeeds even for a client that will be refused, because the kernel completes it
  // before the server accepts. The refusal shows as the server closing the connection.
  ASSERT_TRUE(b.Connect(Opts().path));
  ASSERT_TRUE(Pump(*server, {&a, &b}, [&] { return b.closed_by_peer(); }));
  EXPECT_EQ(connects_, 1);
  ASSERT_EQ(refusals_.size(), 1u);
  EXPECT_NE(refusals_[0].find("already connected"), std::string::npos);
  EXPECT_FALSE(a.closed_by_peer());

  // Once the first goes, the next one is taken.
  a.Close();
  // The server learns that a is gone when it processes its events, so the test waits for that
  // before b tries again.
  ASSERT_TRUE(Pump(*server, {}, [&] { return !server->connected(); }));
  ASSERT_TRUE(b.Connect(Opts().path));
  ASSERT_TRUE(Pump(*server, {&b}, [&] { return connects_ == 2; }));
  EXPECT_FALSE(b.closed_by_peer());
}

TEST_F(UiSocketServerTest, APeerOfAnotherUserIsRefused) {
  auto opts = Opts();
  // A user id that is not the test's own makes this process look like a stranger to the server.
  opts.expected_uid = ::getuid() + 1000;  // as if the test ran as someone else
  auto server = MakeServer(opts);
  ASSERT_TRUE(server->Listen(nullptr));
  qvtest::UiSocketClient client;
  ASSERT_TRUE(client.Connect(opts.path));
  // Queued before the server has judged the peer: the frame must not reach on_frame.
  client.QueueFrame({UiFrameKind::kMessage, 1, "c", {}});
  ASSERT_TRUE(Pump(*server, {&client}, [&] { return client.closed_by_peer(); }));
  EXPECT_EQ(connects_, 0);
  EXPECT_TRUE(frames_.empty());
  ASSERT_EQ(refusals_.size(), 1u);
  // The reason names the peer's actual user id, not the expected one.
  EXPECT_NE(refusals_[0].find("uid " + std::to_string(::getuid())), std::string::npos)
      << refusals_[0];
}

// Frames before the bad one are delivered and those after it are discarded, since the start of the
// next frame cannot be found once a header is wrong.
TEST_F(UiSocketServerTest, AMalformedFrameDropsTheClientButNotTheServer) {
  auto server = MakeServer(Opts());
  ASSERT_TRUE(server->Listen(nullptr));
  qvtest::UiSocketClient client;
  ASSERT_TRUE(client.Connect(Opts().path));
  client.QueueFrame({UiFrameKind::kMessage, 1, "good", {1}});
  client.QueueBytes({20, 0, 0, 0, 9});  // unknown kind
  client.QueueFrame({UiFrameKind::kMessage, 2, "after", {}});
  ASSERT_TRUE(Pump(*server, {&client}, [&] { return client.closed_by_peer(); }));
  ASSERT_EQ(frames_.size(), 1u);
  EXPECT_EQ(frames_[0].channel, "good");
  ASSERT_EQ(drops_.size(), 1u);
  EXPECT_NE(drops_[0].find("malformed"), std::string::npos) << drops_[0];

  // The same client connects again. Its new stream must start clean, with no bytes kept from the
  // dropped one.
  ASSERT_TRUE(client.Connect(Opts().path));
  client.QueueFrame({UiFrameKind::kReply, 3, "again", {}});
  ASSERT_TRUE(Pump(*server, {&client}, [&] { return frames_.size() == 2; }));
  EXPECT_EQ(frames_[1].channel, "again");
}

TEST_F(UiSocketServerTest, AClientThatStopsReadingIsDroppedAtTheOutputLimit) {
  auto opts = Opts();
  opts.max_queued_output = 1 << 20;
  auto server = MakeServer(opts);
  ASSERT_TRUE(server->Listen(nullptr));
  qvtest::UiSocketClient client;
  ASSERT_TRUE(client.Connect(opts.path));
  ASSERT_TRUE(Pump(*server, {}, [&] { return connects_ == 1; }));
  // The client never reads: the socket buffers fill, then the queue passes the limit.
  const UiFrame big{UiFrameKind::kMessage, 1, "c", std::vector<std::uint8_t>(256 << 10)};
  bool sent = true;
  // Up to 200 frames of 256 KiB, about 50 MiB, far more than the 1 MiB queue limit plus what
  // socket buffers usually hold, so a Send has to fail before the loop runs out.
  for (int i = 0; i < 200 && sent; ++i) sent = server->Send(big);
  EXPECT_FALSE(sent);
  EXPECT_FALSE(server->connected());
  // The drop is reported from within Send: ProcessEvents has not run since the client connected.
  ASSERT_EQ(drops_.size(), 1u);
}

// A client that sends requests and never reads the answers: once a few MiB of answers wait
// for it, its further requests stay unread (each would queue another answer), so the queue
// stays far below its limit instead of growing until the client is dropped. When the client
// reads again, the rest are answered.
TEST_F(UiSocketServerTest, AClientThatDoesNotReadIsNotReadEither) {
  auto opts = Opts();
  // Reading pauses at 2 MiB of waiting answers and the client is dropped at 32 MiB. The gap lets
  // the test tell a pause from a drop.
  opts.pause_reading_output = 2 << 20;
  opts.max_queued_output = 32 << 20;
  // Declared before the callbacks because on_frame answers through it. The pointer is filled in
  // below, before Listen, so it is set by the time a frame can arrive.
  std::unique_ptr<platform::UiSocketServer> server;
  std::size_t peak = 0;
  platform::UiSocketServer::Events e;
  e.on_connected = [this] { ++connects_; };
  e.on_frame = [&](UiFrame&& f) {
    frames_.push_back(f);
    server->Send({UiFrameKind::kReply, f.id, f.channel, std::vector<std::uint8_t>(1 << 20, 7)});
    // Measured after each answer is queued, when the queue is at its longest.
    peak = std::max(peak, server->queued_output());
  };
  e.on_disconnected = [this](const std::string& why) { drops_.push_back(why); };
  server = std::make_unique<platform::UiSocketServer>(opts, std::move(e));
  ASSERT_TRUE(server->Listen(nullptr));
  qvtest::UiSocketClient client;
  ASSERT_TRUE(client.Connect(opts.path));
  ASSERT_TRUE(Pump(*server, {}, [&] { return connects_ == 1; }));

  // 100 answers of 1 MiB would be about three times the drop limit, so a server that kept reading
  // would lose this client.
  constexpr int kRequests = 100;
  for (int i = 0; i < kRequests; ++i) client.QueueFrame({UiFrameKind::kMessage, std::uint32_t(i + 1), "c", {1}});
  while (client.unsent() > 0) client.Pump();  // all sent; nothing read from now on
  // The server goes round as often as it likes: it answers a few and then waits.
  for (int round = 0; round < 200; ++round) server->ProcessEvents();
  EXPECT_TRUE(server->connected()) << (drops_.empty() ? "" : drops_[0]);
  // The server stops reading once 2 MiB wait, and the little that the socket buffers take allows a
  // request or two more.
  EXPECT_LE(frames_.size(), 4u) << "requests read while their answers pile up";
  EXPECT_LE(peak, std::size_t{4} << 20);

  // The client reads: everything is answered.
  ASSERT_TRUE(Pump(*server, {&client}, [&] { return client.frames().size() == kRequests; }));
  // The paused requests were delayed, not lost, and none was handled twice.
  EXPECT_EQ(frames_.size(), static_cast<std::size_t>(kRequests));
  EXPECT_TRUE(drops_.empty());
}

}  // namespace
