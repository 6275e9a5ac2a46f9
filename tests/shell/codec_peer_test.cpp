// Cross-checks the codec against tools/codec_peer.py, an independent Python reading of the
// same byte format that plays the user interface's end.

#include <gtest/gtest.h>

#include <any>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "shell/channels/pigeon_codec.h"
#include "tests/shell/codec_samples.h"
#include "tests/support/temp_env.h"

namespace {

using namespace qv_overlays_pigeon;
using nlohmann::json;
using qvtest::Hex;
using qvtest::Unhex;

// Copies the object's bytes and prints them in reverse, so on a little-endian host the most
// significant byte comes first: the double 1.0 gives 3ff0000000000000. Comparing bits rather than
// decimal text keeps -0.0 apart from 0.0 and lets infinity through, which JSON cannot hold as a
// number.
template <typename T>
std::string BitsHex(T v) {
  std::vector<std::uint8_t> le(sizeof v);
  std::memcpy(le.data(), &v, sizeof v);
  return Hex({le.rbegin(), le.rend()});
}

// Text travels as hex of its raw bytes, so quotes, line breaks or bytes that are not valid UTF-8
// cannot upset the JSON or the one-line-per-value exchange with the peer.
std::string TextHex(const std::string& s) { return Hex({s.begin(), s.end()}); }

// The peer's tagged description of a value.
json Describe(const EncodableValue& v) {
  // Tries the alternatives one after another and answers a tag followed by the content. The tag
  // keeps types apart where the numbers agree: 32-bit 4 is ["i32",4], 64-bit 4 is ["i64",4].
  // Lists, maps and message fields recurse, so nested values are tagged too.
  if (v.IsNull()) return json::array({"null"});
  if (auto* b = std::get_if<bool>(&v)) return json::array({"bool", *b});
  if (auto* i = std::get_if<std::int32_t>(&v)) return json::array({"i32", *i});
  if (auto* i = std::get_if<std::int64_t>(&v)) return json::array({"i64", *i});
  if (auto* d = std::get_if<double>(&v)) return json::array({"f64", BitsHex(*d)});
  if (auto* s = std::get_if<std::string>(&v)) return json::array({"str", TextHex(*s)});
  if (auto* u = std::get_if<std::vector<std::uint8_t>>(&v)) return json::array({"u8", Hex(*u)});
  if (auto* l = std::get_if<std::vector<std::int32_t>>(&v)) return json::array({"i32s", *l});
  if (auto* l = std::get_if<std::vector<std::int64_t>>(&v)) return json::array({"i64s", *l});
  const auto bits = [](const auto& list) {
    json out = json::array();
    for (auto x : list) out.push_back(BitsHex(x));
    return out;
  };
  if (auto* l = std::get_if<std::vector<double>>(&v)) return json::array({"f64s", bits(*l)});
  if (auto* l = std::get_if<std::vector<float>>(&v)) return json::array({"f32s", bits(*l)});
  if (auto* l = std::get_if<EncodableList>(&v)) {
    json out = json::array();
    for (const auto& e : *l) out.push_back(Describe(e));
    return json::array({"list", out});
  }
  if (auto* m = std::get_if<EncodableMap>(&v)) {
    json out = json::array();
    // A map becomes an array of [key, value] pairs, not a JSON object, because keys here may be
    // null or integers and JSON object keys must be strings.
    for (const auto& [k, e] : *m) out.push_back(json::array({Describe(k), Describe(e)}));
    return json::array({"map", out});
  }
  // The alternatives tested above are ruled out by now; std::get throws if the value is not a
  // custom one either.
  const auto& any = std::get<CustomEncodableValue>(v).value();
  if (auto* k = std::any_cast<OverlayKind>(&any)) return json::array({"kind", static_cast<int>(*k)});
  const auto message = [](int code, const EncodableList& fields) {
    // Describing the field list gives ["list", [...]]; taking element 1 drops that tag, so a
    // bounds message ends up as ["msg", 130, [fields]].
    return json::array({"msg", code, Describe(EncodableValue(fields))[1]});
  };
  if (auto* m = std::any_cast<OverlayBoundsMessage>(&any)) return message(130, m->ToList());
  if (auto* m = std::any_cast<OverlayStyleMessage>(&any)) return message(131, m->ToList());
  if (auto* m = std::any_cast<OverlayConfigMessage>(&any)) return message(132, m->ToList());
  if (auto* m = std::any_cast<FuelConfigMessage>(&any)) return message(133, m->ToList());
  if (auto* m = std::any_cast<AuthStatusMessage>(&any)) return message(134, m->ToList());
  if (auto* m = std::any_cast<UploadDiagnosticsMessage>(&any)) return message(135, m->ToList());
  if (auto* m = std::any_cast<OverlaysSnapshotMessage>(&any)) return message(136, m->ToList());
  throw std::invalid_argument("no description for this custom value");
}

// What the user interface's generated code sends for the same value: every integer 64-bit.
json Widen(json d) {
  // Works on its own copy and changes just the tag, so ["i32",7] becomes ["i64",7]. Typed lists
  // ("i32s") and "kind" keep their tags, since they are not single integers.
  if (d[0] == "i32") d[0] = "i64";
  if (d[0] == "list") {
    for (auto& e : d[1]) e = Widen(e);
  } else if (d[0] == "map") {
    for (auto& kv : d[1]) kv = json::array({Widen(kv[0]), Widen(kv[1])});
  } else if (d[0] == "msg") {
    // The fields of a message sit at index 2, after the tag and the code; the code at index 1 is a
    // bare number and must not be passed to Widen.
    for (auto& e : d[2]) e = Widen(e);
  }
  return d;
}

// The peer script: under QV_SOURCE_DIR when set, else in the first folder above the test
// program or the working folder that holds it.
std::filesystem::path PeerScript() {
  namespace fs = std::filesystem;
  const fs::path relative = "tools/codec_peer.py";
  // The variable wins without a check that the script exists; a wrong folder shows up later as a
  // failed run in RunPeer.
  if (const char* source = std::getenv("QV_SOURCE_DIR")) return fs::path(source) / relative;
  for (fs::path dir : {platform::ExecutableDir(), fs::current_path()}) {
    // Both end conditions matter: the parent of the root is the root itself, so going on there
    // would loop forever, and a relative path shrinks to an empty one. The root folder itself is
    // not searched.
    for (; !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
      if (fs::exists(dir / relative)) return dir / relative;
    }
  }
  throw std::runtime_error("tools/codec_peer.py not found; set QV_SOURCE_DIR");
}

// Runs the peer with one input line per item and returns its answer lines.
std::vector<std::string> RunPeer(const std::string& args, const std::vector<std::string>& lines) {
  qvtest::TempEnv env;
  const auto input = env.root() / "peer-input.txt";
  {
    // popen gives a pipe in one direction only, so the input goes through a file. The inner block
    // closes the stream, which flushes it before the peer starts reading.
    std::ofstream out(input);
    for (const auto& line : lines) out << line << '\n';
  }
  const std::string command =
      "python3 '" + PeerScript().string() + "' " + args + " < '" + input.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot start the peer");
  std::string output;
  char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  const int status = ::pclose(pipe);
  // Covers a missing python3 or script as well as an error exit of the peer, since the shell
  // passes both on as a non-zero status.
  if (status != 0) throw std::runtime_error("the peer failed: " + command);
  std::vector<std::string> answers;
  std::istringstream stream(output);
  for (std::string line; std::getline(stream, line);) answers.push_back(line);
  // Callers pair answer i with input line i, so a differing count would compare unrelated values.
  if (answers.size() != lines.size()) throw std::runtime_error("the peer answered too little");
  return answers;
}

std::vector<qvtest::NamedValue> AllSamples() {
  auto all = qvtest::StandardSamples();
  for (auto& sample : qvtest::MessageSamples()) all.push_back(std::move(sample));
  return all;
}

TEST(CodecPeer, BothSidesEncodeAndDecodeTheSameBytes) {
  const auto samples = AllSamples();
  std::vector<std::string> descriptions;
  std::vector<std::string> ours;
  for (const auto& [name, value] : samples) {
    // dump() without an indent writes no line breaks, which RunPeer needs to keep one value per
    // line.
    descriptions.push_back(Describe(value).dump());
    ours.push_back(Hex(ChannelCodec().EncodeMessage(value)));
  }
  const auto peer_exact = RunPeer("encode --exact", descriptions);
  const auto peer_decoded = RunPeer("decode", ours);
  const auto peer_generated = RunPeer("encode", descriptions);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE(samples[i].first);
    // Written the way the host writes it, the peer's bytes are ours byte for byte.
    EXPECT_EQ(peer_exact[i], ours[i]);
    // The peer reads our bytes as the same value.
    EXPECT_EQ(json::parse(peer_decoded[i]), json::parse(descriptions[i]));
    // We read what the user interface writes (every integer 64-bit) as the same value.
    const EncodableValue back = ChannelCodec().DecodeMessage(Unhex(peer_generated[i]));
    EXPECT_EQ(Describe(back), Widen(json::parse(descriptions[i])));
  }
}

TEST(CodecPeer, BothSidesRefuseTheSameDamagedBytes) {
  std::vector<std::string> damaged = {
      "0f", "89 00", "07 05 6162", "0c ff ffffffff 00", "00 00", "82 0c 04 81 03 03000000 00 00 00",
      "83 07 01 78", "81 07 01 33",
  };
  // Going through bytes and back strips the blanks used for legibility: "89 00" becomes "8900",
  // the form the peer is given elsewhere.
  for (auto& hex : damaged) hex = Hex(Unhex(hex));
  // These names must match entries of MessageSamples; a name without a match adds no prefixes.
  for (const char* name : {"snapshot", "diagnostics", "fuel without reserve"}) {
    for (const auto& [sample, value] : qvtest::MessageSamples()) {
      if (sample != name) continue;
      const auto bytes = ChannelCodec().EncodeMessage(value);
      // Cuts each message short at growing lengths: every length up to 16, then 18, 20 and so on,
      // with wider steps as n grows, so long messages don't flood the list. The full length is
      // left out because it would decode.
      for (std::size_t n = 1; n < bytes.size(); n += 1 + n / 16) {
        damaged.push_back(Hex({bytes.begin(), bytes.begin() + n}));
      }
    }
  }
  const auto answers = RunPeer("decode", damaged);
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    SCOPED_TRACE(damaged[i]);
    // rfind with position 0 finds the text only at the very start. Refusals are answer lines too,
    // so the peer still exits normally and the line count still matches.
    EXPECT_EQ(answers[i].rfind("ERR ", 0), 0u) << answers[i];
    const auto bytes = Unhex(damaged[i]);
    std::string error;
    // The error text is not compared: the two sides have to agree on refusing, not on the wording.
    EXPECT_FALSE(ChannelCodec().TryDecodeMessage(bytes.data(), bytes.size(), &error));
  }
}

}  // namespace
