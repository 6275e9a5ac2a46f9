// The TwitchChat overlay's painter: the chat's latest messages from the bottom up, each laid out
// once as plain text with the author's name in bold and in the author's colour, fading out in
// the last second before it expires; a hint when no channel is chosen. Keeps the layouts of the
// lines it drew, so an unchanged chat is drawn again without laying anything out.

#include "qv_overlays/src/painters/twitchchat.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/numeric.h"
#include "platform/utf8.h"
#include "qv_overlays/src/host.h"
#include "qv_overlays/src/paint/helpers.h"
#include "qv_overlays/src/paint/palette.h"
#include "qv_overlays/src/painters/painters.h"

namespace qv::twitchchat {

namespace {

constexpr std::uint32_t kTwitchPurple = 0xA970FF;  // a name without a colour of its own

// The text as it will be laid out: valid UTF-8 without NUL characters, so that byte offsets
// counted here stay right in the layout.
std::string plain(std::string_view s) {
  std::string out = platform::IsValidUtf8(s) ? std::string(s) : platform::ReplaceInvalidUtf8(s);
  std::erase(out, '\0');
  return out;
}

}  // namespace

std::optional<float> message_alpha(std::uint64_t expire_at_ms, std::uint64_t now_ms) {
  if (expire_at_ms == 0) return 1.0f;
  if (now_ms >= expire_at_ms) return std::nullopt;
  const std::uint64_t left = expire_at_ms - now_ms;
  if (left >= kFadeMs) return 1.0f;
  return static_cast<float>(left) / static_cast<float>(kFadeMs);
}

Show what_to_show(std::string_view channel_option, const ChatState* chat) {
  if (channel_option.empty() && (chat == nullptr || chat->channel.empty())) return Show::Hint;
  if (chat == nullptr || chat->messages.empty()) return Show::Nothing;
  return Show::Messages;
}

ChatLine chat_line(const ChatMessage& m) {
  ChatLine line;
  line.text = plain(m.user);
  line.name_end = line.text.size();
  line.text += ": ";
  line.text += plain(m.text);
  return line;
}

draw2d::Color name_colour(const ChatMessage& m) { return draw2d::rgb_hex(m.color.value_or(kTwitchPurple)); }

std::size_t line_capacity(float area_height, float line_pitch) {
  if (!std::isfinite(area_height) || !std::isfinite(line_pitch) || area_height <= 0.0f ||
      line_pitch <= 0.0f) {
    return 0;
  }
  // The last line may stand partly above the area (the clip cuts it).
  return platform::saturating_cast<std::size_t>(std::floor(area_height / line_pitch)) + 1;
}

}  // namespace qv::twitchchat

namespace qv::paint {

namespace {

using draw2d::Color;
using draw2d::RectF;
using twitchchat::TwitchChatState;

constexpr float kMargin = 16.0f;
constexpr float kLineGap = 6.0f;      // scaled: between two messages
constexpr float kHintFont = 14.0f;    // scaled
constexpr float kMinLayoutWidth = 1.0f;

struct Options {
  std::string_view channel;
  float font_size;  // before the scale
  explicit Options(const OverlayOptions& o)
      : channel(overlay_option_str(o, "channel", "")),
        font_size(static_cast<float>(option_int(o, "chatFontSize", 16, 8, 45))) {}
};

struct Formats {
  draw2d::TextFormatRef message, hint;
  Formats(float s, const Options& opt)
      : message(draw2d::text_format("Barlow", opt.font_size * s, 400, draw2d::TextLayoutMode::Aligned, false)),
        hint(draw2d::text_format_centered("Barlow", kHintFont * s, 700)) {}
};

void draw_hint(const PaintFrame& f, const Formats& fm) {
  const bool es = overlay_language_spanish();
  draw2d::draw_text(f.target, es ? "Configura un canal de Twitch en ajustes" : "Set a Twitch channel in settings",
                    fm.hint, {kMargin, f.content_top, f.width - kMargin, f.height - kMargin}, COLOR_TEXT_DIM);
}

// The message's layout at `alpha`: last repaint's when nothing about it changed, else a new one.
draw2d::TextBlockRef line_block(TwitchChatState& st, std::vector<TwitchChatState::Line>& kept,
                                const ChatMessage& m, const draw2d::TextFormatRef& format,
                                float max_width, float alpha) {
  const Color name = with_alpha(twitchchat::name_colour(m), alpha);
  for (TwitchChatState::Line& l : st.lines) {
    if (l.block && l.format == format && l.max_width == max_width && l.name_colour == name &&
        l.user == m.user && l.text == m.text) {
      kept.push_back(std::move(l));
      l.block.reset();  // taken: a repeated message gets its own entry
      return kept.back().block;
    }
  }
  const twitchchat::ChatLine line = twitchchat::chat_line(m);
  draw2d::TextBlockRef block = draw2d::text_block(
      format, line.text, max_width, {draw2d::TextRun{0, line.name_end, 700, name}});
  if (block) kept.push_back({m.user, m.text, name, format, max_width, block});
  return block;
}

// From the newest message up, until the lines reach the top of the area.
void draw_messages(const PaintFrame& f, const Formats& fm, const ChatState& chat, TwitchChatState& st) {
  const std::uint64_t now = wall_clock_unix_ms();
  const float top = f.content_top;
  const float bottom = std::max(f.height - kMargin, top + 1.0f);  // NaN height stays NaN
  const float font = fm.message->pixel_size();
  const float gap = kLineGap * f.scale;
  const float max_width = std::fmax(f.width - 2.0f * kMargin, kMinLayoutWidth);
  // Never more layouts than the area can show, whatever the chat holds.
  std::size_t budget = std::min(twitchchat::line_capacity(bottom - top, font + gap), chat.messages.size());
  if (budget == 0) return;
  std::vector<TwitchChatState::Line> kept;
  f.target.push_clip({kMargin, top, f.width - kMargin, bottom}, false);
  float y = bottom;
  for (auto it = chat.messages.rbegin(); it != chat.messages.rend() && budget > 0; ++it) {
    const std::optional<float> alpha = twitchchat::message_alpha(it->expire_at_ms, now);
    if (!alpha) continue;
    --budget;
    const draw2d::TextBlockRef block = line_block(st, kept, *it, fm.message, max_width, *alpha);
    if (!block) continue;
    const float h = block->height();
    y -= std::isnan(h) ? h : std::fmax(h, font);
    f.target.draw_text_block(block, {kMargin, y}, with_alpha(COLOR_TEXT, *alpha));
    y -= gap;
    if (!(y > top)) break;
  }
  f.target.pop_clip();
  st.lines = std::move(kept);
}

}  // namespace

void paint_twitch_chat(const PaintFrame& f, PainterState& state) {
  const Options opt(f.options);
  const Formats fm(f.scale, opt);
  switch (twitchchat::what_to_show(opt.channel, f.chat)) {
    case twitchchat::Show::Hint:
      draw_hint(f, fm);
      return;
    case twitchchat::Show::Nothing:
      return;
    case twitchchat::Show::Messages:
      draw_messages(f, fm, *f.chat, state.record<TwitchChatState>());
      return;
  }
}

}  // namespace qv::paint
