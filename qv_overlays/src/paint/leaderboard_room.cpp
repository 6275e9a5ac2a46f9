// What a table keeps around its rows when the room is short (leaderboard_common.h, "Room for
// the rows").

#include <algorithm>

#include "qv_overlays/src/paint/leaderboard_common.h"

namespace qv::leaderboard_common {

// ---- Room for the rows -----------------------------------------------------------------------

TableLines table_lines(const OverlayOptions& options, float scale) {
  // The array starts at zero, so a footer bar that is switched off takes no room, and the column
  // header's entry stays 0 for a caller that draws one to fill in.
  TableLines lines;
  if (overlay_option_bool(options, "showFooterBar", false)) {
    lines[TableLine::kFooterBar] = footer_room(scale);
  }
  lines[TableLine::kRaceEstimate] = race_estimate_room(scale);
  lines[TableLine::kHeaderBar] = header_bar_room(options, scale);
  lines[TableLine::kSessionStrip] = session_strip_room(options, scale);
  return lines;
}

// The divider is counted once, whatever n is above 1: with box 20, pitch 22 and divider 6, three
// rows take 20 + 44 + 6 = 70, and one row takes 20.
float TableRows::height(std::size_t n) const {
  return n > 1 ? box + pitch * static_cast<float>(n - 1) + divider : box;
}

int TableRoom::lines_given_way() const {
  return static_cast<int>(std::count(kept.begin(), kept.end(), false));
}

// Example at scale 1 without the title: top 0, height 150, three rows needing 70, and lines of 38,
// 20, 26, 18 and 20 in enum order. The rows would end at 64 + 70 = 134, past the bottom at 92.
// Dropping the footer bar moves it to 130, and dropping the estimate line to 148, which fits.
TableRoom table_room(const TableLines& lines, bool title, float top, float height, float scale,
                     const TableRows& rows, bool title_gave_way) {
  TableRoom room;
  auto kept = [&](TableLine line) { return room.keeps(line) ? lines[line] : 0.0f; };
  // Also writes rows_bottom and both fit flags into `room`, so it must run again after any change
  // to `kept`.
  auto fits = [&] {
    const float above = kept(TableLine::kHeaderBar) + kept(TableLine::kSessionStrip) +
                        kept(TableLine::kColumnHeader);
    const float estimate = room.keeps(TableLine::kRaceEstimate) ? lines[TableLine::kRaceEstimate]
                                                                : 2.0f * line_factor(scale);
    room.rows_bottom = height - kept(TableLine::kFooterBar) - estimate;
    room.row_fits = top + above + rows.height(1) <= room.rows_bottom;
    room.around_fits = top + above + rows.height(rows.around) <= room.rows_bottom;
    return room.around_fits;
  };
  // With the title every line stays; without it the lines that take room give way in their
  // order, each only while the rows around the player still do not fit.
  if (title_gave_way) room.most_rows = rows.around;
  for (std::size_t i = 0; i < kTableLineCount && !title; ++i) {
    if (fits()) return room;
    // A line without room stays marked as kept: dropping it would gain nothing, yet would cap
    // most_rows and lower table_shown's result.
    if (lines.room[i] > 0.0f) {
      room.kept[i] = false;
      room.most_rows = rows.around;
    }
  }
  // Covers the title case, which skips the loop, and the state after the last line is dropped,
  // which the loop has not measured.
  fits();
  return room;
}

// With the title the result is 7 or 0; without it, 6 less the lines given way, so 1 to 6 while the
// player's row fits.
int table_shown(const TableRoom& room, bool title) {
  if (!room.row_fits) return 0;
  const int lines = static_cast<int>(kTableLineCount);
  if (title) return room.around_fits ? lines + 2 : 0;
  return lines + 1 - room.lines_given_way();
}

float paint_table_head(draw2d::Canvas& target, const omb::RuntimeSnapshot& s,
                       const OverlayOptions& options, float scale, float width, float top,
                       const TableRoom& room) {
  float y = top;
  if (room.keeps(TableLine::kSessionStrip)) {
    y = paint_session_strip(target, s, options, scale, width, y);
  }
  if (room.keeps(TableLine::kHeaderBar)) y = paint_header_bar(target, s, options, scale, width, y);
  return y;
}

void paint_table_foot(draw2d::Canvas& target, const omb::RuntimeSnapshot& s,
                      const OverlayOptions& options, float scale, float width, float height,
                      const TableRoom& room) {
  // The option is read again because a footer bar that is switched off still counts as kept, and
  // would otherwise lift the estimate line above an empty gap.
  const bool footer =
      room.keeps(TableLine::kFooterBar) && overlay_option_bool(options, "showFooterBar", false);
  if (room.keeps(TableLine::kRaceEstimate)) {
    const float bottom = footer ? height - footer_room(scale) : height;
    paint_race_estimate(target, s, options, scale, width, bottom);
  }
  if (footer) paint_footer_bar(target, s, options, scale, width, height);
}

}  // namespace qv::leaderboard_common
