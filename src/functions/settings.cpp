// The function-tracing keys of the configuration variable.
#include <climits>
#include <cstring>

#include "config/config.h"
#include "functions/functions.h"

namespace zelk::functions {
namespace {

bool keyIs(const char* key, size_t length, const char* name) {
    return length == strlen(name) && memcmp(key, name, length) == 0;
}

}  // namespace

FunctionSettings parseFunctionSettings(const char* text) {
    FunctionSettings s{kDefaultFunctionComponent, kDefaultFunctionLevel, 0};
    if (text == nullptr) return s;
    // Walks the items without changing the text: the core parses its own
    // copy of the same value.
    for (const char* item = text; *item != '\0';) {
        const char* comma = strchr(item, ',');
        const char* end = comma != nullptr ? comma : item + strlen(item);
        const char* equals = static_cast<const char*>(memchr(item, '=', static_cast<size_t>(end - item)));
        if (equals != nullptr) {  // keys without a value are ignored
            const size_t keyLength = static_cast<size_t>(equals - item);
            const int32_t value = parseConfigNumber(equals + 1, end);
            if (keyIs(item, keyLength, "FNC")) s.component = value;
            else if (keyIs(item, keyLength, "FNL")) s.level = value;
            else if (keyIs(item, keyLength, "RTN")) s.routineCapacity = value;
        }
        if (comma == nullptr) break;
        item = comma + 1;
    }
    return s;
}

}  // namespace zelk::functions
