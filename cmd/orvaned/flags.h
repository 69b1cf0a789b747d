// The command line of orvaned: an optional first word "serve", then flags written with one or
// two dashes, a value after "=" or as the next word. Parsing stops at the first word that is not
// a flag; such words are ignored.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvane::daemon {

struct Flags {
  std::string home;
  int64_t port = 0;
  bool watchStdin = false;
  bool noConnectors = false;
  bool version = false;
};

struct ParsedFlags {
  enum class Outcome { Run, Help, Bad };
  Outcome outcome = Outcome::Run;
  Flags flags;
  std::string error;  // why the command line is bad
};

// args are the words after the program name.
ParsedFlags ParseFlags(const std::vector<std::string>& args);

// The list of flags with their help texts, for standard error.
std::string FlagUsage();

}  // namespace orvane::daemon
