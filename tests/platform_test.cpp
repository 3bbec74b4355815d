// The platform layer: ids, clock, environment, directories, file modes,
// stream modes, error state and, on Windows, the registry. What differs
// between the platforms is named where it differs: the line end of text
// files (kEol), which streams count as binary, and the registry (a .reg file
// on POSIX, tested with the install path look-ups).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include "windows_headers.h"
#else
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "platform/platform.h"
#include "test_support.h"

namespace {

namespace platform = zelk::platform;
using zelktest::kEol;
using zelktest::readFile;
using zelktest::TempDir;

// ---- Ids and clock -----------------------------------------------------------

// A file is the same file only when its number matches; a device the system
// did not report (0) does not make two files of one.
TEST(FileIdentities, MatchByFileNumberAndEveryReportedDevice) {
    struct Case {
        platform::FileIdentity a, b;
        bool same;
    };
    const Case cases[] = {
        {{7, 5}, {7, 5}, true},
        {{7, 5}, {7, 6}, false},
        {{7, 5}, {8, 5}, false},
        {{0, 5}, {0x43000000, 5}, true},
        {{0x43000000, 5}, {0, 5}, true},
        {{0, 5}, {0, 6}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.a == c.b, c.same) << c.a.device << "/" << c.a.file << " vs " << c.b.device << "/" << c.b.file;
    }
}

TEST(PlatformIds, ProcessIdIsTheSystems) {
#ifdef _WIN32
    EXPECT_EQ(platform::processId(), GetCurrentProcessId());
#else
    EXPECT_EQ(platform::processId(), static_cast<uint32_t>(getpid()));
#endif
}

// The id is the system's id of the thread, cached per thread: stable within
// one, distinct across threads, and each thread gets its own, not the first
// caller's.
TEST(PlatformIds, ThreadIdIsPerThread) {
    const uint32_t mine = platform::threadId();
    EXPECT_NE(mine, 0u);
    EXPECT_EQ(platform::threadId(), mine);
    uint32_t first = 0, second = 0, other = 0;
    std::thread t([&] {
        first = platform::threadId();
        second = platform::threadId();
#ifdef _WIN32
        other = GetCurrentThreadId();
#else
        other = static_cast<uint32_t>(syscall(SYS_gettid));
#endif
    });
    t.join();
    EXPECT_NE(first, 0u);
    EXPECT_NE(first, mine);
    EXPECT_EQ(second, first);
    EXPECT_EQ(first, other);
}

TEST(PlatformClock, NeverGoesBackAndAdvances) {
    uint32_t previous = platform::nowMs();
    const uint32_t start = previous;
    for (int i = 0; i < 20; ++i) {
        platform::sleepOneMs();
        const uint32_t now = platform::nowMs();
        EXPECT_GE(now, previous);
        previous = now;
    }
    // Twenty sleeps of at least a millisecond each.
    EXPECT_GE(previous - start, 19u);
}

uint32_t fixedClock() { return 0xFFFFFFF0u; }

TEST(PlatformClock, HookReplacesTheClock) {
    platform::setClockHook(fixedClock);
    EXPECT_EQ(platform::nowMs(), 0xFFFFFFF0u);
    platform::setClockHook(nullptr);
    EXPECT_LT(platform::nowMs(), 0xFFFFFFF0u);
}

// ---- Environment ----------------------------------------------------------------

constexpr char kVariable[] = "ZELKTEST_PLATFORM_VALUE";

// Sets (or removes) a variable where the platform layer reads it: the
// process environment of the operating system.
void setVariable(const std::optional<std::string>& value) {
#ifdef _WIN32
    SetEnvironmentVariableA(kVariable, value ? value->c_str() : nullptr);
#else
    if (value) setenv(kVariable, value->c_str(), 1);
    else unsetenv(kVariable);
#endif
}

struct EnvCase {
    const char* name;
    std::optional<size_t> length;  // nullopt: the variable is absent
};

class PlatformEnvironment : public ::testing::TestWithParam<EnvCase> {
protected:
    void TearDown() override { setVariable(std::nullopt); }
};

// Values around the 1024-byte configuration text are read whole, and
// nothing past the value is taken.
TEST_P(PlatformEnvironment, ReadsTheWholeValue) {
    const EnvCase& c = GetParam();
    std::string value;
    if (c.length) {
        for (size_t i = 0; i < *c.length; ++i) value += static_cast<char>('a' + i % 26);
        if (!value.empty()) value.back() = 'Z';  // the last character must arrive
    }
    setVariable(c.length ? std::optional<std::string>(value) : std::nullopt);
    char* copy = platform::copyEnvironment(kVariable);
    if (!c.length || *c.length == 0) {
        EXPECT_EQ(copy, nullptr) << "absent and empty both read as no value";
    } else {
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(std::strlen(copy), value.size());
        EXPECT_EQ(std::string(copy), value);
    }
    std::free(copy);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, PlatformEnvironment,
    ::testing::Values(EnvCase{"absent", std::nullopt}, EnvCase{"empty", 0}, EnvCase{"one", 1},
                      EnvCase{"fills_1023", 1023}, EnvCase{"just_too_long_1024", 1024},
                      EnvCase{"long_1025", 1025}, EnvCase{"long_5000", 5000},
                      EnvCase{"near_windows_limit_32000", 32000}),
    zelktest::CaseName());

// ---- Directories --------------------------------------------------------------

TEST(PlatformPaths, SeparatorAndCurrentDirectory) {
#ifdef _WIN32
    EXPECT_EQ(platform::pathSeparator(), '\\');
#else
    EXPECT_EQ(platform::pathSeparator(), '/');
#endif
    TempDir dir;
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    char* current = platform::currentDirectory();
    std::filesystem::current_path(before);
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(std::filesystem::path(current), std::filesystem::path(dir.path()));
    std::free(current);
}

void collectName(const char* name, void* context) {
    static_cast<std::vector<std::string>*>(context)->push_back(name);
}

TEST(PlatformPaths, ListDirectory) {
    TempDir dir;
    zelktest::writeFile(dir.file("a"), "1");
    zelktest::writeFile(dir.file("kx12.trc"), "2");
    std::filesystem::create_directory(dir.file("sub"));
    for (const std::string& name : {dir.path(), dir.path() + zelktest::sep()}) {
        SCOPED_TRACE(name);
        std::vector<std::string> names;
        ASSERT_TRUE(platform::listDirectory(name.c_str(), collectName, &names));
        names.erase(std::remove_if(names.begin(), names.end(),
                                   [](const std::string& n) { return n == "." || n == ".."; }),
                    names.end());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"a", "kx12.trc", "sub"}));
    }
    std::vector<std::string> none;
    EXPECT_FALSE(platform::listDirectory(dir.file("missing").c_str(), collectName, &none));
    EXPECT_TRUE(none.empty());
}

// ---- File and stream modes -----------------------------------------------------

void put(FILE* file, const std::string& bytes) {
    ASSERT_NE(file, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
}

// Text files translate every line feed (CR LF on Windows); binary files
// keep the bytes. Text writing empties the file, appending always writes at
// the end, even after a seek.
TEST(PlatformFiles, ModesTranslateAsThePlatformDoes) {
    TempDir dir;
    const std::string text = dir.file("text");
    put(platform::openFile(text.c_str(), platform::FileMode::WriteText), "old contents\n");
    put(platform::openFile(text.c_str(), platform::FileMode::WriteText), "a\nb\n");
    EXPECT_EQ(readFile(text), "a" + kEol + "b" + kEol);

    FILE* append = platform::openFile(text.c_str(), platform::FileMode::AppendText);
    ASSERT_NE(append, nullptr);
    std::fseek(append, 0, SEEK_SET);
    put(append, "c\n");
    EXPECT_EQ(readFile(text), "a" + kEol + "b" + kEol + "c" + kEol);

    const std::string missing = dir.file("new.log");
    put(platform::openFile(missing.c_str(), platform::FileMode::AppendText), "x\n");
    EXPECT_EQ(readFile(missing), "x" + kEol);

    const std::string binary = dir.file("binary");
    const std::string bytes("\n\r\n\x1A\0end", 8);
    put(platform::openFile(binary.c_str(), platform::FileMode::WriteBinary), bytes);
    EXPECT_EQ(readFile(binary), bytes);
    FILE* in = platform::openFile(binary.c_str(), platform::FileMode::ReadBinary);
    ASSERT_NE(in, nullptr);
    char back[16] = {};
    EXPECT_EQ(std::fread(back, 1, sizeof back, in), bytes.size());
    std::fclose(in);
    EXPECT_EQ(std::string(back, bytes.size()), bytes);

    EXPECT_EQ(platform::openFile(dir.file("missing").c_str(), platform::FileMode::ReadBinary), nullptr);
}

FILE* refusingOpen(const char*, platform::FileMode) { return nullptr; }

TEST(PlatformFiles, OpenHookDecides) {
    TempDir dir;
    platform::setOpenHook(refusingOpen);
    FILE* file = platform::openFile(dir.file("x").c_str(), platform::FileMode::WriteBinary);
    platform::setOpenHook(nullptr);
    EXPECT_EQ(file, nullptr);
    EXPECT_FALSE(zelktest::fileExists(dir.file("x")));
}

// A symbol some loaded object exports is found, one nobody exports is not
// (on Windows over every module: the load step looks there for function
// tracing's marker).
TEST(PlatformSymbols, FoundWhereALoadedObjectExportsIt) {
#ifdef _WIN32
    EXPECT_TRUE(platform::symbolLoaded("GetTickCount"));
#else
    EXPECT_TRUE(platform::symbolLoaded("malloc"));
#endif
    EXPECT_FALSE(platform::symbolLoaded("zelkNoObjectExportsThis"));
}

// The lock of a live file: held by one handle at a time, free again once
// that handle closes; a missing file has no lock to say anything of.
TEST(PlatformFiles, FileLockIsOneHandlesAtATime) {
    TempDir dir;
    const std::string path = dir.file("kx1.live");
    zelktest::writeFile(path, "live");
    platform::FileHandle first = platform::kNoFile;
    ASSERT_EQ(platform::tryLockFile(path.c_str(), &first), platform::FileLockState::Taken);
    platform::FileHandle second = platform::kNoFile;
    EXPECT_EQ(platform::tryLockFile(path.c_str(), &second), platform::FileLockState::Held);
    EXPECT_EQ(second, platform::kNoFile);
    platform::closeFileHandle(first);
    EXPECT_EQ(platform::tryLockFile(path.c_str(), &second), platform::FileLockState::Taken);
    platform::closeFileHandle(second);
    EXPECT_EQ(platform::tryLockFile(dir.file("missing").c_str(), &second), platform::FileLockState::Unknown);
}

// A move never replaces what is at the new name, a link included; the old
// name's file arrives whole.
TEST(PlatformFiles, MoveNeverReplaces) {
    TempDir dir;
    const std::string from = dir.file("kx1.live-new");
    const std::string to = dir.file("kx1.live");
    zelktest::writeFile(from, "new");
    zelktest::writeFile(to, "there first");
    EXPECT_FALSE(platform::moveFileNoReplace(from.c_str(), to.c_str()));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(readFile(to), "there first");
    EXPECT_EQ(readFile(from), "new");
#ifndef _WIN32
    const std::string link = dir.file("kx2.live");
    ASSERT_EQ(symlink(dir.file("absent").c_str(), link.c_str()), 0);
    EXPECT_FALSE(platform::moveFileNoReplace(from.c_str(), link.c_str())) << "a dangling link is a name too";
    EXPECT_FALSE(zelktest::fileExists(dir.file("absent")));
#endif
    ASSERT_EQ(std::remove(to.c_str()), 0);
    EXPECT_TRUE(platform::moveFileNoReplace(from.c_str(), to.c_str()));
    EXPECT_EQ(readFile(to), "new");
    EXPECT_FALSE(zelktest::fileExists(from));
}

// Only a regular file of the process's own user, reached by its own name.
TEST(PlatformFiles, OwnRegularFileIsNeitherALinkNorADirectoryNorAbsent) {
    TempDir dir;
    const std::string own = dir.file("own");
    zelktest::writeFile(own, "mine");
    EXPECT_TRUE(platform::ownRegularFile(own.c_str()));
    EXPECT_FALSE(platform::ownRegularFile(dir.path().c_str()));
    EXPECT_FALSE(platform::ownRegularFile(dir.file("absent").c_str()));
    EXPECT_FALSE(platform::ownRegularFile(nullptr));
#ifndef _WIN32
    const std::string link = dir.file("link");
    ASSERT_EQ(symlink(own.c_str(), link.c_str()), 0);
    EXPECT_FALSE(platform::ownRegularFile(link.c_str()));
    if (geteuid() == 0) {
        ASSERT_EQ(chown(own.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(platform::ownRegularFile(own.c_str())) << "another user's";
    }
#endif
}

// On Windows a stream opened in binary mode is binary and one in text mode
// is not; asking changes neither. POSIX translates nothing, and the library
// treats every stream as text there.
TEST(PlatformFiles, StreamIsBinaryLeavesTheModeAlone) {
    TempDir dir;
    EXPECT_FALSE(platform::streamIsBinary(nullptr));
    struct ModeCase {
        const char* mode;
        bool binary;
    };
#ifdef _WIN32
    const bool binaryKnown = true;
#else
    const bool binaryKnown = false;
#endif
    for (ModeCase c : {ModeCase{"w", false}, {"wt", false}, {"wb", true}, {"a+t", false}}) {
        SCOPED_TRACE(c.mode);
        const std::string name = dir.file(std::string("stream-") + (c.binary ? "b" : "t") +
                                          std::to_string(std::strlen(c.mode)));
        FILE* file = std::fopen(name.c_str(), c.mode);
        ASSERT_NE(file, nullptr);
        std::fputs("1\n", file);  // buffered before the question
        EXPECT_EQ(platform::streamIsBinary(file), c.binary && binaryKnown);
        EXPECT_EQ(platform::streamIsBinary(file), c.binary && binaryKnown);
        std::fputs("2\n", file);
        std::fclose(file);
        const std::string eol = c.binary ? "\n" : kEol;
        EXPECT_EQ(readFile(name), "1" + eol + "2" + eol);
    }
}

// ---- Error state ----------------------------------------------------------------

TEST(PlatformErrors, SaveAndRestore) {
    errno = 1234;
#ifdef _WIN32
    SetLastError(4321);
#endif
    const platform::SavedError saved = platform::saveError();
    errno = 0;
#ifdef _WIN32
    SetLastError(0);
#endif
    platform::restoreError(saved);
    EXPECT_EQ(errno, 1234);
#ifdef _WIN32
    EXPECT_EQ(GetLastError(), 4321u);
    // The cached thread id comes from thread-local storage, whose read
    // clears the last-error value; the caller's must survive, first call
    // and cached call alike.
    DWORD first = 0, cached = 0;
    std::thread t([&] {
        SetLastError(777);
        platform::threadId();
        first = GetLastError();
        platform::threadId();
        cached = GetLastError();
    });
    t.join();
    EXPECT_EQ(first, 777u);
    EXPECT_EQ(cached, 777u);
#endif
}

#ifdef _WIN32
// ---- Registry (Windows) ------------------------------------------------------------

// A key of its own under HKEY_LOCAL_MACHINE, removed afterwards.
class PlatformRegistry : public ::testing::Test {
protected:
    void SetUp() override {
        keyName_ = "SOFTWARE\\ZelkTest\\Platform" + std::to_string(GetCurrentProcessId());
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, keyName_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key_, nullptr),
                  ERROR_SUCCESS);
    }
    void TearDown() override {
        RegCloseKey(key_);
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, keyName_.c_str());
    }
    void set(const char* name, DWORD type, const std::string& bytes) {
        ASSERT_EQ(RegSetValueExA(key_, name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                                 static_cast<DWORD>(bytes.size())),
                  ERROR_SUCCESS);
    }
    std::string keyName_;
    HKEY key_ = nullptr;
};

constexpr unsigned char kFill = 0xEE;

// A value is read when it fits the capacity. One that does not leaves none
// of its bytes behind (the system's query leaves them undefined), a missing
// one leaves the buffer as it was, and nothing past the capacity is touched.
TEST_F(PlatformRegistry, ValueFitsOrLeavesNothing) {
    set("ZELKPATH", REG_SZ, std::string("C:\\Zelk\0", 8));
    set("", REG_SZ, std::string("Main\0", 5));
    set("Empty", REG_BINARY, "");
    struct Case {
        const char* value;
        uint32_t capacity;
        bool read;
        std::string bytes;  // what the first bytes hold afterwards
    };
    const Case cases[] = {
        {"ZELKPATH", 100, true, std::string("C:\\Zelk\0", 8)},
        {"ZELKPATH", 8, true, std::string("C:\\Zelk\0", 8)},
        {"ZELKPATH", 7, false, std::string(7, '\0')},
        {"ZELKPATH", 1, false, std::string(1, '\0')},
        {"ZELKPATH", 0, false, ""},
        {"", 100, true, std::string("Main\0", 5)},
        {"Empty", 0, true, ""},
        {"Empty", 10, true, ""},
        {"Missing", 10, false, std::string(10, static_cast<char>(kFill))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.value) + " in " + std::to_string(c.capacity));
        std::vector<unsigned char> buffer(c.capacity + 16, kFill);
        uint32_t length = 12345;
        const bool read =
            platform::readRegistryValue(keyName_.c_str(), c.value, buffer.data(), c.capacity, &length);
        EXPECT_EQ(read, c.read);
        if (c.read) {
            EXPECT_EQ(length, c.bytes.size());
        }
        EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<long>(c.bytes.size())),
                  c.bytes);
        EXPECT_TRUE(std::all_of(buffer.begin() + c.capacity, buffer.end(),
                                [](unsigned char b) { return b == kFill; }))
            << "written past the capacity";
    }
}

TEST_F(PlatformRegistry, MissingKeyTouchesNothing) {
    std::vector<unsigned char> buffer(10, kFill);
    uint32_t length = 12345;
    const std::string missing = keyName_ + "\\Missing";
    EXPECT_FALSE(platform::readRegistryValue(missing.c_str(), "ZELKPATH", buffer.data(), 10, &length));
    EXPECT_EQ(length, 12345u);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](unsigned char b) { return b == kFill; }));
}
#endif

}  // namespace
