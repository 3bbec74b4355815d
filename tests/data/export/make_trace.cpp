// Writes the fixture trace kx4242.* of the export tests: three threads,
// nested and recursive calls, every kind of text record, a clear in the
// middle of two calls (so the trace begins inside them) and calls still open
// at the end. The clock is driven by hand, so the timestamps are fixed; the
// process and thread ids are set to fixed values afterwards.
//
//   g++ -std=c++17 -Iinclude -Isrc tests/data/export/make_trace.cpp
//       build/libzelktrace_static.a -pthread -o /tmp/make_trace
//   ZELKQUARNTRACE="PTH=/tmp/fixture,AFT,BUF=256,RTN=16" /tmp/make_trace /tmp/fixture
//
// It then leaves kx4242.trc and kx4242.0, kx4242.1, ... in /tmp/fixture.
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "zelktrace.h"

namespace {

uint32_t g_nowMs = 0;
uint32_t fixedClock() { return g_nowMs; }
void at(uint32_t ms) { g_nowMs = ms; }

int g_main, g_connect, g_refresh, g_run, g_parse;

void enter(int& id, const char* name, int component, const char* file, int line) {
    id = traceEntryAPI(id, name, component, 1, file, line);
}

std::vector<ZelkWideChar> wide(std::initializer_list<uint16_t> units) {
    std::vector<ZelkWideChar> text(units.begin(), units.end());
    text.push_back(0);
    return text;
}

void parse(int level, uint32_t start) {  // recursive: level 1 calls level 0
    at(start);
    enter(g_parse, "EditorParser::parse", 3, "parser.cpp", 10);
    if (level > 0) parse(level - 1, start + 1);
    if (level == 0) {
        at(start + 1);
        traceAssertAPI(g_parse, 2, "token stream not empty", 12);
    }
    at(start + 2 + 2 * static_cast<uint32_t>(level));
    traceExitAPI(g_parse, 0, 19);
}

void firstWorker() {
    at(6);
    enter(g_refresh, "ServerExplorer::refresh", 0, "explorer.cpp", 100);
    at(7);
    enter(g_run, "QueryBuilder::run", 6, "query.cpp", 40);
    traceSQLAPI(g_run, 1, "SELECT \"name\", 'x' FROM t WHERE path = 'C:\\temp'", 41);
    parse(1, 8);
    at(12);
    traceErrorAPI(g_run, 3, "timeout expired (caf\xE9) \x01\x7F", -2147217871, 44);
    at(14);
    traceExitAPI(g_run, -1, 49);
    at(15);
    enter(g_run, "QueryBuilder::run", 6, "query.cpp", 40);
    at(16);
    const auto xml = wide({'<', 'a', ' ', 'b', '=', '"', 0xE9, 0x4E2D, '"', '/', '>'});
    traceXMLWAPI(g_run, 4, xml.data(), 42);
    at(17);
    traceExitAPI(g_run, 0, 49);
    at(20);
    traceExitAPI(g_refresh, 0, 120);
}

void secondWorker() {
    at(21);
    enter(g_refresh, "ServerExplorer::refresh", 0, "explorer.cpp", 100);
    at(22);
    const auto text = wide({'w', 'i', 'd', 'e', ' ', 0xD83D, 0xDE00, ' ', 0xD800, '!'});
    traceTextWAPI(g_refresh, 5, text.data(), 101);
    at(23);
    enter(g_run, "QueryBuilder::run", 6, "query.cpp", 40);
    at(24);
    enter(g_parse, "EditorParser::parse", 3, "parser.cpp", 10);
    // Still running when the trace ends: no Exit records.
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || !traceGetTraceOn()) {
        std::fprintf(stderr, "usage: ZELKQUARNTRACE=\"PTH=DIR,AFT,BUF=256,RTN=16\" make_trace DIR\n");
        return 2;
    }
    zelk::platform::setClockHook(fixedClock);
    at(0);
    enter(g_main, "main", 8, "client.cpp", 1);
    at(1);
    enter(g_connect, "DataAccess::connect", 5, "connection.cpp", 7);
    at(2);
    traceClearAPI();  // what came before is gone: the trace begins inside two calls
    at(3);
    const unsigned char packet[] = {0x00, 0x01, 0x7F, 0x80, 0xFF, 0x22, 0x5C, 0x0A};
    traceDataAPI(g_connect, 1, "login packet", packet, sizeof packet, 8);
    at(5);
    traceExitAPI(g_connect, 0, 9);
    std::thread(firstWorker).join();
    std::thread(secondWorker).join();
    at(30);
    traceTextAPI(g_main, 6, "done: \"quoted\" back\\slash", 60);
    const auto error = wide({'f', 'a', 'i', 'l', 'e', 'd', ' ', 0x00FC});
    traceErrorWAPI(g_main, 7, error.data(), 5, 61);
    at(31);
    traceExitAPI(g_main, 0, 62);
    traceEndAPI();

    // Fixed ids: the process 4242, threads 1000, 1004, 1008.
    const std::string dir = argv[1];
    const std::string pid = std::to_string(zelk::platform::processId());
    const std::string traceName = dir + "/kx" + pid + ".trc";
    FILE* f = std::fopen(traceName.c_str(), "r+b");
    if (f == nullptr) return 1;
    STraceHeader h;
    if (std::fread(&h, sizeof h, 1, f) != 1) return 1;
    h.processId = 4242;
    for (int s = 0; s < h.threadCount; ++s) h.threads[s].threadId = 1000 + 4 * static_cast<uint32_t>(s);
    std::fseek(f, 0, SEEK_SET);
    std::fwrite(&h, sizeof h, 1, f);
    std::fclose(f);
    std::rename(traceName.c_str(), (dir + "/kx4242.trc").c_str());
    for (int n = 0; n < h.bufferCount; ++n)
        std::rename((dir + "/kx" + pid + "." + std::to_string(n)).c_str(), (dir + "/kx4242." + std::to_string(n)).c_str());
    std::remove((dir + "/kx" + pid + ".fmt").c_str());
    std::printf("%d buffers, %d records\n", h.bufferCount, h.recordCount);
    return 0;
}
