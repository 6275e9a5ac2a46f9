#pragma once
// The byte-level link between the host and the user interface: named channels, each with at
// most one handler on the receiving side. Everything runs on the UI thread: handlers and reply
// callbacks are called from that thread's loop, never from inside Send.
//
// An empty reply (no bytes) means "no handler on the other side" (or the other side is gone).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace qv_overlays_pigeon {

// Called once with the reply bytes (possibly none).
using BinaryReply = std::function<void(const std::uint8_t* reply, std::size_t reply_size)>;

// Called for each message that arrives on a channel; `reply` must be called exactly once, now
// or later (on the UI thread). A transport answers with an empty reply when a handler drops
// `reply` without calling it.
using BinaryMessageHandler =
    std::function<void(const std::uint8_t* message, std::size_t message_size, BinaryReply reply)>;

class BinaryMessenger {
 public:
  virtual ~BinaryMessenger() = default;

  // Sends `message` on `channel` and returns at once. `reply`, when given, is called exactly
  // once later with the other side's answer; a null `reply` means no answer is wanted.
  virtual void Send(const std::string& channel, const std::uint8_t* message,
                    std::size_t message_size, BinaryReply reply = nullptr) = 0;

  // Sets the handler of `channel`, replacing any earlier one; a null handler removes it.
  virtual void SetMessageHandler(const std::string& channel, BinaryMessageHandler handler) = 0;
};

}  // namespace qv_overlays_pigeon
