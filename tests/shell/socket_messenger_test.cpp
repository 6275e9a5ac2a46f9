// The socket messenger as the user interface sees it: a client on the real socket, the host
// API and the notifications on the other end, one thread pumping both.

#include "shell/channels/socket_messenger.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shell/channels/host_api.h"
#include "shell/channels/pigeon_codec.h"
#include "tests/shell/codec_samples.h"
#include "tests/support/temp_env.h"
#include "tests/support/ui_socket_client.h"

namespace {

using namespace qv_overlays_pigeon;
using platform::UiFrame;
using platform::UiFrameKind;

// Answers setEnabled and setTrackMapGeometry; everything else is not needed here.
class SmallApi final : public OverlaysHostApi {
 public:
  // Filled by setEnabled only, one text per call, such as "setEnabled 6 false" for kRadar switched
  // off.
  std::vector<std::string> calls;
  // The last document received; a later call overwrites it.
  std::string geometry;

  ResultOrError<bool> isSupported() override { return true; }
  ResultOrError<OverlaysSnapshotMessage> loadConfig() override { return qvtest::SampleSnapshot(); }
  std::optional<FlutterError> setEnabled(const OverlayKind& kind, bool enabled) override {
    calls.push_back("setEnabled " + std::to_string(static_cast<int>(kind)) +
                    (enabled ? " true" : " false"));
    return std::nullopt;
  }
  std::optional<FlutterError> setBounds(const OverlayBoundsMessage&) override { return None(); }
  std::optional<FlutterError> setStyle(const OverlayKind&, const OverlayStyleMessage&) override {
    return None();
  }
  std::optional<FlutterError> setFuelConfig(const FuelConfigMessage&) override { return None(); }
  std::optional<FlutterError> setLayoutLocked(bool) override { return None(); }
  std::optional<FlutterError> saveConfig() override { return None(); }
  ResultOrError<EncodableList> listProfiles() override { return EncodableList{}; }
  ResultOrError<std::string> currentProfile() override { return std::string("Default"); }
  ResultOrError<OverlaysSnapshotMessage> switchProfile(const std::string&) override {
    return qvtest::SampleSnapshot();
  }
  ResultOrError<OverlaysSnapshotMessage> saveProfileAs(const std::string&) override {
    return qvtest::SampleSnapshot();
  }
  std::optional<FlutterError> renameProfile(const std::string&, const std::string&) override {
    return None();
  }
  std::optional<FlutterError> deleteProfile(const std::string&) override { return None(); }
  std::optional<FlutterError> setHideAppWhileDriving(bool) override { return None(); }
  std::optional<FlutterError> setOverlayLanguage(bool) override { return None(); }
  std::optional<FlutterError> nativeLogin(const std::string&, const std::string&) override {
    return None();
  }
  std::optional<FlutterError> nativeLoginGoogle() override { return None(); }
  std::optional<FlutterError> nativeLogout() override { return None(); }
  ResultOrError<AuthStatusMessage> nativeAuthStatus() override {
    return AuthStatusMessage(false, "", "", "", "");
  }
  ResultOrError<UploadDiagnosticsMessage> diagnostics() override {
    // The one operation here that fails, which lets a test see how an error is laid out in a
    // reply.
    return FlutterError("unavailable", "no engine");
  }
  std::optional<FlutterError> configureUpload(const std::string&) override { return None(); }
  std::optional<FlutterError> setTrackMapGeometry(const std::string& json) override {
    geometry = json;
    return None();
  }
  std::optional<FlutterError> setTwitchChatState(const std::string&) override { return None(); }
  std::optional<FlutterError> setHeartRateState(const std::string&) override { return None(); }
  std::optional<FlutterError> setIdealInputs(const std::string&) override { return None(); }

 private:
  std::optional<FlutterError> None() { return std::nullopt; }
};

// The client side uses the same ChannelCodec as the host API, so custom values such as OverlayKind
// survive the round trip and can be compared after Decode.
std::vector<std::uint8_t> Encode(const EncodableValue& v) { return ChannelCodec().EncodeMessage(v); }
EncodableValue Decode(const std::vector<std::uint8_t>& b) { return ChannelCodec().DecodeMessage(b); }

class SocketMessengerTest : public qvtest::TempEnvTest {
 protected:
  // The hello and the logger are in place before Start, so even the first client gets the full
  // hello and its connection is logged. The API handlers can follow Start because no client
  // connects until a test calls ConnectClient.
  void SetUp() override {
    SocketMessenger::Options options;
    options.path = env_.root() / "ui.sock";
    messenger_ = std::make_unique<SocketMessenger>(options);
    messenger_->SetHello({{"--flag", "día"}, "/data/folder", true});
    messenger_->SetLogger([this](const std::string& line) { log_.push_back(line); });
    std::string error;
    ASSERT_TRUE(messenger_->Start(&error)) << error;
    OverlaysHostApi::SetUp(messenger_.get(), &api_);
  }

  // Drives both ends on the calling thread: the messenger's descriptors are polled and its events
  // processed, along with client_, until done holds. Nothing moves between the two ends while a
  // test is not pumping.
  bool Pump(const std::function<bool()>& done) {
    return qvtest::PumpUntil([this](std::vector<pollfd>* fds) { messenger_->AppendPollFds(fds); },
                             [this] { messenger_->ProcessEvents(); }, {&client_}, done);
  }

  // Connects and takes the hello off the queue.
  void ConnectClient() {
    ASSERT_TRUE(client_.Connect(messenger_->socket_path()));
    // The hello is taken off so that the next frame in the queue is one the test caused. A failed
    // ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(Pump([this] { return !client_.frames().empty(); }));
    hello_ = client_.frames().front();
    client_.frames().pop_front();
  }

  // Sends a request and waits for the frame that answers it.
  std::optional<UiFrame> Request(const std::string& channel, const std::vector<std::uint8_t>& payload,
                                 std::uint32_t id, std::size_t piece = 0) {
    // A piece of 0 sends the frame whole; any other value is the number of bytes per round. The
    // matching reply is copied and stays in client_.frames(), so requests on one connection need
    // different ids, or an old reply would be taken for the new one.
    std::vector<std::uint8_t> bytes;
    platform::AppendUiFrame({UiFrameKind::kMessage, id, channel, payload}, &bytes);
    if (piece == 0) {
      client_.QueueBytes(bytes);
    } else {
      // One small piece per round, so the host sees the frame arrive in pieces.
      for (std::size_t at = 0; at < bytes.size(); at += piece) {
        // The minimum keeps the last piece inside the buffer: 10 bytes in pieces of 4 go out as
        // 0-4, 4-8 and 8-10.
        client_.QueueBytes({bytes.begin() + at, bytes.begin() + std::min(bytes.size(), at + piece)});
        client_.Pump();
        messenger_->ProcessEvents();
      }
    }
    std::optional<UiFrame> answer;
    // The result of Pump is dropped on purpose; an answer that never came shows as an empty
    // optional, which callers assert on.
    Pump([&] {
      for (auto& f : client_.frames()) {
        // The kind is checked as well as the id, because messages started by the host carry ids of
        // their own that may be the same number.
        if (f.kind == UiFrameKind::kReply && f.id == id) answer = f;
      }
      return answer.has_value();
    });
    return answer;
  }

  // Declared before messenger_, so it is destroyed after it: the handlers registered in SetUp hold
  // a pointer to this object.
  SmallApi api_;
  std::unique_ptr<SocketMessenger> messenger_;
  qvtest::UiSocketClient client_;
  UiFrame hello_;
  std::vector<std::string> log_;
};

TEST_F(SocketMessengerTest, TheHelloComesFirst) {
  ConnectClient();
  EXPECT_EQ(hello_.kind, UiFrameKind::kMessage);
  EXPECT_EQ(hello_.channel, "quorvalen.ui.hello");
  // The protocol number is spelled as int64_t because EncodableValue is a variant: a 32-bit 1 is
  // another alternative and would compare unequal. The accented argument checks that text outside
  // ASCII arrives intact.
  const EncodableValue expected = EncodableMap{
      {EncodableValue("protocol"), EncodableValue(std::int64_t{1})},
      {EncodableValue("arguments"), EncodableValue(EncodableList{"--flag", "día"})},
      {EncodableValue("dataFolder"), EncodableValue("/data/folder")},
      {EncodableValue("accessibility"), EncodableValue(true)},
  };
  EXPECT_EQ(Decode(hello_.payload), expected);
  // Answering the hello is harmless; nothing waits for it.
  client_.QueueFrame({UiFrameKind::kReply, hello_.id, hello_.channel, Encode(EncodableList{{}})});
  EXPECT_EQ(messenger_->pending_replies(), 0u);
}

TEST_F(SocketMessengerTest, RequestsAreAnsweredWithTheirIdHoweverTheyArrive) {
  ConnectClient();
  const std::string set_enabled = HostApiChannelName("setEnabled");
  const auto request = Encode(EncodableList{CustomEncodableValue(OverlayKind::kRadar), false});
  for (std::size_t piece : {std::size_t{1}, std::size_t{0}}) {
    SCOPED_TRACE(piece == 1 ? "byte by byte" : "whole");
    // The id is 41 for the byte-by-byte pass and 40 for the whole one, so the second pass cannot
    // match the first reply still in the queue.
    const auto answer = Request(set_enabled, request, 40 + piece);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->channel, set_enabled);
    // An operation without a result reports success as a list holding a single null.
    EXPECT_EQ(Decode(answer->payload), EncodableValue(EncodableList{EncodableValue()}));
  }
  // Exactly two entries: the frame that came in single bytes was dispatched once, when complete,
  // and not once per piece.
  EXPECT_EQ(api_.calls, (std::vector<std::string>{"setEnabled 6 false", "setEnabled 6 false"}));

  // An operation's own error travels as [code, message, details].
  const auto error = Request(HostApiChannelName("diagnostics"), Encode(EncodableValue()), 50);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(Decode(error->payload),
            EncodableValue(EncodableList{"unavailable", "no engine", EncodableValue()}));
}

TEST_F(SocketMessengerTest, AnUnknownChannelGetsTheEmptyReply) {
  ConnectClient();
  const auto answer = Request("dev.flutter.pigeon.ostrelane.OverlaysHostApi.noSuchThing",
                              Encode(EncodableList{}), 7);
  ASSERT_TRUE(answer.has_value());
  // A reply frame does arrive, but with no bytes at all, which differs from an encoded null. The
  // caller is told that nobody handles the channel instead of waiting for ever.
  EXPECT_TRUE(answer->payload.empty());
  EXPECT_TRUE(client_.connected() && !client_.closed_by_peer());
}

TEST_F(SocketMessengerTest, AOneMegabyteDocumentArrivesWhole) {
  ConnectClient();
  std::string document = "{\"points\":[";
  // The loop ends on the size of the text, not on i. Each number brings a comma, so the text runs
  // 0,1,...,996,0,1, and so on until it has at least 1,048,576 bytes; the 0 appended afterwards
  // follows the last comma and keeps the JSON valid.
  for (int i = 0; document.size() < (1 << 20); ++i) document += std::to_string(i % 997) + ",";
  document += "0]}";
  const auto answer = Request(HostApiChannelName("setTrackMapGeometry"),
                              Encode(EncodableList{document}), 9);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(Decode(answer->payload), EncodableValue(EncodableList{EncodableValue()}));
  // Comparing the whole text catches lost, repeated or reordered pieces, which a check of the
  // length alone could miss.
  EXPECT_EQ(api_.geometry, document);
}

TEST_F(SocketMessengerTest, NotificationRepliesCompleteOnceEvenWhenTheClientGoes) {
  OverlaysFlutterApi notifications(messenger_.get());
  int successes = 0;
  std::vector<FlutterError> errors;
  // Both callbacks count into locals of the test, so a notification completed twice would show up
  // as one success or error too many.
  const auto send = [&] {
    notifications.onOverlayMoved(qvtest::SampleBounds(2), [&] { ++successes; },
                                 [&](const FlutterError& e) { errors.push_back(e); });
  };

  // No client yet: an error, but never from inside the send.
  send();
  // Nothing has been pumped since the send, so an error here would mean the callback ran inside
  // it, re-entering the sender.
  EXPECT_TRUE(errors.empty());
  ASSERT_TRUE(Pump([&] { return errors.size() == 1; }));
  EXPECT_EQ(errors[0].code(), "channel-error");

  // A client that answers [null].
  ConnectClient();
  send();
  ASSERT_TRUE(Pump([&] { return !client_.frames().empty(); }));
  const UiFrame note = client_.frames().front();
  client_.frames().pop_front();
  EXPECT_EQ(note.channel, OverlaysFlutterApi::kOnOverlayMovedChannel);
  EXPECT_EQ(Decode(note.payload),
            EncodableValue(EncodableList{CustomEncodableValue(qvtest::SampleBounds(2))}));
  client_.QueueFrame({UiFrameKind::kReply, note.id, note.channel, Encode(EncodableList{{}})});
  ASSERT_TRUE(Pump([&] { return successes == 1; }));

  // A client that leaves with two notifications unanswered: both end as errors, once each.
  send();
  send();
  // Waits until the client holds both notifications, so that what follows tests lost replies and
  // not messages that were never delivered.
  ASSERT_TRUE(Pump([&] { return client_.frames().size() == 2; }));
  EXPECT_EQ(messenger_->pending_replies(), 2u);
  client_.Close();
  // One error from the send without a client plus one for each of the two unanswered notifications
  // makes three.
  ASSERT_TRUE(Pump([&] { return errors.size() == 3; }));
  EXPECT_EQ(errors[1].code(), "channel-error");
  EXPECT_EQ(errors[2].code(), "channel-error");
  EXPECT_EQ(messenger_->pending_replies(), 0u);
  // A late reply for one of them, from a new client with the same id, changes nothing.
  ConnectClient();
  client_.QueueFrame({UiFrameKind::kReply, note.id + 1, note.channel, Encode(EncodableList{{}})});
  // This round trip acts as a fence. The late reply was queued first on the same stream, so once
  // this answer is back the host has already dealt with it and the counts below are final.
  const auto answer = Request(HostApiChannelName("isSupported"), Encode(EncodableValue()), 1);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(successes, 1);
  EXPECT_EQ(errors.size(), 3u);
}

TEST_F(SocketMessengerTest, AnAnswerHeldPastItsClientNeverReachesTheNextOne) {
  BinaryReply held;
  messenger_->SetMessageHandler("held", [&](const std::uint8_t*, std::size_t, BinaryReply r) {
    // Moving the reply out lets the handler return without answering, so the request stays open
    // after its client has gone.
    held = std::move(r);
  });
  ConnectClient();
  client_.QueueFrame({UiFrameKind::kMessage, 5, "held", {}});
  ASSERT_TRUE(Pump([&] { return static_cast<bool>(held); }));
  client_.Close();
  // The host must have noticed the departure before the next connect; while it still counts a
  // client as connected, it refuses another one.
  ASSERT_TRUE(Pump([&] { return !messenger_->client_connected(); }));

  ConnectClient();
  const std::vector<std::uint8_t> late = Encode(EncodableList{"late"});
  held(late.data(), late.size());
  held = nullptr;
  // The next frame the new client sees is the answer to its own request.
  const auto answer = Request(HostApiChannelName("isSupported"), Encode(EncodableValue()), 5);
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(client_.frames().empty());
  EXPECT_EQ(client_.frames().front().payload, answer->payload);
  // Needed besides the comparison above: if the late answer had come through alone, both the front
  // frame and answer would be that one and would agree, but it decodes to "late" and not to true.
  EXPECT_EQ(Decode(answer->payload), EncodableValue(EncodableList{true}));
}

TEST_F(SocketMessengerTest, TheFirstFrameMessageReachesItsHandler) {
  int first_frames = 0;
  std::vector<bool> connection_changes;
  messenger_->SetConnectionObserver([&](bool up) { connection_changes.push_back(up); });
  // Registered directly on the messenger, since this channel is not an operation of
  // OverlaysHostApi. The handler ignores the payload, so the empty one sent below is enough.
  messenger_->SetMessageHandler(kUiFirstFrameChannel,
                                [&](const std::uint8_t*, std::size_t, BinaryReply reply) {
                                  ++first_frames;
                                  const auto ok = Encode(EncodableValue());
                                  // Without a reply the Request below would find no frame with its
                                  // id and come back empty.
                                  reply(ok.data(), ok.size());
                                });
  ConnectClient();
  const auto answer = Request(kUiFirstFrameChannel, {}, 3);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(first_frames, 1);
  client_.Close();
  // Waits for the second change, because the host learns of the closed connection only while it is
  // pumped.
  ASSERT_TRUE(Pump([&] { return connection_changes.size() == 2; }));
  EXPECT_EQ(connection_changes, (std::vector<bool>{true, false}));
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_EQ(log_[0], "user-interface client connected");
  EXPECT_EQ(log_[1], "user-interface client gone: the client closed the connection");
}

TEST_F(SocketMessengerTest, ASecondClientIsRefusedAndTheReasonLogged) {
  ConnectClient();
  qvtest::UiSocketClient second;
  ASSERT_TRUE(second.Connect(messenger_->socket_path()));
  // Calls PumpUntil directly because Pump serves client_ alone; here both clients have to make
  // progress while the host turns the second one away.
  ASSERT_TRUE(qvtest::PumpUntil([this](std::vector<pollfd>* fds) { messenger_->AppendPollFds(fds); },
                                [this] { messenger_->ProcessEvents(); }, {&client_, &second},
                                [&] { return second.closed_by_peer(); }));
  EXPECT_TRUE(second.frames().empty()) << "no hello for a refused client";
  ASSERT_EQ(log_.size(), 2u);
  // The first log line belongs to the accepted client, so the refusal is the second.
  EXPECT_EQ(log_[1], "user-interface client refused: a client is already connected");
  // The first one is still served.
  EXPECT_TRUE(Request(HostApiChannelName("isSupported"), Encode(EncodableValue()), 2).has_value());
}

}  // namespace
