// Small UTF-8 helpers the library's readers and writers share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "textutil/runes.h"
#include "textutil/text.h"

namespace orvane::library::format::utf8 {

// Decoding and encoding are the shared ones: a broken byte reads as U+FFFD, one byte long.
using orvane::utf8::Append;
using orvane::utf8::Count;
using orvane::utf8::Next;

// White space is Unicode's (the White_Space property), as trimming and splitting use it.
using textutil::TrimSpace;
using textutil::runes::IsSpace;

}  // namespace orvane::library::format::utf8
