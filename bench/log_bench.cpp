// Cost of one log line written to a file: without rotation, and with a rotation size that
// the run never reaches, so that only the size check is added.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <utility>

#include "platform/fs.h"
#include "status/log.h"

namespace {

using namespace kvx;

void logLines(benchmark::State& state, std::int64_t maxBytes) {
    std::random_device rd;
    const auto dir = std::filesystem::temp_directory_path() / ("kvx-log-bench-" + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "agent.log").string();
    {
        LogRotation rotation;
        rotation.maxBytes = maxBytes;
        rotation.maxBackups = 30;
        auto sink = openAppendSink(path, std::move(rotation));
        if (!sink) {
            state.SkipWithError(sink.error().text().c_str());
            return;
        }
        Logger log("[KVX-Agent] ", {*sink});
        int n = 0;
        for (auto _ : state) log.printf("Processing file: RACUN_{:06}.INP (attempt {})", ++n, 1);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

void BM_LogLineNoRotation(benchmark::State& state) { logLines(state, 0); }
void BM_LogLineRotationNotReached(benchmark::State& state) { logLines(state, std::int64_t{1} << 40); }

BENCHMARK(BM_LogLineNoRotation);
BENCHMARK(BM_LogLineRotationNotReached);

}  // namespace
