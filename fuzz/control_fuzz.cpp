// Fuzzes the control endpoint's request line (what a controller sends a
// controllable process), in memory. Besides memory safety it checks the
// parser's contracts: only start carries settings, the settings' directory
// points into the line, no mask of given settings is left 0, and a line that
// parses parses the same once more.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "control/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using zelk::control::ControlRequest;
    using zelk::control::ControlVerb;
    // The endpoint hands over the bytes before the first newline.
    const uint8_t* newline = static_cast<const uint8_t*>(memchr(data, '\n', size));
    const size_t length = newline != nullptr ? static_cast<size_t>(newline - data) : size;
    std::vector<char> line(data, data + length);
    line.push_back('\0');
    std::vector<char> again = line;

    ControlRequest request{};
    if (!zelk::control::parseControlRequest(line.data(), length, &request)) return 0;
    if (length >= zelk::control::kControlMessageBytes || memchr(data, '\0', length) != nullptr) std::abort();
    if (request.hasSettings && request.verb != ControlVerb::Start) std::abort();
    if (request.hasSettings && (request.settings.componentMask == 0 || request.settings.typeMask == 0))
        std::abort();
    const char* directory = request.settings.directory;
    if (directory != nullptr && (directory < line.data() || directory >= line.data() + line.size()))
        std::abort();
    ControlRequest second{};
    if (!zelk::control::parseControlRequest(again.data(), length, &second) || second.verb != request.verb ||
        second.hasSettings != request.hasSettings || second.settings.maxLevel != request.settings.maxLevel)
        std::abort();
    return 0;
}
