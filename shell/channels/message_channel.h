#pragma once
// A named channel that carries codec values over a BinaryMessenger.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "shell/channels/binary_messenger.h"
#include "shell/channels/encodable_value.h"
#include "shell/channels/standard_codec.h"

namespace qv_overlays_pigeon {

// Answers one message with a value (encoded with the channel's codec).
using MessageReply = std::function<void(const EncodableValue& reply)>;
using MessageHandler = std::function<void(const EncodableValue& message, MessageReply reply)>;

class BasicMessageChannel {
 public:
  // The messenger and the codec must outlive every handler set through this channel.
  BasicMessageChannel(BinaryMessenger* messenger, std::string name,
                      const StandardMessageCodec* codec)
      : messenger_(messenger), name_(std::move(name)), codec_(codec) {}

  const std::string& name() const { return name_; }

  // Sends the encoded value; `reply` gets the raw reply bytes (empty: no handler).
  void Send(const EncodableValue& message, BinaryReply reply = nullptr) const;

  // Sets (or, with a null handler, removes) the channel's handler. A message that cannot be
  // decoded is written to the error stream as "Unable to decode message on channel <name>"
  // and answered with an empty reply; the handler does not see it.
  void SetMessageHandler(MessageHandler handler) const;

 private:
  BinaryMessenger* messenger_;
  std::string name_;
  const StandardMessageCodec* codec_;
};

}  // namespace qv_overlays_pigeon
