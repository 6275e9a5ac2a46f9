// The request channels and the notifications, driven through the in-memory messenger pair the
// way the user interface drives them: encoded requests in, encoded replies out.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "shell/channels/host_api.h"
#include "shell/channels/loopback_messenger.h"
#include "shell/channels/pigeon_codec.h"
#include "tests/shell/codec_samples.h"
#include "tests/shell/recording_host_api.h"

namespace {

using namespace qv_overlays_pigeon;
using qvtest::SampleBounds;
using qvtest::SampleSnapshot;
using qvtest::SampleStyle;
using qvtest::Call;
using qvtest::RecordingApi;
using qvtest::SampleFuel;
using qvtest::SampleAuth;
using qvtest::SampleDiagnostics;
using qvtest::Kind;
using qvtest::Str;

// What came back for one request: the decoded reply, or nothing for an empty reply.
struct Reply {
  // Counts callback runs, so a request left unanswered (0) and one answered twice (2) both fail
  // the check in SendBytes.
  int count = 0;
  std::vector<std::uint8_t> bytes;
  // Keeps an empty reply apart from a decoded one: no bytes give nullopt, which compares unequal
  // to any expected EncodableValue, so tests can compare the optional directly without unwrapping
  // it first.
  std::optional<EncodableValue> value() const {
    if (bytes.empty()) return std::nullopt;
    return ChannelCodec().DecodeMessage(bytes);
  }
};

// gtest builds a new fixture object for each test, so handlers, recorded calls and scripted
// failures do not carry over. The recorder is registered on the host end of the pair, and requests
// leave from the other end.
class HostApiTest : public ::testing::Test {
 protected:
  void SetUp() override { OverlaysHostApi::SetUp(&pair_.host(), &api_); }

  // Sends raw bytes, so tests can also deliver requests that do not decode. The callback writes
  // into the local `reply` by reference, which is why the queue has to be drained before the
  // function returns; a callback that ran later would write into a dead object.
  Reply SendBytes(const std::string& op, const std::vector<std::uint8_t>& bytes) {
    Reply reply;
    pair_.ui().Send(HostApiChannelName(op), bytes.data(), bytes.size(),
                    [&reply](const std::uint8_t* data, std::size_t size) {
                      ++reply.count;
                      reply.bytes.assign(data, data + size);
                    });
    pair_.RunUntilIdle();
    EXPECT_EQ(reply.count, 1) << op << ": every request is answered exactly once";
    return reply;
  }
  Reply Send(const std::string& op, const EncodableValue& request) {
    return SendBytes(op, ChannelCodec().EncodeMessage(request));
  }

  LoopbackMessengerPair pair_;
  RecordingApi api_;
};

// The success envelope is a list of one element. An operation without a result still answers a
// list, holding a null, so Ok({}) is [null] and not an empty reply.
EncodableValue Ok(EncodableValue result) { return EncodableList{std::move(result)}; }
// The envelope of an exception: its text comes first, in the place where a FlutterError has its
// code, then the word Error, then null details.
EncodableValue Err(const std::string& text) {
  return EncodableList{EncodableValue(text), Str("Error"), EncodableValue()};
}

// ---- the 26 channels ----

struct OperationCase {
  const char* op;
  EncodableList args;     // the request's arguments (also what the operation must receive)
  EncodableValue result;  // the success reply's element
};

// Entries stand in the order of kHostApiOperations, because the first test compares both by index.
// The results are not handed to the recorder, so they must equal what RecordingApi answers on its
// own. In an entry, {} as arguments is an empty list and {} as result is a null value.
std::vector<OperationCase> AllOperations() {
  const EncodableValue snapshot = CustomEncodableValue(SampleSnapshot());
  return {
      {"isSupported", {}, true},
      {"loadConfig", {}, snapshot},
      {"setEnabled", {Kind(3), true}, {}},
      {"setBounds", {CustomEncodableValue(SampleBounds(7))}, {}},
      {"setStyle", {Kind(4), CustomEncodableValue(SampleStyle(4))}, {}},
      {"setFuelConfig", {CustomEncodableValue(SampleFuel())}, {}},
      {"setLayoutLocked", {true}, {}},
      {"saveConfig", {}, {}},
      {"listProfiles", {}, EncodableList{Str("Default"), Str("Night")}},
      {"currentProfile", {}, Str("Night")},
      {"switchProfile", {Str("Night")}, snapshot},
      {"saveProfileAs", {Str("Día de lluvia")},
       CustomEncodableValue(OverlaysSnapshotMessage(false, {}, true))},
      {"renameProfile", {Str("Night"), Str("Noche")}, {}},
      {"deleteProfile", {Str("Noche")}, {}},
      {"setHideAppWhileDriving", {false}, {}},
      {"setOverlayLanguage", {true}, {}},
      {"nativeLogin", {Str("ana@example.com"), Str("pässword")}, {}},
      {"nativeLoginGoogle", {}, {}},
      {"nativeLogout", {}, {}},
      {"nativeAuthStatus", {}, CustomEncodableValue(SampleAuth())},
      {"diagnostics", {}, CustomEncodableValue(SampleDiagnostics())},
      {"configureUpload", {Str("https://api.example.com")}, {}},
      {"setTrackMapGeometry", {Str(R"({"points":[[0,0],[1,1]]})")}, {}},
      {"setTwitchChatState", {Str(R"({"messages":[]})")}, {}},
      {"setHeartRateState", {Str(R"({"bpm":150})")}, {}},
      {"setIdealInputs", {Str(R"({"trackId":219})")}, {}},
  };
}

// Checks both directions for each operation. A channel wired to its neighbour's operation would
// show up in the recorded name, even where the replies are alike.
TEST_F(HostApiTest, EveryOperationReceivesItsArgumentsAndAnswersItsResult) {
  const auto cases = AllOperations();
  // ASSERT rather than EXPECT, since the loop indexes kHostApiOperations with the same i and a
  // longer case list would read past its end.
  ASSERT_EQ(cases.size(), kHostApiOperationCount);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.op);
    EXPECT_STREQ(kHostApiOperations[i], c.op);
    EXPECT_EQ(HostApiChannelName(c.op), std::string("dev.flutter.pigeon.ostrelane.OverlaysHostApi.") + c.op);
    api_.calls.clear();
    const Reply reply = Send(c.op, EncodableValue(c.args));
    ASSERT_EQ(api_.calls.size(), 1u);
    EXPECT_EQ(api_.calls[0].op, c.op);
    EXPECT_EQ(api_.calls[0].args, c.args);
    EXPECT_EQ(reply.value(), Ok(c.result));
  }
}

// A returned FlutterError keeps its three parts: code, message and details. A thrown exception has
// just a text, so the reply is [text, "Error", null].
TEST_F(HostApiTest, OperationErrorsAndExceptionsBecomeErrorReplies) {
  for (const auto& c : AllOperations()) {
    SCOPED_TRACE(c.op);
    api_.errors.clear();
    api_.throws.clear();
    api_.errors.emplace(c.op, FlutterError("name_taken", "A profile named Night exists.",
                                           EncodableList{Str("Night")}));
    EXPECT_EQ(Send(c.op, EncodableValue(c.args)).value(),
              EncodableValue(EncodableList{Str("name_taken"), Str("A profile named Night exists."),
                                           EncodableList{Str("Night")}}));
    // The error entry from above is still in place, so this part also relies on the recorder
    // looking at `throws` before `errors`.
    api_.throws.emplace(c.op, "overlay kind 40 is out of range");
    EXPECT_EQ(Send(c.op, EncodableValue(c.args)).value(), Err("overlay kind 40 is out of range"));
  }
}

// Looks at the raw bytes, because comparing decoded values would not show which type code was
// sent.
TEST_F(HostApiTest, ResultsTravelAsTheirOwnTypes) {
  // The snapshot is one custom value of code 136 inside a one-element list.
  const Reply reply = Send("loadConfig", EncodableValue());
  ASSERT_GE(reply.bytes.size(), 3u);
  EXPECT_EQ(reply.bytes[0], 12);   // list
  EXPECT_EQ(reply.bytes[1], 1);    // of one element
  EXPECT_EQ(reply.bytes[2], 136);  // the snapshot's type code
  // Operations without arguments take any request value, even a bare string.
  EXPECT_EQ(Send("isSupported", Str("anything")).value(), Ok(true));
}

// ---- malformed requests ----

// Every argument of every operation with arguments, replaced by null in turn.
TEST_F(HostApiTest, NullArgumentsAreNamedAndStopBeforeTheOperation) {
  // Argument names as they appear in the replies, by position. Operations without arguments are
  // left out because the loop skips them; one that has arguments but no entry makes names.at
  // throw, so a new operation needs its names here.
  const std::map<std::string, std::vector<const char*>> names = {
      {"setEnabled", {"kind_arg", "enabled_arg"}},
      {"setBounds", {"bounds_arg"}},
      {"setStyle", {"kind_arg", "style_arg"}},
      {"setFuelConfig", {"config_arg"}},
      {"setLayoutLocked", {"locked_arg"}},
      {"switchProfile", {"name_arg"}},
      {"saveProfileAs", {"name_arg"}},
      {"renameProfile", {"from_arg", "to_arg"}},
      {"deleteProfile", {"name_arg"}},
      {"setHideAppWhileDriving", {"enabled_arg"}},
      {"setOverlayLanguage", {"spanish_arg"}},
      {"nativeLogin", {"email_arg", "password_arg"}},
      {"configureUpload", {"base_url_arg"}},
      {"setTrackMapGeometry", {"geometry_json_arg"}},
      {"setTwitchChatState", {"state_json_arg"}},
      {"setHeartRateState", {"state_json_arg"}},
      {"setIdealInputs", {"trace_json_arg"}},
  };
  int checked = 0;
  for (const auto& c : AllOperations()) {
    if (c.args.empty()) continue;
    const auto& arg_names = names.at(c.op);
    ASSERT_EQ(arg_names.size(), c.args.size()) << c.op;
    for (std::size_t i = 0; i < c.args.size(); ++i) {
      SCOPED_TRACE(std::string(c.op) + " argument " + std::to_string(i));
      // Starts from the valid list and nulls one position, so the other arguments are good and the
      // reply must name this one. For renameProfile, i = 1 sends ["Night", null] and expects
      // "to_arg unexpectedly null."
      EncodableList request = c.args;
      request[i] = EncodableValue();
      api_.calls.clear();
      EXPECT_EQ(Send(c.op, EncodableValue(request)).value(),
                Err(std::string(arg_names[i]) + " unexpectedly null."));
      EXPECT_TRUE(api_.calls.empty());
      ++checked;
    }
  }
  // 17 operations have arguments and four of them (setEnabled, setStyle, renameProfile,
  // nativeLogin) have two: 13 + 2 * 4 = 21. The total guards against a loop that skipped cases.
  EXPECT_EQ(checked, 21);
}

// Covers a request that is not a list, a missing element and an element of the wrong type. Unlike
// the reply to a null, these replies begin with the operation's name and give the argument's
// position counted from 1.
TEST_F(HostApiTest, WronglyShapedRequestsAreRefusedWithoutCallingTheOperation) {
  const EncodableValue bounds = CustomEncodableValue(SampleBounds(3));
  const EncodableValue style = CustomEncodableValue(SampleStyle(3));
  struct Case {
    const char* what;
    const char* op;
    EncodableValue request;
    const char* text;  // the answer names the operation and what it expects
  };
  // Values are not converted: 1 is refused for a bool in both integer widths, and a plain integer
  // 3 is refused where a kind is expected, since a kind travels as its own custom type. With
  // several elements missing, the first is reported, as in the empty renameProfile request.
  const Case cases[] = {
      {"request not a list", "setEnabled", Str("3, true"), "setEnabled: expects a list of arguments"},
      {"list too short", "setEnabled", EncodableList{Kind(3)},
       "setEnabled: argument 2 (enabled_arg) is missing"},
      {"empty list", "renameProfile", EncodableList{}, "renameProfile: argument 1 (from_arg) is missing"},
      {"bounds missing", "setBounds", EncodableList{}, "setBounds: argument 1 (bounds_arg) is missing"},
      {"integer for a bool", "setLayoutLocked", EncodableList{std::int64_t{1}},
       "setLayoutLocked: argument 1 (locked_arg) is not a bool"},
      {"32-bit integer for a bool", "setEnabled", EncodableList{Kind(3), std::int32_t{1}},
       "setEnabled: argument 2 (enabled_arg) is not a bool"},
      {"string for a bool", "setOverlayLanguage", EncodableList{Str("true")},
       "setOverlayLanguage: argument 1 (spanish_arg) is not a bool"},
      {"bool for a string", "deleteProfile", EncodableList{true},
       "deleteProfile: argument 1 (name_arg) is not a string"},
      {"integer for a kind", "setEnabled", EncodableList{std::int64_t{3}, true},
       "setEnabled: argument 1 (kind_arg) has the wrong type"},
      {"bounds for a kind", "setStyle", EncodableList{bounds, style},
       "setStyle: argument 1 (kind_arg) has the wrong type"},
      {"kind for a style", "setStyle", EncodableList{Kind(3), Kind(3)},
       "setStyle: argument 2 (style_arg) has the wrong type"},
      {"style for bounds", "setBounds", EncodableList{style},
       "setBounds: argument 1 (bounds_arg) has the wrong type"},
      {"list for a message", "setFuelConfig", EncodableList{EncodableList{}},
       "setFuelConfig: argument 1 (config_arg) has the wrong type"},
      {"second argument wrong", "nativeLogin", EncodableList{Str("a@b.c"), std::int64_t{5}},
       "nativeLogin: argument 2 (password_arg) is not a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    api_.calls.clear();
    const auto reply = Send(c.op, c.request).value();
    ASSERT_TRUE(reply.has_value());
    const auto* list = std::get_if<EncodableList>(&*reply);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0], Str(c.text));
    EXPECT_EQ((*list)[1], Str("Error"));
    EXPECT_TRUE((*list)[2].IsNull());
    EXPECT_TRUE(api_.calls.empty());
  }
}

TEST_F(HostApiTest, ExtraElementsAreIgnored) {
  EXPECT_EQ(Send("setLayoutLocked", EncodableList{true, Str("extra")}).value(), Ok({}));
  ASSERT_EQ(api_.calls.size(), 1u);
  EXPECT_EQ(api_.calls[0].args, EncodableList{true});
}

TEST_F(HostApiTest, KindsOutsideTheTableReachTheOperation) {
  // The channel does not judge the kind; the host refuses it (here: by throwing).
  api_.throws.emplace("setBounds", "invalid overlay kind 40");
  // Kind 40 passes encoding and decoding, and the recorder logs the call before it throws, which
  // the size check below depends on.
  EXPECT_EQ(Send("setBounds", EncodableList{CustomEncodableValue(SampleBounds(40))}).value(),
            Err("invalid overlay kind 40"));
  ASSERT_EQ(api_.calls.size(), 1u);
}

TEST_F(HostApiTest, BytesThatDoNotDecodeAreAnsweredWithAnError) {
  // A bounds message whose list is one element short, a truncated message, trailing bytes.
  std::vector<std::uint8_t> short_bounds = ChannelCodec().EncodeMessage(
      EncodableList{EncodableValue(EncodableList{Kind(3), 1.0, 2.0, 3.0})});
  short_bounds[2] = 130;  // the inner list becomes a bounds message of four fields
  // `{12, 2, 7, 200}` announces a list of two and then a string of 200 bytes, but ends there. `{0,
  // 0}` is a complete null followed by one byte too many.
  const std::vector<std::vector<std::uint8_t>> cases = {
      short_bounds,
      {12, 2, 7, 200},
      {0, 0},
  };
  for (const auto& bytes : cases) {
    SCOPED_TRACE(qvtest::Hex(bytes));
    const auto reply = SendBytes("setBounds", bytes).value();
    ASSERT_TRUE(reply.has_value());
    const auto* list = std::get_if<EncodableList>(&*reply);
    ASSERT_TRUE(list != nullptr && list->size() == 3);
    EXPECT_EQ((*list)[1], Str("Error"));
  }
  EXPECT_TRUE(api_.calls.empty());
}

// The first loop proves that handlers were there; without it the second would pass even if SetUp
// had registered none.
TEST_F(HostApiTest, SetUpWithoutAnApiRemovesEveryHandler) {
  for (const char* op : kHostApiOperations) {
    EXPECT_TRUE(pair_.HasHandler(pair_.host(), HostApiChannelName(op))) << op;
  }
  OverlaysHostApi::SetUp(&pair_.host(), nullptr);
  for (const char* op : kHostApiOperations) {
    EXPECT_FALSE(pair_.HasHandler(pair_.host(), HostApiChannelName(op))) << op;
  }
  EXPECT_FALSE(Send("isSupported", EncodableValue()).value().has_value());  // empty reply
  EXPECT_TRUE(api_.calls.empty());
}

TEST_F(HostApiTest, SuffixIsAppendedAfterAFullStop) {
  OverlaysHostApi::SetUp(&pair_.host(), &api_, "second");
  EXPECT_TRUE(pair_.HasHandler(pair_.host(),
                               "dev.flutter.pigeon.ostrelane.OverlaysHostApi.isSupported.second"));
}

// ---- notifications ----

struct Outcome {
  // Successes are counted and errors kept, so that a reply which triggers both callbacks, or none,
  // can be told from a correct one.
  int successes = 0;
  std::vector<FlutterError> errors;
};

// Passes a reply to HandleReply as though it had come in on channel "ch". The lambdas refer to the
// local `out`, and the sum check requires that exactly one of the two callbacks has run by the
// time HandleReply returns.
Outcome Handle(const std::vector<std::uint8_t>& reply) {
  Outcome out;
  OverlaysFlutterApi::HandleReply(
      "ch", reply.data(), reply.size(), [&] { ++out.successes; },
      [&](const FlutterError& e) { out.errors.push_back(e); });
  EXPECT_EQ(out.successes + static_cast<int>(out.errors.size()), 1);
  return out;
}

// The reply's shape decides: lists of zero or one element count as success, lists of two or three
// as an error whose missing details become null. No bytes, or a value that is not a list, is a
// connection error.
TEST(OverlaysFlutterApiTest, RepliesBecomeExactlyOneCallback) {
  const auto& codec = ChannelCodec();
  struct Case {
    const char* what;
    std::vector<std::uint8_t> reply;
    std::optional<FlutterError> error;  // none: success
  };
  const Case cases[] = {
      {"no reply", {}, OverlaysFlutterApi::CreateConnectionError("ch")},
      {"not a list", codec.EncodeMessage(Str("ok")), OverlaysFlutterApi::CreateConnectionError("ch")},
      {"[null]", codec.EncodeMessage(EncodableList{EncodableValue()}), std::nullopt},
      {"[]", codec.EncodeMessage(EncodableList{}), std::nullopt},
      {"error of three", codec.EncodeMessage(EncodableList{Str("bad"), Str("went wrong"), {}}),
       FlutterError("bad", "went wrong", {})},
      {"error with details",
       codec.EncodeMessage(EncodableList{Str("bad"), Str("m"), EncodableList{std::int64_t{7}}}),
       FlutterError("bad", "m", EncodableList{std::int64_t{7}})},
      {"error of two", codec.EncodeMessage(EncodableList{Str("bad"), Str("m")}),
       FlutterError("bad", "m", {})},
      {"code not a string", codec.EncodeMessage(EncodableList{std::int64_t{1}, Str("m"), {}}),
       FlutterError("reply-error", "Malformed error reply on channel 'ch'.", {})},
      {"bytes that do not decode", {12, 5}, FlutterError("reply-error")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome out = Handle(c.reply);
    if (!c.error) {
      EXPECT_EQ(out.successes, 1);
      continue;
    }
    ASSERT_EQ(out.errors.size(), 1u);
    EXPECT_EQ(out.errors[0].code(), c.error->code());
    // An expected error with an empty message means the text is left open; this is used for bytes
    // that do not decode, where just the code and the details are compared.
    if (!c.error->message().empty()) {
      EXPECT_EQ(out.errors[0].message(), c.error->message());
    }
    EXPECT_EQ(out.errors[0].details(), c.error->details());
  }
  const FlutterError connection = OverlaysFlutterApi::CreateConnectionError("ch");
  // The table above takes its expected value from CreateConnectionError itself and would follow a
  // change in it, so the text is spelled out here.
  EXPECT_EQ(connection.message(), "Unable to establish connection on channel: 'ch'.");
  EXPECT_EQ(connection.details(), Str(""));
}

TEST(OverlaysFlutterApiTest, NotificationsCarryTheirMessageOnTheirChannel) {
  LoopbackMessengerPair pair;
  OverlaysFlutterApi api(&pair.host());
  std::vector<std::pair<std::string, EncodableValue>> received;
  for (const char* channel :
       {OverlaysFlutterApi::kOnOverlayMovedChannel, OverlaysFlutterApi::kOnAuthChangedChannel}) {
    // `channel` is captured by value because the loop variable is gone when the handler runs,
    // while `received` is shared by both handlers and shows the order of arrival.
    pair.ui().SetMessageHandler(channel, [&received, channel](const std::uint8_t* data,
                                                              std::size_t size, BinaryReply reply) {
      received.emplace_back(channel, ChannelCodec().DecodeMessage(data, size));
      const auto bytes = ChannelCodec().EncodeMessage(EncodableList{EncodableValue()});
      reply(bytes.data(), bytes.size());
    });
  }
  Outcome out;
  const auto success = [&] { ++out.successes; };
  const auto error = [&](const FlutterError& e) { out.errors.push_back(e); };
  api.onOverlayMoved(SampleBounds(9), success, error);
  api.onAuthChanged(SampleAuth(), success, error);
  // Both messages are queued until RunUntilIdle, so a caller's callback cannot run while the
  // caller is still inside onOverlayMoved.
  EXPECT_EQ(out.successes, 0) << "nothing runs from inside the send";
  pair.RunUntilIdle();
  EXPECT_EQ(out.successes, 2);
  EXPECT_TRUE(out.errors.empty());
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].first, "dev.flutter.pigeon.ostrelane.OverlaysFlutterApi.onOverlayMoved");
  EXPECT_EQ(received[0].second, EncodableValue(EncodableList{CustomEncodableValue(SampleBounds(9))}));
  EXPECT_EQ(received[1].first, "dev.flutter.pigeon.ostrelane.OverlaysFlutterApi.onAuthChanged");
  EXPECT_EQ(received[1].second, EncodableValue(EncodableList{CustomEncodableValue(SampleAuth())}));
}

// With no handler on the other end the error callback must still run, so a sender is not left
// waiting for an answer.
TEST(OverlaysFlutterApiTest, NoListenerIsAConnectionErrorNamingTheChannel) {
  LoopbackMessengerPair pair;
  OverlaysFlutterApi api(&pair.host());
  Outcome out;
  api.onOverlayMoved(SampleBounds(1), [&] { ++out.successes; },
                     [&](const FlutterError& e) { out.errors.push_back(e); });
  pair.RunUntilIdle();
  ASSERT_EQ(out.errors.size(), 1u);
  EXPECT_EQ(out.successes, 0);
  EXPECT_EQ(out.errors[0].code(), "channel-error");
  EXPECT_EQ(out.errors[0].message(),
            "Unable to establish connection on channel: "
            "'dev.flutter.pigeon.ostrelane.OverlaysFlutterApi.onOverlayMoved'.");
}

TEST(LoopbackMessengerTest, AHandlerThatNeverAnswersStillGetsItsSenderAnEmptyReply) {
  LoopbackMessengerPair pair;
  // Drops the reply function uncalled. The pair has to notice this and answer in its place, since
  // the sender would otherwise wait without end.
  pair.ui().SetMessageHandler("c", [](const std::uint8_t*, std::size_t, BinaryReply) {});
  int replies = 0;
  // Starts at a value that differs from the expected 0, so 0 at the end proves that the callback
  // wrote it.
  std::size_t size = 99;
  pair.host().Send("c", nullptr, 0, [&](const std::uint8_t*, std::size_t n) {
    ++replies;
    size = n;
  });
  pair.RunUntilIdle();
  EXPECT_EQ(replies, 1);
  EXPECT_EQ(size, 0u);
}

}  // namespace
