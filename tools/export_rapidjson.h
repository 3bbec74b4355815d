// RapidJSON, as the tools include it. Its 1.1.0 release (Debian's) adds an
// offset to the null pointer of its lazily allocated internal stack on the
// first push (Tencent/rapidjson#1724, fixed after that release); the result
// is only compared, never dereferenced, but UBSan stops on it. The check is
// switched off for RapidJSON's own functions only.
#pragma once

#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("pointer-overflow"))), apply_to = function)
#endif
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#if defined(__clang__)
#pragma clang attribute pop
#endif
