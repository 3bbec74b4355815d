// Function tracing on Windows: naming addresses from the modules' own COFF
// symbols and export tables, placing them by the DWARF line table of a
// module built with -g, forgetting unloaded modules, and a whole run of
// a mingw program built with -finstrument-functions that links
// zelktrace-functions.dll and a DLL of its own (tests/functions/fn_win_*.cpp),
// checked from its dump.
#include <gtest/gtest.h>

#include "test_support.h"

#if defined(ZELK_FN_WIN_DEMO)  // set where the Windows functions library is built

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>
#include <vector>

#include "functions/functions.h"

// Functions of this program, kept out of line so that each has its symbol,
// each on the line after its line number's constant.
constexpr int kLocalHelperLine = __LINE__ + 1;
static __attribute__((noinline)) int localHelper(int x) { return x * 7 + 3; }
namespace winfn {
constexpr int kVisibleLine = __LINE__ + 1;
__attribute__((noinline)) int visible(int x) { return localHelper(x) - 1; }
}  // namespace winfn
constexpr int kPlainLine = __LINE__ + 1;
extern "C" __attribute__((noinline)) int winfnPlain(int x) { return winfn::visible(x) + 2; }

namespace {

using namespace zelktest;
using zelk::functions::describeFunction;
using zelk::functions::FunctionName;
using zelk::functions::takeUnloadedObjects;

const char kProgram[] = "functions_win_test.exe";
const char kPlainLibrary[] = "zelk_fn_win_plain.dll";

template <typename Function>
const void* codeOf(Function* function, size_t offset = 0) {
    return reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(function)) + offset;
}

std::string hex(uintptr_t value) {
    std::ostringstream out;
    out << "0x" << std::hex << value;
    return out.str();
}

// ---- Naming in this process -----------------------------------------------------

struct ProgramCase {
    const char* label;
    const void* address;
    const char* name;
    int line;  // of the function's definition
};

void PrintTo(const ProgramCase& c, std::ostream* os) { *os << c.label; }

class ProgramNaming : public ::testing::TestWithParam<ProgramCase> {};

// The program keeps its COFF symbols: static functions are named too, and
// an address inside a function by the function. Built with -g, it is placed
// by its line table: the source's file name, its path as compiled, the line.
TEST_P(ProgramNaming, FromTheCoffSymbolsAndTheLineTable) {
    const FunctionName named = describeFunction(GetParam().address);
    EXPECT_EQ(named.name, GetParam().name);
    EXPECT_EQ(named.file, "functions_win_test.cpp");
    EXPECT_EQ(named.sourcePath, __FILE__);
    EXPECT_EQ(named.line, GetParam().line);
    EXPECT_EQ(zelk::functions::fileNameOf(named.objectPath), kProgram) << named.objectPath;
    EXPECT_EQ(named.objectBias, reinterpret_cast<uintptr_t>(GetModuleHandleW(nullptr)));
}

INSTANTIATE_TEST_SUITE_P(
    Functions, ProgramNaming,
    ::testing::Values(ProgramCase{"Static", codeOf(localHelper), "localHelper(int)", kLocalHelperLine},
                      ProgramCase{"InsideStatic", codeOf(localHelper, 1), "localHelper(int)", kLocalHelperLine},
                      ProgramCase{"Namespaced", codeOf(winfn::visible), "winfn::visible(int)", winfn::kVisibleLine},
                      ProgramCase{"CName", codeOf(winfnPlain), "winfnPlain", kPlainLine}),
    [](const auto& tested) { return std::string(tested.param.label); });

class LoadedLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        takeUnloadedObjects();  // whatever earlier tests left
        library_ = LoadLibraryA(kPlainLibrary);
        ASSERT_NE(library_, nullptr) << GetLastError();
    }
    void TearDown() override {
        if (library_ != nullptr) FreeLibrary(library_);
    }
    const void* exported(const char* name) const {
        return reinterpret_cast<const void*>(GetProcAddress(library_, name));
    }
    uintptr_t base() const { return reinterpret_cast<uintptr_t>(library_); }

    HMODULE library_ = nullptr;
};

// A stripped DLL still has its export table; each export names its own
// address only, since the table does not say where a function ends.
TEST_F(LoadedLibrary, StrippedDllIsNamedFromItsExportsElseByOffset) {
    struct Case {
        const char* symbol;
        size_t offset;
        const char* name;  // null: by the DLL's name and the offset from its base
    };
    for (const Case& c : {Case{"fnwin_offset", 0, "fnwin_offset"}, Case{"_ZN5fnwin5scaleEi", 0, "fnwin::scale(int)"},
                          Case{"fnwin_offset", 1, nullptr}}) {
        SCOPED_TRACE(std::string(c.symbol) + "+" + std::to_string(c.offset));
        const void* function = exported(c.symbol);
        ASSERT_NE(function, nullptr);
        const void* address = static_cast<const char*>(function) + c.offset;
        const FunctionName named = describeFunction(address);
        const std::string expected = c.name != nullptr
                                         ? std::string(c.name)
                                         : std::string(kPlainLibrary) + "+" +
                                               hex(reinterpret_cast<uintptr_t>(address) - base());
        EXPECT_EQ(named.name, expected);
        EXPECT_EQ(named.file, kPlainLibrary);
        EXPECT_EQ(named.line, 0);
        EXPECT_EQ(named.sourcePath, "");
        EXPECT_EQ(zelk::functions::fileNameOf(named.objectPath), kPlainLibrary);
        EXPECT_EQ(named.objectBias, base());
    }
}

TEST_F(LoadedLibrary, AnUnloadedDllIsReportedOnce) {
    const void* function = exported("fnwin_offset");
    ASSERT_NE(function, nullptr);
    const std::string path = describeFunction(function).objectPath;
    EXPECT_TRUE(takeUnloadedObjects().empty()) << "still loaded";
    ASSERT_TRUE(FreeLibrary(library_));
    library_ = nullptr;
    const auto gone = takeUnloadedObjects();
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].path, path);
    const auto at = reinterpret_cast<uintptr_t>(function);
    ASSERT_EQ(gone[0].ranges.size(), 1u);
    EXPECT_LE(gone[0].ranges[0].first, at);
    EXPECT_GT(gone[0].ranges[0].second, at);
    EXPECT_TRUE(takeUnloadedObjects().empty()) << "reported once";
}

TEST(Naming, OutsideEveryModuleTheAddressItself) {
    void* heap = malloc(64);
    ASSERT_NE(heap, nullptr);
    const FunctionName named = describeFunction(heap);
    EXPECT_EQ(named.name, hex(reinterpret_cast<uintptr_t>(heap)));
    EXPECT_EQ(named.file, "(unknown)");
    EXPECT_EQ(named.objectPath, "(unknown)");
    free(heap);
}

// ---- A whole run ----------------------------------------------------------------

struct Event {
    bool enter;
    std::string routine;
    std::string file;
    int line;
    int depth;
};

// The Enter and Exit records of a dump, from their head lines:
//   "0000002 Enter Misc:middle(int) [zelk_fn_win_demo.exe @ 0 ID:0] TID:36 TS:4 @ 3"
std::vector<Event> readDumpEvents(const std::string& text) {
    std::vector<Event> events;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() < 8 || line[7] != ' ' ||
            !std::all_of(line.begin(), line.begin() + 7, [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        const size_t typeEnd = line.find(' ', 8);
        const size_t colon = line.find(':', typeEnd);
        const size_t open = line.rfind(" [");
        const size_t close = line.rfind("] TID:");
        const size_t at = line.rfind(" @ ", close);
        const size_t depthAt = line.rfind(" @ ");
        if (typeEnd == std::string::npos || colon == std::string::npos || open == std::string::npos ||
            close == std::string::npos || at == std::string::npos || at < open || depthAt < close) {
            ADD_FAILURE() << "unreadable head line: " << line;
            continue;
        }
        const std::string type = line.substr(8, typeEnd - 8);
        if (type != "Enter" && type != "Exit") {
            ADD_FAILURE() << "unexpected record: " << line;
            continue;
        }
        events.push_back(Event{type == "Enter", line.substr(colon + 1, open - colon - 1),
                               line.substr(open + 2, at - open - 2), std::atoi(line.c_str() + at + 3),
                               std::atoi(line.c_str() + depthAt + 3)});
    }
    return events;
}

// The first fault of the records replayed as one thread's call stack.
std::string checkNesting(const std::vector<Event>& events) {
    std::vector<const Event*> stack;
    for (size_t i = 0; i < events.size(); ++i) {
        const Event& e = events[i];
        const std::string where = "record " + std::to_string(i) + " (" + e.routine + "): ";
        if (e.enter) {
            if (e.depth != static_cast<int>(stack.size()) + 1) return where + "wrong depth";
            stack.push_back(&e);
        } else {
            if (stack.empty()) return where + "Exit without Enter";
            if (stack.back()->routine != e.routine || stack.back()->depth != e.depth)
                return where + "does not match the Enter of " + stack.back()->routine;
            stack.pop_back();
        }
    }
    return stack.empty() ? "" : "frames left open";
}

// The program, built with -g, places its functions at their definitions in
// fn_win_demo.cpp; the stripped DLL's are at its file name and line 0.
TEST(InstrumentedProgram, IsTracedWithTheNamesOfItsModules) {
    TempDir dir;
    const ChildResult run = runHelper("zelk_fn_win_demo", "AFT,PTH=" + dir.path(), {}, dir.path());
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.output, "sum=352\n");
    std::string dump;
    for (const std::string& name : listFiles(dir.path()))
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".fmt") == 0) dump = readFile(dir.file(name));
    ASSERT_FALSE(dump.empty()) << "no dump";

    const std::vector<Event> events = readDumpEvents(dump);
    EXPECT_EQ(checkNesting(events), "");
    std::map<std::string, std::vector<const Event*>> entersOf;
    for (const Event& e : events)
        if (e.enter) entersOf[e.routine].push_back(&e);

    const std::string program = "fn_win_demo.cpp";
    const std::string library = "zelk_fn_win_lib.dll";
    // The DLL's static helper has no symbol left: its DLL and offset.
    std::string helper;
    for (const auto& [routine, enters] : entersOf)
        if (routine.rfind(library + "+0x", 0) == 0 &&
            routine.find_first_not_of("0123456789abcdef", library.size() + 3) == std::string::npos)
            helper = routine;
    struct Expected {
        std::string name;
        const std::string& file;
        int line;
        int depth;
        size_t enters;
    };
    // The lines of the definitions in fn_win_demo.cpp.
    const std::vector<Expected> expected = {
        {"main", program, 25, 1, 1},
        {"demo::outer(int)", program, 22, 2, 3},
        {"middle(int)", program, 19, 3, 3},
        {"(anonymous namespace)::inner(int)", program, 16, 4, 3},
        {"fnwin::scale(int)", library, 0, 2, 2},
        {helper, library, 0, 3, 2},
        {"fnwin_offset", library, 0, 2, 1},
    };
    ASSERT_FALSE(helper.empty()) << "the DLL's helper by offset";
    size_t total = 0;
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.name);
        const auto& enters = entersOf[e.name];
        EXPECT_EQ(enters.size(), e.enters);
        total += enters.size();
        for (const Event* event : enters) {
            EXPECT_EQ(event->file, e.file);
            EXPECT_EQ(event->line, e.line);
            EXPECT_EQ(event->depth, e.depth);
        }
    }
    EXPECT_EQ(events.size(), 2 * total) << "nothing else is traced";
}

}  // namespace

#else

TEST(FunctionTracingOnWindows, NotBuiltHere) { GTEST_SKIP() << "the Windows functions library is built on Windows"; }

#endif
