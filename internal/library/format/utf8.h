// Small UTF-8 helpers the library's readers and writers share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace orvane::library::format::utf8 {

// Decoding and encoding are the shared ones: a broken byte reads as U+FFFD, one byte long.
using orvane::utf8::Append;
using orvane::utf8::Count;
using orvane::utf8::Next;

// Unicode white space, as trimming and splitting use it.
bool IsSpace(char32_t c);

// s without white space at either end.
std::string_view TrimSpace(std::string_view s);

}  // namespace orvane::library::format::utf8
