// The app's decoder takes whatever the core (or anything listening on its port) sends: any bytes
// decode into a record or give a decode error with a describable detail, never a crash, a hang or
// a runaway recursion; a free-form value that reads always renders for display.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Core/api_error.h"
#include "Core/decoder.h"
#include "Core/records.h"

namespace {

template <typename T>
void Try(std::string_view input) {
  auto r = orvane::app::Decode<T>(input);
  if (!r && r.error().Describe().empty()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane::app;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Try<EventEnvelope>(input);
  Try<EventPayload<Job>>(input);
  Try<EventPayload<Connector>>(input);
  if (auto event = DecodeEvent(input); !event && event.error().Describe().empty()) __builtin_trap();
  Try<JobListOut>(input);
  Try<Handshake>(input);
  Try<ArticleDetail>(input);
  Try<AgentEvent>(input);
  Try<ProvidersOut>(input);
  Try<CoreSettings>(input);
  Try<KindsOut>(input);
  Try<AuditReport>(input);
  Try<UsageSummary>(input);
  (void)ParseStoredToolCalls(input);
  if (auto v = JSONValue::Parse(input)) {
    std::string shown = v->Compact(64);
    (void)v->Hash();
    if (!(*v == *v)) __builtin_trap();
    // Written back, a value reads as itself.
    auto again = JSONValue::Parse(v->ToJSON());
    if (!again || !(*again == *v)) __builtin_trap();
  }
  APIError e = APIError::FromAnswer(500, input);
  if (e.status != 500 || e.code.empty() || e.message.empty()) __builtin_trap();
  return 0;
}
