// Turns one fuzz input into a trace file and up to three buffer files, in
// memory or on disk, for the targets that read traces.
//
// Input: one flag byte, the 16-bit little-endian lengths of the trace part
// and of each buffer part, then the parts. Flags:
//   bit 0      pad the trace file with zeros up to its header's traceSize
//   bit 1      pad each buffer file with zeros up to the header's bufferSize
//   bits 2-3   number of buffer files (0 to 3)
//   bit 4      number them 0, 2, 3 (a missing middle buffer) instead of 0, 1, 2
// Padding is capped at 1 MB, so small inputs still give whole real files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include "format/walk.h"
#include "zelktrace.h"

namespace zelkfuzz {

constexpr size_t kPadLimit = 1 << 20;

// Takes every field of each problem the walk reports, so that the
// sanitizers see them read, and stops at a range that is no buffer numbers.
class ProblemSink : public zelk::TraceVisitor {
public:
    void onProblem(const zelk::BufferProblem& p) override {
        total += static_cast<size_t>(p.first) + static_cast<size_t>(p.last) + strlen(p.reason) +
                 static_cast<size_t>(p.recordIndex) + static_cast<size_t>(p.fileBytes);
        if (p.first < 0 || p.last < p.first) std::abort();  // ranges are numbers of the trace
    }
    size_t total = 0;
};

// A directory of its own for the files of one input, removed at a normal
// exit. libFuzzer ends without one, so it lies in the working directory
// (the fuzz run's work directory), not in the shared temporary directory.
struct Workspace {
    std::string dir;
    explicit Workspace(const char* prefix) {
        std::error_code ec;
        const std::filesystem::path base = std::filesystem::current_path(ec);
        std::random_device random;
        for (int attempt = 0; attempt < 100 && dir.empty() && !ec; ++attempt) {
            const std::filesystem::path candidate = base / (prefix + std::to_string(random()));
            if (std::filesystem::create_directory(candidate, ec)) dir = candidate.string();
        }
    }
    ~Workspace() {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;
    std::string file(const std::string& name) const { return dir + "/" + name; }
};

// A stream that throws away what is written to it, without a system call:
// the dumps' text is only formatted, never kept. Opened once per process.
inline FILE* discardStream() {
    static FILE* stream = [] {
        cookie_io_functions_t discard{};
        discard.write = [](void*, const char*, size_t size) -> ssize_t { return static_cast<ssize_t>(size); };
        return fopencookie(nullptr, "w", discard);
    }();
    return stream;
}

inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

inline int32_t le32At(const std::string& bytes, size_t offset) {
    if (bytes.size() < offset + 4) return 0;
    int32_t v;
    memcpy(&v, bytes.data() + offset, 4);
    return v;
}

inline void padTo(std::string& bytes, int32_t size) {
    if (size > 0 && static_cast<size_t>(size) > bytes.size())
        bytes.resize(static_cast<size_t>(size) < kPadLimit ? static_cast<size_t>(size) : kPadLimit, '\0');
}

// Gives the file at `path` exactly `bytes`. An existing file is written over
// in place and cut to length only when it was longer: truncating it to
// nothing and filling it again, input after input, cost more than all the
// reading that follows.
inline bool writeFile(const std::string& path, const std::string& bytes) {
    std::error_code ec;
    const std::uintmax_t had = std::filesystem::file_size(path, ec);
    const bool existed = !ec;
    FILE* f = existed ? fopen(path.c_str(), "r+b") : nullptr;
    if (f == nullptr) f = fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool written = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (fclose(f) != 0 || !written) return false;
    if (existed && had > bytes.size()) std::filesystem::resize_file(path, bytes.size(), ec);
    return !ec;
}

// The input's trace file and buffer files, in memory; false when the input
// is too short to name them. Buffer file i takes the bytes of spare[i], so a
// kept string's memory is used again; the spares not needed stay there.
// files->buffers must be empty.
inline bool traceFromInput(const uint8_t* data, size_t size, zelk::MemoryTraceFiles* files,
                           std::string (&spare)[3]) {
    if (size < 3) return false;
    const uint8_t flags = data[0];
    const int bufferFiles = (flags >> 2) & 3;
    const size_t headerBytes = 3 + 2 * static_cast<size_t>(bufferFiles);
    if (size < headerBytes) return false;

    size_t at = headerBytes;
    const uint16_t traceWanted = le16(data + 1);
    const size_t traceBytes = traceWanted < size - at ? traceWanted : size - at;
    files->trace.assign(reinterpret_cast<const char*>(data + at), traceBytes);
    at += traceBytes;
    if (flags & 1) padTo(files->trace, le32At(files->trace, offsetof(STraceHeader, traceSize)));
    const int32_t bufferSize = le32At(files->trace, offsetof(STraceHeader, bufferSize));
    for (int i = 0; i < bufferFiles; ++i) {
        std::string& buffer = spare[i];
        const uint16_t wanted = le16(data + 3 + 2 * i);
        const size_t n = wanted < size - at ? wanted : size - at;
        buffer.assign(reinterpret_cast<const char*>(data + at), n);
        at += n;
        if (flags & 2) padTo(buffer, bufferSize);
        const int number = (flags & 16) && i > 0 ? i + 1 : i;
        files->buffers[number].swap(buffer);
    }
    return true;
}

inline bool traceFromInput(const uint8_t* data, size_t size, zelk::MemoryTraceFiles* files) {
    std::string spare[3];
    files->buffers.clear();
    return traceFromInput(data, size, files, spare);
}

// The input's files in memory for one run. Their bytes live in strings kept
// from run to run, so that padding to a large size costs no fresh pages;
// everything else is freed by the end of the run. libFuzzer runs an input a
// second time, and then a leak check, whenever a run allocates more than it
// frees: a map of kept strings that grows by a buffer made it do so often.
class InputFiles {
public:
    InputFiles() {
        files_.trace.swap(pool().trace);
        for (int i = 0; i < 3; ++i) spare_[i].swap(pool().buffers[i]);
    }
    ~InputFiles() {
        takeBuffersBack();
        pool().trace.swap(files_.trace);
        for (int i = 0; i < 3; ++i) pool().buffers[i].swap(spare_[i]);
    }
    InputFiles(const InputFiles&) = delete;
    InputFiles& operator=(const InputFiles&) = delete;

    // False when the input is too short to name its files.
    bool read(const uint8_t* data, size_t size) {
        takeBuffersBack();
        return traceFromInput(data, size, &files_, spare_);
    }
    zelk::MemoryTraceFiles& files() { return files_; }

private:
    struct Pool {
        std::string trace;
        std::string buffers[3];
    };
    static Pool& pool() {
        static Pool kept;
        return kept;
    }
    // The buffer files' strings back into the spares they came from (buffer
    // file i, in ascending numbers, from spare i), and the map emptied.
    void takeBuffersBack() {
        int slot = 0;
        for (auto& entry : files_.buffers) spare_[slot++].swap(entry.second);
        files_.buffers.clear();
    }

    zelk::MemoryTraceFiles files_;
    std::string spare_[3];
};

// Writes the input's files into the workspace; returns the trace file's
// path, or "" when the input is too short or the files cannot be written.
inline std::string layOutTrace(const Workspace& w, const uint8_t* data, size_t size) {
    zelk::MemoryTraceFiles files;
    if (w.dir.empty() || !traceFromInput(data, size, &files)) return "";
    const std::string trace = w.file("kx1.trc");
    // The buffer files of the last input that this one has not are removed.
    for (int n = 0; n < 4; ++n)
        if (files.buffers.count(n) == 0) remove(w.file("kx1." + std::to_string(n)).c_str());
    if (!writeFile(trace, files.trace)) return "";
    for (const auto& buffer : files.buffers) writeFile(w.file("kx1." + std::to_string(buffer.first)), buffer.second);
    return trace;
}

}  // namespace zelkfuzz
