// The install path look-ups: the once-per-process install path behind
// tamGetZelkPath and the three direct look-ups, over registry layouts written
// by writeRegistry. Each test starts from a fresh install path through the
// internal reset; the child-process test checks the real once-per-process
// behaviour without it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "windows_headers.h"

#include "install/install.h"
#include "platform/platform.h"
#include "test_support.h"
#include "zelktrace.h"

namespace {

using zelk::install::resetInstallPathForTests;

constexpr char kCopies[] = "SOFTWARE\\Ostrel\\ZELK\\InstalledCopies";
constexpr char kDirect[] = "SOFTWARE\\Ostrel\\ZELK\\GLOBAL_PROFILE";
constexpr char kFill = 'x';

std::string profileKey(const std::string& copy) {
    return std::string(kCopies) + "\\" + copy + "\\GLOBAL_PROFILE";
}

// One registry value under HKEY_LOCAL_MACHINE.
struct RegEntry {
    enum Kind { String, Dword, Binary };
    std::string key;
    std::string name;  // "" for the key's default value
    Kind kind;
    std::string data;  // String: the text; Binary: the bytes exactly
    uint32_t number;   // Dword
};

RegEntry str(const std::string& key, const std::string& name, const std::string& text) {
    return {key, name, RegEntry::String, text, 0};
}
RegEntry dword(const std::string& key, const std::string& name, uint32_t number) {
    return {key, name, RegEntry::Dword, "", number};
}
RegEntry binary(const std::string& key, const std::string& name, const std::string& bytes) {
    return {key, name, RegEntry::Binary, bytes, 0};
}

std::string regQuoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The registry as a .reg file: the one place that knows how the registry is
// set up, so that another platform can create real keys instead.
[[maybe_unused]] std::string regFileText(const std::vector<RegEntry>& entries) {
    static const char kHex[] = "0123456789abcdef";
    std::string text = "Windows Registry Editor Version 5.00\r\n";
    for (const RegEntry& e : entries) {
        text += "\r\n[HKEY_LOCAL_MACHINE\\" + e.key + "]\r\n";
        text += e.name.empty() ? "@" : regQuoted(e.name);
        text += "=";
        if (e.kind == RegEntry::String) {
            text += regQuoted(e.data);
        } else if (e.kind == RegEntry::Dword) {
            char digits[9];
            std::snprintf(digits, sizeof digits, "%08x", e.number);
            text += std::string("dword:") + digits;
        } else {
            text += "hex:";
            for (size_t i = 0; i < e.data.size(); ++i) {
                unsigned char b = static_cast<unsigned char>(e.data[i]);
                if (i > 0) text += ",";
                text += kHex[b >> 4];
                text += kHex[b & 15];
            }
        }
        text += "\r\n";
    }
    return text;
}

#ifdef _WIN32
// The look-ups open no file on Windows: the tests that count or hold the
// registry file's opens through the file-open hook have nothing to count.
constexpr bool kReadsAreFileOpens = false;
// The ANSI registry calls take key names of at most 255 characters (the
// registry's documented limit, and Wine's): a longer profile key can be
// composed but never created or opened.
constexpr size_t kLongestKeyName = 255;
#else
constexpr bool kReadsAreFileOpens = true;
constexpr size_t kLongestKeyName = SIZE_MAX;
#endif

#ifdef _WIN32
// The real registry (Wine's HKEY_LOCAL_MACHINE is writable): the keys the
// look-ups read, removed before a layout is written and after each test.
void clearRealRegistry() {
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Ostrel");
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Other");
}

void writeRealRegistry(const std::vector<RegEntry>& entries) {
    clearRealRegistry();
    for (const RegEntry& e : entries) {
        if (e.key.size() > kLongestKeyName) continue;  // cannot exist here
        HKEY key;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, e.key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                                  &key, nullptr),
                  ERROR_SUCCESS)
            << e.key;
        std::string bytes = e.data;
        DWORD type = REG_BINARY;
        if (e.kind == RegEntry::String) {
            bytes.push_back('\0');  // stored with its terminator, as regedit stores strings
            type = REG_SZ;
        } else if (e.kind == RegEntry::Dword) {
            bytes.assign(reinterpret_cast<const char*>(&e.number), sizeof e.number);
            type = REG_DWORD;
        }
        const LONG status = RegSetValueExA(key, e.name.empty() ? nullptr : e.name.c_str(), 0, type,
                                           reinterpret_cast<const BYTE*>(bytes.data()),
                                           static_cast<DWORD>(bytes.size()));
        RegCloseKey(key);
        ASSERT_EQ(status, ERROR_SUCCESS) << e.key << " " << e.name;
    }
}
#endif

// Counts the opens of one file, and can hold them up to widen a race.
std::string g_countedPath;
std::atomic<int> g_opens{0};
std::atomic<int> g_openDelayMs{0};

FILE* countingOpen(const char* path, zelk::platform::FileMode mode) {
    if (g_countedPath == path) {
        ++g_opens;
        if (int delay = g_openDelayMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    }
    return zelktest::openAsPlatform(path, mode);
}

class InstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        registryPath_ = dir_.file("registry.reg");
#ifdef _WIN32
        clearRealRegistry();
#else
        setenv("ZELKREGISTRY", registryPath_.c_str(), 1);
#endif
        resetInstallPathForTests();
    }
    void TearDown() override {
        zelk::platform::setOpenHook(nullptr);
        g_openDelayMs = 0;
#ifdef _WIN32
        clearRealRegistry();
#else
        unsetenv("ZELKREGISTRY");
#endif
        resetInstallPathForTests();
    }

    void writeRegistry(const std::vector<RegEntry>& entries) {
#ifdef _WIN32
        writeRealRegistry(entries);
#else
        zelktest::writeFile(registryPath_, regFileText(entries));
#endif
    }

    void countOpens() {
        g_countedPath = registryPath_;
        g_opens = 0;
        zelk::platform::setOpenHook(countingOpen);
    }

    // tamGetZelkPath into a filled 100-byte buffer.
    std::string installPath() {
        std::vector<char> buffer(100, kFill);
        int length = tamGetZelkPath(buffer.data(), 100);
        EXPECT_EQ(static_cast<size_t>(length), std::strlen(buffer.data()));
        return buffer.data();
    }

    zelktest::TempDir dir_;
    std::string registryPath_;
};

// A direct look-up's buffer of maxLength + 1 bytes and a guard after it.
struct Lookup {
    explicit Lookup(int maxLength) : bytes(static_cast<size_t>(maxLength) + 1 + kGuard, kFill) {}
    static constexpr size_t kGuard = 8;
    std::vector<char> bytes;
    char* data() { return bytes.data(); }
    std::string text() const { return std::string(bytes.data()); }
    bool untouched() const {
        return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == kFill; });
    }
    bool guardIntact() const {
        return std::all_of(bytes.end() - kGuard, bytes.end(), [](char c) { return c == kFill; });
    }
};

// No default copy: the direct profile key, copied only into a buffer longer
// than the path; the length is returned either way.
TEST_F(InstallTest, DirectProfileKeyWhenNoDefaultCopy) {
    writeRegistry({str(kDirect, "ZELKPATH", "C:\\Z")});
    struct SizeCase {
        int pathSize;
        bool copied;
    };
    for (SizeCase c : {SizeCase{100, true}, {5, true}, {4, false}, {1, false}, {0, false}, {-1, false},
                       {INT32_MIN, false}}) {
        SCOPED_TRACE(c.pathSize);
        std::vector<char> buffer(100, kFill);
        EXPECT_EQ(tamGetZelkPath(buffer.data(), c.pathSize), 4);
        if (c.copied) {
            EXPECT_EQ(std::memcmp(buffer.data(), "C:\\Z", 5), 0);
            EXPECT_EQ(buffer[5], kFill);
        } else {
            EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](char b) { return b == kFill; }));
        }
    }
    EXPECT_EQ(tamGetZelkPath(nullptr, 100), 4);  // a null path is a length query
    EXPECT_EQ(tamGetZelkPath(nullptr, 0), 4);
}

// A named default copy is the only source: its missing ZELKPATH leaves the
// install path empty even though the direct key has one.
TEST_F(InstallTest, DefaultCopyWithoutPathDoesNotFallBack) {
    writeRegistry({str(kCopies, "", "Main"), str(profileKey("Main"), "OTHER", "x"),
                   str(kDirect, "ZELKPATH", "C:\\Z")});
    std::vector<char> buffer(8, kFill);
    EXPECT_EQ(tamGetZelkPath(buffer.data(), 8), 0);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], kFill);
    Lookup server(50);
    EXPECT_EQ(tamGetZelkPath9Server(server.data(), 50), 0);
    EXPECT_EQ(server.text(), "");
    Lookup direct(50);
    EXPECT_EQ(tamGetZelkPath8(direct.data(), 50), 4);
}

TEST_F(InstallTest, NeitherLayoutGivesEmptyPath) {
    for (bool fileExists : {false, true}) {
        SCOPED_TRACE(fileExists ? "registry without the keys" : "no registry file");
        resetInstallPathForTests();
        if (fileExists) writeRegistry({str("SOFTWARE\\Other", "ZELKPATH", "C:\\Z")});
        std::vector<char> buffer(8, kFill);
        EXPECT_EQ(tamGetZelkPath(buffer.data(), 0), 0);
        EXPECT_EQ(buffer[0], kFill);
        EXPECT_EQ(tamGetZelkPath(buffer.data(), 8), 0);
        EXPECT_EQ(buffer[0], '\0');
        EXPECT_EQ(buffer[1], kFill);
        for (auto lookUp : {tamGetZelkPath8, tamGetZelkPath9Client, tamGetZelkPath9Server}) {
            Lookup l(20);
            EXPECT_EQ(lookUp(l.data(), 20), 0);
            EXPECT_TRUE(l.guardIntact());
        }
    }
}

// The install path is read once; the direct look-ups see every change.
TEST_F(InstallTest, InstallPathIsFixedAfterFirstRead) {
    writeRegistry({str(kCopies, "", "A"), str(kCopies, "9.0.0.DEF.2", "A"),
                   str(profileKey("A"), "ZELKPATH", "C:\\Old"), str(kDirect, "ZELKPATH", "C:\\OldDirect")});
    EXPECT_EQ(installPath(), "C:\\Old");
    writeRegistry({str(kCopies, "", "A"), str(kCopies, "9.0.0.DEF.2", "A"),
                   str(profileKey("A"), "ZELKPATH", "C:\\New"), str(kDirect, "ZELKPATH", "C:\\NewDirect")});
    EXPECT_EQ(installPath(), "C:\\Old");
    tamInitZelk();
    EXPECT_EQ(installPath(), "C:\\Old");
    Lookup direct(50), client(50), server(50);
    EXPECT_EQ(tamGetZelkPath8(direct.data(), 50), 12);
    EXPECT_EQ(direct.text(), "C:\\NewDirect");
    EXPECT_EQ(tamGetZelkPath9Client(client.data(), 50), 6);
    EXPECT_EQ(client.text(), "C:\\New");
    EXPECT_EQ(tamGetZelkPath9Server(server.data(), 50), 6);
    EXPECT_EQ(server.text(), "C:\\New");
}

// The bytes of any value type are taken as text, and the last byte becomes
// the terminator.
struct BytesCase {
    const char* name;
    RegEntry stored;
    int maxLength;
    int expected;
    const char* text;
    const char* install;  // what the install path becomes
};

void PrintTo(const BytesCase& c, std::ostream* os) { *os << c.name; }

class InstallBytesTest : public InstallTest, public ::testing::WithParamInterface<BytesCase> {};

TEST_P(InstallBytesTest, DirectLookUpAndInstallPath) {
    const BytesCase& c = GetParam();
    writeRegistry({c.stored});
    Lookup l(c.maxLength);
    EXPECT_EQ(tamGetZelkPath8(l.data(), c.maxLength), c.expected);
    EXPECT_EQ(l.text(), c.text);
    EXPECT_TRUE(l.guardIntact());
    EXPECT_EQ(installPath(), c.install);
}

INSTANTIATE_TEST_SUITE_P(
    Values, InstallBytesTest,
    ::testing::Values(
        BytesCase{"string", str(kDirect, "ZELKPATH", "C:\\Zelk"), 50, 7, "C:\\Zelk", "C:\\Zelk"},
        BytesCase{"string_exact_fit", str(kDirect, "ZELKPATH", "C:\\Zelk"), 8, 7, "C:\\Zelk", "C:\\Zelk"},
        BytesCase{"max_length_below_value", str(kDirect, "ZELKPATH", "C:\\Zelk"), 7, 0, "", "C:\\Zelk"},
        BytesCase{"no_terminating_zero", binary(kDirect, "ZELKPATH", "C:\\Z"), 50, 3, "C:\\", "C:\\"},
        BytesCase{"no_zero_exact_fit", binary(kDirect, "ZELKPATH", "C:\\Z"), 4, 3, "C:\\", "C:\\"},
        BytesCase{"four_byte_number", dword(kDirect, "ZELKPATH", 0x44434241), 50, 3, "ABC", "ABC"},
        BytesCase{"small_number", dword(kDirect, "ZELKPATH", 0x41), 50, 1, "A", "A"},
        BytesCase{"zero_bytes", binary(kDirect, "ZELKPATH", ""), 50, 0, "", ""},
        BytesCase{"zero_bytes_max_length_zero", binary(kDirect, "ZELKPATH", ""), 0, 0, "", ""},
        BytesCase{"embedded_zero", binary(kDirect, "ZELKPATH", std::string("ab\0cd", 5)), 50, 2, "ab", "ab"},
        BytesCase{"max_length_zero", str(kDirect, "ZELKPATH", "C"), 0, 0, "", "C"}),
    zelktest::CaseName());

// The 1024-byte install path holds 1023 characters and the zero.
TEST_F(InstallTest, InstallPathCapacity) {
    struct SizeCase {
        size_t characters;
        int expected;
    };
    for (SizeCase c : {SizeCase{1023, 1023}, {1024, 0}}) {
        SCOPED_TRACE(c.characters);
        resetInstallPathForTests();
        const std::string directory(c.characters, 'p');
        writeRegistry({str(kDirect, "ZELKPATH", directory)});
        std::vector<char> buffer(2048, kFill);
        ASSERT_EQ(tamGetZelkPath(buffer.data(), 2048), c.expected);
        EXPECT_EQ(std::string(buffer.data()), directory.substr(0, static_cast<size_t>(c.expected)));
    }
}

// "9.0.0.DEF.2" names the client's copy; without it the client finds nothing
// and leaves the buffer alone, even when a default copy exists.
TEST_F(InstallTest, ClientNeedsItsOwnCopyName) {
    writeRegistry({str(kCopies, "", "A"), str(profileKey("A"), "ZELKPATH", "C:\\A")});
    Lookup missing(20);
    EXPECT_EQ(tamGetZelkPath9Client(missing.data(), 20), 0);
    EXPECT_TRUE(missing.untouched());

    // Named, but that copy has no directory: the empty string, terminated at maxLength.
    writeRegistry({str(kCopies, "9.0.0.DEF.2", "B"), str(profileKey("B"), "OTHER", "x")});
    Lookup empty(20);
    EXPECT_EQ(tamGetZelkPath9Client(empty.data(), 20), 0);
    EXPECT_EQ(empty.bytes[0], '\0');
    EXPECT_EQ(empty.bytes[20], '\0');
    EXPECT_EQ(empty.bytes[1], kFill);
    EXPECT_TRUE(empty.guardIntact());

    writeRegistry({str(kCopies, "9.0.0.DEF.2", "B"), str(profileKey("B"), "ZELKPATH", "C:\\B")});
    Lookup found(20);
    EXPECT_EQ(tamGetZelkPath9Client(found.data(), 20), 4);
    EXPECT_EQ(found.text(), "C:\\B");
    Lookup tooSmall(3);
    EXPECT_EQ(tamGetZelkPath9Client(tooSmall.data(), 3), 0);
    EXPECT_EQ(tooSmall.text(), "");
    EXPECT_TRUE(tooSmall.guardIntact());
}

TEST_F(InstallTest, ServerAgreesWithInstallPathWhenDefaultCopyIsNamed) {
    writeRegistry({str(kCopies, "", "S"), str(profileKey("S"), "ZELKPATH", "C:\\S"),
                   str(kDirect, "ZELKPATH", "C:\\Direct")});
    Lookup server(50);
    EXPECT_EQ(tamGetZelkPath9Server(server.data(), 50), 4);
    EXPECT_EQ(server.text(), "C:\\S");
    EXPECT_EQ(installPath(), "C:\\S");

    resetInstallPathForTests();
    writeRegistry({str(kDirect, "ZELKPATH", "C:\\Direct")});
    Lookup none(50);
    EXPECT_EQ(tamGetZelkPath9Server(none.data(), 50), 0);
    EXPECT_TRUE(none.untouched());
    EXPECT_EQ(installPath(), "C:\\Direct");
}

// The copy name must fit its 1024-byte buffer (or tamInitZelk falls back to
// the direct key), and the composed key name its 1024 bytes (or the look-up
// fails with no fallback).
TEST_F(InstallTest, CopyNameLengthLimits) {
    struct NameCase {
        size_t length;
        bool composes;  // the key name fits
        const char* install;
    };
    // The key name is 52 characters besides the copy name.
    for (NameCase c : {NameCase{971, true, "C:\\Copy"}, {972, false, ""}, {1023, false, ""},
                       {1024, false, "C:\\Direct"}}) {
        SCOPED_TRACE(c.length);
        resetInstallPathForTests();
        const std::string copy(c.length, 'c');
        writeRegistry({str(kCopies, "", copy), str(profileKey(copy), "ZELKPATH", "C:\\Copy"),
                       str(kDirect, "ZELKPATH", "C:\\Direct")});
        Lookup server(50);
        if (c.composes && profileKey(copy).size() > kLongestKeyName) {
            // Composed, but no such key can exist: the read fails after the
            // path was emptied, and the install path stays empty.
            EXPECT_EQ(tamGetZelkPath9Server(server.data(), 50), 0);
            EXPECT_EQ(server.text(), "");
            EXPECT_FALSE(server.untouched());
            EXPECT_EQ(installPath(), "");
            continue;
        }
        EXPECT_EQ(tamGetZelkPath9Server(server.data(), 50), c.composes ? 7 : 0);
        if (c.composes) EXPECT_EQ(server.text(), "C:\\Copy");
        else EXPECT_TRUE(server.untouched());
        EXPECT_EQ(installPath(), c.install);
    }
}

TEST_F(InstallTest, InitReadsRegistryOnce) {
    if (!kReadsAreFileOpens) GTEST_SKIP() << "registry reads are not file opens here";
    writeRegistry({str(kCopies, "", "A"), str(profileKey("A"), "ZELKPATH", "C:\\A")});
    countOpens();
    tamInitZelk();
    const int firstRun = g_opens.load();
    EXPECT_EQ(firstRun, 2);  // the copy name, then its directory
    tamInitZelk();
    EXPECT_EQ(installPath(), "C:\\A");
    EXPECT_EQ(g_opens.load(), firstRun);
    Lookup l(20);
    tamGetZelkPath8(l.data(), 20);
    EXPECT_EQ(g_opens.load(), firstRun + 1);  // the direct look-ups read every time
}

// The first callers race; the later ones wait for the first run, so every
// one of them sees the whole path, and the registry is read once.
TEST_F(InstallTest, ConcurrentFirstCallsSeeWholePath) {
    const std::string directory = "C:\\Program Files\\Ostrel\\Zelk";
    writeRegistry({str(kDirect, "ZELKPATH", directory)});
    countOpens();
    g_openDelayMs = 20;  // holds the first run inside its read
    constexpr int kThreads = 8;
    std::atomic<bool> go{false};
    std::vector<std::string> seen(kThreads);
    std::vector<int> lengths(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            if (i % 2 == 0) tamInitZelk();
            char buffer[256];
            std::memset(buffer, kFill, sizeof buffer);
            lengths[i] = tamGetZelkPath(buffer, sizeof buffer);
            seen[i] = std::string(buffer, strnlen(buffer, sizeof buffer));
        });
    }
    go = true;
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(lengths[i], static_cast<int>(directory.size())) << "thread " << i;
        EXPECT_EQ(seen[i], directory) << "thread " << i;
    }
    if (kReadsAreFileOpens) {
        EXPECT_EQ(g_opens.load(), 2);  // the missing copy name, then the direct key
    }
}

// A later tamInitZelk returns only when the first run has read everything.
TEST_F(InstallTest, LaterInitWaitsForFirstRun) {
    if (!kReadsAreFileOpens) GTEST_SKIP() << "registry reads cannot be held here";
    writeRegistry({str(kDirect, "ZELKPATH", "C:\\Z")});
    countOpens();
    g_openDelayMs = 50;  // each of the first run's two reads is held
    std::thread first([] { tamInitZelk(); });
    while (g_opens.load() == 0) std::this_thread::yield();
    tamInitZelk();
    // Only the first run reads; its second read began before it finished.
    EXPECT_EQ(g_opens.load(), 2);
    first.join();
    EXPECT_EQ(installPath(), "C:\\Z");
}

// Calls that would write outside the caller's buffer write nothing.
TEST_F(InstallTest, CallerMistakesWriteNothing) {
    writeRegistry({str(kCopies, "", "A"), str(kCopies, "9.0.0.DEF.2", "A"),
                   str(profileKey("A"), "ZELKPATH", "C:\\A"), str(kDirect, "ZELKPATH", "C:\\D")});
    for (auto lookUp : {tamGetZelkPath8, tamGetZelkPath9Client, tamGetZelkPath9Server}) {
        Lookup l(20);
        EXPECT_EQ(lookUp(l.data(), -1), 0);
        EXPECT_EQ(lookUp(l.data(), INT32_MIN), 0);
        EXPECT_TRUE(l.untouched());
        EXPECT_EQ(lookUp(nullptr, 20), 0);
        EXPECT_EQ(lookUp(l.data(), 20), 4);  // and the same call with sound arguments works
    }
}

TEST_F(InstallTest, KeepsErrno) {
    // No registry file: every read fails inside the C runtime.
    char buffer[16];
    errno = 4321;
#ifdef _WIN32
    SetLastError(1234);  // the failed registry opens set their own
#endif
    tamInitZelk();
    EXPECT_EQ(errno, 4321);
    EXPECT_EQ(tamGetZelkPath(buffer, 16), 0);
    EXPECT_EQ(tamGetZelkPath8(buffer, 15), 0);
    EXPECT_EQ(tamGetZelkPath9Client(buffer, 15), 0);
    EXPECT_EQ(tamGetZelkPath9Server(buffer, 15), 0);
    EXPECT_EQ(errno, 4321);
#ifdef _WIN32
    EXPECT_EQ(GetLastError(), 1234u);
#endif
}

// Without the test reset: a fresh process reads the install path at its
// first call and keeps it, while the direct look-up follows the registry.
TEST(InstallProcess, InstallPathIsReadOncePerProcess) {
#ifdef _WIN32
    // The child itself sets the direct key to its argument between the reads.
    writeRealRegistry({str(kDirect, "ZELKPATH", "C:\\First")});
    zelktest::ChildResult result = zelktest::runChild(std::nullopt, {"install", "C:\\Second"});
    clearRealRegistry();
#else
    zelktest::TempDir dir;
    const std::string first = dir.file("first.reg");
    const std::string second = dir.file("second.reg");
    zelktest::writeFile(first, regFileText({str(kDirect, "ZELKPATH", "C:\\First")}));
    zelktest::writeFile(second, regFileText({str(kDirect, "ZELKPATH", "C:\\Second")}));
    setenv("ZELKREGISTRY", first.c_str(), 1);
    zelktest::ChildResult result = zelktest::runChild(std::nullopt, {"install", second});
    unsetenv("ZELKREGISTRY");
#endif
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output,
              "install=8:C:\\First\n"
              "install=8:C:\\First direct=9:C:\\Second\n");
}

}  // namespace
