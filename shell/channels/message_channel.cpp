/*
 * Puts the codec between value handlers and the byte messenger: incoming messages are decoded
 * before the handler runs and its answers are encoded, while Send passes reply bytes on undecoded.
 */
#include "shell/channels/message_channel.h"

#include <cstdio>
#include <memory>

namespace qv_overlays_pigeon {

void BasicMessageChannel::Send(const EncodableValue& message, BinaryReply reply) const {
  const std::vector<std::uint8_t> bytes = codec_->EncodeMessage(message);
  // `bytes` ends with this call, so the messenger must copy whatever it delivers later.
  messenger_->Send(name_, bytes.data(), bytes.size(), std::move(reply));
}

void BasicMessageChannel::SetMessageHandler(MessageHandler handler) const {
  if (!handler) {
    messenger_->SetMessageHandler(name_, nullptr);
    return;
  }
  // Captured as locals instead of through `this`, so the handler outlives the channel object.
  const StandardMessageCodec* codec = codec_;
  std::string name = name_;
  messenger_->SetMessageHandler(
      name_, [handler = std::move(handler), codec, name](const std::uint8_t* message,
                                                         std::size_t message_size,
                                                         BinaryReply reply) {
        std::string error;
        std::optional<EncodableValue> value = codec->TryDecodeMessage(message, message_size, &error);
        if (!value) {
          std::fprintf(stderr, "Unable to decode message on channel %s\n", name.c_str());
          reply(nullptr, 0);
          return;
        }
        // The lambda owns `reply`, so the handler may answer after it has returned.
        handler(*value, [codec, reply = std::move(reply)](const EncodableValue& answer) {
          const std::vector<std::uint8_t> bytes = codec->EncodeMessage(answer);
          reply(bytes.data(), bytes.size());
        });
      });
}

}  // namespace qv_overlays_pigeon
