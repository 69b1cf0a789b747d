// Received mail as the e-mail connector reads it: malformed MIME, huge headers, deep nesting,
// broken encodings and HTML. Parsing never crashes, text parts stay within their cap, and the
// sender verdict is a pure function of the headers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "connector/email_auth.h"
#include "connector/mailtext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane::connector;
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto mail = ParseMail(raw);
  if (mail) {
    if (mail->plain.size() > (size_t{2} << 20) * 64) __builtin_trap();
    auto [text, links] = HTMLToText(mail->html);
    for (const auto& l : links) {
      if (!l.starts_with("http://") && !l.starts_with("https://")) __builtin_trap();
    }
    bool verified = SenderVerified(mail->authResults, mail->from ? mail->from->address : "");
    if (verified != SenderVerified(mail->authResults, mail->from ? mail->from->address : ""))
      __builtin_trap();
  }
  (void)HTMLToText(raw);
  (void)DecodeEncodedWords(raw);
  (void)ParseMailAddress(raw);
  (void)SenderVerified(std::string(raw), "owner@example.com");
  return 0;
}
