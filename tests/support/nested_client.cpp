// A traced program that makes a dense, nested, multi-threaded trace, linked
// against the shared library the way applications link it. Each worker
// thread enters and leaves routines in a pattern of its own (recursion,
// siblings, calls of one routine at several depths), first alone, one
// thread after another, so that each makes thousands of records per
// millisecond, then all at once, so that their records interleave.
//
// It writes the nesting it made to the file named by its argument, one line
// per thread: the tokens "+name" (a routine entered) and "-" (the innermost
// routine left), separated by blanks. The first token names the thread's
// outermost routine, "worker<N>".
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zelktrace.h"

namespace {

constexpr int kWorkers = 4;
constexpr int kCallsPerPhase = 3000;  // outermost calls below the worker's own, per phase

// The routines, their ids shared by every thread: the first threads to
// enter one may each register it, and one of their ids stays.
struct Routine {
    const char* name;
    int component;
    std::atomic<int> id{0};
};
Routine g_routines[] = {{"parse", 3}, {"lex", 3}, {"emit", 2}, {"visit", 4}, {"flush", 5}};
enum { kParse, kLex, kEmit, kVisit, kFlush };

class Worker {
public:
    explicit Worker(int number) : number_(number), name_("worker" + std::to_string(number)) {}
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void enter(Routine& r) {
        r.id.store(traceEntryAPI(r.id.load(std::memory_order_relaxed), r.name, r.component, 1,
                                 "nested_client.cpp", 40),
                   std::memory_order_relaxed);
        nesting_ += (nesting_.empty() ? "+" : " +") + std::string(r.name);
    }
    void leave(Routine& r) {
        traceExitAPI(r.id.load(std::memory_order_relaxed), 0, 41);
        nesting_ += " -";
    }

    // One of a few shapes of calls, chosen by the call's number.
    void call(int n) {
        switch ((n + number_) % 4) {
            case 0:  // parse { lex, lex, emit }
                enter(g_routines[kParse]);
                for (int i = 0; i < 2; ++i) {
                    enter(g_routines[kLex]);
                    leave(g_routines[kLex]);
                }
                enter(g_routines[kEmit]);
                leave(g_routines[kEmit]);
                leave(g_routines[kParse]);
                break;
            case 1:  // visit, recursing
                visit(1 + n % 5);
                break;
            case 2:  // flush, alone
                enter(g_routines[kFlush]);
                leave(g_routines[kFlush]);
                break;
            default:  // emit { visit { emit } }
                enter(g_routines[kEmit]);
                enter(g_routines[kVisit]);
                enter(g_routines[kEmit]);
                leave(g_routines[kEmit]);
                leave(g_routines[kVisit]);
                leave(g_routines[kEmit]);
        }
    }
    void visit(int depth) {
        enter(g_routines[kVisit]);
        if (depth > 1) visit(depth - 1);
        leave(g_routines[kVisit]);
    }
    void phase() {
        for (int n = 0; n < kCallsPerPhase; ++n) call(n);
    }

    int number_;
    std::string name_;
    Routine root_{name_.c_str(), 8};
    std::string nesting_;
};

// Lets the workers run one after another, then all together.
class Turns {
public:
    void waitFor(int turn) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return turn_ >= turn; });
    }
    void next() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++turn_;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int turn_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || !traceGetTraceOn()) {
        std::fprintf(stderr, "usage: ZELKQUARNTRACE=PTH=DIR,AFT nested_client NESTING-FILE\n");
        return 2;
    }
    std::vector<std::unique_ptr<Worker>> workers;  // in place: each root names its worker's string
    for (int k = 0; k < kWorkers; ++k) workers.push_back(std::make_unique<Worker>(k));
    Turns turns;
    std::vector<std::thread> threads;
    for (auto& worker : workers) {
        threads.emplace_back([&w = *worker, &turns] {
            w.enter(w.root_);
            turns.waitFor(w.number_);
            w.phase();  // alone
            turns.next();
            turns.waitFor(kWorkers);
            w.phase();  // with the others
            w.leave(w.root_);
        });
    }
    for (std::thread& t : threads) t.join();

    FILE* out = std::fopen(argv[1], "w");
    if (out == nullptr) return 1;
    for (const auto& w : workers) std::fprintf(out, "%s\n", w->nesting_.c_str());
    return std::fclose(out) == 0 ? 0 : 1;
}
