/*
 * Turns a pushed chat document into a ChatState that owns its texts. chat_state_from_json first
 * checks every message, then copies only the newest ones, cutting long texts and decoding colours
 * with parse_chat_color. One malformed message makes the whole result null, so a caller gets a
 * complete state or none.
 */
#include "qv_carinfo/src/twitch_chat.h"

#include "platform/text.h"
#include "platform/utf8.h"
#include "qv_carinfo/src/strict_json.h"

namespace qv {
namespace {

namespace sj = strict_json;

std::string capped(const std::string& s, std::size_t max_bytes) {
  return std::string(platform::Utf8Prefix(s, max_bytes));
}

}  // namespace

std::optional<std::uint32_t> parse_chat_color(std::string_view text) {
  if (text.size() != 7 || text[0] != '#') return std::nullopt;
  std::uint32_t rgb = 0;
  for (char c : text.substr(1)) {
    if (!platform::IsAsciiHexDigit(c)) return std::nullopt;
    const char lower = platform::AsciiToLower(c);
    // Each digit moves the earlier ones up four bits: "1A" gives 1, then 1 * 16 + 10 = 26.
    rgb = rgb * 16 + static_cast<std::uint32_t>(platform::IsAsciiDigit(lower) ? lower - '0' : lower - 'a' + 10);
  }
  return rgb;
}

std::shared_ptr<const ChatState> chat_state_from_json(std::string_view text) {
  static constexpr std::string_view kStateOrder[] = {"channel", "messages"};
  static constexpr std::string_view kMsgOrder[] = {"user", "color", "text", "expire_at_ms"};
  const auto root = sj::parse(text, {.max_bytes = kMaxChatDocumentBytes});
  if (!root) return nullptr;
  const auto rec = sj::Record::of(*root, kStateOrder);
  if (!rec) return nullptr;
  const sj::Json* channel_v = rec->field("channel");
  const sj::Json* messages_v = rec->field("messages");
  const std::string* channel = channel_v ? sj::as_string(*channel_v) : nullptr;
  if (!channel || !messages_v || !messages_v->is_array()) return nullptr;

  // Every message must be well formed, even those that are dropped below.
  struct Read {
    // These point into root, which must outlive the loop that copies the strings.
    const std::string* user;
    const std::string* text;
    const std::string* color;
    std::uint64_t expire_at_ms;
  };
  std::vector<Read> read;
  read.reserve(messages_v->size());
  for (const sj::Json& m : *messages_v) {
    const auto msg = sj::Record::of(m, kMsgOrder);
    if (!msg) return nullptr;
    const sj::Json* user_v = msg->field("user");
    const sj::Json* text_v = msg->field("text");
    const sj::Json* color_v = msg->field("color");
    const sj::Json* expire_v = msg->field("expire_at_ms");
    Read r{user_v ? sj::as_string(*user_v) : nullptr, text_v ? sj::as_string(*text_v) : nullptr,
           nullptr, 0};
    if (!r.user || !r.text) return nullptr;
    // An absent colour is accepted, but a value that is not a string, JSON null included, refuses
    // the document. A string that is no valid colour only leaves the message without one.
    if (color_v) {
      r.color = sj::as_string(*color_v);
      if (!r.color) return nullptr;
    }
    if (expire_v) {
      auto e = sj::as_u64(*expire_v);
      if (!e) return nullptr;
      r.expire_at_ms = *e;
    }
    read.push_back(r);
  }

  auto state = std::make_shared<ChatState>();
  state->channel = capped(*channel, kMaxChatNameBytes);
  // Messages come oldest first, so the surplus goes from the front: 60 messages give first = 10
  // and keep 10 to 59.
  const std::size_t first = read.size() > kMaxChatMessages ? read.size() - kMaxChatMessages : 0;
  state->messages.reserve(read.size() - first);
  for (std::size_t i = first; i < read.size(); ++i) {
    const Read& r = read[i];
    state->messages.push_back({capped(*r.user, kMaxChatNameBytes), capped(*r.text, kMaxChatTextBytes),
                               r.color ? parse_chat_color(*r.color) : std::nullopt, r.expire_at_ms});
  }
  return state;
}

}  // namespace qv
