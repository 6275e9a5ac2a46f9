/*
 * Turns sends between two in-memory ends into closures on one shared queue. Send queues a
 * delivery, the delivery runs the peer's handler, and the answer is queued in turn, so a request
 * with a reply callback takes two items of RunUntilIdle. Handlers and replies therefore run only
 * from that loop.
 */
#include "shell/channels/loopback_messenger.h"

#include <memory>
#include <utility>

namespace qv_overlays_pigeon {

LoopbackMessengerPair::LoopbackMessengerPair() : host_(this), ui_(this) {
  host_.peer_ = &ui_;
  ui_.peer_ = &host_;
}

void LoopbackMessengerPair::End::Send(const std::string& channel, const std::uint8_t* message,
                                      std::size_t message_size, BinaryReply reply) {
  // Copied because delivery happens after Send has returned, when the caller's buffer may be gone.
  std::vector<std::uint8_t> bytes(message, message + message_size);
  End* receiver = peer_;
  LoopbackMessengerPair* pair = pair_;
  pair_->queue_.push_back([receiver, pair, channel, bytes = std::move(bytes),
                           reply = std::move(reply)]() mutable {
    // Looked up at delivery, so a handler set after Send but before this item runs still gets the
    // message.
    auto it = receiver->handlers_.find(channel);
    if (it == receiver->handlers_.end()) {
      if (reply) pair->queue_.push_back([reply] { reply(nullptr, 0); });
      return;
    }
    // The answer travels back through the queue too, once; a dropped answer is an empty one.
    struct Answer {
      LoopbackMessengerPair* pair = nullptr;
      BinaryReply reply;
      bool done = false;
      void Send(std::vector<std::uint8_t> data) {
        if (done) return;
        done = true;
        if (!reply) return;
        pair->queue_.push_back([r = reply, data = std::move(data)] { r(data.data(), data.size()); });
      }
      // Runs when the last copy of the handler's reply function goes; after a real answer `done`
      // makes it a no-op.
      ~Answer() { Send({}); }
    };
    auto answer = std::make_shared<Answer>();
    answer->pair = pair;
    answer->reply = std::move(reply);
    // The copy stays alive if the handler replaces or removes itself while running.
    BinaryMessageHandler handler = it->second;
    handler(bytes.data(), bytes.size(), [answer](const std::uint8_t* data, std::size_t size) {
      answer->Send(std::vector<std::uint8_t>(data, data + size));
    });
  });
}

void LoopbackMessengerPair::End::SetMessageHandler(const std::string& channel,
                                                   BinaryMessageHandler handler) {
  if (handler) {
    handlers_[channel] = std::move(handler);
  } else {
    handlers_.erase(channel);
  }
}

std::size_t LoopbackMessengerPair::RunUntilIdle() {
  std::size_t ran = 0;
  while (!queue_.empty()) {
    // Taken off the queue first, so a nested RunUntilIdle cannot run the same item again.
    std::function<void()> work = std::move(queue_.front());
    queue_.pop_front();
    work();
    ++ran;
  }
  return ran;
}

bool LoopbackMessengerPair::HasHandler(const BinaryMessenger& end,
                                       const std::string& channel) const {
  const End& e = &end == &host_ ? host_ : ui_;
  return e.handlers_.count(channel) != 0;
}

}  // namespace qv_overlays_pigeon
