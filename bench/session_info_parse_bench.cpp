// Session-info parse time for texts of about 10 KB (a lone session), 100 KB (a 64-car race
// weekend) and 1 MB (the same roster with many sessions of results), side by side with
// yaml-cpp loading the same texts into its document tree.
//
//   session_info_parse_bench --benchmark_min_time=1

#include <benchmark/benchmark.h>

#include <string>

#include "capture/sim/session_info_parser.h"

#if QV_HAVE_YAML_CPP
#include <yaml-cpp/yaml.h>
#endif

namespace {

// A real-shaped text: weekend, `sessions` sessions with a result row per driver, `drivers`
// roster entries, qualifying results, sectors and a nested setup. Valid YAML, so that both
// readers take the same input.
std::string MakeSessionInfo(int drivers, int sessions) {
  // Nesting in this text is carried by leading spaces alone, so each appended piece has to keep
  // its exact indentation and closing newline, or later keys land under the wrong parent. The
  // opening "---" pairs with the "..." at the end of the setup.
  std::string t = "---\nWeekendInfo:\n";
  t += " TrackName: barcelona gp\n TrackID: 145\n TrackLength: 4.6600 km\n"
       " TrackDisplayName: Circuit de Barcelona-Catalunya\n TrackConfigName: Grand Prix\n"
       " TrackCity: Montmelo\n TrackCountry: Spain\n TrackNumTurns: 14\n"
       " TrackPitSpeedLimit: 80.00 kph\n TrackType: road course\n SeriesID: 231\n"
       " SeasonID: 4821\n SessionID: 231567890\n SubSessionID: 70011223\n Official: 1\n"
       " RaceWeek: 4\n EventType: Race\n Category: Road\n NumCarClasses: 2\n"
       " WeekendOptions:\n  NumStarters: 64\n  StartingGrid: 2x2 inline pole on left\n"
       "  QualifyScoring: best lap\n  Restarts: single file\n  TimeOfDay: 2:00 pm\n"
       "  IsFixedSetup: 1\n  IncidentLimit: 17\n TelemetryOptions:\n  TelemetryDiskFile: \"\"\n\n";
  t += "SessionInfo:\n Sessions:\n";
  // Only the last session is the race: with 3 sessions, 0 and 1 are Practice and 2 is Race; with a
  // single session, session 0 is the Race.
  for (int s = 0; s < sessions; ++s) {
    const std::string n = std::to_string(s);
    t += " - SessionNum: " + n + "\n   SessionLaps: unlimited\n   SessionTime: 3600.0000 sec\n"
         "   SessionType: " + std::string(s + 1 == sessions ? "Race" : "Practice") +
         "\n   SessionName: SESSION " + n + "\n   SessionTrackRubberState: moderate usage\n"
         "   ResultsPositions:\n";
    // Rows use car indexes from 1 because index 0 belongs to the pace car in the roster. Overall
    // positions count from 1, while class positions count from 0 and are shared by two cars: d = 4
    // and d = 5 give positions 5 and 6, both with class position 2.
    for (int d = 0; d < drivers; ++d) {
      const std::string car = std::to_string(d + 1);
      t += "   - Position: " + std::to_string(d + 1) + "\n     ClassPosition: " +
           std::to_string(d / 2) + "\n     CarIdx: " + car + "\n     Lap: 20\n" +
           "     Time: 2105.4412\n     FastestLap: 7\n     FastestTime: " +
           std::to_string(103.5 + d * 0.1) + "\n     LastTime: 104.3123\n" +
           "     LapsLed: 0\n     LapsComplete: 20\n     LapsDriven: 20.000\n" +
           "     Incidents: 2\n     ReasonOutId: 0\n     ReasonOutStr: Running\n";
    }
    t += "   ResultsFastestLap:\n   - CarIdx: 1\n     FastestLap: 7\n     FastestTime: 103.5\n"
         "   ResultsAverageLapTime: -1.0000\n   ResultsNumCautionFlags: 0\n";
  }
  t += "\nQualifyResultsInfo:\n Results:\n";
  // Here the overall position counts from 0, unlike the session results above, so car 1 has
  // position 0.
  for (int d = 0; d < drivers; ++d) {
    t += " - Position: " + std::to_string(d) + "\n   ClassPosition: " + std::to_string(d / 2) +
         "\n   CarIdx: " + std::to_string(d + 1) + "\n   FastestLap: 2\n   FastestTime: 104.1\n";
  }
  t += "\nDriverInfo:\n DriverCarIdx: 12\n DriverUserID: 400444\n PaceCarIdx: 0\n"
       " DriverCarFuelMaxLtr: 120.000\n DriverCarMaxFuelPct: 0.850\n"
       " DriverCarSLShiftRPM: 8900.000\n DriverCarSLBlinkRPM: 9100.000\n"
       " DriverPitTrkPct: 0.934512\n Drivers:\n";
  // The pace car is an extra entry at index 0, so the roster holds drivers + 1 cars. The quotes
  // make the car number a YAML string.
  t += " - CarIdx: 0\n   UserName: Pace Car\n   UserID: -1\n   CarNumber: \"0\"\n"
       "   CarScreenName: Safety Car\n   CarIsPaceCar: 1\n";
  // Runs through `drivers` inclusive, so that each CarIdx in the result rows has a roster entry.
  // Ratings rise by 31 per car: 1381 for car 1, 3334 for car 64.
  for (int d = 1; d <= drivers; ++d) {
    const std::string n = std::to_string(d);
    t += " - CarIdx: " + n + "\n   UserName: Driver Number " + n + " Longname\n" +
         "   AbbrevName: Longname, D\n   Initials: DL\n   UserID: " + std::to_string(400000 + d) +
         "\n   TeamID: 0\n   TeamName: Driver Number " + n + " Longname\n" +
         "   CarNumber: \"" + n + "\"\n   CarNumberRaw: " + n + "\n" +
         "   CarPath: porsche992rgt3\n   CarClassID: 2708\n   CarID: 169\n   CarIsPaceCar: 0\n" +
         "   CarIsAI: 0\n   CarScreenName: Porsche 911 GT3 R (992)\n" +
         "   CarScreenNameShort: Porsche 911 GT3 R\n   CarClassShortName: GT3 Class\n" +
         "   CarClassRelSpeed: 100\n   CarClassColor: 0xffda59\n" +
         "   CarClassEstLapTime: 104.2137\n   IRating: " + std::to_string(1350 + d * 31) +
         "\n   LicLevel: 18\n   LicSubLevel: 345\n   LicString: A 3.45\n" +
         "   LicColor: 0x0153db\n   IsSpectator: 0\n   CarDesignStr: 1,ffffff,000000,ff0000\n" +
         "   HelmetDesignStr: 1,ffffff,000000,ff0000\n   SuitDesignStr: 1,ffffff,000000,ff0000\n" +
         "   FlairID: 198\n   FlairName: Spain\n   CurDriverIncidentCount: 0\n" +
         "   TeamIncidentCount: 0\n";
  }
  t += "\nSplitTimeInfo:\n Sectors:\n";
  // Eight equal sectors; dividing by 8.0 keeps the fraction, so sector 3 starts at 0.375000.
  for (int s = 0; s < 8; ++s) {
    t += " - SectorNum: " + std::to_string(s) + "\n   SectorStartPct: " +
         std::to_string(s / 8.0) + "\n";
  }
  t += "\nCarSetup:\n UpdateCount: 2\n TiresAero:\n  LeftFront:\n   StartingPressure: 152 kPa\n"
       "   LastHotPressure: 171 kPa\n   LastTempsOMI: 81C, 83C, 85C\n"
       "  AeroBalanceCalc:\n   RearWingAngle: 7.0 deg\n Chassis:\n  Front:\n"
       "   ArbBlades: 3\n  Rear:\n   FuelLevel: 86.0 L\n\n...\n";
  return t;
}

// `which` must be 0, 1 or 2, as it indexes the array unchecked. The first call builds all three
// texts, even if a filter selects only one size; later calls return the same strings.
const std::string& Text(int which) {
  // Result rows set the size of the largest text: 64 drivers x 52 sessions is 3,328 rows of a
  // little under 300 bytes, close to 1 MB.
  static const std::string texts[] = {MakeSessionInfo(7, 1), MakeSessionInfo(64, 3),
                                      MakeSessionInfo(64, 52)};
  return texts[which];
}

// Called after the timed loop, when the iteration count is final, since the throughput is
// iterations times text size. The KB label is rounded down.
void SetLabel(benchmark::State& state) {
  const std::string& t = Text(static_cast<int>(state.range(0)));
  state.SetLabel(std::to_string(t.size() / 1024) + " KB");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}

void BM_ParseSessionInfo(benchmark::State& state) {
  // Fetched before the loop so that generating the texts stays out of the measured time.
  const std::string& text = Text(static_cast<int>(state.range(0)));
  // The session number has to exist in the text: the smallest has only session 0. Session 2 is the
  // race in the 3-session text but a practice in the 52-session one, where the race is 51.
  const int requested = state.range(0) == 0 ? 0 : 2;
  for (auto _ : state) {
    omb::SessionContext c = omb::ParseSessionInfoYaml(text, requested);
    // Keeps the compiler from dropping a parse whose result is otherwise unused. The result is
    // also destroyed inside the loop, so its cleanup is timed.
    benchmark::DoNotOptimize(c);
  }
  SetLabel(state);
}
BENCHMARK(BM_ParseSessionInfo)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

#if QV_HAVE_YAML_CPP
void BM_YamlCppLoad(benchmark::State& state) {
  const std::string& text = Text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Load throws on malformed YAML, so the generated text must stay valid. Freeing the tree is
    // timed too, as in the parser's benchmark.
    YAML::Node root = YAML::Load(text);
    benchmark::DoNotOptimize(root);
  }
  SetLabel(state);
}
BENCHMARK(BM_YamlCppLoad)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace

// Stands outside the unnamed namespace because it defines the program's main.
BENCHMARK_MAIN();
