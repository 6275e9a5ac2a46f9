#pragma once
// Two BinaryMessenger ends joined in memory, for tests: what one end sends reaches the other
// end's handler. Nothing is delivered from inside Send; RunUntilIdle() delivers every queued
// message and reply, in order, on the calling thread.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "shell/channels/binary_messenger.h"

namespace qv_overlays_pigeon {

class LoopbackMessengerPair {
 public:
  LoopbackMessengerPair();
  LoopbackMessengerPair(const LoopbackMessengerPair&) = delete;
  LoopbackMessengerPair& operator=(const LoopbackMessengerPair&) = delete;

  // The host's end and the user interface's end.
  BinaryMessenger& host() { return host_; }
  BinaryMessenger& ui() { return ui_; }

  // Delivers queued work until none is left; returns how many items ran.
  std::size_t RunUntilIdle();

  // True when `end` has a handler for `channel`.
  bool HasHandler(const BinaryMessenger& end, const std::string& channel) const;

 private:
  class End final : public BinaryMessenger {
   public:
    End(LoopbackMessengerPair* pair) : pair_(pair) {}
    void Send(const std::string& channel, const std::uint8_t* message, std::size_t message_size,
              BinaryReply reply) override;
    void SetMessageHandler(const std::string& channel, BinaryMessageHandler handler) override;

    LoopbackMessengerPair* pair_;
    End* peer_ = nullptr;
    std::map<std::string, BinaryMessageHandler> handlers_;
  };

  End host_;
  End ui_;
  std::deque<std::function<void()>> queue_;
};

}  // namespace qv_overlays_pigeon
