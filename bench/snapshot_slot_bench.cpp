// Cost of publishing and reading the runtime snapshot, against a plain copy of the same
// 15,632 bytes: with the record in this core's cache, and right after another core wrote it
// (the overlay threads' case: the engine published since their last read). And how often
// readers retry while the engine publishes at 125 Hz.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture/engine/snapshot_slot.h"

namespace {

omb::SnapshotSlot g_slot;

constexpr std::size_t kSize = omb::kRuntimeSnapshotSize;

// Page-aligned areas, so that every placement below is the same from one build to the next.
struct alignas(4096) Area {
  unsigned char bytes[kSize + 3 * 4096];
};

// A slot at the start of a page: its words follow the counter's cache line, at +64.
struct alignas(4096) PlacedSlot {
  omb::SnapshotSlot slot;
};
constexpr std::size_t kSlotWordsAt = 64;

// The destination's offset from a page start: 16-byte steps across a cache line (heap buffers
// are 16-byte aligned), a few just past the slot's words (+64) modulo 4 KiB, where a forward
// copy's loads meet its own recent stores' page offsets, and one far from them.
void Placements(benchmark::internal::Benchmark* b) {
  for (int offset : {0, 16, 32, 48, 64, 80, 96, 128, 576, 2064}) b->Arg(offset);
}

// The yardstick: memcpy from a source placed like the slot's words to the same destination.
void BM_Memcpy(benchmark::State& state) {
  auto src = std::make_unique<Area>();
  auto dst = std::make_unique<Area>();
  const omb::RuntimeSnapshot record = omb::MakeEmptyRuntimeSnapshot();
  std::memcpy(src->bytes + kSlotWordsAt, &record, kSize);
  std::memset(dst->bytes, 0, sizeof dst->bytes);
  unsigned char* to = dst->bytes + state.range(0);
  for (auto _ : state) {
    std::memcpy(to, src->bytes + kSlotWordsAt, kSize);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_Memcpy)->Apply(Placements);

void BM_Publish(benchmark::State& state) {
  auto src = std::make_unique<omb::RuntimeSnapshot>(omb::MakeEmptyRuntimeSnapshot());
  for (auto _ : state) {
    g_slot.Publish(*src);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * sizeof *src);
}
BENCHMARK(BM_Publish);

void BM_Read(benchmark::State& state) {
  auto placed = std::make_unique<PlacedSlot>();
  placed->slot.Publish(omb::MakeEmptyRuntimeSnapshot());
  auto dst = std::make_unique<Area>();
  std::memset(dst->bytes, 0, sizeof dst->bytes);
  unsigned char* to = dst->bytes + state.range(0);
  for (auto _ : state) {
    placed->slot.Read(to);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_Read)->Apply(Placements);

// Both copies to the same destination in alternating blocks of 32, so that a change of load
// on the machine touches both alike: read_over_memcpy is the median read block over the
// median memcpy block. The time reported is a block of 32 reads.
void BM_ReadOverMemcpy(benchmark::State& state) {
  constexpr int kBlock = 32;
  auto placed = std::make_unique<PlacedSlot>();
  placed->slot.Publish(omb::MakeEmptyRuntimeSnapshot());
  auto src = std::make_unique<Area>();
  const omb::RuntimeSnapshot record = omb::MakeEmptyRuntimeSnapshot();
  std::memcpy(src->bytes + kSlotWordsAt, &record, kSize);
  auto dst = std::make_unique<Area>();
  std::memset(dst->bytes, 0, sizeof dst->bytes);
  unsigned char* to = dst->bytes + state.range(0);
  std::vector<double> reads, copies;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBlock; ++i) {
      std::memcpy(to, src->bytes + kSlotWordsAt, kSize);
      benchmark::ClobberMemory();
    }
    const auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBlock; ++i) {
      placed->slot.Read(to);
      benchmark::ClobberMemory();
    }
    const auto t2 = std::chrono::steady_clock::now();
    copies.push_back(std::chrono::duration<double>(t1 - t0).count());
    reads.push_back(std::chrono::duration<double>(t2 - t1).count());
    state.SetIterationTime(reads.back());
  }
  const auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  const double copy = median(copies);
  state.counters["read_over_memcpy"] = copy > 0 ? median(reads) / copy : 0.0;
  state.SetBytesProcessed(state.iterations() * kBlock * kSize);
}
BENCHMARK(BM_ReadOverMemcpy)->Apply(Placements)->UseManualTime();

// Another core writes, then this one reads: `write` runs on a helper thread when asked, and
// the timed `read` follows it. Manual time: only the read is measured.
template <typename Write, typename Read>
void ReadAfterRemoteWrite(benchmark::State& state, Write write, Read read) {
  std::atomic<int> turn{0};  // 1: the helper writes; 2: written; 3: stop
  std::thread helper([&] {
    for (;;) {
      int t;
      while ((t = turn.load(std::memory_order_acquire)) != 1 && t != 3) {
      }
      if (t == 3) return;
      write();
      turn.store(2, std::memory_order_release);
    }
  });
  for (auto _ : state) {
    turn.store(1, std::memory_order_release);
    while (turn.load(std::memory_order_acquire) != 2) {
    }
    const auto t0 = std::chrono::steady_clock::now();
    read();
    benchmark::ClobberMemory();
    const auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  turn.store(3, std::memory_order_release);
  helper.join();
  state.SetBytesProcessed(state.iterations() * omb::kRuntimeSnapshotSize);
}

void BM_MemcpyAfterRemoteWrite(benchmark::State& state) {
  auto record = std::make_unique<omb::RuntimeSnapshot>(omb::MakeEmptyRuntimeSnapshot());
  auto shared = std::make_unique<omb::RuntimeSnapshot>();
  auto dst = std::make_unique<omb::RuntimeSnapshot>();
  ReadAfterRemoteWrite(
      state,
      [&] {
        record->session_time += 0.008;
        std::memcpy(shared.get(), record.get(), sizeof *record);
      },
      [&] { std::memcpy(dst.get(), shared.get(), sizeof *dst); });
}
BENCHMARK(BM_MemcpyAfterRemoteWrite)->UseManualTime();

void BM_ReadAfterRemotePublish(benchmark::State& state) {
  auto record = std::make_unique<omb::RuntimeSnapshot>(omb::MakeEmptyRuntimeSnapshot());
  auto dst = std::make_unique<omb::RuntimeSnapshot>();
  ReadAfterRemoteWrite(
      state,
      [&] {
        record->session_time += 0.008;
        g_slot.Publish(*record);
      },
      [&] { g_slot.Read(dst.get()); });
}
BENCHMARK(BM_ReadAfterRemotePublish)->UseManualTime();

// The engine publishes every 8 ms; 28 overlay threads read. range(0): the readers' pause in
// microseconds between reads (16000 like the overlay frame loop, 0 reading flat out).
void BM_ReadersAgainst125HzWriter(benchmark::State& state) {
  constexpr int kReaders = 28;
  const auto pause = std::chrono::microseconds(state.range(0));
  std::uint64_t total_reads = 0, total_retries = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> reads{0}, retries{0};
    std::thread writer([&] {
      auto rec = std::make_unique<omb::RuntimeSnapshot>(omb::MakeEmptyRuntimeSnapshot());
      auto next = std::chrono::steady_clock::now();
      while (!stop.load(std::memory_order_relaxed)) {
        rec->session_time += 0.008;
        g_slot.Publish(*rec);
        next += std::chrono::milliseconds(8);
        std::this_thread::sleep_until(next);
      }
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
      readers.emplace_back([&] {
        auto dst = std::make_unique<omb::RuntimeSnapshot>();
        std::uint64_t n = 0, retry = 0;
        while (!stop.load(std::memory_order_relaxed)) {
          retry += g_slot.Read(dst.get());
          ++n;
          if (pause.count() > 0) std::this_thread::sleep_for(pause);
        }
        reads += n;
        retries += retry;
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    stop = true;
    writer.join();
    for (auto& t : readers) t.join();
    total_reads += reads;
    total_retries += retries;
  }
  state.counters["reads"] = static_cast<double>(total_reads);
  state.counters["retries"] = static_cast<double>(total_retries);
  state.counters["retries_per_read"] =
      total_reads ? static_cast<double>(total_retries) / static_cast<double>(total_reads) : 0.0;
}
BENCHMARK(BM_ReadersAgainst125HzWriter)->Arg(16000)->Arg(0)->Iterations(1)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Prints, once all ran, read / memcpy for each destination placement (from the alternating
// benchmark; the median over repetitions when run with them) and the worst of them, and the
// read after a remote publication against the memcpy after a remote write.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      const bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
      if (!median && !single) continue;
      const std::string& name = r.run_name.function_name;
      if (name == "BM_ReadOverMemcpy") {
        const auto c = r.counters.find("read_over_memcpy");
        if (c != r.counters.end()) placements_[std::stol(r.run_name.args)] = c->second.value;
      } else if (name == "BM_ReadAfterRemotePublish") {
        remote_read_ = r.GetAdjustedRealTime();
      } else if (name == "BM_MemcpyAfterRemoteWrite") {
        remote_copy_ = r.GetAdjustedRealTime();
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    double worst = 0;
    long worst_at = -1;
    for (const auto& [at, ratio] : placements_) {
      std::printf("read / memcpy, destination at page offset %ld: %.2f\n", at, ratio);
      if (ratio > worst) worst = ratio, worst_at = at;
    }
    if (worst_at >= 0)
      std::printf("read / memcpy, worst placement: %.2f (at %ld)\n", worst, worst_at);
    if (remote_read_ > 0 && remote_copy_ > 0)
      std::printf("read after remote publish / memcpy after remote write: %.2f\n",
                  remote_read_ / remote_copy_);
  }

 private:
  std::map<long, double> placements_;
  double remote_read_ = 0;
  double remote_copy_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
