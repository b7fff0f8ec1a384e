// Cost of one Detect call, per kind of chunk: a dialogue of client commands
// and server replies, HTTP chunks that are turned away at once, and client
// RETR commands on a confirmed connection.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "analysis/pop3_detection.h"

using namespace pop3;  // the plug-in under test

namespace {

struct Chunk {
  int32_t side;
  std::string bytes;
};

const uint8_t* Bytes(const std::string& text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

void RunChunks(benchmark::State& state, const std::vector<Chunk>& chunks) {
  Pop3Detection detection;
  if (!detection.CreateBuffers()) {
    state.SkipWithError("no peek buffers");
    return;
  }
  size_t next = 0;
  for (auto _ : state) {
    const Chunk& chunk = chunks[next];
    next = next + 1 == chunks.size() ? 0 : next + 1;
    benchmark::DoNotOptimize(detection.Detect(ERR_OK, chunk.side, Bytes(chunk.bytes),
                                              static_cast<uint32_t>(chunk.bytes.size())));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_DetectDialogue(benchmark::State& state) {
  const std::string body(1400, 'x');
  RunChunks(state, {{SIDE_SERVER, "+OK POP3 server ready <1.2@host>\r\n"},
                    {SIDE_CLIENT, "USER someone\r\n"},
                    {SIDE_SERVER, "+OK\r\n"},
                    {SIDE_CLIENT, "PASS secret\r\n"},
                    {SIDE_SERVER, "+OK 2 messages\r\n"},
                    {SIDE_CLIENT, "STAT\r\n"},
                    {SIDE_SERVER, "+OK 2 320\r\n"},
                    {SIDE_SERVER, body}});
}
BENCHMARK(BM_DetectDialogue);

void BM_DetectHttp(benchmark::State& state) {
  RunChunks(state, {{SIDE_CLIENT, "GET /index.html HTTP/1.1\r\nHost: example.org\r\n\r\n"},
                    {SIDE_SERVER, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n"}});
}
BENCHMARK(BM_DetectHttp);

void BM_DetectRetrieving(benchmark::State& state) {
  RunChunks(state, {{SIDE_SERVER, "+OK ready\r\n"},
                    {SIDE_CLIENT, "APOP someone 0123456789abcdef\r\n"},
                    {SIDE_SERVER, "+OK 120 octets\r\n"},
                    {SIDE_CLIENT, "RETR 1\r\n"}});
}
BENCHMARK(BM_DetectRetrieving);

}  // namespace

BENCHMARK_MAIN();
