// Server answers of git's smart protocol, as the in-process engine reads them: reference
// advertisements, upload-pack answers cut into arbitrary pieces, and push status reports. None
// may crash or hang; a demultiplexed pack is never longer than the answer that carried it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "gitx/smart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane::gitx::smart;
  if (size == 0) return 0;
  // The first byte picks the chunk size of the streamed answer and the side band.
  size_t step = static_cast<size_t>(data[0] % 64) + 1;
  bool band = data[0] & 0x80;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  (void)ParseAdvert(input);
  (void)ParseReportStatus(input, band);
  PktReader r(input);
  for (int i = 0; i < 100000 && !r.AtEnd(); ++i) {
    if (!r.Next()) break;
  }

  size_t out = 0;
  UploadDemux demux(band, [&](std::string_view pack) {
    out += pack.size();
    return orvane::Ok();
  });
  for (size_t i = 0; i < input.size(); i += step) {
    if (!demux.Feed(input.substr(i, step))) break;
  }
  (void)demux.Finish();
  if (out > input.size()) __builtin_trap();
  return 0;
}
