// Function tracing: the settings keys, the address map and symbol naming of
// the functions library, and whole runs of programs built with
// -finstrument-functions (tests/functions/fn_demo.cpp, and a generated one of
// many functions), preloaded or linked, checked from their binary trace
// files, their dumps, the summary and addr2line; among them libraries
// unloaded and another loaded at their address.
#include <gtest/gtest.h>

#include "test_support.h"

#if defined(ZELK_FN_DEMO)  // set where the functions library is built (ELF platforms)

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "functions/functions.h"

// The demo replaces operator new except under ThreadSanitizer, which owns it.
#include "functions/demo_allocator.h"

extern char** environ;

namespace {

using namespace zelktest;
using zelk::functions::AddressMap;
using zelk::functions::describeFunction;
using zelk::functions::FunctionSettings;
using zelk::functions::parseFunctionSettings;
using zelk::functions::takeUnloadedObjects;

// ---- Settings -----------------------------------------------------------------

struct SettingsCase {
    const char* text;
    int32_t component, level, routineCapacity, maxDepth;
};

void PrintTo(const SettingsCase& c, std::ostream* os) { *os << (c.text != nullptr ? c.text : "(null)"); }

class Settings : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(Settings, ParsesTheFunctionKeysOnly) {
    const FunctionSettings s = parseFunctionSettings(GetParam().text);
    EXPECT_EQ(s.component, GetParam().component);
    EXPECT_EQ(s.level, GetParam().level);
    EXPECT_EQ(s.routineCapacity, GetParam().routineCapacity);
    EXPECT_EQ(s.maxDepth, GetParam().maxDepth);
    EXPECT_TRUE(s.filter.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Items, Settings,
    ::testing::Values(SettingsCase{nullptr, 8, 1, 0, 0}, SettingsCase{"", 8, 1, 0, 0},
                      SettingsCase{"AFT,PTH=/tmp", 8, 1, 0, 0},
                      SettingsCase{"AFT,FNC=3,FNL=7,RTN=16,FND=5", 3, 7, 16, 5},
                      SettingsCase{"FNL=7,FNL=9,FND=2,FND=4", 8, 9, 0, 4},  // the last one counts
                      SettingsCase{"FNC,FNL,FND,FNX,FNI,FNO,FNN", 8, 1, 0, 0},  // no value: ignored
                      SettingsCase{"fnc=3,FNC =4,fnd=3", 8, 1, 0, 0},   // keys match exactly
                      SettingsCase{"FNC= 5x,FNL=-2,FND=-1", 5, -2, 0, -1},  // read as atol reads
                      SettingsCase{"FNL=99999999999", 8, INT32_MAX, 0, 0},
                      SettingsCase{"PTH=a=FNC=3,FNC=2=1", 2, 1, 0, 0},  // a value holds "="
                      SettingsCase{"FNX=,FNI=,FNO=,FNN=", 8, 1, 0, 0},  // empty patterns: ignored
                      SettingsCase{",,FNC=4,", 4, 1, 0, 0}));

TEST(FilterSettings, EachPatternKeyAddsItsValueAsItIs) {
    const FunctionSettings s = parseFunctionSettings(
        "AFT,FNX=/usr/include/*,FNN=std::*,FNX=*/stl_*.h,FNI=/src/*,FNO=libc.so.?,FNN=a=b,fnx=x,FNC=3,FNO= x ");
    using List = std::vector<std::string>;
    EXPECT_EQ(s.filter.excludeFiles, (List{"/usr/include/*", "*/stl_*.h"}));
    EXPECT_EQ(s.filter.includeFiles, (List{"/src/*"}));
    EXPECT_EQ(s.filter.excludeObjects, (List{"libc.so.?", " x "})) << "no trimming";
    EXPECT_EQ(s.filter.excludeNames, (List{"std::*", "a=b"})) << "the value after the first '='";
    EXPECT_EQ(s.component, 3);
}

struct PatternCase {
    const char* pattern;
    const char* text;
    bool matches;
};

void PrintTo(const PatternCase& c, std::ostream* os) { *os << '"' << c.pattern << "\" on \"" << c.text << '"'; }

class Pattern : public ::testing::TestWithParam<PatternCase> {};

TEST_P(Pattern, MatchesTheWholeText) {
    EXPECT_EQ(zelk::functions::matchesPattern(GetParam().pattern, GetParam().text), GetParam().matches);
}

INSTANTIATE_TEST_SUITE_P(
    Shell, Pattern,
    ::testing::Values(PatternCase{"", "", true}, PatternCase{"", "a", false}, PatternCase{"*", "", true},
                      PatternCase{"abc", "abc", true}, PatternCase{"abc", "abcd", false},
                      PatternCase{"abc", "ab", false}, PatternCase{"ABC", "abc", false},
                      PatternCase{"a?c", "abc", true}, PatternCase{"a?c", "ac", false},
                      PatternCase{"/usr/include/*", "/usr/include/c++/12/bits/stl_iterator.h", true},
                      PatternCase{"/usr/include/*", "/usr/local/include/x.h", false},
                      PatternCase{"*/stl_*.h", "/usr/include/c++/12/bits/stl_iterator.h", true},
                      PatternCase{"*/stl_*.h", "/usr/include/c++/12/bits/stl_iterator.hpp", false},
                      PatternCase{"*.h", "x.h.h", true},                // the star takes the first ".h"
                      PatternCase{"*a*b*c", "xaybzbqc", true}, PatternCase{"*a*b*c", "xaybzbqcd", false},
                      PatternCase{"**x", "x", true}, PatternCase{"a*", "a", true},
                      PatternCase{"[ab]", "a", false}, PatternCase{"[ab]", "[ab]", true},  // no classes
                      PatternCase{"\\*", "\\x", true},                 // no escape
                      PatternCase{"std::vector<*>::*", "std::vector<int, std::allocator<int> >::size() const",
                                  true}));

struct FilterCase {
    const char* text;  // the variable's value
    const char* name;
    const char* object;
    const char* source;
    bool excluded;
};

void PrintTo(const FilterCase& c, std::ostream* os) {
    *os << c.text << " on " << c.name << " [" << c.object << ", " << c.source << "]";
}

class Filter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(Filter, JudgesAFunctionByItsNameObjectAndSource) {
    const FilterCase& c = GetParam();
    const FunctionSettings s = parseFunctionSettings(c.text);
    EXPECT_EQ(zelk::functions::filterExcludes(s.filter, c.name, c.object, c.source), c.excluded);
}

constexpr const char* kStl = "/usr/include/c++/12/bits/stl_iterator.h";

INSTANTIATE_TEST_SUITE_P(
    Keys, Filter,
    ::testing::Values(
        FilterCase{"AFT", "f()", "/bin/app", "/src/app.cpp", false},
        FilterCase{"FNX=/usr/include/*", "g()", "/bin/app", kStl, true},
        FilterCase{"FNX=/usr/include/*", "f()", "/bin/app", "/src/app.cpp", false},
        FilterCase{"FNX=/usr/include/*", "f()", "/bin/app", "", false},  // no source: kept
        FilterCase{"FNX=/src/*,FNX=/usr/include/*", "g()", "/bin/app", kStl, true},  // any of them
        FilterCase{"FNI=/src/*", "f()", "/bin/app", "/src/app.cpp", false},
        FilterCase{"FNI=/src/*", "g()", "/bin/app", kStl, true},
        FilterCase{"FNI=/src/*", "f()", "/lib/libz.so.1", "", true},  // no source: left out
        FilterCase{"FNI=/lib/*,FNI=/src/*", "f()", "/bin/app", "/src/app.cpp", false},
        FilterCase{"FNI=/src/*,FNX=*/gen/*", "f()", "/bin/app", "/src/gen/x.cpp", true},  // FNX wins
        FilterCase{"FNO=libz.so*", "f()", "/lib/libz.so.1", "", true},
        FilterCase{"FNO=libz.so*", "f()", "/bin/app", "/src/libz.so.cpp", false},  // the object, not the source
        FilterCase{"FNO=/lib/*", "f()", "/lib/libz.so.1", "", true},     // with '/': the whole path
        FilterCase{"FNO=lib/*", "f()", "/lib/libz.so.1", "", false},     // which it must match whole
        FilterCase{"FNO=app", "f()", "/bin/app", "/src/app.cpp", true},
        FilterCase{"FNO=app", "f()", "/bin/app2", "/src/app.cpp", false},
        FilterCase{"FNO=(unknown)", "0x1234", "(unknown)", "", true},
        FilterCase{"FNN=std::*", "std::vector<int>::size() const", "/bin/app", kStl, true},
        FilterCase{"FNN=std::*", "app::std()", "/bin/app", "/src/app.cpp", false},
        FilterCase{"FNN=*::operator*", "app::Vec::operator[](int)", "/bin/app", "/src/app.cpp", true},
        FilterCase{"FNN=main", "main", "/bin/app", "/src/app.cpp", true},
        FilterCase{"FNN=main", "mainLoop()", "/bin/app", "/src/app.cpp", false}));

// ---- Address map ------------------------------------------------------------------

TEST(AddressMapTest, FindsWhatWasInsertedAndRefusesWhenFull) {
    AddressMap map{};
    EXPECT_EQ(map.find(0x1000), 0) << "no table yet";
    EXPECT_FALSE(map.insert(0x1000, 1));
    ASSERT_TRUE(map.init(4));  // 16 slots, at most 8 entries
    for (uintptr_t i = 1; i <= 8; ++i) {
        EXPECT_FALSE(map.full());
        EXPECT_TRUE(map.insert(0x400000 + 16 * i, static_cast<int32_t>(i)));
    }
    EXPECT_TRUE(map.full());
    EXPECT_FALSE(map.insert(0x500000, 9));
    for (uintptr_t i = 1; i <= 8; ++i) EXPECT_EQ(map.find(0x400000 + 16 * i), static_cast<int32_t>(i));
    EXPECT_EQ(map.find(0x500000), 0);
    EXPECT_EQ(map.find(0x400008), 0);
    map.release();
    EXPECT_EQ(map.find(0x400010), 0);
}

TEST(AddressMapTest, AnEntryNeverChanges) {
    AddressMap map{};
    ASSERT_TRUE(map.init(16));
    EXPECT_TRUE(map.insert(0x1234, AddressMap::kRefused));
    EXPECT_FALSE(map.insert(0x1234, 7, 99));
    int32_t line = -5;
    EXPECT_EQ(map.find(0x1234, &line), AddressMap::kRefused);
    EXPECT_EQ(line, 0);
    EXPECT_TRUE(map.insert(0x1300, 8, 1234));
    EXPECT_EQ(map.find(0x1300, &line), 8);
    EXPECT_EQ(line, 1234) << "the line travels with the id";
    EXPECT_FALSE(map.insert(0x2000, 0)) << "0 means absent";
    map.release();
}

// Forgets the entries whose address lies in [first, end), and counts what
// it was given.
struct ForgetRange {
    uintptr_t first;
    uintptr_t end;
    int offered = 0;
    int64_t valueSum = 0;
    int64_t lineSum = 0;

    static bool test(void* context, uintptr_t address, int32_t value, int32_t line) {
        auto* r = static_cast<ForgetRange*>(context);
        ++r->offered;
        if (address < r->first || address >= r->end) return false;
        r->valueSum += value;
        r->lineSum += line;
        return true;
    }
};

TEST(AddressMapTest, ForgottenEntriesAreGoneAndTheirSlotsTakenAgain) {
    AddressMap map{};
    ASSERT_TRUE(map.init(4));  // 16 slots, at most 8 taken
    // Nearby addresses, as functions lie: several share probe chains.
    for (uintptr_t i = 1; i <= 7; ++i) ASSERT_TRUE(map.insert(0x400000 + 16 * i, static_cast<int32_t>(i), 100 + i));
    ForgetRange middle{0x400000 + 16 * 3, 0x400000 + 16 * 6};  // entries 3, 4 and 5
    EXPECT_EQ(map.forget(ForgetRange::test, &middle), 3u);
    EXPECT_EQ(middle.offered, 7) << "each entry once";
    EXPECT_EQ(middle.valueSum, 3 + 4 + 5);
    EXPECT_EQ(middle.lineSum, 103 + 104 + 105);
    for (uintptr_t i = 1; i <= 7; ++i) {
        int32_t line = 0;
        const int32_t expected = i >= 3 && i <= 5 ? 0 : static_cast<int32_t>(i);
        EXPECT_EQ(map.find(0x400000 + 16 * i, &line), expected) << "entry " << i << ": chains run past forgotten slots";
        if (expected != 0) {
            EXPECT_EQ(line, static_cast<int32_t>(100 + i));
        }
    }
    ForgetRange again = middle;
    again.offered = 0;
    EXPECT_EQ(map.forget(ForgetRange::test, &again), 0u);
    EXPECT_EQ(again.offered, 4) << "forgotten entries are not offered again";

    // The forgotten addresses back, with other values, take the slots they
    // left: without them the map would be full at the second.
    for (uintptr_t i = 3; i <= 5; ++i) EXPECT_TRUE(map.insert(0x400000 + 16 * i, static_cast<int32_t>(40 + i), 400 + i));
    EXPECT_FALSE(map.insert(0x400000 + 16 * 1, 9)) << "a live entry still never changes";
    EXPECT_EQ(map.count(), 7u);
    EXPECT_FALSE(map.full());
    for (uintptr_t i = 1; i <= 7; ++i) {
        int32_t line = 0;
        const bool back = i >= 3 && i <= 5;
        EXPECT_EQ(map.find(0x400000 + 16 * i, &line), static_cast<int32_t>(back ? 40 + i : i)) << "entry " << i;
        EXPECT_EQ(line, static_cast<int32_t>(back ? 400 + i : 100 + i)) << "entry " << i;
    }
    EXPECT_TRUE(map.insert(0x500000, 50)) << "the eighth slot";
    EXPECT_TRUE(map.full());
    map.release();
}

TEST(AddressMapTest, ReadersSeeCompleteEntriesWhileOneThreadInserts) {
    AddressMap map{};
    constexpr int kEntries = 4000;
    ASSERT_TRUE(map.init(kEntries));
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!done.load()) {
                for (int i = 1; i <= kEntries; ++i) {
                    const int32_t v = map.find(static_cast<uintptr_t>(i) * 32);
                    if (v != 0 && v != i) wrong.fetch_add(1);
                }
            }
        });
    }
    for (int i = 1; i <= kEntries; ++i) ASSERT_TRUE(map.insert(static_cast<uintptr_t>(i) * 32, i));
    done.store(true);
    for (auto& r : readers) r.join();
    EXPECT_EQ(wrong.load(), 0);
    map.release();
}

// ---- Naming addresses ---------------------------------------------------------------

// A local function: named only by the test program's full symbol table.
constexpr int kLocalFunctionLine = __LINE__ + 1;
__attribute__((noinline)) int localFunctionForNaming(int x) { return x * 3; }
int g_dataForNaming[8] = {5};

std::string selfPath() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

std::string fileNameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

TEST(Naming, ProgramFunctionsFromTheFullSymbolTable) {
    auto named = describeFunction(reinterpret_cast<const void*>(&localFunctionForNaming));
    EXPECT_EQ(named.name, "(anonymous namespace)::localFunctionForNaming(int)");
    EXPECT_EQ(named.objectPath, selfPath());
    if (ZELK_FN_READS_DWARF) {  // this program has debug information
        EXPECT_EQ(named.file, "functions_test.cpp");
        EXPECT_EQ(named.line, kLocalFunctionLine);
    } else {
        EXPECT_EQ(named.file, fileNameOf(selfPath()));
        EXPECT_EQ(named.line, 0);
    }
    // Inside the function, not only at its start.
    named = describeFunction(reinterpret_cast<const char*>(&localFunctionForNaming) + 1);
    EXPECT_EQ(named.name, "(anonymous namespace)::localFunctionForNaming(int)");
}

TEST(Naming, LibraryFunctionsFromTheirObject) {
    const auto named = describeFunction(reinterpret_cast<const void*>(&getpid));
    EXPECT_EQ(named.name, "getpid");
    EXPECT_NE(named.objectPath.find("libc.so"), std::string::npos) << named.objectPath;
    // The system's C library has no debug information of its own here.
    EXPECT_EQ(named.file, fileNameOf(named.objectPath));
    EXPECT_EQ(named.line, 0);
}

TEST(Naming, AddressesWithoutAFunctionShowAsObjectAndOffsetOrInHex) {
    char hex[32];
    const void* data = &g_dataForNaming[0];
    auto named = describeFunction(data);
    const std::string prefix = fileNameOf(selfPath()) + "+0x";
    ASSERT_EQ(named.name.rfind(prefix, 0), 0u) << "a variable is no function: " << named.name;
    EXPECT_EQ(named.objectPath, selfPath());
    // The offset is the address less the load bias: the same for any two
    // addresses of the object.
    const auto other = describeFunction(&g_dataForNaming[4]);
    EXPECT_EQ(std::stoull(other.name.substr(prefix.size()), nullptr, 16) -
                  std::stoull(named.name.substr(prefix.size()), nullptr, 16),
              4 * sizeof(int));

    int onStack = 0;
    named = describeFunction(&onStack);
    zelk::functions::formatAddress(&onStack, hex, sizeof hex);
    EXPECT_EQ(named.name, hex) << "outside every object";
    EXPECT_EQ(named.objectPath, "(unknown)");
    EXPECT_EQ(named.file, "(unknown)");
    EXPECT_EQ(std::string(hex).rfind("0x", 0), 0u);
}

// A library unloaded, then another build at the same path loaded at the
// same address: the first is reported unloaded once, and the second is
// read from its own file.
TEST(Naming, AnUnloadedObjectIsReportedOnceAndWhatFollowsItIsReadAfresh) {
    TempDir dir;
    const std::string path = dir.file("reloaded.so");
    writeFile(path, readFile(ZELK_FN_RELOAD_A));
    (void)takeUnloadedObjects();  // whatever other tests left
    void* first = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(first, nullptr) << dlerror();
    void* alpha = dlsym(first, "reloadAlpha");
    ASSERT_NE(alpha, nullptr);
    const auto before = describeFunction(alpha);
    EXPECT_EQ(before.name, "reloadAlpha");
    EXPECT_EQ(before.objectPath, path);
    EXPECT_FALSE(before.buildId.empty()) << "linked with a build-id";
    EXPECT_TRUE(takeUnloadedObjects().empty()) << "still loaded";
    ASSERT_EQ(dlclose(first), 0);

    const auto gone = takeUnloadedObjects();
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].path, path);
    EXPECT_EQ(gone[0].bias, before.objectBias);
    EXPECT_EQ(gone[0].buildId, before.buildId);
    const auto at = reinterpret_cast<uintptr_t>(alpha);
    EXPECT_TRUE(std::any_of(gone[0].ranges.begin(), gone[0].ranges.end(),
                            [&](const auto& r) { return at >= r.first && at < r.second; }));
    EXPECT_TRUE(takeUnloadedObjects().empty()) << "reported once";

    // A new file in its place, as a build writes it.
    writeFile(path + ".new", readFile(ZELK_FN_RELOAD_B));
    ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
    void* second = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(second, nullptr) << dlerror();
    void* gamma = dlsym(second, "reloadGamma");
    ASSERT_NE(gamma, nullptr);
    if (gamma != alpha) {
        dlclose(second);
        GTEST_SKIP() << "the loader did not map the second build where the first was";
    }
    const auto after = describeFunction(gamma);
    EXPECT_EQ(after.name, "reloadGamma");
    EXPECT_EQ(after.file, ZELK_FN_READS_DWARF ? "fn_reload_b.cpp" : "reloaded.so");
    EXPECT_EQ(after.objectBias, before.objectBias);
    EXPECT_NE(after.buildId, before.buildId);
    ASSERT_EQ(dlclose(second), 0);
    EXPECT_EQ(takeUnloadedObjects().size(), 1u);
}

// ---- Whole runs of the instrumented demo -------------------------------------------------

constexpr int kRunLimitSeconds = 120;

struct RunResult {
    int exitCode;
    std::string output;
    int pid;
};

// Runs program with ZELKQUARNTRACE set to variable (unset when empty) and,
// when preload is set, the functions library preloaded, in directory cwd.
RunResult runDemo(const std::string& program, const std::string& variable, bool preload,
                  const std::string& cwd, std::vector<std::string> args = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (entry.rfind("ZELKQUARNTRACE=", 0) == 0 || entry.rfind("LD_PRELOAD=", 0) == 0) continue;
        env.push_back(entry);
    }
    if (!variable.empty()) env.push_back("ZELKQUARNTRACE=" + variable);
    if (preload) env.push_back(std::string("LD_PRELOAD=") + ZELK_FUNCTIONS_LIBRARY);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string programCopy = program;
    std::vector<char*> argv{programCopy.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2];
    if (pipe(fds) != 0) return {-1, "", 0};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        execve(programCopy.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(fds[1]);
    std::string output;
    char chunk[4096];
    // A hung program (a hook waiting on itself) is killed rather than left
    // to the test timeout.
    for (int waited = 0;;) {
        pollfd readable{fds[0], POLLIN, 0};
        const int ready = poll(&readable, 1, 1000);
        if (ready == 0) {
            if (++waited < kRunLimitSeconds) continue;
            kill(pid, SIGKILL);
            ADD_FAILURE() << program << " did not finish";
            break;
        }
        if (ready < 0) break;
        const ssize_t got = read(fds[0], chunk, sizeof chunk);
        if (got <= 0) break;
        output.append(chunk, static_cast<size_t>(got));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), output,
            static_cast<int>(pid)};
}

struct Routine {
    std::string name;
    std::string file;
    int component;
    int level;
};

// An Enter or Exit record, from the binary files or from the dump. The
// thread is the slot number in the first case and the platform id in the
// second.
struct Event {
    int type;  // 0 Enter, 1 Exit
    std::string routine;
    std::string component;
    std::string file;
    long thread;
    int depth;
    int line = 0;
};

// A trace read back from its binary files: the routine table and every
// stored record.
struct TraceImage {
    bool loaded = false;
    int recordCount = 0;
    std::map<int, Routine> routines;
    std::vector<Event> events;
};

TraceImage readTraceFiles(const std::string& tracePath) {
    TraceImage image;
    CZelkTrace reader;
    if (!zelk::TraceInternals::readTrace(reader, tracePath.c_str())) return image;
    image.loaded = true;
    STraceHeader* h = zelk::TraceInternals::block(reader);
    image.recordCount = h->recordCount;
    auto token = [&](int t) {
        const char* s = zelk::TraceInternals::getToken(reader, t);
        return std::string(s != nullptr ? s : "(null)");
    };
    for (int id = 1; id <= h->routineCount; ++id) {
        const STraceRoutine* r = zelk::TraceInternals::traceRoutine(reader, id);
        image.routines[id] = Routine{token(r->nameToken), token(r->fileToken), r->component, r->level};
    }
    std::vector<unsigned char> scratch(static_cast<size_t>(h->bufferSize));
    auto* buffer = reinterpret_cast<STraceBuffer*>(scratch.data());
    for (int n = 0; n < h->bufferCount; ++n) {
        if (!zelk::TraceInternals::readBuffer(reader, tracePath.c_str(), buffer, n)) {
            ADD_FAILURE() << "buffer file " << n << " missing";
            continue;
        }
        size_t offset = sizeof(STraceBuffer);
        for (int k = 0; k < buffer->recordCount; ++k) {
            STraceRecord head;
            if (offset + sizeof head > static_cast<size_t>(buffer->used)) break;
            std::memcpy(&head, scratch.data() + offset, sizeof head);
            if (head.size < 32 || offset + static_cast<size_t>(head.size) > static_cast<size_t>(buffer->used)) {
                ADD_FAILURE() << "damaged record in buffer " << n;
                break;
            }
            const auto routine = image.routines.find(head.routineId);
            Event e{head.type, "#" + std::to_string(head.routineId), "", "", head.threadNo, head.depth,
                    head.line};
            if (routine != image.routines.end()) {
                e.routine = routine->second.name;
                e.file = routine->second.file;
            }
            image.events.push_back(e);
            offset += static_cast<size_t>(head.size);
        }
    }
    reader.endTrace();
    return image;
}

// The Enter and Exit records of a dump, from their head lines:
//   "0000006 Enter Misc:demo::leaf(int) [/x/zelk_fn_demo @ 0 ID:0] TID:30608 TS:0 @ 4"
// Fails the test on any other record or a line it cannot read.
std::vector<Event> readDumpEvents(const std::string& path) {
    std::vector<Event> events;
    std::istringstream in(readFile(path));
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() < 8 || line[7] != ' ' ||
            !std::all_of(line.begin(), line.begin() + 7, [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        const size_t typeEnd = line.find(' ', 8);
        const size_t colon = line.find(':', typeEnd);
        const size_t open = line.rfind(" [");
        const size_t close = line.rfind("] TID:");
        const size_t at = line.rfind(" @ ", close);
        const size_t stamp = line.find(" TS:", close);
        const size_t depthAt = line.rfind(" @ ");
        if (typeEnd == std::string::npos || colon == std::string::npos || open == std::string::npos ||
            close == std::string::npos || at == std::string::npos || at < open ||
            stamp == std::string::npos || depthAt < stamp) {
            ADD_FAILURE() << "unreadable head line: " << line;
            continue;
        }
        const std::string type = line.substr(8, typeEnd - 8);
        if (type != "Enter" && type != "Exit") {
            ADD_FAILURE() << "unexpected record: " << line;
            continue;
        }
        events.push_back(Event{type == "Enter" ? 0 : 1, line.substr(colon + 1, open - colon - 1),
                               line.substr(typeEnd + 1, colon - typeEnd - 1),
                               line.substr(open + 2, at - open - 2),
                               std::stol(line.substr(close + 6, stamp - close - 6)),
                               std::stoi(line.substr(depthAt + 3)), std::stoi(line.substr(at + 3))});
    }
    return events;
}

std::string tracePathOf(const TempDir& dir, int pid) {
    return dir.file("kx" + std::to_string(pid) + ".trc");
}
std::string dumpPathOf(const TempDir& dir, int pid) {
    return dir.file("kx" + std::to_string(pid) + ".fmt");
}

// Replays each thread's records as a call stack: an Enter is one deeper
// than the frames open on its thread, its Exit matches it at the same
// depth, and every frame is closed by the end. Returns the first fault.
std::string checkNesting(const std::vector<Event>& events) {
    std::map<long, std::vector<const Event*>> stacks;
    size_t index = 0;
    for (const Event& e : events) {
        auto& stack = stacks[e.thread];
        std::ostringstream where;
        where << "record " << index++ << " (type " << e.type << ", " << e.routine << ", thread "
              << e.thread << ", depth " << e.depth << "): ";
        if (e.type == 0) {
            if (e.depth != static_cast<int>(stack.size()) + 1)
                return where.str() + "expected depth " + std::to_string(stack.size() + 1);
            stack.push_back(&e);
        } else if (e.type == 1) {
            if (stack.empty()) return where.str() + "Exit without Enter";
            if (stack.back()->routine != e.routine || stack.back()->depth != e.depth)
                return where.str() + "does not match the Enter of " + stack.back()->routine;
            stack.pop_back();
        } else {
            return where.str() + "unexpected type";
        }
    }
    for (const auto& [thread, stack] : stacks)
        if (!stack.empty()) return "thread " + std::to_string(thread) + " left frames open";
    return "";
}

struct Expected {
    std::string name;  // empty: the library's nameless function
    int depth;         // of each of its Enter records; 0: any
    int enters;        // 0: at least one
    bool inLibrary;    // the stripped library: no debug information
    const char* definition;  // how its line in fn_demo.cpp starts
};

// What the demo makes: 4 threads, each threadMain -> helper -> run -> 50
// leaf calls, and fnlib::scale -> its hidden helper.
const std::vector<Expected> kDemoRoutines = {
    {"main", 1, 1, false, "int main(int argc"},
    {"readErrno()", 2, 1, false, "static int readErrno()"},
    {"threadMain", 1, 4, false, "extern \"C\" void* threadMain("},
    {"helper(int)", 2, 4, false, "static int helper(int calls)"},
    {"demo::Worker::run(int)", 3, 4, false, "int Worker::run(int calls)"},
    {"demo::leaf(int)", 4, 200, false, "int leaf(int x)"},
    {"fnlib::scale(int)", 2, 4, true, nullptr},
    {"", 3, 4, true, nullptr},
#if !defined(ZELK_DEMO_SANITIZER_ALLOCATOR)
    {"operator new(unsigned long)", 0, 0, false, "void* operator new(std::size_t size)"},
#endif
};

// The line of a file of tests/functions that starts with text (after
// indentation); 0 when none does.
int sourceLine(const char* file, const char* text) {
    std::istringstream source(readFile(std::string(ZELK_FN_SOURCES) + "/" + file));
    std::string line;
    for (int number = 1; std::getline(source, line); ++number)
        if (line.find_first_not_of(' ') != std::string::npos &&
            line.compare(line.find_first_not_of(' '), strlen(text), text) == 0)
            return number;
    return 0;
}

int demoSourceLine(const char* text) { return sourceLine("fn_demo.cpp", text); }

// "libfoo.so+0x1a2b": a function without a symbol, by its object's file name
// and its offset there.
bool isOffsetName(const std::string& name, const std::string& object) {
    const std::string prefix = fileNameOf(object) + "+0x";
    return name.size() > prefix.size() && name.rfind(prefix, 0) == 0 &&
           name.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
}

// What a command prints on its standard output.
std::string commandOutput(const std::string& command) {
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char chunk[512];
        for (size_t got; (got = fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, got);
        pclose(pipe);
    }
    return output;
}

struct Program {
    const char* label;
    const char* path;
    bool preload;
};

void PrintTo(const Program& p, std::ostream* os) { *os << p.label; }

class InstrumentedProgram : public ::testing::TestWithParam<Program> {};

TEST_P(InstrumentedProgram, IsTracedWithNamesAndDepths) {
    TempDir dir;
    // A small buffer, so that the records span many buffer files.
    const RunResult run =
        runDemo(GetParam().path, "AFT,BUF=4096,PTH=" + dir.path(), GetParam().preload, dir.path());
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.output, "errno=4242 sum=2509\n") << "errno is kept across the hooks";

    // Each function once in the routine table, with the default level.
    const TraceImage image = readTraceFiles(tracePathOf(dir, run.pid));
    ASSERT_TRUE(image.loaded);
    std::set<std::string> names;
    for (const auto& [id, routine] : image.routines) {
        EXPECT_TRUE(names.insert(routine.name).second) << routine.name << " registered twice";
        EXPECT_EQ(routine.level, 1) << routine.name;
    }

    // The dump: every record an Enter or an Exit, properly nested per thread.
    const std::vector<Event> events = readDumpEvents(dumpPathOf(dir, run.pid));
    EXPECT_EQ(static_cast<int>(events.size()), image.recordCount);
    EXPECT_EQ(checkNesting(events), "");
    std::map<std::string, std::vector<const Event*>> entersOf;
    for (const Event& e : events) {
        EXPECT_EQ(e.component, "Misc") << e.routine;
        if (e.type == 0) entersOf[e.routine].push_back(&e);
    }

    std::set<long> workerThreads;
    const std::string library = fileNameOf(ZELK_FN_DEMOLIB);
    for (const Expected& expected : kDemoRoutines) {
        std::string name = expected.name;
        if (name.empty()) {  // the stripped library's local function: named by its offset
            for (const auto& [routine, enters] : entersOf)
                if (isOffsetName(routine, library)) name = routine;
        }
        SCOPED_TRACE(expected.name.empty() ? "the library's local function " + name : name);
        const auto& enters = entersOf[name];
        ASSERT_FALSE(enters.empty()) << "never entered";
        // The source file and the line of the function where the debug
        // information has them, else the object's file name.
        const bool placed = ZELK_FN_READS_DWARF && !expected.inLibrary;
        const std::string file =
            expected.inLibrary ? library : placed ? "fn_demo.cpp" : fileNameOf(GetParam().path);
        const int line = placed ? demoSourceLine(expected.definition) : 0;
        if (placed) {
            ASSERT_GT(line, 0) << expected.definition;
        }
        for (const Event* e : enters) {
            EXPECT_EQ(e->file, file);
            EXPECT_EQ(e->line, line) << "every Enter record carries the entry's line";
        }
        if (expected.name.empty() && ZELK_ADDR2LINE[0] != '\0') {
            // The offset is what addr2line takes for the unstripped file.
            const std::string found =
                commandOutput(std::string(ZELK_ADDR2LINE) + " -f -C -e " + ZELK_FN_DEMOLIB +
                              ".unstripped " + name.substr(name.find('+') + 1));
            EXPECT_EQ(found.rfind("fnlib::hidden(int)\n", 0), 0u) << found;
            EXPECT_NE(found.find("fn_demolib.cpp:"), std::string::npos) << found;
        }
        if (expected.enters != 0) {
            EXPECT_EQ(enters.size(), static_cast<size_t>(expected.enters));
        }
        if (expected.depth != 0) {
            const auto wrongDepth = std::count_if(enters.begin(), enters.end(), [&](const Event* e) {
                return e->depth != expected.depth;
            });
            EXPECT_EQ(wrongDepth, 0) << "entries not at depth " << expected.depth;
        }
        if (name == "threadMain")
            for (const Event* e : enters) workerThreads.insert(e->thread);
    }
    EXPECT_EQ(workerThreads.size(), 4u) << "each worker on its own thread";
    ASSERT_FALSE(entersOf["main"].empty());
    EXPECT_EQ(workerThreads.count(entersOf["main"].front()->thread), 0u);
}

INSTANTIATE_TEST_SUITE_P(Ways, InstrumentedProgram,
                         ::testing::Values(Program{"Preloaded", ZELK_FN_DEMO, true},
                                           Program{"Linked", ZELK_FN_DEMO_LINKED, false}),
                         [](const auto& tested) { return std::string(tested.param.label); });

// The variable's other settings, and the core's filters, applied to
// function tracing.
struct SettingsRun {
    const char* label;
    const char* items;        // added to "AFT,PTH=<dir>"
    int routines;             // expected routine count; -1: any above 0
    int component;
    int level;
    int notices = 0;          // of a full table
};

void PrintTo(const SettingsRun& c, std::ostream* os) { *os << c.items; }

class ConfiguredRun : public ::testing::TestWithParam<SettingsRun> {};

TEST_P(ConfiguredRun, FollowsTheVariable) {
    const SettingsRun& c = GetParam();
    TempDir dir;
    const RunResult run = runDemo(ZELK_FN_DEMO, std::string("AFT,PTH=") + dir.path() + c.items, true, dir.path());
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.output, "errno=4242 sum=2509\n");
    const TraceImage image = readTraceFiles(tracePathOf(dir, run.pid));
    if (!image.loaded) {
        // No record at all: nothing to read back.
        EXPECT_EQ(c.routines, 0);
        return;
    }
    if (c.routines >= 0) EXPECT_EQ(static_cast<int>(image.routines.size()), c.routines);
    else EXPECT_GT(image.routines.size(), 0u);
    for (const auto& [id, routine] : image.routines) {
        EXPECT_EQ(routine.component, c.component) << routine.name;
        EXPECT_EQ(routine.level, c.level) << routine.name;
    }
    std::vector<Event> calls;
    int notices = 0;
    for (const Event& e : image.events) {
        if (e.type == 8 && e.routine == "#0") {
            ++notices;
            continue;
        }
        EXPECT_NE(e.routine[0], '#') << "record of an unregistered routine";
        calls.push_back(e);
    }
    EXPECT_EQ(notices, c.notices);
    EXPECT_EQ(checkNesting(calls), "");
}

INSTANTIATE_TEST_SUITE_P(
    Settings, ConfiguredRun,
    ::testing::Values(SettingsRun{"ComponentAndLevel", ",FNC=3,FNL=7", -1, 3, 7},
                      // Only the first three functions entered are registered; the
                      // others are not traced and do not count in the depths.
                      SettingsRun{"RoutineCapacity", ",RTN=3", 3, 8, 1, 1},
                      SettingsRun{"LevelAboveMaximum", ",FNL=7,MLV=5", 0, 8, 1},
                      SettingsRun{"ComponentMasked", ",CMP=2", 0, 8, 1},
                      SettingsRun{"ComponentLetThrough", ",CMP=2,FNC=2", -1, 2, 1}),
    [](const auto& tested) { return std::string(tested.param.label); });

// The settings that choose the traced functions, on the demo: the functions
// left out make no record and take no routine, the others keep their
// records, nested, at the depths the traced functions make.
struct Traced {
    const char* name;  // "": the library's nameless function
    int depth;         // of each Enter record
    int enters;
};

struct ChosenRun {
    const char* label;
    const char* items;  // added to "AFT,PTH=<dir>"
    bool needsDwarf;    // the source file patterns need the functions placed
    std::vector<Traced> traced;
    bool linked = false;
    const char* mode = nullptr;  // the demo's argument
    const char* output = "errno=4242 sum=2509\n";
};

void PrintTo(const ChosenRun& c, std::ostream* os) { *os << c.items; }

class ChosenFunctions : public ::testing::TestWithParam<ChosenRun> {};

TEST_P(ChosenFunctions, AreTheOnlyOnesRecorded) {
    const ChosenRun& c = GetParam();
    if (c.needsDwarf && !ZELK_FN_READS_DWARF) GTEST_SKIP() << "functions are not placed in their sources here";
    TempDir dir;
    std::vector<std::string> args;
    if (c.mode != nullptr) args.push_back(c.mode);
    const RunResult run = runDemo(c.linked ? ZELK_FN_DEMO_LINKED : ZELK_FN_DEMO,
                                  std::string("AFT,PTH=") + dir.path() + "," + c.items, !c.linked, dir.path(), args);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.output, c.output);
    const TraceImage image = readTraceFiles(tracePathOf(dir, run.pid));
    ASSERT_TRUE(image.loaded);

    // The allocation functions the demo calls depend on the build; they are
    // not judged here.
    const std::string library = fileNameOf(ZELK_FN_DEMOLIB);
    auto judged = [&](const std::string& routine) {
        return isOffsetName(routine, library) ? std::string() : routine;
    };
    auto isAllocator = [](const std::string& routine) { return routine.rfind("operator ", 0) == 0; };
    std::set<std::string> expected, registered;
    for (const Traced& t : c.traced) expected.insert(t.name);
    for (const auto& [id, routine] : image.routines)
        if (!isAllocator(routine.name)) registered.insert(judged(routine.name));
    EXPECT_EQ(registered, expected) << "the routines registered";

    EXPECT_EQ(checkNesting(image.events), "") << "Enter and Exit records paired";
    std::map<std::string, std::vector<const Event*>> entersOf;
    for (const Event& e : image.events) {
        ASSERT_NE(e.routine[0], '#') << "record of an unregistered routine";
        if (e.type == 0 && !isAllocator(e.routine)) entersOf[judged(e.routine)].push_back(&e);
    }
    for (const Traced& t : c.traced) {
        SCOPED_TRACE(t.name[0] != '\0' ? t.name : "the library's local function");
        const auto& enters = entersOf[t.name];
        EXPECT_EQ(enters.size(), static_cast<size_t>(t.enters));
        for (const Event* e : enters) EXPECT_EQ(e->depth, t.depth);
    }
    EXPECT_EQ(entersOf.size(), c.traced.size()) << "records of functions left out";
}

const Traced kMain{"main", 1, 1};
const Traced kReadErrno{"readErrno()", 2, 1};
const Traced kThreadMain{"threadMain", 1, 4};
const Traced kHelper{"helper(int)", 2, 4};
const Traced kRun{"demo::Worker::run(int)", 3, 4};
const Traced kLeaf{"demo::leaf(int)", 4, 200};
const Traced kScale{"fnlib::scale(int)", 2, 4};
const Traced kHidden{"", 3, 4};

Traced at(Traced t, int depth) {
    t.depth = depth;
    return t;
}

INSTANTIATE_TEST_SUITE_P(
    Settings, ChosenFunctions,
    ::testing::Values(
        // The program's source left out: the library's functions, called
        // from the workers, are then the outermost ones traced.
        ChosenRun{"SourceExcluded", "FNX=*/fn_demo.cpp", true, {at(kScale, 1), at(kHidden, 2)}},
        // The stripped library has no source file to match.
        ChosenRun{"SourceIncluded", "FNI=*/fn_demo.cpp", true, {kMain, kReadErrno, kThreadMain, kHelper, kRun, kLeaf}},
        ChosenRun{"SourceIncludedNameExcluded", "FNI=*/fn_demo.cpp,FNN=demo::*", true,
                  {kMain, kReadErrno, kThreadMain, kHelper}},
        ChosenRun{"ObjectByFileName", "FNO=libzelk_fn_demolib.so", false,
                  {kMain, kReadErrno, kThreadMain, kHelper, kRun, kLeaf}},
        ChosenRun{"ObjectByPath", "FNO=/*/libzelk_fn_demolib.so", false,
                  {kMain, kReadErrno, kThreadMain, kHelper, kRun, kLeaf}},
        ChosenRun{"Program", "FNO=zelk_fn_demo", false, {at(kScale, 1), at(kHidden, 2)}},
        ChosenRun{"Names", "FNN=demo::*,FNN=readErrno()", false, {kMain, kThreadMain, kHelper, kScale, kHidden}},
        ChosenRun{"Depth2", "FND=2", false, {kMain, kReadErrno, kThreadMain, kHelper, kScale}},
        ChosenRun{"Depth1", "FND=1", false, {kMain, kThreadMain}},
        // Functions left out do not count in the depth.
        ChosenRun{"Depth2PastExcluded", "FND=2,FNN=helper(int)", false,
                  {kMain, kReadErrno, kThreadMain, at(kRun, 2), kScale}},
        ChosenRun{"Depth3Linked", "FND=3,FNN=main,FNN=demo::leaf(int)", false,
                  {at(kReadErrno, 1), kThreadMain, kHelper, kRun, kScale, kHidden}, true},
        // demo::leaf traced at depth 2, then called below the limit: that
        // call's exit makes no record either, and the depth after it is
        // right.
        ChosenRun{"DepthOfAFunctionAlsoCalledDeeper", "FND=2", false,
                  {kMain, Traced{"demo::leaf(int)", 2, 2}, Traced{"helper(int)", 2, 1}}, false,
                  "nested", "nested=9\n"},
        ChosenRun{"DepthOfAFunctionAlsoCalledDeeperPastExcluded", "FND=2,FNN=helper(int)", false,
                  {kMain, Traced{"demo::leaf(int)", 2, 2}, Traced{"demo::Worker::run(int)", 2, 1}},
                  false, "nested", "nested=9\n"}),
    [](const auto& tested) { return std::string(tested.param.label); });

// A program of ZELK_FN_MANY_COUNT functions: without TOK the string area is
// sized for the routine table, so a table that holds them all names them
// all; a full table or string area is said once in the trace and in the
// summary.
struct ManyCase {
    const char* label;
    const char* items;      // added to "AFT,PTH=<dir>"
    int routines;           // registered
    int tokenAreaSize;
    const char* notice;     // the setting a notice names; null: no notice
    int named;              // routines with both strings
};

void PrintTo(const ManyCase& c, std::ostream* os) { *os << c.items; }

class ManyFunctions : public ::testing::TestWithParam<ManyCase> {};

constexpr int kManyRoutines = ZELK_FN_MANY_COUNT + 1;  // and main

TEST_P(ManyFunctions, AreNamedOrTheTraceSaysWhyNot) {
    const ManyCase& c = GetParam();
    TempDir dir;
    const RunResult run = runDemo(ZELK_FN_MANY, std::string("AFT,PTH=") + dir.path() + c.items, true, dir.path());
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::string trace = tracePathOf(dir, run.pid);
    const TraceImage image = readTraceFiles(trace);
    ASSERT_TRUE(image.loaded);
    EXPECT_EQ(static_cast<int>(image.routines.size()), c.routines);
    EXPECT_EQ(le32(readFile(trace), 0x4C), c.tokenAreaSize) << "tokenAreaSize";

    int named = 0;
    for (const auto& [id, routine] : image.routines) {
        if (routine.name == "(null)" || routine.file == "(null)") continue;
        ++named;
        EXPECT_EQ(routine.file, "zelk_fn_many") << "the program's file name, not its path";
        if (routine.name != "main") {
            char expected[32];
            std::snprintf(expected, sizeof expected, "many::f%04d(int)", id - 2);
            EXPECT_EQ(routine.name, expected) << "registered in the order main calls them";
        }
    }
    EXPECT_EQ(named, c.named);

    std::vector<std::string> notices;
    for (const Event& e : image.events)
        if (e.type == 8) notices.push_back(e.routine);
    const std::string dump = readFile(dumpPathOf(dir, run.pid));
#if defined(ZELK_CLI_PATH)
    const std::string summary = commandOutput(std::string(ZELK_CLI_PATH) + " summary " + trace + " 2>&1");
#else
    const std::string summary;
#endif
    if (c.notice == nullptr) {
        EXPECT_TRUE(notices.empty());
        EXPECT_EQ(dump.find("(null)"), std::string::npos) << "every routine has its names";
        EXPECT_EQ(summary.find("Notices"), std::string::npos) << summary;
        EXPECT_EQ(summary.find("routine #"), std::string::npos) << summary;
        return;
    }
    ASSERT_EQ(notices.size(), 1u) << "said once";
    EXPECT_EQ(notices[0], "#0") << "routine id 0: the library's own record";
    const std::string raise = std::string("; raise ") + c.notice;
    const size_t at = dump.find("\nzelktrace: the ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(dump.find(raise, at), std::string::npos);
#if defined(ZELK_CLI_PATH)
    const size_t listed = summary.find("\nNotices in the trace\nzelktrace: the ");
    EXPECT_NE(listed, std::string::npos) << summary;
    EXPECT_NE(summary.find(raise, listed), std::string::npos) << summary;
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ManyFunctions,
    ::testing::Values(
        ManyCase{"TableForAll", ",RTN=4096", kManyRoutines, 4096 * 64, nullptr, kManyRoutines},
        ManyCase{"DefaultTable", "", 2048, 2048 * 64, "RTN", 2048},
        // A given string area is kept, however small for the table: after
        // main's 18 bytes, each routine takes 17 + 13 bytes, and the area's
        // last byte stays unused, so main and f0000 to f1636 keep both.
        ManyCase{"GivenStringArea", ",RTN=4096,TOK=49152", kManyRoutines, 49152, "TOK", 1 + 1637},
        // Sized for the table or from the buffer, whichever is larger.
        ManyCase{"LargeBuffer", ",RTN=4096,BUF=4000000", kManyRoutines, 400000, nullptr, kManyRoutines}),
    [](const auto& tested) { return std::string(tested.param.label); });

// Functions left out take no routine, and so many of them that they would
// fill the address map sized for the routines alone still leave room for
// the others: f0000 to f1999 left out, f2000 to f2999 and main traced.
TEST(ManyFunctionsChosen, ThoseLeftOutLeaveRoomForTheOthers) {
    TempDir dir;
    const RunResult run = runDemo(ZELK_FN_MANY, "AFT,PTH=" + dir.path() + ",RTN=1024,FNN=many::f0*,FNN=many::f1*",
                                  true, dir.path());
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const TraceImage image = readTraceFiles(tracePathOf(dir, run.pid));
    ASSERT_TRUE(image.loaded);
    ASSERT_EQ(image.routines.size(), static_cast<size_t>(ZELK_FN_MANY_COUNT - 2000 + 1));
    for (const auto& [id, routine] : image.routines) {
        if (id == 1) {
            EXPECT_EQ(routine.name, "main");
            continue;
        }
        char expected[32];
        std::snprintf(expected, sizeof expected, "many::f%04d(int)", 2000 + id - 2);
        EXPECT_EQ(routine.name, expected);
    }
    EXPECT_EQ(image.events.size(), 2 * image.routines.size()) << "an Enter and an Exit of each";
    EXPECT_EQ(checkNesting(image.events), "");
}

TEST(InstrumentedProgramPlugin, DeletedObjectKeepsErrnoAndNamesByOffset) {
    TempDir dir;
    const std::string copy = dir.file("plugin.so");
    writeFile(copy, readFile(ZELK_FN_PLUGIN));
    const RunResult run = runDemo(ZELK_FN_DEMO, "AFT,PTH=" + dir.path(), true, dir.path(), {"plugin", copy});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.output, "plugin errno=4242\n") << "a failed open in the hooks reached the program";
    const TraceImage image = readTraceFiles(tracePathOf(dir, run.pid));
    ASSERT_TRUE(image.loaded);
    int fromPlugin = 0;
    for (const auto& [id, routine] : image.routines) {
        if (routine.file != "plugin.so") continue;
        ++fromPlugin;
        EXPECT_TRUE(isOffsetName(routine.name, copy)) << routine.name;
    }
    EXPECT_EQ(fromPlugin, 1);
    EXPECT_EQ(checkNesting(image.events), "");
}

// fn_demo reload: a function of one library, the library unloaded, then a
// function of a second library, which the loader mostly maps where the
// first was, so that the two functions share an address.
struct ReloadRun {
    const char* label;
    const char* program;
    bool preload;
    const char* second;  // library
    const char* secondFunction;
    bool pastDlclose;  // the first unloaded through the C library's dlclose
};

void PrintTo(const ReloadRun& r, std::ostream* os) { *os << r.label; }

class ReloadedAddress : public ::testing::TestWithParam<ReloadRun> {};

TEST_P(ReloadedAddress, NamesWhatIsLoadedThere) {
    const ReloadRun& r = GetParam();
    TempDir dir;
    std::vector<std::string> args = {"reload", ZELK_FN_RELOAD_A, "reloadAlpha", r.second, r.secondFunction};
    if (r.pastDlclose) args.push_back("past");
    const RunResult run = runDemo(r.program, "AFT,PTH=" + dir.path(), r.preload, dir.path(), args);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    void* first = nullptr;
    void* second = nullptr;
    ASSERT_EQ(std::sscanf(run.output.c_str(), "first=%p second=%p", &first, &second), 2) << run.output;
    if (first != second) GTEST_SKIP() << "the loader did not map the second library where the first was";

    struct Placed {
        std::string name, file;
        int line;
    };
    auto placed = [](const char* library, const char* function, const char* source) {
        if (!ZELK_FN_READS_DWARF) return Placed{function, fileNameOf(library), 0};
        return Placed{function, source, sourceLine(source, ("extern \"C\" int " + std::string(function)).c_str())};
    };
    const Placed alpha = placed(ZELK_FN_RELOAD_A, "reloadAlpha", "fn_reload_a.cpp");
    const bool sameBuild = std::string(r.second) == ZELK_FN_RELOAD_A;
    const Placed other = sameBuild ? alpha : placed(r.second, r.secondFunction, "fn_reload_b.cpp");
    if (ZELK_FN_READS_DWARF) {
        ASSERT_GT(alpha.line, 0);
        ASSERT_GT(other.line, 0);
    }

    // One routine for each function, the same one for the same build back
    // at the same place.
    const TraceImage image = readTraceFiles(tracePathOf(dir, run.pid));
    ASSERT_TRUE(image.loaded);
    std::map<std::string, int> routinesNamed;
    for (const auto& [id, routine] : image.routines) {
        if (routine.name != alpha.name && routine.name != other.name) continue;
        ++routinesNamed[routine.name];
        EXPECT_EQ(routine.file, routine.name == alpha.name ? alpha.file : other.file) << routine.name;
    }
    EXPECT_EQ(routinesNamed[alpha.name], 1);
    EXPECT_EQ(routinesNamed[other.name], 1);
    EXPECT_EQ(checkNesting(image.events), "");

    // Both Enter records, in the records and in the dump, each with its own
    // function's name, file and line.
    const std::vector<Event> dumped = readDumpEvents(dumpPathOf(dir, run.pid));
    for (const auto* events : {&image.events, &dumped}) {
        std::vector<const Event*> enters;
        for (const Event& e : *events)
            if (e.type == 0 && (e.routine == alpha.name || e.routine == other.name)) enters.push_back(&e);
        ASSERT_EQ(enters.size(), 2u);
        const Placed* expected[] = {&alpha, &other};
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(enters[i]->routine, expected[i]->name) << "Enter " << i;
            EXPECT_EQ(enters[i]->file, expected[i]->file) << "Enter " << i;
            EXPECT_EQ(enters[i]->line, expected[i]->line) << "Enter " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Libraries, ReloadedAddress,
    ::testing::Values(ReloadRun{"Replaced", ZELK_FN_DEMO, true, ZELK_FN_RELOAD_B, "reloadGamma", false},
                      ReloadRun{"ReplacedLinked", ZELK_FN_DEMO_LINKED, false, ZELK_FN_RELOAD_B, "reloadGamma", false},
                      // Noticed at the next function entered for the first time.
                      ReloadRun{"ReplacedPastDlclose", ZELK_FN_DEMO, true, ZELK_FN_RELOAD_B, "reloadGamma", true},
                      ReloadRun{"SameBuildAgain", ZELK_FN_DEMO, true, ZELK_FN_RELOAD_A, "reloadAlpha", false}),
    [](const auto& tested) { return std::string(tested.param.label); });

TEST(InstrumentedProgramUntraced, RunsUnchangedWithoutTheVariable) {
    TempDir dir;
    const RunResult run = runDemo(ZELK_FN_DEMO, "", true, dir.path());
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, "errno=4242 sum=2509\n");
    EXPECT_TRUE(listFiles(dir.path()).empty());
}

}  // namespace

// With PTS=1 each thread that ran traced functions records into its own
// stream: the demo's threads leave their stream files, every call's Enter
// with its Exit in its thread's stream, and no single-buffer file.
TEST(FunctionTracingStreams, EachThreadRecordsIntoItsOwnStream) {
    TempDir dir;
    const RunResult run = runDemo(ZELK_FN_DEMO, "AFT,NFM,PTS=1,BUF=4096,PTH=" + dir.path(), true, dir.path());
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.output, "errno=4242 sum=2509\n");
    const std::string stem = "kx" + std::to_string(run.pid) + ".";
    const std::string trc = readFile(dir.file(stem + "trc"));
    ASSERT_GE(trc.size(), size_t{zelk::kHeaderSize});
    EXPECT_EQ(le32(trc, offsetof(STraceHeader, bufferIndex)), 0x53545250) << "the streams' mark";
    std::map<int, std::pair<int, int>> callsOfSlot;  // slot -> Enter, Exit records
    for (const std::string& name : listFiles(dir.path())) {
        ASSERT_FALSE(name.size() > stem.size() && name.compare(0, stem.size(), stem) == 0 &&
                     std::isdigit(static_cast<unsigned char>(name[stem.size()])))
            << name << ": a single-buffer file";
        if (name.compare(0, stem.size() + 1, stem + "t") != 0 ||
            !std::isdigit(static_cast<unsigned char>(name[stem.size() + 1])))
            continue;  // not kx<pid>.t<slot>.<n>
        const int slot = std::stoi(name.substr(stem.size() + 1));
        const std::string bytes = readFile(dir.file(name));
        const int32_t used = le32(bytes, offsetof(STraceBuffer, used));
        for (int32_t at = 20; at < used;) {
            const int32_t type = le32(bytes, size_t(at) + 8);
            const int32_t size = le32(bytes, size_t(at) + 12);
            ASSERT_GE(size, 32);
            EXPECT_EQ(le32(bytes, size_t(at) + 8 + 20), slot) << "a record of its slot";
            if (type == 0) ++callsOfSlot[slot].first;
            if (type == 1) ++callsOfSlot[slot].second;
            at += 8 + size;
        }
    }
    EXPECT_GE(callsOfSlot.size(), 2u) << "the demo's threads each have a stream";
    for (const auto& [slot, calls] : callsOfSlot) {
        EXPECT_GT(calls.first, 0) << "slot " << slot;
        EXPECT_EQ(calls.first, calls.second) << "slot " << slot << ": every call returned";
    }
}

#else

TEST(FunctionTracing, NotBuiltHere) { GTEST_SKIP() << "function tracing needs ELF and libelf"; }

#endif
