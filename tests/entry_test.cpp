// Loading and unloading the library as the platform does it: a client linked
// against the shared library, and on Windows the entry routine's
// notifications, the end of a process whose other threads held locks, and
// LoadLibrary / FreeLibrary of zelktrace.dll in this process.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "windows_headers.h"

#include "test_support.h"

namespace {

using zelktest::ChildResult;
using zelktest::kEol;
using zelktest::le32;
using zelktest::listFiles;
using zelktest::liveBaseName;
using zelktest::readFile;
using zelktest::TempDir;

// The files of one process's trace in dir, by extension: ".0", ".trc", ...
std::vector<std::string> extensions(const std::string& dir) {
    std::vector<std::string> found;
    for (const std::string& name : listFiles(dir)) found.push_back(name.substr(name.find('.')));
    return found;
}

std::string fileWithExtension(const TempDir& dir, const std::string& extension) {
    for (const std::string& name : listFiles(dir.path())) {
        const size_t dot = name.find('.');
        if (dot != std::string::npos && name.substr(dot) == extension) return dir.file(name);
    }
    return "";
}

// Only the platform's notifications start and end the trace: the files, the
// dump and the log are there when the process is gone. With a second thread
// still running at the end (stopped first on Windows) nothing changes.
TEST(SharedLibraryClient, LoadAndUnloadDriveTheTrace) {
    for (const char* mode : {"plain", "idle-thread"}) {
        SCOPED_TRACE(mode);
        TempDir dir;
        ChildResult r =
            zelktest::runHelper("zelk_dll_client", "PTH=" + dir.path() + ",AFT,AFS,MLV=7", {mode});
        ASSERT_EQ(r.exitCode, 0) << r.output;
        EXPECT_EQ(r.output, "traceOn=1 traceMaxLevel=7\nobject active=0\n");
        EXPECT_EQ(extensions(dir.path()), (std::vector<std::string>{".0", ".fmt", ".log", ".trc"}));
        const std::string trace = readFile(fileWithExtension(dir, ".trc"));
        EXPECT_EQ(le32(trace, offsetof(STraceHeader, active)), 0) << "active";
        EXPECT_EQ(le32(trace, offsetof(STraceHeader, recordCount)), 9) << "three rounds of Enter, Text and Exit";
        const std::string log = readFile(fileWithExtension(dir, ".log"));
        EXPECT_NE(log.find("client text" + kEol), std::string::npos) << log;
        const std::string dump = readFile(fileWithExtension(dir, ".fmt"));
        EXPECT_EQ(dump.rfind("*** START OF TRACE FORMAT DUMP" + kEol, 0), 0u) << dump;
    }
}

#ifdef _WIN32
using zelktest::field;

// Thread notifications and a second process attach change nothing, every
// notification returns 1, and a FreeLibrary detach ends the trace.
TEST(EntryRoutine, ThreadNotificationsChangeNothingAndDetachEndsTheTrace) {
    TempDir dir;
    ChildResult r = zelktest::runChild("PTH=" + dir.path() + ",AFT", {"notify"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(field(r.output, "results"), "1,1,1,1");
    EXPECT_NE(r.output.find("traceOn=1 records=6"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("detach=1 traceOn=0 block=0"), std::string::npos) << r.output;
    EXPECT_EQ(extensions(dir.path()), (std::vector<std::string>{".0", ".fmt", ".trc"}));
    EXPECT_EQ(le32(readFile(fileWithExtension(dir, ".trc")), offsetof(STraceHeader, recordCount)), 6);
}

// The end of the process, with threads that are gone but held something.
// The detach still returns; it writes the files unless the buffer lock
// stayed held, in which case it writes nothing rather than wait for ever.
struct HolderCase {
    const char* name;
    std::vector<std::string> held;
    bool filesWritten;
};

class ProcessEnd : public ::testing::TestWithParam<HolderCase> {};

TEST_P(ProcessEnd, DetachEndsInBoundedTime) {
    const HolderCase& c = GetParam();
    TempDir dir;
    std::vector<std::string> args = {"terminate"};
    args.insert(args.end(), c.held.begin(), c.held.end());
    ChildResult r = zelktest::runChild("PTH=" + dir.path() + ",AFT", args);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output, "detach=1 traceOn=0 block=0\n");
    if (c.filesWritten) {
        EXPECT_EQ(extensions(dir.path()), (std::vector<std::string>{".0", ".fmt", ".trc"}));
        const std::string trace = readFile(fileWithExtension(dir, ".trc"));
        EXPECT_EQ(le32(trace, offsetof(STraceHeader, active)), 0) << "active";
        EXPECT_EQ(le32(trace, offsetof(STraceHeader, recordCount)), 9);
    } else {
        // Nothing written; the records stay in the live file for recover.
        EXPECT_EQ(extensions(dir.path()), std::vector<std::string>{".live"});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Holders, ProcessEnd,
    ::testing::Values(HolderCase{"nothing_held", {}, true},
                      HolderCase{"control_lock", {"control"}, true},
                      HolderCase{"inside_an_entry_point", {"recorder"}, true},
                      HolderCase{"buffer_lock", {"buffer"}, false},
                      HolderCase{"everything", {"control", "recorder", "buffer"}, false}),
    zelktest::CaseName());

// zelktrace.dll loaded into a running process and released again: its own
// copy of the library reads the variable at load and writes its files at
// FreeLibrary. The entry points are found under their undecorated names.
TEST(DynamicLoad, FreeLibraryEndsTheDllsTrace) {
    TempDir dir;
    std::vector<char> self(MAX_PATH);
    const DWORD length = GetModuleFileNameA(nullptr, self.data(), static_cast<DWORD>(self.size()));
    ASSERT_GT(length, 0u);
    std::string dll(self.data(), length);
    dll = dll.substr(0, dll.find_last_of('\\') + 1) + "zelktrace.dll";

    const std::string value = "PTH=" + dir.path() + ",AFT,MLV=3";
    ASSERT_TRUE(SetEnvironmentVariableA("ZELKQUARNTRACE", value.c_str()));
    HMODULE library = LoadLibraryA(dll.c_str());
    SetEnvironmentVariableA("ZELKQUARNTRACE", nullptr);
    ASSERT_NE(library, nullptr) << dll;

    auto find = [library](const char* name) {
        return reinterpret_cast<void*>(GetProcAddress(library, name));
    };
    using Entry = int (*)(int, const char*, int, int, const char*, int);
    using Exit = void (*)(int, int, int);
    auto entry = reinterpret_cast<Entry>(find("traceEntryAPI"));
    auto exit = reinterpret_cast<Exit>(find("traceExitAPI"));
    auto on = static_cast<int*>(find("traceOn"));
    auto maxLevel = static_cast<int*>(find("traceMaxLevel"));
    EXPECT_EQ(find("_traceEntryAPI"), nullptr);
    ASSERT_TRUE(entry && exit && on && maxLevel);
    EXPECT_EQ(*on, 1);
    EXPECT_EQ(*maxLevel, 3);
    const int id = entry(0, "loaded", 1, 1, "entry_test.cpp", 1);
    EXPECT_EQ(id, 1);
    exit(id, 0, 2);
    EXPECT_EQ(listFiles(dir.path()), std::vector<std::string>{liveBaseName()})
        << "nothing but the live block is written before the end";

    EXPECT_TRUE(FreeLibrary(library));
    EXPECT_EQ(extensions(dir.path()), (std::vector<std::string>{".0", ".fmt", ".trc"}));
    EXPECT_EQ(le32(readFile(fileWithExtension(dir, ".trc")), offsetof(STraceHeader, recordCount)), 2);
}
#endif

}  // namespace
