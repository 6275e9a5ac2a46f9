#pragma once
// The TwitchChat overlay: the latest messages of the followed channel, newest at the bottom,
// each the author's name in bold in the author's colour followed by the text, fading out in the
// last second before the message expires. The painter is paint::paint_twitch_chat (painters.h);
// this header holds the rules it is built from and the layouts it keeps between repaints.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv_carinfo/src/twitch_chat.h"
#include "qv_overlays/src/draw/draw2d.h"

namespace qv::twitchchat {

// How long before its expiry time a message starts to fade (milliseconds).
inline constexpr std::uint64_t kFadeMs = 1000;

// A message's alpha at `now_ms`: none once it has expired (it is not drawn and takes no room),
// the milliseconds left over kFadeMs in its last 999 ms, else 1. An expiry time of 0 never
// expires.
std::optional<float> message_alpha(std::uint64_t expire_at_ms, std::uint64_t now_ms);

enum class Show : std::uint8_t {
  Hint,      // no channel chosen anywhere: the hint to set one
  Nothing,   // a channel but no chat yet, or a chat without messages
  Messages,
};
// What the overlay shows for the `channel` option and the pushed chat (which may be null).
Show what_to_show(std::string_view channel_option, const ChatState* chat);

// A message's line: "user: text" as plain text (invalid UTF-8 replaced, NUL characters
// dropped), and where the name ends in it (bytes).
struct ChatLine {
  std::string text;
  std::size_t name_end = 0;
};
ChatLine chat_line(const ChatMessage& m);

// The colour of the author's name: the message's own, or Twitch's purple when it has none.
draw2d::Color name_colour(const ChatMessage& m);

// The most message lines an area of `area_height` pixels can show when every line takes at least
// `line_pitch` pixels (its font size and the gap below it): the cap on the lines laid out in one
// repaint. 0 when either is not a finite size above 0.
std::size_t line_capacity(float area_height, float line_pitch);

// The layouts of the lines drawn by the last repaint, so that a repaint of the same chat lays out
// only what changed (a new message, a fading one, another width or font size).
struct TwitchChatState {
  struct Line {
    std::string user;
    std::string text;
    draw2d::Color name_colour;
    draw2d::TextFormatRef format;
    float max_width = 0;
    draw2d::TextBlockRef block;
  };
  std::vector<Line> lines;
};

}  // namespace qv::twitchchat
