// For the benchmarks of the live file: a directory of its own for their
// files, the process trace they start at will, and a way to keep a trace off
// its live file.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "format/live_snapshot.h"
#include "platform/platform.h"
#include "trace/control.h"
#include "trace/live.h"
#include "zelktrace.h"

namespace zelkbench {

// A directory of its own under TMPDIR, removed at the end.
struct Scratch {
    std::string dir;
    explicit Scratch(const char* name) {
        std::string pattern = std::string(getenv("TMPDIR") != nullptr ? getenv("TMPDIR") : "/tmp") +
                              "/zelk-bench-" + name + "-XXXXXX";
        if (mkdtemp(&pattern[0]) != nullptr) dir = pattern;
    }
    ~Scratch() {
        if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    std::string file(const std::string& name) const { return dir + "/" + name; }
    std::string liveFile() const { return file("kx" + std::to_string(getpid()) + ".live"); }
};

// A file at the live file's name whose lock is held, as a running writer's
// is: a trace started meanwhile leaves it alone and keeps its block in heap
// memory.
class HeldLiveName {
public:
    explicit HeldLiveName(const Scratch& scratch) {
        if (FILE* planted = std::fopen(scratch.liveFile().c_str(), "w")) std::fclose(planted);
        zelk::platform::tryLockFile(scratch.liveFile().c_str(), &lock_);
    }
    ~HeldLiveName() { zelk::platform::closeFileHandle(lock_); }
    HeldLiveName(const HeldLiveName&) = delete;
    HeldLiveName& operator=(const HeldLiveName&) = delete;

private:
    zelk::platform::FileHandle lock_ = zelk::platform::kNoFile;
};

// A trace object installed as the process trace, once, so that a benchmark
// can start and end it at will.
inline CZelkTrace& processTrace() {
    static CZelkTrace* trace = zelk::installProcessTrace();
    return *trace;
}

// Whether the trace this process started keeps its block in its live file:
// one of this process stands at the name, not ended. A planted file at the
// name (HeldLiveName) is none.
inline bool tracesIntoLiveFile(const Scratch& scratch) {
    FILE* file = std::fopen(scratch.liveFile().c_str(), "rb");
    if (file == nullptr) return false;
    zelk::SLiveHeader header{};
    const bool read = std::fread(&header, 1, sizeof header, file) == sizeof header;
    std::fclose(file);
    return read && zelk::liveHeaderFault(header) == zelk::LiveHeaderFault::None &&
           header.processId == static_cast<uint32_t>(getpid()) && header.state == zelk::kLiveRecording;
}

}  // namespace zelkbench
