/*
 * Connects the overlay host's operations to named message channels and sends the host's own events
 * the other way. SetUp registers one handler per row of the operation table; a handler decodes the
 * request, lets the row check the arguments and call the api, and encodes the outcome through an
 * Answer, which sends at most once. Failures on that path become error lists instead of leaving
 * the handler. In the other direction, OverlaysFlutterApi encodes one argument, sends it and sorts
 * the reply into success or error. Both directions tell the two apart by list length: one element
 * for success, three for an error sent from here.
 */
#include "shell/channels/host_api.h"

#include <any>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "shell/channels/pigeon_codec.h"

namespace qv_overlays_pigeon {

namespace {

// Ends with a dot because HostApiChannelName appends the operation name directly. The other side
// must build the same names, or its messages find no handler.
constexpr char kHostApiPrefix[] = "dev.flutter.pigeon.ostrelane.OverlaysHostApi.";

// A null argument: answered with its own text, like any other failure.
class NullArgument : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A request of the wrong shape (not a list, an argument missing or of another type): answered
// with the operation's name in front, so the caller learns what the operation expects.
class MalformedRequest : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Sends the answer of one request, once.
class Answer {
 public:
  // Takes over the reply callback, so the answer can only go out through this object.
  explicit Answer(BinaryReply reply) : reply_(std::move(reply)) {}

  bool sent() const { return sent_; }

  void Send(const EncodableValue& value) {
    if (sent_) return;
    // Encoding comes before the flag is set: if it throws, nothing has been sent and AnswerFailure
    // can still report the error. The flag is set before the callback runs, so an exception from
    // the callback does not lead to a second answer.
    const std::vector<std::uint8_t> bytes = ChannelCodec().EncodeMessage(value);  // may throw
    sent_ = true;
    reply_(bytes.data(), bytes.size());
  }

  // Wraps the result in a list of one element, even when the result is itself a list or null, so
  // that a success never has the length of an error.
  void Success(EncodableValue result) { Send(EncodableList{std::move(result)}); }

 private:
  BinaryReply reply_;
  bool sent_ = false;
};

// The returned reference points into `request`, which must outlive it; the handler in SetUp keeps
// the request until the operation has run. Operations without arguments do not call this and so
// accept any request that decodes.
const EncodableList& ArgList(const EncodableValue& request) {
  const auto* list = std::get_if<EncodableList>(&request);
  if (list == nullptr) throw MalformedRequest("expects a list of arguments");
  return *list;
}

[[noreturn]] void BadArgument(std::size_t i, const char* name, const char* what) {
  // Positions are counted from 1 in the text. A wrong second argument of setEnabled is answered
  // with "setEnabled: argument 2 (enabled_arg) is not a bool"; the part before the colon is added
  // in SetUp.
  throw MalformedRequest("argument " + std::to_string(i + 1) + " (" + name + ") " + what);
}

// Argument i of the request: out of range, null, or of another representation all raise.
template <typename T>
T Arg(const EncodableList& args, std::size_t i, const char* name) {
  // Must come before the element is read, since indexing a vector past its end is undefined.
  // Arguments beyond the ones an operation asks for are ignored.
  if (i >= args.size()) BadArgument(i, name, "is missing");
  const EncodableValue& element = args[i];
  // Tested before the type, because a null would otherwise be reported as a wrong type. This text
  // goes out without the operation's name in front: NullArgument is not a MalformedRequest.
  if (element.IsNull()) throw NullArgument(std::string(name) + " unexpectedly null.");
  // Bools and strings are alternatives of the codec value itself; the other argument types travel
  // inside a CustomEncodableValue.
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string>) {
    const T* value = std::get_if<T>(&element);
    if (value == nullptr) {
      BadArgument(i, name, std::is_same_v<T, bool> ? "is not a bool" : "is not a string");
    }
    return *value;
  } else {
    const auto* custom = std::get_if<CustomEncodableValue>(&element);
    // The pointer form of any_cast gives null for another type instead of throwing, so both a
    // plain value and a foreign custom type end in the same message.
    const T* value = custom != nullptr ? std::any_cast<T>(&custom->value()) : nullptr;
    if (value == nullptr) BadArgument(i, name, "has the wrong type");
    return *value;
  }
}

// For operations that return no value: an empty optional means success and is answered with a list
// holding one null.
void Finish(Answer& answer, const std::optional<FlutterError>& error) {
  if (error) {
    answer.Send(OverlaysHostApi::WrapError(*error));
  } else {
    answer.Success(EncodableValue());
  }
}

// For operations that return a value or an error; the api method's return type selects the
// overload.
template <typename T>
void Finish(Answer& answer, const ResultOrError<T>& result) {
  if (result.has_error()) {
    answer.Send(OverlaysHostApi::WrapError(result.error()));
    return;
  }
  // These types go out as plain codec values. Any other type is wrapped so that the codec writes
  // it with its own type code; a new result type therefore needs support in the codec as well.
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string> ||
                std::is_same_v<T, EncodableList>) {
    answer.Success(EncodableValue(result.value()));
  } else {
    answer.Success(CustomEncodableValue(result.value()));
  }
}

using Run = void (*)(OverlaysHostApi& api, const EncodableValue& request, Answer& answer);

// Holds only plain pointers: the lambdas in the table capture nothing and so convert to `Run`, and
// the names are string literals. The handlers may keep both for as long as the program runs.
struct Operation {
  const char* name;
  Run run;
};

// One row per channel, in the interface's order.
const Operation kOperations[kHostApiOperationCount] = {
    {"isSupported",
     [](OverlaysHostApi& api, const EncodableValue&, Answer& a) { Finish(a, api.isSupported()); }},
    {"loadConfig",
     [](OverlaysHostApi& api, const EncodableValue&, Answer& a) { Finish(a, api.loadConfig()); }},
    {"setEnabled",
     [](OverlaysHostApi& api, const EncodableValue& request, Answer& a) {
       const EncodableList& args = ArgList(request);
       // Arguments are read into constants one after the other, because the order in which the
       // operands of a single call are evaluated is unspecified. With two bad arguments, the first
       // is the one reported.
       const auto kind = Arg<OverlayKind>(args, 0, "kind_arg");
       const bool enabled = Arg<bool>(args, 1, "enabled_arg");
       Finish(a, api.setEnabled(kind, enabled));
     }},
    {"setBounds",
     [](OverlaysHostApi& api, const EncodableValue& request, Answer& a) {
       const EncodableList& args = ArgList(request);
       Finish(a, api.setBounds(Arg<OverlayBoundsMessage>(args, 0, "bounds_arg")));
     }},
    {"setStyle",
     [](OverlaysHostApi& api, const EncodableValue& request, Answer& a) {
       const EncodableList& args = ArgList(request);
       const auto kind = Arg<OverlayKind>(args, 0, "kind_arg");
       const auto style = Arg<OverlayStyleMessage>(args, 1, "style_arg");
       Finish(a, api.setStyle(kind, style));
     }},
    {"setFuelConfig",
     [](OverlaysHostApi& api, const EncodableValue& request, Answer& a) {
       const EncodableList& args = ArgList(request);
       Finish(a, api.setFuelConfig(Arg<FuelConfigMessage>(args, 0, "config_arg")));
     }},
    {"setLayoutLocked",
     [](OverlaysHostApi& api, const EncodableValue& request, Answer& a) {
       const EncodableList& args = ArgList(request);
       Finish(a, api.setLayoutLocked(Arg<bool>(args, 0, "locked_arg")));
     }},
    {"saveConfig",
     [](OverlaysHostApi& api, const EncodableValue&, Answer& a) { Finish(a, api.saveConfig()); }},
    {"listProfiles",
     [](OverlaysHostApi& api, const EncodableValue&, Answer& a) { Finish(a, api.listProfiles()); }},
    {"currentProfile",
     [](OverlaysHostApi& api, const EncodableValue&, Answer& a) {
       Finish(a, api.currentProfile());
     }},
    {"switchProfile",
     [](OverlaysHostApi& api, const EncodableValue& request, Answer& a) {
       const EncodableList& args = ArgList(request);
       Finish(a, api.switchProfile(Arg<std::string>(args, 0, "name_arg")));
     }},
    {"saveProfileAs",
     [](OverlaysHostApi& api, const EncodableValue& request, Answer& a) {
       const EncodableList& args = ArgList(request);
       Finish(a, api.saveProfileAs(Arg<std::string>(args, 0, "name_arg")));
     }},
    {"renameProfile",
     [](OverlaysHostApi& api, const EncodableValue& request, Answer& a) {
       const EncodableList& args = ArgList(request);
       // Both arguments are strings, so the type check cannot notice a swap; only the position
       // tells the old name from the new one.
       const auto from = Arg<std::string>(args, 0, "from_arg");
       const auto to = Arg<std::string>(args, 1, "to_arg");
       Finish(a, api.renameProfile(from, to));
     }},
    {"deleteProfile",
     [](OverlaysHostApi& api, const EncodableValue& request, Answer& a) {
       const EncodableList& args = ArgList(request);
       Finish(a, api.deleteProfile(Arg<std::string>(args, 0, "name_arg")));
     }},
    {"setHideAppWhileDriving",
     [](OverlaysHostApi& api, const EncodableValue& request, Answer& a) {
       const EncodableList& args = ArgList(request);
       Finish(a, api.setHideAppWhileDriving(Arg<bool>(args, 0, "enabled_arg")));
     }},
    {"setOverlayLanguage",
     [](OverlaysHostApi& api, const EncodableValue& request, Answer& a) {
       const EncodableList& args = ArgList(request);
       Finish(a, api.setOverlayLanguage(Arg<bool>(args, 0, "spanish_arg")));
     }},
    {"nativeLogin",
     [](OverlaysHostApi& api, const EncodableValue& request, Answer& a) {
       const EncodableList& args = ArgList(request);
       const auto email = Arg<std::string>(args, 0, "email_arg");
       const auto password = Arg<std::string>(args, 1, "password_arg");
       Finish(a, api.nativeLogin(email, password));
     }},
    {"nativeLoginGoogle",
     [](OverlaysHostApi& api, const EncodableValue&, Answer& a) {
       Finish(a, api.nativeLoginGoogle());
     }},
    {"nativeLogout",
     [](OverlaysHostApi& api, const EncodableValue&, Answer& a) { Finish(a, api.nativeLogout()); }},
    {"nativeAuthStatus",
     [](OverlaysHostApi& api, const EncodableValue&, Answer& a) {
       Finish(a, api.nativeAuthStatus());
     }},
    {"diagnostics",
     [](OverlaysHostApi& api, const EncodableValue&, Answer& a) { Finish(a, api.diagnostics()); }},
    {"configureUpload",
     [](OverlaysHostApi& api, const EncodableValue& request, Answer& a) {
       const EncodableList& args = ArgList(request);
       Finish(a, api.configureUpload(Arg<std::string>(args, 0, "base_url_arg")));
     }},
    {"setTrackMapGeometry",
     [](OverlaysHostApi& api, const EncodableValue& request, Answer& a) {
       const EncodableList& args = ArgList(request);
       // Only the type is checked here. The text is passed on unparsed, so judging its content is
       // up to the api.
       Finish(a, api.setTrackMapGeometry(Arg<std::string>(args, 0, "geometry_json_arg")));
     }},
    {"setTwitchChatState",
     [](OverlaysHostApi& api, const EncodableValue& request, Answer& a) {
       const EncodableList& args = ArgList(request);
       Finish(a, api.setTwitchChatState(Arg<std::string>(args, 0, "state_json_arg")));
     }},
    {"setHeartRateState",
     [](OverlaysHostApi& api, const EncodableValue& request, Answer& a) {
       const EncodableList& args = ArgList(request);
       Finish(a, api.setHeartRateState(Arg<std::string>(args, 0, "state_json_arg")));
     }},
    {"setIdealInputs",
     [](OverlaysHostApi& api, const EncodableValue& request, Answer& a) {
       const EncodableList& args = ArgList(request);
       Finish(a, api.setIdealInputs(Arg<std::string>(args, 0, "trace_json_arg")));
     }},
};

// Sends the error answer for a failure, unless an answer already went out.
void AnswerFailure(Answer& answer, std::string_view text) {
  // An exception can still arrive after the answer went out, for instance from the reply callback
  // itself; the caller then keeps the answer it has.
  if (answer.sent()) return;
  try {
    answer.Send(OverlaysHostApi::WrapError(text));
  } catch (...) {
    // Encoding two strings and a null cannot fail; nothing more to do if it did.
  }
}

}  // namespace

// Lists the same names in the same order as the operation table, but SetUp reads only the table,
// so a new operation has to be added to both and to the count. Too small a count fails to compile,
// while too large a one silently leaves null entries at the end.
const char* const kHostApiOperations[kHostApiOperationCount] = {
    "isSupported",        "loadConfig",         "setEnabled",
    "setBounds",          "setStyle",           "setFuelConfig",
    "setLayoutLocked",    "saveConfig",         "listProfiles",
    "currentProfile",     "switchProfile",      "saveProfileAs",
    "renameProfile",      "deleteProfile",      "setHideAppWhileDriving",
    "setOverlayLanguage", "nativeLogin",        "nativeLoginGoogle",
    "nativeLogout",       "nativeAuthStatus",   "diagnostics",
    "configureUpload",    "setTrackMapGeometry", "setTwitchChatState",
    "setHeartRateState",  "setIdealInputs",
};

std::string HostApiChannelName(std::string_view operation, const std::string& suffix) {
  std::string name = kHostApiPrefix;
  name += operation;
  // With the suffix "a", setEnabled becomes the prefix followed by "setEnabled.a"; without a
  // suffix no dot is added.
  if (!suffix.empty()) name += "." + suffix;
  return name;
}

const StandardMessageCodec& OverlaysHostApi::GetCodec() { return ChannelCodec(); }

// Registers all operations, or removes their handlers when `api` is null. Removal needs the same
// suffix as the registration, since the suffix is part of each channel name. The handlers keep the
// bare `api` pointer, so it must stay alive until they have been removed or replaced.
void OverlaysHostApi::SetUp(BinaryMessenger* messenger, OverlaysHostApi* api,
                            const std::string& message_channel_suffix) {
  for (std::size_t slot = 0; slot < kHostApiOperationCount; ++slot) {
    const Operation& op = kOperations[slot];
    const std::string channel = HostApiChannelName(op.name, message_channel_suffix);
    if (api == nullptr) {
      messenger->SetMessageHandler(channel, nullptr);
      continue;
    }
    const Run run = op.run;
    const char* name = op.name;
    messenger->SetMessageHandler(
        channel, [api, run, name](const std::uint8_t* message, std::size_t message_size,
                                  BinaryReply reply) {
          // The answer lives on the stack of the handler: each operation has to finish it before
          // returning, and nothing can be answered later.
          Answer answer(std::move(reply));
          try {
            // A request that does not decode is answered like any other malformed one.
            const EncodableValue request = ChannelCodec().DecodeMessage(message, message_size);
            run(*api, request, answer);
          } catch (const MalformedRequest& e) {
            // MalformedRequest is also a std::exception, so this clause has to stand before the
            // general one, or the operation's name would be lost.
            AnswerFailure(answer, std::string(name) + ": " + e.what());
          } catch (const std::exception& e) {
            // Takes null arguments, requests that fail to decode with an exception, and standard
            // exceptions thrown by the api or by encoding its result.
            AnswerFailure(answer, e.what());
          } catch (...) {
            // Catches thrown objects of other types, so that they do not travel on into the
            // messenger's loop.
            AnswerFailure(answer, "unknown failure");
          }
        });
  }
}

EncodableValue OverlaysHostApi::WrapError(const FlutterError& error) {
  // The order is code, message, details; HandleReply reads error lists in the same order.
  return EncodableList{EncodableValue(error.code()), EncodableValue(error.message()),
                       error.details()};
}

EncodableValue OverlaysHostApi::WrapError(std::string_view error_message) {
  // The text takes the place of the code and the message is the fixed word "Error", for example
  // "setBounds: expects a list of arguments", "Error", null.
  return EncodableList{EncodableValue(std::string(error_message)), EncodableValue("Error"),
                       EncodableValue()};
}

// ---- OverlaysFlutterApi ----

OverlaysFlutterApi::OverlaysFlutterApi(BinaryMessenger* messenger)
    : OverlaysFlutterApi(messenger, std::string()) {}

// The dot is stored along with the suffix, so Send can simply append it; without a suffix nothing
// is appended.
OverlaysFlutterApi::OverlaysFlutterApi(BinaryMessenger* messenger,
                                       std::string message_channel_suffix)
    : messenger_(messenger),
      message_channel_suffix_(message_channel_suffix.empty() ? std::string()
                                                             : "." + message_channel_suffix) {}

const StandardMessageCodec& OverlaysFlutterApi::GetCodec() { return ChannelCodec(); }

FlutterError OverlaysFlutterApi::CreateConnectionError(const std::string& channel_name) {
  return FlutterError("channel-error",
                      "Unable to establish connection on channel: '" + channel_name + "'.",
                      EncodableValue(std::string()));
}

void OverlaysFlutterApi::onOverlayMoved(const OverlayBoundsMessage& bounds,
                                        std::function<void()>&& on_success,
                                        std::function<void(const FlutterError&)>&& on_error) {
  // Wrapped as a custom value so that the codec writes it as one of its own message types.
  Send(kOnOverlayMovedChannel, CustomEncodableValue(bounds), std::move(on_success),
       std::move(on_error));
}

void OverlaysFlutterApi::onAuthChanged(const AuthStatusMessage& status,
                                       std::function<void()>&& on_success,
                                       std::function<void(const FlutterError&)>&& on_error) {
  Send(kOnAuthChangedChannel, CustomEncodableValue(status), std::move(on_success),
       std::move(on_error));
}

// Encoding happens before anything is sent. If it throws, the exception reaches the caller and
// neither callback runs.
void OverlaysFlutterApi::Send(const std::string& base_channel, EncodableValue argument,
                              std::function<void()>&& on_success,
                              std::function<void(const FlutterError&)>&& on_error) {
  std::string channel_name = base_channel + message_channel_suffix_;
  const std::vector<std::uint8_t> bytes =
      ChannelCodec().EncodeMessage(EncodableList{std::move(argument)});
  // The callbacks are shared by the closure's copies and run at most once.
  struct Callbacks {
    std::string channel_name;
    std::function<void()> on_success;
    std::function<void(const FlutterError&)> on_error;
    bool done = false;
  };
  // A std::function must be copyable, and each copy has to see the same `done` flag, hence the
  // shared pointer. The closure does not hold `this`, so a reply may arrive after the
  // OverlaysFlutterApi is gone.
  auto callbacks = std::make_shared<Callbacks>();
  callbacks->channel_name = channel_name;
  callbacks->on_success = std::move(on_success);
  callbacks->on_error = std::move(on_error);
  // `bytes` ends with this method, so the messenger must have taken what it needs before its Send
  // returns.
  messenger_->Send(channel_name, bytes.data(), bytes.size(),
                   [callbacks](const std::uint8_t* reply, std::size_t reply_size) {
                     if (callbacks->done) return;
                     // Set before the callbacks run, so a second reply arriving from within one of
                     // them is ignored.
                     callbacks->done = true;
                     HandleReply(callbacks->channel_name, reply, reply_size,
                                 callbacks->on_success, callbacks->on_error);
                   });
}

void OverlaysFlutterApi::HandleReply(const std::string& channel_name, const std::uint8_t* reply,
                                     std::size_t reply_size,
                                     const std::function<void()>& on_success,
                                     const std::function<void(const FlutterError&)>& on_error) {
  const auto fail = [&](const FlutterError& error) {
    // Callers may pass an empty callback; calling an empty std::function would throw.
    if (on_error) on_error(error);
  };
  std::string decode_error;
  const std::optional<EncodableValue> value =
      ChannelCodec().TryDecodeMessage(reply, reply_size, &decode_error);
  // Bytes that cannot be decoded are kept apart from a missing connection: the other side did
  // answer, and the decoder's text says what was wrong.
  if (!value) {
    fail(FlutterError("reply-error",
                      "Unable to decode the reply on channel '" + channel_name + "': " +
                          decode_error,
                      EncodableValue()));
    return;
  }
  const auto* list = std::get_if<EncodableList>(&*value);
  // A handler's answer is a list, so any other value, such as null, is taken to mean that nobody
  // handled the message.
  if (list == nullptr) {
    fail(CreateConnectionError(channel_name));
    return;
  }
  // Two or more elements mean an error. With none or one the call counts as a success, and the
  // element's value is not looked at.
  if (list->size() >= 2) {
    const auto* code = std::get_if<std::string>(&(*list)[0]);
    const auto* message = std::get_if<std::string>(&(*list)[1]);
    if (code == nullptr || message == nullptr) {
      fail(FlutterError("reply-error", "Malformed error reply on channel '" + channel_name + "'.",
                        EncodableValue()));
      return;
    }
    // The details are optional: a list of only code and message gives an error with null details.
    fail(FlutterError(*code, *message, list->size() >= 3 ? (*list)[2] : EncodableValue()));
    return;
  }
  if (on_success) on_success();
}

}  // namespace qv_overlays_pigeon
