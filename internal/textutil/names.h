// Folder names made from titles, and the reserved device names no folder may take.
#pragma once

#include <string>
#include <string_view>

namespace orvane::textutil {

// A folder name for an article title: white space removed, path and shell-hostile characters
// turned into single "-", at most 48 code points, never empty and never a reserved device name.
std::string DirName(std::string_view title);

// True when name (up to its first ".", trailing spaces ignored, any case) is a device name that
// Windows reserves: CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1-COM9, LPT1-LPT9.
bool WindowsReserved(std::string_view name);

// True when the text holds a NUL, another C0 control character or DEL. A path given from outside
// with one of them is refused: the system cuts a path at its NUL, so a file other than the one
// named would be used, and the others make names nobody can type.
bool HasControlChars(std::string_view text);

}  // namespace orvane::textutil
