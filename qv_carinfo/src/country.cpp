/*
 * Translates three-letter country codes to two-letter ones by binary search in a table fixed at
 * compile time. A compile-time check proves the order the search depends on, so a misplaced row
 * stops the build instead of making some codes unfindable. The table is constant and its texts are
 * string literals, so lookups need no lock or setup, and the views and references handed out stay
 * valid for the whole run.
 */
#include "qv_carinfo/src/country.h"

#include <algorithm>
#include <array>

namespace qv::country {
namespace {

// Sorted by the alpha-3 code (binary search).
constexpr std::array<CountryCodeRow, 249> kCountries{{
    {"ABW", "aw"}, {"AFG", "af"}, {"AGO", "ao"}, {"AIA", "ai"}, {"ALA", "ax"}, {"ALB", "al"},
    {"AND", "ad"}, {"ARE", "ae"}, {"ARG", "ar"}, {"ARM", "am"}, {"ASM", "as"}, {"ATA", "aq"},
    {"ATF", "tf"}, {"ATG", "ag"}, {"AUS", "au"}, {"AUT", "at"}, {"AZE", "az"}, {"BDI", "bi"},
    {"BEL", "be"}, {"BEN", "bj"}, {"BES", "bq"}, {"BFA", "bf"}, {"BGD", "bd"}, {"BGR", "bg"},
    {"BHR", "bh"}, {"BHS", "bs"}, {"BIH", "ba"}, {"BLM", "bl"}, {"BLR", "by"}, {"BLZ", "bz"},
    {"BMU", "bm"}, {"BOL", "bo"}, {"BRA", "br"}, {"BRB", "bb"}, {"BRN", "bn"}, {"BTN", "bt"},
    {"BVT", "bv"}, {"BWA", "bw"}, {"CAF", "cf"}, {"CAN", "ca"}, {"CCK", "cc"}, {"CHE", "ch"},
    {"CHL", "cl"}, {"CHN", "cn"}, {"CIV", "ci"}, {"CMR", "cm"}, {"COD", "cd"}, {"COG", "cg"},
    {"COK", "ck"}, {"COL", "co"}, {"COM", "km"}, {"CPV", "cv"}, {"CRI", "cr"}, {"CUB", "cu"},
    {"CUW", "cw"}, {"CXR", "cx"}, {"CYM", "ky"}, {"CYP", "cy"}, {"CZE", "cz"}, {"DEU", "de"},
    {"DJI", "dj"}, {"DMA", "dm"}, {"DNK", "dk"}, {"DOM", "do"}, {"DZA", "dz"}, {"ECU", "ec"},
    {"EGY", "eg"}, {"ERI", "er"}, {"ESH", "eh"}, {"ESP", "es"}, {"EST", "ee"}, {"ETH", "et"},
    {"FIN", "fi"}, {"FJI", "fj"}, {"FLK", "fk"}, {"FRA", "fr"}, {"FRO", "fo"}, {"FSM", "fm"},
    {"GAB", "ga"}, {"GBR", "gb"}, {"GEO", "ge"}, {"GGY", "gg"}, {"GHA", "gh"}, {"GIB", "gi"},
    {"GIN", "gn"}, {"GLP", "gp"}, {"GMB", "gm"}, {"GNB", "gw"}, {"GNQ", "gq"}, {"GRC", "gr"},
    {"GRD", "gd"}, {"GRL", "gl"}, {"GTM", "gt"}, {"GUF", "gf"}, {"GUM", "gu"}, {"GUY", "gy"},
    {"HKG", "hk"}, {"HMD", "hm"}, {"HND", "hn"}, {"HRV", "hr"}, {"HTI", "ht"}, {"HUN", "hu"},
    {"IDN", "id"}, {"IMN", "im"}, {"IND", "in"}, {"IOT", "io"}, {"IRL", "ie"}, {"IRN", "ir"},
    {"IRQ", "iq"}, {"ISL", "is"}, {"ISR", "il"}, {"ITA", "it"}, {"JAM", "jm"}, {"JEY", "je"},
    {"JOR", "jo"}, {"JPN", "jp"}, {"KAZ", "kz"}, {"KEN", "ke"}, {"KGZ", "kg"}, {"KHM", "kh"},
    {"KIR", "ki"}, {"KNA", "kn"}, {"KOR", "kr"}, {"KWT", "kw"}, {"LAO", "la"}, {"LBN", "lb"},
    {"LBR", "lr"}, {"LBY", "ly"}, {"LCA", "lc"}, {"LIE", "li"}, {"LKA", "lk"}, {"LSO", "ls"},
    {"LTU", "lt"}, {"LUX", "lu"}, {"LVA", "lv"}, {"MAC", "mo"}, {"MAF", "mf"}, {"MAR", "ma"},
    {"MCO", "mc"}, {"MDA", "md"}, {"MDG", "mg"}, {"MDV", "mv"}, {"MEX", "mx"}, {"MHL", "mh"},
    {"MKD", "mk"}, {"MLI", "ml"}, {"MLT", "mt"}, {"MMR", "mm"}, {"MNE", "me"}, {"MNG", "mn"},
    {"MNP", "mp"}, {"MOZ", "mz"}, {"MRT", "mr"}, {"MSR", "ms"}, {"MTQ", "mq"}, {"MUS", "mu"},
    {"MWI", "mw"}, {"MYS", "my"}, {"MYT", "yt"}, {"NAM", "na"}, {"NCL", "nc"}, {"NER", "ne"},
    {"NFK", "nf"}, {"NGA", "ng"}, {"NIC", "ni"}, {"NIU", "nu"}, {"NLD", "nl"}, {"NOR", "no"},
    {"NPL", "np"}, {"NRU", "nr"}, {"NZL", "nz"}, {"OMN", "om"}, {"PAK", "pk"}, {"PAN", "pa"},
    {"PCN", "pn"}, {"PER", "pe"}, {"PHL", "ph"}, {"PLW", "pw"}, {"PNG", "pg"}, {"POL", "pl"},
    {"PRI", "pr"}, {"PRK", "kp"}, {"PRT", "pt"}, {"PRY", "py"}, {"PSE", "ps"}, {"PYF", "pf"},
    {"QAT", "qa"}, {"REU", "re"}, {"ROU", "ro"}, {"RUS", "ru"}, {"RWA", "rw"}, {"SAU", "sa"},
    {"SDN", "sd"}, {"SEN", "sn"}, {"SGP", "sg"}, {"SGS", "gs"}, {"SHN", "sh"}, {"SJM", "sj"},
    {"SLB", "sb"}, {"SLE", "sl"}, {"SLV", "sv"}, {"SMR", "sm"}, {"SOM", "so"}, {"SPM", "pm"},
    {"SRB", "rs"}, {"SSD", "ss"}, {"STP", "st"}, {"SUR", "sr"}, {"SVK", "sk"}, {"SVN", "si"},
    {"SWE", "se"}, {"SWZ", "sz"}, {"SXM", "sx"}, {"SYC", "sc"}, {"SYR", "sy"}, {"TCA", "tc"},
    {"TCD", "td"}, {"TGO", "tg"}, {"THA", "th"}, {"TJK", "tj"}, {"TKL", "tk"}, {"TKM", "tm"},
    {"TLS", "tl"}, {"TON", "to"}, {"TTO", "tt"}, {"TUN", "tn"}, {"TUR", "tr"}, {"TUV", "tv"},
    {"TWN", "tw"}, {"TZA", "tz"}, {"UGA", "ug"}, {"UKR", "ua"}, {"UMI", "um"}, {"URY", "uy"},
    {"USA", "us"}, {"UZB", "uz"}, {"VAT", "va"}, {"VCT", "vc"}, {"VEN", "ve"}, {"VGB", "vg"},
    {"VIR", "vi"}, {"VNM", "vn"}, {"VUT", "vu"}, {"WLF", "wf"}, {"WSM", "ws"}, {"YEM", "ye"},
    {"ZAF", "za"}, {"ZMB", "zm"}, {"ZWE", "zw"},
}};

// Compares each row with the one before it. The strict "<" refuses a repeated code as well as a
// wrong order. It also catches a table with fewer rows than the declared size: the rows left over
// would hold empty codes, and an empty code sorts before "ZWE". When adding or removing a row,
// change the array size too.
constexpr bool sorted_and_unique() {
  for (std::size_t i = 1; i < kCountries.size(); ++i) {
    if (!(kCountries[i - 1].alpha3 < kCountries[i].alpha3)) return false;
  }
  return true;
}
static_assert(sorted_and_unique(), "the alpha-3 codes must be sorted for the binary search");

}  // namespace

// The comparison is by bytes and nothing is trimmed or folded: "DEU" gives "de", while "deu" sorts
// after every upper-case code and gives nothing.
std::optional<std::string_view> alpha2_from_alpha3(std::string_view alpha3) {
  // Finds the first row whose code is not less than the key, in about eight comparisons for 249
  // rows. That row is only a candidate.
  const auto it = std::lower_bound(
      kCountries.begin(), kCountries.end(), alpha3,
      [](const CountryCodeRow& row, std::string_view key) { return row.alpha3 < key; });
  // The end test must come first, since a key such as "ZZZ" lies past the last row and there is
  // nothing to read. The equality test refuses near misses: "XKX" lands on "YEM", and "DE" or an
  // empty key lands on a longer code.
  if (it == kCountries.end() || it->alpha3 != alpha3) return std::nullopt;
  return it->alpha2;
}

std::size_t country_count() { return kCountries.size(); }

// Rows count from 0 to country_count() - 1; an index beyond that throws std::out_of_range.
const CountryCodeRow& country_at(std::size_t i) { return kCountries.at(i); }

}  // namespace qv::country
