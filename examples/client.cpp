// An example client: a few components of the add-in tracing nested
// routines on several threads, with errors, SQL, XML, text and data
// records, narrow and wide. Tracing is set up by the environment variable
// ZELKQUARNTRACE, read when the library loads, e.g.
//   ZELKQUARNTRACE=PTH=/tmp/trace,AFT,AFS ./zelk_example_client
// The trace ends when the client calls traceEndAPI, which writes the trace
// file, the buffer files and the dump kx<pid>.fmt into the PTH directory.
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "zelktrace.h"

namespace {

// Component numbers of the add-in.
enum Component { kServerExplorer = 0, kSolutionExplorer = 1, kQueryBuilder = 6, kDebugger = 9 };

// The source file name the routines are registered with.
constexpr const char* kSourceFile = "client.cpp";

// A wide literal in the library's 16-bit units.
#ifdef _WIN32
#define WIDE(text) L##text
#else
#define WIDE(text) u##text
#endif

// Enters a routine on construction and leaves it with its return code on
// destruction. The routine's id comes from its first entry and is kept in a
// static shared by the threads, as client code does.
class Traced {
public:
    Traced(std::atomic<int>& routineId, const char* name, int component, int line)
        : id_(traceEntryAPI(routineId.load(std::memory_order_relaxed), name, component, 1,
                            kSourceFile, line)),
          line_(line) {
        routineId.store(id_, std::memory_order_relaxed);
    }
    ~Traced() { traceExitAPI(id_, rc, line_); }
    Traced(const Traced&) = delete;
    Traced& operator=(const Traced&) = delete;
    int id() const { return id_; }
    int rc = 0;

private:
    int id_;
    int line_;
};

void runQuery(int worker) {
    static std::atomic<int> id{0};
    Traced scope(id, "QueryBuilder::runQuery", kQueryBuilder, __LINE__);
    traceSQLAPI(scope.id(), 1, "SELECT name, size FROM projects WHERE size > 100", __LINE__);
    const unsigned char row[] = {0x00, 0x01, 0x7F, 0x80, 0xFF, 'o', 'k', ' ', '%', 'd',
                                 0x0A, 'r', 'o', 'w', ' ', 'd', 'a', 't', 'a', ':',
                                 0xDE, 0xAD, 0xBE, 0xEF, static_cast<unsigned char>(worker)};
    traceDataAPI(scope.id(), 2, "result row", row, static_cast<int>(sizeof row), __LINE__);
    if (worker == 2) {
        traceErrorAPI(scope.id(), 3, "query timed out after 30 s", -1, __LINE__);
        scope.rc = -1;
    }
}

void parseProject(int worker) {
    static std::atomic<int> id{0};
    Traced scope(id, "SolutionExplorer::parseProject", kSolutionExplorer, __LINE__);
    traceXMLAPI(scope.id(), 1, "<project name=\"demo\"><file>main.cpp</file></project>", __LINE__);
    traceXMLWAPI(scope.id(), 2, WIDE("<caf\u00e9 lang=\"fr\"/>"), __LINE__);
    runQuery(worker);
}

void loadSolution(int worker) {
    static std::atomic<int> id{0};
    Traced scope(id, "ServerExplorer::loadSolution", kServerExplorer, __LINE__);
    traceTextAPI(scope.id(), 1, "loading solution demo.sln", __LINE__);
    parseProject(worker);
}

void debuggerChecks() {
    static std::atomic<int> id{0};
    Traced scope(id, "Debugger::attach", kDebugger, __LINE__);
    traceTextWAPI(scope.id(), 1, WIDE("na\u00efve wide text, cut here: \u4e2d\u6587"), __LINE__);
    traceAssertAPI(scope.id(), 2, "breakpoint table is empty", __LINE__);
    traceAssertWAPI(scope.id(), 3, WIDE("symbol file r\u00e9sum\u00e9.pdb not found"), __LINE__);
    traceErrorWAPI(scope.id(), 4, WIDE("attach failed"), static_cast<int>(0x80004005u), __LINE__);
    const unsigned char registers[] = {'E', 'A', 'X', '=', 0x12, 0x34, 0x56, 0x78};
    traceDataWAPI(scope.id(), 5, WIDE("registers"), registers, static_cast<int>(sizeof registers),
                  __LINE__);
    scope.rc = 1;
}

}  // namespace

int main() {
    if (!traceGetTraceOn()) {
        fprintf(stderr,
                "tracing is off: set ZELKQUARNTRACE before starting, e.g. PTH=/tmp/trace,AFT,AFS\n");
        return 1;
    }
    // A first pass on this thread registers the routines; the workers then
    // find their ids in the statics.
    loadSolution(0);
    std::vector<std::thread> workers;
    for (int worker = 1; worker <= 3; ++worker) workers.emplace_back(loadSolution, worker);
    for (std::thread& worker : workers) worker.join();
    debuggerChecks();

    // Writes the last buffer, the trace file and the dump.
    traceEndAPI();
    printf("traced 4 threads; the trace has ended\n");
    return 0;
}
