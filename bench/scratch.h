// For the benchmarks of the live file: a directory of its own for their
// files, the process trace they start at will, and a way to keep a trace off
// its live file.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/platform.h"
#include "trace/access.h"
#include "trace/trace.h"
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
    static CZelkTrace* trace = [] {
        CZelkTrace* installed = new CZelkTrace();
        zelk::g_state.trace = installed;
        return installed;
    }();
    return *trace;
}

}  // namespace zelkbench
