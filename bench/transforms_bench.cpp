// Throughput of UnstuffMessage and StuffMessage on a realistic 10 MB message,
// each measured beside a plain 4096-byte block copy of the same bytes between
// the same two IO objects in the same run. The counter "ratio_to_copy" is the
// transform's throughput divided by the copy's (1.0: as fast as the copy).
//
// Two IO kinds: temporary IO kept in memory, and temporary IO that has
// spilled to a file (a small spill threshold).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>

#include "content/dot_codec.h"
#include "framework/host.h"
#include "host/host_object.h"
#include "tests/content/transform_model.h"

using namespace pop3;  // the plug-in under test

namespace {

constexpr size_t kMessageSize = 10 * 1024 * 1024;
constexpr uint32_t kCopyBlock = 4096;

// Lines of 1 to 76 characters, about 1% of them beginning with a dot, behind
// a short header; in plain form (no stuffing, no terminator).
std::string PlainMessage() {
  std::mt19937 random(1234);
  std::uniform_int_distribution<int> length(1, 76);
  std::uniform_int_distribution<int> percent(0, 99);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::string message =
      "From: sender@example.org\r\nTo: rcpt@example.org\r\nSubject: benchmark\r\n"
      "Content-Type: text/plain; charset=us-ascii\r\n\r\n";
  while (message.size() < kMessageSize) {
    std::string line(static_cast<size_t>(length(random)), ' ');
    for (char& c : line) c = static_cast<char>(letter(random));
    if (percent(random) == 0) line[0] = '.';
    message += line;
    message += "\r\n";
  }
  return message;
}

void Fill(HostObject* io, const std::string& bytes) {
  host::SetSize(io, 0);
  uint32_t written = 0;
  for (size_t at = 0; at < bytes.size(); at += 1 << 20) {
    const size_t size = std::min<size_t>(1 << 20, bytes.size() - at);
    host::WriteAt(io, &written, at, bytes.data() + at, static_cast<uint32_t>(size));
  }
}

// The baseline: the same bytes, block by block, between the same objects.
void PlainCopy(HostObject* source, HostObject* destination) {
  host::SetSize(destination, 0);
  uint8_t block[kCopyBlock];
  uint64_t offset = 0;
  for (;;) {
    uint32_t got = 0;
    if (HostFailed(host::ReadAt(source, &got, offset, block, kCopyBlock)) || got == 0) break;
    uint32_t written = 0;
    host::WriteAt(destination, &written, offset, block, got);
    offset += got;
  }
}

enum class Transform { kUnstuff, kStuff };

void RunTransform(Transform transform, HostObject* source, HostObject* destination) {
  if (transform == Transform::kUnstuff) {
    UnstuffMessage(source, destination, AddMimeVersion);
  } else {
    StuffMessage(source, destination);
  }
}

void BM_Transform(benchmark::State& state, Transform transform, uint64_t spillThreshold) {
  framework::HostOptions options;
  options.spillThreshold = spillThreshold;
  framework::Host host(options);
  HostObject* source = host.NewTempIo();
  HostObject* destination = host.NewTempIo();
  static const std::string plain = PlainMessage();
  static const std::string wire = contenttest::ModelMessageWire(plain);
  const std::string& input = transform == Transform::kUnstuff ? wire : plain;
  Fill(source, input);

  using Clock = std::chrono::steady_clock;
  double transformSeconds = 0;
  double copySeconds = 0;
  bool copyFirst = false;
  for (auto _ : state) {
    // Alternate the order so neither run profits from the other's caches.
    copyFirst = !copyFirst;
    const auto t0 = Clock::now();
    if (copyFirst) PlainCopy(source, destination);
    const auto t1 = Clock::now();
    RunTransform(transform, source, destination);
    const auto t2 = Clock::now();
    if (!copyFirst) PlainCopy(source, destination);
    const auto t3 = Clock::now();
    const double transformTime = std::chrono::duration<double>(t2 - t1).count();
    transformSeconds += transformTime;
    copySeconds += std::chrono::duration<double>((t1 - t0) + (t3 - t2)).count();
    state.SetIterationTime(transformTime);
  }
  const double bytes = static_cast<double>(input.size()) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["transform_MBps"] = benchmark::Counter(bytes / transformSeconds / 1e6);
  state.counters["copy_MBps"] = benchmark::Counter(bytes / copySeconds / 1e6);
  state.counters["ratio_to_copy"] = benchmark::Counter(copySeconds / transformSeconds);
  host::CloseObject(destination);
  host::CloseObject(source);
}

constexpr uint64_t kInMemory = 64ull * 1024 * 1024;
constexpr uint64_t kSpilled = 64 * 1024;

BENCHMARK_CAPTURE(BM_Transform, Unstuff_InMemory, Transform::kUnstuff, kInMemory)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Transform, Stuff_InMemory, Transform::kStuff, kInMemory)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Transform, Unstuff_Spilled, Transform::kUnstuff, kSpilled)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Transform, Stuff_Spilled, Transform::kStuff, kSpilled)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
