#pragma once
// What the programs that publish the simulator's memory (tools/sim_feed, tools/ibt_replay)
// share: their value parsing, the options every one of them has (object names, program name,
// quiet), the refusal to start while another publisher is live, and the run under the
// simulator's program name.

#include <atomic>
#include <string>
#include <string_view>

namespace qvtest {

// The whole text as a finite number in [lo, hi] / a whole number in [lo, hi].
bool ParseNumberArg(std::string_view text, double lo, double hi, double& out);
bool ParseIntegerArg(std::string_view text, long long lo, long long hi, long long& out);

// A POSIX object name: "/" then 1 to 200 characters of letters, digits, '.', '_' or '-'.
bool ValidObjectName(std::string_view name);

// The options every publisher program has.
struct PublisherProgramOptions {
  std::string memory_name;   // default: the simulator's own
  std::string event_name;
  std::string process_name;  // default: the simulator's program name
  bool rename = true;
  bool quiet = false;
};
PublisherProgramOptions DefaultPublisherProgramOptions();

// Their lines of the usage text.
extern const char* const kPublisherProgramUsage;

enum class ArgTaken { kNo, kYes, kBad };
// Takes argv[i] (and its value, moving i on) when it is one of the common options: kYes, or
// kBad with a message on stderr (starting with `program`) for a missing or bad value; kNo
// for any other argument. --help (-h) prints `usage` and the common options' lines and ends
// the program.
ArgTaken TakePublisherProgramArg(const char* program, const char* usage, int argc, char** argv, int& i,
                                 PublisherProgramOptions& o);

// Readies the names for this program: objects under them that another program still publishes
// (its writer holds them, or their status says live and their tick counts move) make it refuse
// (false, with a message on stderr); objects a killed publisher left behind are marked not live
// and removed.
bool ClaimPublisherNames(const char* program, const PublisherProgramOptions& o);

// Runs this program again under the process name (argv[0] set to it, /proc/<pid>/cmdline
// showing it) unless it runs under it already or renaming is off; returns only when it does
// not (or cannot: said on stderr).
void RunUnderProcessName(const char* program, int argc, char** argv, const PublisherProgramOptions& o);

// SIGINT and SIGTERM set `stop`.
void StopOnSignals(std::atomic<bool>& stop);

}  // namespace qvtest
