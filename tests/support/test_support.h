// Shared helpers of the test suite: temporary directories, file contents,
// a trace object installed as the process trace, and child processes.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "trace/access.h"
#include "trace/paths.h"
#include "trace/trace.h"
#include "zelktrace.h"

// The sanitizer runtime the test is built with, if any: some measure what
// that runtime owns (the allocator) or would slow beyond use.
#if defined(__SANITIZE_THREAD__)
#define ZELK_TEST_UNDER_TSAN 1
#elif defined(__SANITIZE_ADDRESS__)
#define ZELK_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZELK_TEST_UNDER_TSAN 1
#elif __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define ZELK_TEST_UNDER_ASAN 1
#endif
#endif

namespace zelktest {

// The line end of text files on this platform.
#ifdef _WIN32
inline const std::string kEol = "\r\n";
#else
inline const std::string kEol = "\n";
#endif

// Expected texts are written with "\n"; text files and text streams end
// their lines with kEol.
std::string eol(const std::string& text);

// A fresh directory, removed with its files when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const;

private:
    std::string path_;
};

std::string readFile(const std::string& path);
bool fileExists(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
std::vector<std::string> listFiles(const std::string& directory);
std::string sep();  // the platform's directory separator

// Record fields at byte offsets of a file image (little-endian); offsets
// outside the image fail the test.
int32_t le32(const std::string& bytes, size_t offset);
void put32(std::string& bytes, size_t offset, int32_t value);

// How often `part` stands in `text`, the matches not overlapping.
size_t countOf(const std::string& text, const std::string& part);
bool contains(const std::string& text, const std::string& part);

// A fixture file under tests/data/export/.
std::string exportFixture(const std::string& name);

// The value of "name=value" in a helper program's report ("<missing>" when
// the report has no such field); values end at a space or a line end.
std::string field(const std::string& output, const std::string& name);

// Names each case of a parameterised suite after its `name` member.
struct CaseName {
    template <typename Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& tested) const {
        return std::string(tested.param.name);
    }
};

// File names of this process's trace in a directory.
std::string traceFileName(const std::string& dir);
std::string bufferFileName(const std::string& dir, int number);
// "kx<pid>.live": the file-backed block of a recording trace.
std::string liveBaseName();

// Installs a fresh trace object as the process trace for the test's lifetime
// and removes it afterwards (ending any trace it holds).
class ProcessTraceFixture {
public:
    ProcessTraceFixture();
    ~ProcessTraceFixture();
    ProcessTraceFixture(const ProcessTraceFixture&) = delete;
    ProcessTraceFixture& operator=(const ProcessTraceFixture&) = delete;
    CZelkTrace& trace() { return *trace_; }
    STraceHeader* header() { return zelk::TraceInternals::block(*trace_); }

private:
    CZelkTrace* trace_;
    CZelkTrace* previous_;
};

#ifndef _WIN32
// A tmpfs of its own mounted at `path` with the mount options given
// ("size=256k", "ro,size=64k"), unmounted when the object goes. Mounting
// needs privileges the test may lack: check mounted() and skip.
class SmallDisk {
public:
    SmallDisk(const std::string& path, const char* options);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }
    // Fills the disk with one file, and removes it again.
    void fill();
    void makeRoom();

private:
    std::string path_;
    bool mounted_ = false;
};
#endif

// Opens a file as the platform layer does, for open hooks that watch or
// fail some opens and pass the rest on.
FILE* openAsPlatform(const char* path, zelk::platform::FileMode mode);

// Starts a trace with binary files (and optionally the log) in dir.
void startBinaryTrace(CZelkTrace& trace, const std::string& dir, int bufferSize = 0,
                      bool log = false, int routineCapacity = 0);

struct ChildResult {
    int exitCode;
    std::string output;
};

// Runs the zelk_child helper with ZELKQUARNTRACE set to value (unset when
// nullopt), in the working directory cwd (or the current one when empty).
// output is what the child wrote to its standard output; on Windows its text
// mode's CR LF line ends come back as LF, so expected output reads the same
// on both platforms. On Windows, where one CTest test runs a whole program,
// a child that has not ended after two minutes is killed (exit code -1); on
// POSIX the same deadline kills it with SIGALRM (exit code 142). Either way
// the test fails.
ChildResult runChild(const std::optional<std::string>& value, const std::vector<std::string>& args,
                     const std::string& cwd = "");

// The live file a zelk_child that made `records` records in `dir` and died
// without ending its trace left there, with its buffer and trace files; ""
// when the child failed or left none.
std::string diedChildLiveFile(const std::string& dir, int records);

// The same for another helper program built beside zelk_child, named by its
// target name (e.g. "zelk_dll_client").
ChildResult runHelper(const std::string& program, const std::optional<std::string>& value,
                      const std::vector<std::string>& args, const std::string& cwd = "");

#ifndef _WIN32
// The same run of zelk_child with the whole wait status as waitpid gives it
// (the core dump bit included), for tests of how a child dies. inChild, when
// given, runs in the child just before the program starts.
struct ChildStatus {
    int status;
    std::string output;
};
ChildStatus runChildForStatus(const std::optional<std::string>& value, const std::vector<std::string>& args,
                              const std::string& cwd, void (*inChild)() = nullptr);
#endif

#ifdef ZELK_CLI_PATH
struct ToolRun {
    int status;
    std::string out;
    std::string err;
};

// Runs the built zelktrace tool with the arguments; its output goes to
// files in `scratch`, which are read back and removed.
ToolRun runZelktrace(const std::vector<std::string>& args, const TempDir& scratch);

// `zelktrace watch` with the arguments, on a thread of its own, its output in
// files of `dir`, so that a test can read what it has printed so far.
class WatchRun {
public:
    WatchRun(const std::vector<std::string>& args, const TempDir& dir);
    ~WatchRun();
    WatchRun(const WatchRun&) = delete;
    WatchRun& operator=(const WatchRun&) = delete;

    // Waits, generously, until the output so far (standard error when
    // onError) holds `part`; false when the watch ended without it. Not a
    // timed test: the bound only ends a hang.
    bool waitFor(bool onError, const std::string& part);
    // Waits for the watch to end: its status and output.
    ToolRun finish();
    int status() const { return status_; }

private:
    std::string out_;
    std::string err_;
    std::thread thread_;
    int status_ = -1;
    std::atomic<bool> done_{false};
};
#endif

// Runs any program (a path, not searched for) with the given arguments,
// ZELKQUARNTRACE unset; output is its standard output.
ChildResult runExecutable(const std::string& path, const std::vector<std::string>& args);

}  // namespace zelktest
