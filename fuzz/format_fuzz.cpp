// Fuzzes the trace-file reader, the record walker and the formatter with
// arbitrary trace-file and buffer-file bytes.
//
// Input: one flag byte, the 16-bit little-endian lengths of the trace part
// and of each buffer part, then the parts. Flags:
//   bit 0      pad the trace file with zeros up to its header's traceSize
//   bit 1      pad each buffer file with zeros up to the header's bufferSize
//   bits 2-3   number of buffer files (0 to 3)
//   bit 4      number them 0, 2, 3 (a missing middle buffer) instead of 0, 1, 2
// Padding is capped at 1 MB, so small inputs still give whole real files.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include "format/format.h"
#include "format/walk.h"
#include "trace/access.h"
#include "zelktrace.h"

namespace {

constexpr size_t kPadLimit = 1 << 20;

// Touches every field a tool reads from a problem report.
class ProblemSink : public zelk::TraceVisitor {
public:
    void onProblem(const zelk::BufferProblem& p) override {
        total += static_cast<size_t>(p.first) + static_cast<size_t>(p.last) + strlen(p.reason) +
                 static_cast<size_t>(p.recordIndex) + static_cast<size_t>(p.fileBytes);
    }
    size_t total = 0;
};

// A directory of its own for the files of one input, removed at a normal
// exit. libFuzzer ends without one, so it lies in the working directory
// (the fuzz run's work directory), not in the shared temporary directory.
struct Workspace {
    std::string dir;
    Workspace() {
        std::error_code ec;
        const std::filesystem::path base = std::filesystem::current_path(ec);
        std::random_device random;
        for (int attempt = 0; attempt < 100 && dir.empty() && !ec; ++attempt) {
            const std::filesystem::path candidate = base / ("zelk-format-fuzz-" + std::to_string(random()));
            if (std::filesystem::create_directory(candidate, ec)) dir = candidate.string();
        }
    }
    ~Workspace() {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
    std::string file(const std::string& name) const { return dir + "/" + name; }
};

Workspace& workspace() {
    static Workspace w;
    return w;
}

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

int32_t le32At(const std::string& bytes, size_t offset) {
    if (bytes.size() < offset + 4) return 0;
    int32_t v;
    memcpy(&v, bytes.data() + offset, 4);
    return v;
}

void padTo(std::string& bytes, int32_t size) {
    if (size > 0 && static_cast<size_t>(size) > bytes.size())
        bytes.resize(static_cast<size_t>(size) < kPadLimit ? static_cast<size_t>(size) : kPadLimit, '\0');
}

bool writeFile(const std::string& path, const std::string& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Workspace& w = workspace();
    if (w.dir.empty() || size < 3) return 0;
    const uint8_t flags = data[0];
    const int bufferFiles = (flags >> 2) & 3;
    const size_t headerBytes = 3 + 2 * static_cast<size_t>(bufferFiles);
    if (size < headerBytes) return 0;

    size_t at = headerBytes;
    auto take = [&](uint16_t wanted) {
        const size_t n = wanted < size - at ? wanted : size - at;
        std::string part(reinterpret_cast<const char*>(data + at), n);
        at += n;
        return part;
    };
    std::string traceBytes = take(le16(data + 1));
    if (flags & 1) padTo(traceBytes, le32At(traceBytes, offsetof(STraceHeader, traceSize)));
    const int32_t bufferSize = le32At(traceBytes, offsetof(STraceHeader, bufferSize));

    const std::string trace = w.file("kx1.trc");
    for (int n = 0; n < 4; ++n) remove(w.file("kx1." + std::to_string(n)).c_str());
    if (!writeFile(trace, traceBytes)) return 0;
    for (int i = 0; i < bufferFiles; ++i) {
        std::string buffer = take(le16(data + 3 + 2 * i));
        if (flags & 2) padTo(buffer, bufferSize);
        const int number = (flags & 16) && i > 0 ? i + 1 : i;
        writeFile(w.file("kx1." + std::to_string(number)), buffer);
    }

    zelk::checkTraceFile(trace.c_str());
    // Emptied for every input, so the output never piles up.
    FILE* sink = fopen(w.file("dump.txt").c_str(), "w");
    if (sink == nullptr) return 0;
    ProblemSink problems;
    zelk::writeTraceDump(trace.c_str(), sink, &problems);
    CZelkTrace().formatTrace(trace.c_str(), sink);
    fclose(sink);
    return 0;
}
