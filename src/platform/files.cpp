// What the file modes mean and the open hook's dispatch: the parts of
// opening a file that are the same on every platform. posix.cpp and
// win32.cpp turn a mode's traits into their own flags.
#include "platform/platform.h"

namespace zelk::platform {
namespace {

OpenHook g_openHook = nullptr;

// The stream's append mode for text. The Windows C runtime's default mode
// may have been set to binary by the program: say text there.
#ifdef _WIN32
constexpr const char* kAppendTextStream = "a+t";
#else
constexpr const char* kAppendTextStream = "a+";
#endif

}  // namespace

const FileModeTraits& fileModeTraits(FileMode mode) {
    //                                        reads  writes creates empties appends text   stream
    static const FileModeTraits kReadBinary{true, false, false, false, false, false, "rb"};
    static const FileModeTraits kWriteBinary{false, true, true, true, false, false, "wb"};
    static const FileModeTraits kUpdateBinary{true, true, false, false, false, false, "r+b"};
    static const FileModeTraits kWriteText{false, true, true, true, false, true, "w"};
    static const FileModeTraits kAppendText{true, true, true, false, true, true, kAppendTextStream};
    switch (mode) {
        case FileMode::ReadBinary: return kReadBinary;
        case FileMode::WriteBinary: return kWriteBinary;
        case FileMode::UpdateBinary: return kUpdateBinary;
        case FileMode::WriteText: return kWriteText;
        case FileMode::AppendText: return kAppendText;
    }
    return kReadBinary;
}

FILE* openFile(const char* path, FileMode mode) {
    OpenHook hook = __atomic_load_n(&g_openHook, __ATOMIC_ACQUIRE);
    if (hook != nullptr) return hook(path, mode);
    return openRegularFile(path, mode);
}

void setOpenHook(OpenHook hook) { __atomic_store_n(&g_openHook, hook, __ATOMIC_RELEASE); }

}  // namespace zelk::platform
