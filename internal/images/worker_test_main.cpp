// The re-encoding worker as the tests start it: the real worker, except that a picture carrying
// the marker below makes it abort the way a decoder's failed assertion does.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "images/images.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty()) {
    std::ifstream in(args[0], std::ios::binary);
    std::string bytes(std::istreambuf_iterator<char>(in), {});
    if (bytes.find("abort-in-the-decoder") != std::string::npos) std::abort();
  }
  return orvane::images::WorkerMain(args);
}
