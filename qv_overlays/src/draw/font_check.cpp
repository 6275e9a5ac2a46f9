/*
 * Asks fontconfig for each Barlow weight in the table and turns the gaps into one line of advice.
 * The list of missing faces drives everything: when it is empty the report ends silently,
 * otherwise it is worked into a message that goes to standard error and the crash log. Nothing is
 * kept between calls, so each report queries fontconfig again.
 */
#include "qv_overlays/src/draw/font_check.h"

#include <fontconfig/fontconfig.h>

#include <errno.h>  // program_invocation_short_name

#include <cstdio>
#include <utility>

#include "qv_overlays/src/crashlog.h"

namespace qv::draw2d::text_engine {

namespace {

// The weights the painters ask for, with the face names the font files carry.
constexpr std::pair<int, const char*> kBarlowFaces[] = {{400, "Regular"}, {600, "SemiBold"}, {700, "Bold"}};

// Lists fonts rather than matching one, because FcFontMatch would offer a substitute for an absent
// family. A failed allocation counts as a missing face.
bool has_face(const char* family, int open_type_weight) {
  FcPattern* pattern = FcPatternCreate();
  if (!pattern) return false;
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
  // Fontconfig has its own weight scale: OpenType 400 becomes 80 and 700 becomes 200.
  FcPatternAddInteger(pattern, FC_WEIGHT, static_cast<int>(FcWeightFromOpenType(open_type_weight)));
  FcObjectSet* objects = FcObjectSetBuild(FC_FILE, nullptr);
  FcFontSet* fonts = objects ? FcFontList(nullptr, pattern, objects) : nullptr;
  const bool found = fonts && fonts->nfont > 0;
  if (fonts) FcFontSetDestroy(fonts);
  if (objects) FcObjectSetDestroy(objects);
  FcPatternDestroy(pattern);
  return found;
}

}  // namespace

std::string missing_barlow_faces() {
  std::string missing;
  for (const auto& [weight, face] : kBarlowFaces) {
    if (has_face("Barlow", weight)) continue;
    // The family is written only before the first gap: without 600 and 700 this gives "Barlow
    // SemiBold, Bold".
    missing += missing.empty() ? "Barlow " : ", ";
    missing += face;
  }
  return missing;
}

std::string missing_fonts_message(std::string_view missing, std::string_view dir, bool from_environment) {
  std::string line = "font missing: ";
  line.append(missing);
  if (dir.empty()) {
    line += " (no font folder: QV_FONT_DIR is not set and the build names none)";
  } else {
    line.append(" (looked in ").append(dir);
    line += from_environment ? ", named by QV_FONT_DIR" : ", the build's font folder; QV_FONT_DIR names another";
    line += ", and among the installed fonts)";
  }
  line += "; the overlays draw with a fallback font. Fetch it with: scripts/fetch-fonts";
  // The folder looked in becomes the script's argument; without one the command stands bare.
  if (!dir.empty()) line.append(" ").append(dir);
  line += " (from the source folder), then start the program again";
  return line;
}

void report_missing_fonts(std::string_view dir, bool from_environment) {
  const std::string missing = missing_barlow_faces();
  if (missing.empty()) return;
  const std::string line = missing_fonts_message(missing, dir, from_environment);
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, line.c_str());
  crashlog::append_line(line);
}

}  // namespace qv::draw2d::text_engine
