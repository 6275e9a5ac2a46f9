// Cost of publishing and reading the runtime snapshot, against a plain copy of the same
// 15,632 bytes: with the record in this core's cache, and right after another core wrote it
// (the overlay threads' case: the engine published since their last read). And how often
// readers retry while the engine publishes at 125 Hz.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "capture/engine/snapshot_slot.h"

namespace {

omb::SnapshotSlot g_slot;

void BM_Memcpy(benchmark::State& state) {
  auto src = std::make_unique<omb::RuntimeSnapshot>(omb::MakeEmptyRuntimeSnapshot());
  auto dst = std::make_unique<omb::RuntimeSnapshot>();
  for (auto _ : state) {
    std::memcpy(dst.get(), src.get(), sizeof *dst);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * sizeof *dst);
}
BENCHMARK(BM_Memcpy);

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
  auto dst = std::make_unique<omb::RuntimeSnapshot>();
  for (auto _ : state) {
    g_slot.Read(dst.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * sizeof *dst);
}
BENCHMARK(BM_Read);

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

}  // namespace

BENCHMARK_MAIN();
