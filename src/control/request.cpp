/*
 * Refuses or accepts a request line step by step, ending in the configuration parser when start
 * brings settings. The request is filled on the way, so a refusal can leave it partly written and
 * its fields count only after true.
 */
#include "control/request.h"

#include <cstring>

namespace zelk::control {

bool parseControlRequest(char* line, size_t length, ControlRequest* request) {
    if (line == nullptr || request == nullptr || length >= kControlMessageBytes) return false;
    line[length] = '\0';
    if (strlen(line) != length) return false;  // a zero byte inside
    char* space = strchr(line, ' ');
    const size_t verbLength = space != nullptr ? static_cast<size_t>(space - line) : length;
    const VerbName* found = nullptr;
    for (const VerbName& v : kVerbNames) {
        // Comparing the lengths first keeps "star" and "starting" from passing for "start".
        if (strlen(v.name) == verbLength && memcmp(v.name, line, verbLength) == 0) found = &v;
    }
    if (found == nullptr) return false;
    request->verb = found->verb;
    request->hasSettings = false;
    request->settings = defaultSettings();
    if (space == nullptr) return true;
    // Only start takes a word after the verb, and then one that says something.
    char* settings = space + 1;
    if (found->verb != ControlVerb::Start || *settings == '\0') return false;
    request->hasSettings = true;
    parseConfigText(settings, &request->settings);
    return true;
}

}  // namespace zelk::control
