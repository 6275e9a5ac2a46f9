#pragma once
// Whether the Barlow faces the overlays draw with are there, said once when they are not.

#include <string>
#include <string_view>

namespace qv::draw2d::text_engine {

// The Barlow faces (of those the painters use: Regular, SemiBold, Bold) that fontconfig cannot
// find, as "Barlow Regular, SemiBold, Bold"; empty when every one is there.
std::string missing_barlow_faces();

// The line that says so: which faces are missing, the folder looked in (`dir`, named by
// QV_FONT_DIR when `from_environment`, else the build's font folder; empty when there was none)
// and the command that fetches them.
std::string missing_fonts_message(std::string_view missing, std::string_view dir, bool from_environment);

// Checks the faces once the font folder is registered; when some are missing, writes the line
// to standard error and to the crash log.
void report_missing_fonts(std::string_view dir, bool from_environment);

}  // namespace qv::draw2d::text_engine
