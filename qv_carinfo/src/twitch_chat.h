#pragma once
// The Twitch chat the user interface follows, pushed as a whole document of its recent
// messages and shared read-only by every overlay thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct ChatMessage {
  std::string user;
  std::string text;
  std::optional<std::uint32_t> color;  // 0xRRGGBB
  std::uint64_t expire_at_ms = 0;      // Unix epoch milliseconds, 0: never expires
};

struct ChatState {
  std::string channel;
  std::vector<ChatMessage> messages;  // oldest first, at most kMaxChatMessages
};

inline constexpr std::size_t kMaxChatMessages = 50;
// Longest texts kept, in bytes; longer ones are cut at a character boundary.
inline constexpr std::size_t kMaxChatNameBytes = 256;   // channel and user names
inline constexpr std::size_t kMaxChatTextBytes = 2048;  // message text
// Longest document read; a longer text is refused before it is parsed (the user interface's
// thread waits for the parse). Fifty messages at their longest take about 120 kB.
inline constexpr std::size_t kMaxChatDocumentBytes = std::size_t{2} << 20;

// "#RRGGBB" (hex digits of either case) as 0xRRGGBB; nothing for any other text.
std::optional<std::uint32_t> parse_chat_color(std::string_view text);

// The chat document of a pushed JSON text; null when the text is invalid.
std::shared_ptr<const ChatState> chat_state_from_json(std::string_view text);

}  // namespace qv
