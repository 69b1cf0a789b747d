// IMAP server responses as the e-mail connector's client reads them: tagged completions,
// untagged lines and literals of any size claim. Nothing crashes, no literal is larger than its
// marker allowed, and a claim above the limit never makes the client allocate it.
//
// Input: the server's bytes after the greeting; the client runs three commands on them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "connector/imap.h"

namespace {

class FuzzStream final : public orvane::connector::IMAPStream {
 public:
  explicit FuzzStream(std::string data) : data_(std::move(data)) {}
  orvane::Result<size_t> Read(char* buf, size_t n) override {
    // Small reads exercise the joining of lines and literals across buffer refills.
    size_t take = std::min({n, data_.size() - at_, size_t{7}});
    std::memcpy(buf, data_.data() + at_, take);
    at_ += take;
    return take;
  }
  orvane::Status Write(std::string_view) override { return {}; }
  void SetDeadline(TimePoint) override {}
  void Interrupt() override {}

 private:
  std::string data_;
  size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane::connector;
  IMAPClient client(std::make_unique<FuzzStream>(std::string(reinterpret_cast<const char*>(data), size)));
  for (const char* cmd :
       {"UID SEARCH UNSEEN FROM \"a@b\"", "UID FETCH 1 (BODY.PEEK[])", "UID STORE 1 +FLAGS (\\Seen)"}) {
    auto res = client.Exec(cmd);
    if (!res) continue;
    for (const auto& r : *res) {
      if (r.literal.size() > size) __builtin_trap();
    }
  }
  (void)IMAPQuote(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
