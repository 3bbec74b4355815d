// The function-tracing keys of the configuration variable, and the filter
// they make.
#include <climits>
#include <cstring>

#include "config/config.h"
#include "functions/functions.h"

namespace zelk::functions {
namespace {

// Between the directories of an object's path, as fileNameOf takes them.
#ifdef _WIN32
constexpr const char* kSeparators = "\\/";
#else
constexpr const char* kSeparators = "/";
#endif

bool keyIs(const char* key, size_t length, const char* name) {
    return length == strlen(name) && memcmp(key, name, length) == 0;
}

bool anyMatches(const std::vector<std::string>& patterns, const char* text) {
    for (const std::string& pattern : patterns)
        if (matchesPattern(pattern.c_str(), text)) return true;
    return false;
}

}  // namespace

FunctionSettings parseFunctionSettings(const char* text) {
    FunctionSettings s{kDefaultFunctionComponent, kDefaultFunctionLevel, 0, 0, {}};
    if (text == nullptr) return s;
    // Walks the items without changing the text: the core parses its own
    // copy of the same value.
    for (const char* item = text; *item != '\0';) {
        const char* comma = strchr(item, ',');
        const char* end = comma != nullptr ? comma : item + strlen(item);
        const char* equals = static_cast<const char*>(memchr(item, '=', static_cast<size_t>(end - item)));
        if (equals != nullptr) {  // keys without a value are ignored
            const size_t keyLength = static_cast<size_t>(equals - item);
            const char* value = equals + 1;
            std::vector<std::string>* patterns = nullptr;
            if (keyIs(item, keyLength, "FNX")) patterns = &s.filter.excludeFiles;
            else if (keyIs(item, keyLength, "FNI")) patterns = &s.filter.includeFiles;
            else if (keyIs(item, keyLength, "FNO")) patterns = &s.filter.excludeObjects;
            else if (keyIs(item, keyLength, "FNN")) patterns = &s.filter.excludeNames;
            if (patterns != nullptr) {
                if (value != end) patterns->emplace_back(value, end);
            } else {
                const int32_t number = parseConfigNumber(value, end);
                if (keyIs(item, keyLength, "FNC")) s.component = number;
                else if (keyIs(item, keyLength, "FNL")) s.level = number;
                else if (keyIs(item, keyLength, "RTN")) s.routineCapacity = number;
                else if (keyIs(item, keyLength, "FND")) s.maxDepth = number;
            }
        }
        if (comma == nullptr) break;
        item = comma + 1;
    }
    return s;
}

bool matchesPattern(const char* pattern, const char* text) {
    // Greedy with one step back: on a mismatch, the last "*" takes one more
    // character. Earlier stars never need to, so this stays linear in the
    // text for each star.
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*text != '\0') {
        if (*pattern == '*') {
            star = pattern++;
            resume = text;
        } else if (*pattern == '?' || (*pattern != '\0' && *pattern == *text)) {
            ++pattern;
            ++text;
        } else if (star != nullptr) {
            pattern = star + 1;
            text = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*') ++pattern;
    return *pattern == '\0';
}

bool filterExcludes(const FunctionFilter& filter, const char* name, const char* objectPath, const char* sourcePath) {
    if (anyMatches(filter.excludeNames, name)) return true;
    const char* objectFile = objectPath;
    for (const char* c = objectPath; *c != '\0'; ++c)
        if (strchr(kSeparators, *c) != nullptr) objectFile = c + 1;
    for (const std::string& pattern : filter.excludeObjects) {
        const char* against = pattern.find_first_of(kSeparators) != std::string::npos ? objectPath : objectFile;
        if (matchesPattern(pattern.c_str(), against)) return true;
    }
    // Without a source file, no file pattern matches.
    const bool placed = sourcePath[0] != '\0';
    if (placed && anyMatches(filter.excludeFiles, sourcePath)) return true;
    return !filter.includeFiles.empty() && !(placed && anyMatches(filter.includeFiles, sourcePath));
}

}  // namespace zelk::functions
