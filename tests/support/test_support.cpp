#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "platform/platform.h"

namespace fs = std::filesystem;

namespace zelktest {

TempDir::TempDir() {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = fs::temp_directory_path() /
                             ("zelk-test-" + std::to_string(rd()) + "-" + std::to_string(attempt));
        std::error_code ec;
        if (fs::create_directory(candidate, ec)) {
            path_ = candidate.string();
            return;
        }
    }
    ADD_FAILURE() << "cannot create a temporary directory";
}

TempDir::~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& name) const { return path_ + sep() + name; }

std::string sep() { return std::string(1, zelk::platform::pathSeparator()); }

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool fileExists(const std::string& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> listFiles(const std::string& directory) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(directory, ec))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

int32_t le32(const std::string& bytes, size_t offset) {
    if (offset + 4 > bytes.size()) {
        ADD_FAILURE() << "offset " << offset << " outside " << bytes.size() << " bytes";
        return INT32_MIN;
    }
    int32_t v;
    std::memcpy(&v, bytes.data() + offset, 4);
    return v;
}

std::string traceFileName(const std::string& dir) {
    return dir + sep() + "kx" + std::to_string(static_cast<int>(zelk::platform::processId())) + ".trc";
}

std::string bufferFileName(const std::string& dir, int number) {
    return dir + sep() + "kx" + std::to_string(static_cast<int>(zelk::platform::processId())) + "." +
           std::to_string(number);
}

ProcessTraceFixture::ProcessTraceFixture()
    : trace_(new CZelkTrace()), previous_(zelk::g_state.trace) {
    zelk::g_state.trace = trace_;
}

ProcessTraceFixture::~ProcessTraceFixture() {
    trace_->endTrace();
    zelk::g_state.trace = previous_;
    delete trace_;
    traceSetFileAPI(nullptr);
}

void startBinaryTrace(CZelkTrace& trace, const std::string& dir, int bufferSize, bool log,
                      int routineCapacity) {
    trace.startTrace(dir.c_str(), 999, -1, -1, 0, 0, log, true, routineCapacity, 0, bufferSize);
}

#ifndef _WIN32
ChildResult runChild(const std::optional<std::string>& value, const std::vector<std::string>& args,
                     const std::string& cwd) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return {-1, ""};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], 1);
        close(pipeFds[0]);
        close(pipeFds[1]);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        if (value) setenv("ZELKQUARNTRACE", value->c_str(), 1);
        else unsetenv("ZELKQUARNTRACE");
        std::vector<char*> argv;
        std::string program = ZELK_CHILD_PATH;
        argv.push_back(program.data());
        std::vector<std::string> copies = args;
        for (auto& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(pipeFds[1]);
    std::string output;
    char chunk[4096];
    ssize_t got;
    while ((got = read(pipeFds[0], chunk, sizeof chunk)) > 0) output.append(chunk, static_cast<size_t>(got));
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), output};
}
#endif

}  // namespace zelktest
