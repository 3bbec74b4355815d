// Installation path look-ups: the install directory recorded in the registry
// under HKEY_LOCAL_MACHINE, read once per process for tamGetZelkPath and
// afresh on every call by the three direct look-ups.
#include "install/install.h"

#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "trace/layout.h"  // the atomic accessors
#include "zelktrace.h"

namespace zelk::install {
namespace {

constexpr char kCopiesKey[] = "SOFTWARE\\Ostrel\\ZELK\\InstalledCopies";
constexpr char kDirectProfileKey[] = "SOFTWARE\\Ostrel\\ZELK\\GLOBAL_PROFILE";
constexpr char kPathValue[] = "ZELKPATH";
constexpr char kDefaultCopyValue[] = "";  // the key's unnamed value
constexpr char kClientCopyValue[] = "9.0.0.DEF.2";

// Constant-initialised: a client may call in from its own load-time code.
char installPath[kInstallPathSize];
uint32_t installPathPending = 1;
// Set once the first tamInitZelk has finished. Callers that find
// installPathPending already cleared wait for it, so that none of them reads
// a half-written installPath; the release store publishes the path's bytes.
uint32_t installPathReady = 0;

void waitForInstallPath() {
    while (loadAcquire(&installPathReady) == 0) platform::sleepOneMs();
}

// Reads the directory of the copy named by copyValueName straight into the
// caller's buffer of maxLength + 1 bytes.
int lookUpCopyPath(const char* copyValueName, char* path, int maxLength) {
    char copyName[kCopyNameSize];
    if (!readRegistryString(RegistryRoot::LocalMachine, kCopiesKey, copyValueName, copyName,
                            kCopyNameSize))
        return 0;
    char keyName[kKeyNameSize];
    if (!composeCopyKeyName(copyName, keyName)) return 0;
    path[0] = '\0';
    // A missing directory leaves the empty string, so the result need not be looked at.
    (void)readRegistryString(RegistryRoot::LocalMachine, keyName, kPathValue, path,
                             static_cast<uint32_t>(maxLength));
    path[maxLength] = '\0';
    return static_cast<int>(std::strlen(path));
}

}  // namespace

bool readRegistryString(RegistryRoot root, const char* keyName, const char* valueName,
                        char* buffer, uint32_t capacity) {
    if (root != RegistryRoot::LocalMachine || buffer == nullptr) return false;
    uint32_t length = 0;
    if (!platform::readRegistryValue(keyName, valueName, reinterpret_cast<unsigned char*>(buffer),
                                     capacity, &length)) {
        // Whatever a backend left, the buffer holds no part of the value.
        if (capacity > 0) buffer[0] = '\0';
        return false;
    }
    if (length > capacity) return false;  // a backend fault; the index below must stay inside
    // The value's own zero, or its last character, becomes the terminator.
    if (length > 0) buffer[length - 1] = '\0';
    else if (capacity > 0) buffer[0] = '\0';
    return true;
}

bool composeCopyKeyName(const char* copyName, char* keyName) {
    int length = std::snprintf(keyName, kKeyNameSize,
                               "SOFTWARE\\Ostrel\\ZELK\\InstalledCopies\\%s\\GLOBAL_PROFILE",
                               copyName);
    return length >= 0 && static_cast<uint32_t>(length) < kKeyNameSize;
}

void resetInstallPathForTests() {
    std::memset(installPath, 0, sizeof installPath);
    storeRelaxed(&installPathReady, 0);
    storeRelease(&installPathPending, 1);
}

}  // namespace zelk::install

using namespace zelk;
using namespace zelk::install;

extern "C" {

ZELK_API void ZELK_CALL tamInitZelk(void) {
    platform::ErrorKeeper keepError;
    if (__atomic_exchange_n(&installPathPending, 0, __ATOMIC_ACQ_REL) == 0) {
        waitForInstallPath();  // another thread's first run may still be reading
        return;
    }
    char copyName[kCopyNameSize];
    if (readRegistryString(RegistryRoot::LocalMachine, kCopiesKey, kDefaultCopyValue, copyName,
                           kCopyNameSize)) {
        // A default copy is named: its profile key or nothing, never the direct key.
        char keyName[kKeyNameSize];
        if (composeCopyKeyName(copyName, keyName)) {
            installPath[0] = '\0';
            (void)readRegistryString(RegistryRoot::LocalMachine, keyName, kPathValue, installPath,
                                     kInstallPathSize);
        }
    } else {
        // No default copy (or its name does not fit): the direct profile key.
        installPath[0] = '\0';
        (void)readRegistryString(RegistryRoot::LocalMachine, kDirectProfileKey, kPathValue,
                                 installPath, kInstallPathSize);
    }
    CZelkTrace::oneTimeInit();
    storeRelease(&installPathReady, 1);
}

ZELK_API int ZELK_CALL tamGetZelkPath(char* path, int pathSize) {
    platform::ErrorKeeper keepError;
    if (loadAcquire(&installPathPending) != 0) tamInitZelk();
    waitForInstallPath();
    int length = static_cast<int>(std::strlen(installPath));  // at most 1023
    // A null path is a length query, as pathSize 0 is.
    if (path != nullptr && length < pathSize) std::memcpy(path, installPath, static_cast<size_t>(length) + 1);
    return length;
}

ZELK_API int ZELK_CALL tamGetZelkPath8(char* path, int maxLength) {
    if (path == nullptr || maxLength < 0) return 0;
    platform::ErrorKeeper keepError;
    path[0] = '\0';
    int length = 0;
    if (readRegistryString(RegistryRoot::LocalMachine, kDirectProfileKey, kPathValue, path,
                           static_cast<uint32_t>(maxLength))) {
        path[maxLength] = '\0';
        length = static_cast<int>(std::strlen(path));
    }
    return length;
}

ZELK_API int ZELK_CALL tamGetZelkPath9Client(char* path, int maxLength) {
    if (path == nullptr || maxLength < 0) return 0;
    platform::ErrorKeeper keepError;
    int length = lookUpCopyPath(kClientCopyValue, path, maxLength);
    return length;
}

ZELK_API int ZELK_CALL tamGetZelkPath9Server(char* path, int maxLength) {
    if (path == nullptr || maxLength < 0) return 0;
    platform::ErrorKeeper keepError;
    int length = lookUpCopyPath(kDefaultCopyValue, path, maxLength);
    return length;
}

}  // extern "C"
