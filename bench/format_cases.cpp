// The formatter: traceFormatAPI on a trace of about a million records (bytes
// of dump per second), and its peak memory for traces of 10 and 100 buffers,
// which should not differ: it holds one buffer at a time.
//
// The traces are written beforehand by generator processes (this program with
// --zelk-generate and a binary trace configured), each stopped right after a
// buffer change so that the files on disk form a complete trace. The dumps go
// to standard output, which the driver points at /dev/null.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench.h"
#include "zelktrace.h"

namespace zelkbench {
namespace {

constexpr const char* kRoutine = "formatRoutine";
constexpr const char* kFile = "bench/format_cases.cpp";
constexpr int kMillionRecords = 1000000;

// A trace written on first use, so that a filtered run makes only the traces
// its cases need.
struct GeneratedTrace {
    explicit GeneratedTrace(int bufferCount) : buffers(bufferCount) {}
    bool ensure();  // false when generation failed

    int buffers;
    bool tried = false;
    std::string traceFile;  // empty when generation failed
    int32_t recordCount = 0;
};

std::string findTraceFile(const std::string& dir) {
    std::string found;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* entry = readdir(d)) {
            const std::string name = entry->d_name;
            if (name.size() > 6 && name.compare(0, 2, "kx") == 0 &&
                name.compare(name.size() - 4, 4, ".trc") == 0)
                found = dir + "/" + name;
        }
        closedir(d);
    }
    return found;
}

// A header field of a trace file, read as the little-endian 32-bit value it is.
bool readHeaderField(const std::string& file, size_t offset, int32_t* value) {
    std::ifstream in(file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    unsigned char bytes[4];
    if (!in.read(reinterpret_cast<char*>(bytes), 4)) return false;
    *value = static_cast<int32_t>(uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 |
                                  uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24);
    return true;
}

bool GeneratedTrace::ensure() {
    if (tried) return !traceFile.empty();
    tried = true;
    const std::string dir = configDir() + "/trace-" + std::to_string(buffers);
    mkdir(dir.c_str(), 0700);
    const std::string variable = "AFT,PTH=" + dir;
    if (spawnSelf({"--zelk-generate=" + std::to_string(buffers)}, variable.c_str()) != 0) return false;
    const std::string file = findTraceFile(dir);
    int32_t bufferCount = 0;
    if (file.empty() || !readHeaderField(file, offsetof(STraceHeader, bufferCount), &bufferCount) ||
        bufferCount != buffers || !readHeaderField(file, offsetof(STraceHeader, recordCount), &recordCount))
        return false;
    traceFile = file;
    return true;
}

// Bytes of one dump, written once to a temporary file (untimed).
long dumpBytes(const std::string& traceFile) {
    const std::string path = configDir() + "/dump.txt";
    std::fflush(stdout);
    const int saved = dup(1);
    const int file = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    if (saved < 0 || file < 0) return -1;
    dup2(file, 1);
    traceFormatAPI(traceFile.c_str());
    std::fflush(stdout);
    struct stat st {};
    const long bytes = fstat(file, &st) == 0 ? static_cast<long>(st.st_size) : -1;
    dup2(saved, 1);
    close(saved);
    close(file);
    unlink(path.c_str());
    return bytes;
}

void formatThroughput(benchmark::State& state, std::shared_ptr<GeneratedTrace> trace) {
    if (!trace->ensure()) {
        state.SkipWithError("the trace generator failed");
        return;
    }
    static const long bytes = dumpBytes(trace->traceFile);
    if (bytes <= 0) {
        state.SkipWithError("traceFormatAPI wrote no dump");
        return;
    }
    for (auto _ : state) {
        traceFormatAPI(trace->traceFile.c_str());
        std::fflush(stdout);
    }
    state.SetBytesProcessed(state.iterations() * bytes);
    state.SetItemsProcessed(state.iterations() * trace->recordCount);
    state.counters["dumpBytes"] = static_cast<double>(bytes);
}

void formatPeakMemory(benchmark::State& state, std::shared_ptr<GeneratedTrace> trace) {
    // No trace at all: the process's own footprint, formatting nothing.
    const bool baseline = trace == nullptr;
    if (!baseline && !trace->ensure()) {
        state.SkipWithError("the trace generator failed");
        return;
    }
    const std::string file = baseline ? configDir() + "/missing.trc" : trace->traceFile;
    const std::string peakFile = configDir() + "/peak.txt";
    long peak = 0;
    for (auto _ : state) {
        // A fresh process, so that its peak is its own (a spawned child's
        // rusage would carry the parent's peak from before the exec).
        long peakKiB = 0;
        if (spawnSelf({"--zelk-format-peak=" + file, "--zelk-peak-file=" + peakFile}, "MLV=999") != 0 ||
            !(std::ifstream(peakFile) >> peakKiB)) {
            state.SkipWithError("the formatting process failed");
            return;
        }
        if (peakKiB > peak) peak = peakKiB;
    }
    state.counters["peakKiB"] = static_cast<double>(peak);
}

}  // namespace

int runGenerator(int buffers) {
    if (traceGetTraceOn() == 0 || buffers <= 0) return 2;
    // Mirrors the buffer's arithmetic: a record that does not fit in the rest
    // of the buffer changes buffers first. Stopping right after the change
    // numbered `buffers` leaves buffers 0 to buffers - 1 and a trace file that
    // describes them on disk.
    int used = 20, changes = 0;
    auto account = [&](int size) {
        if (used + size > kDefaultBufferBytes) {
            ++changes;
            used = 20;
        }
        used += size;
        return changes == buffers;
    };
    int id = 0;
    for (int line = 0;; ++line) {
        id = traceEntryAPI(id, kRoutine, 2, 1, kFile, line);
        if (account(32)) break;
        traceExitAPI(id, line, line);
        if (account(36)) break;
    }
    traceSetFileAPI(nullptr);  // nothing more is written, and no dump at the end
    return 0;
}

int runFormatPeak(const std::string& traceFile, const std::string& peakFile) {
    traceFormatAPI(traceFile.c_str());
    std::fflush(stdout);
    // "VmHWM:    4696 kB": the peak resident set of this process.
    std::ifstream status("/proc/self/status");
    std::string word;
    long peakKiB = -1;
    while (status >> word) {
        if (word == "VmHWM:") {
            status >> peakKiB;
            break;
        }
    }
    std::ofstream(peakFile) << peakKiB << "\n";
    return peakKiB > 0 ? 0 : 1;
}

void registerFormatCases() {
    const bool smoke = options().smoke;
    const int recordsPerBuffer = pairRecordsPerBuffer(kDefaultBufferBytes);
    const int millionBuffers = smoke ? 2 : (kMillionRecords + recordsPerBuffer - 1) / recordsPerBuffer;
    auto million = std::make_shared<GeneratedTrace>(millionBuffers);
    tune(benchmark::RegisterBenchmark("format/traceFormatAPI", formatThroughput, million))
        ->Unit(benchmark::kMillisecond);

    tune(benchmark::RegisterBenchmark("format/peakMemory/0", formatPeakMemory,
                                      std::shared_ptr<GeneratedTrace>()))
        ->Iterations(1);
    for (int buffers : {10, 100}) {
        auto trace = std::make_shared<GeneratedTrace>(smoke ? buffers / 10 : buffers);
        tune(benchmark::RegisterBenchmark(("format/peakMemory/" + std::to_string(buffers)).c_str(),
                                          formatPeakMemory, trace))
            ->Iterations(1);
    }
}

}  // namespace zelkbench
