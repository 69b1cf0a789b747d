// The re-encoding worker as the tests start it: the real worker, except that a picture carrying
// one of the markers below makes it abort the way a decoder's failed assertion does, or hang.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "images/internal.h"

int main(int argc, char** argv) {
  return orvane::images::WorkerLoop(std::vector<std::string>(argv + 1, argv + argc), [](const auto& file) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes(std::istreambuf_iterator<char>(in), {});
    if (bytes.find("abort-in-the-decoder") != std::string::npos) std::abort();
    if (bytes.find("hang-in-the-decoder") != std::string::npos) ::pause();
  });
}
