// JSON forms of the store's records, with the keys the API and the JSON columns use.
// Kept out of store.h so that only the code that speaks JSON pulls nlohmann in.
#pragma once

#include <nlohmann/json.hpp>

#include "store/store.h"

namespace orvane::store {

using Json = nlohmann::ordered_json;

// Writing: keys in field order; empty optional keys are left out as the columns expect.
void to_json(Json& j, const JobOptions& v);
void to_json(Json& j, const Step& v);
void to_json(Json& j, const JobResult& v);
void to_json(Json& j, const DecisionOption& v);
void to_json(Json& j, const Decision& v);
void to_json(Json& j, const Job& v);
void to_json(Json& j, const UsageTotals& v);
void to_json(Json& j, const UsageBucket& v);
void to_json(Json& j, const JobUsage& v);
void to_json(Json& j, const UsageSummary& v);
void to_json(Json& j, const Conversation& v);
void to_json(Json& j, const Message& v);
void to_json(Json& j, const ConnectorLog& v);

// Reading: missing keys and nulls keep the defaults; a value of the wrong type throws.
void from_json(const Json& j, JobOptions& v);
void from_json(const Json& j, Step& v);
void from_json(const Json& j, JobResult& v);
void from_json(const Json& j, DecisionOption& v);
void from_json(const Json& j, Decision& v);

// Compact text; invalid UTF-8 is replaced rather than thrown on.
std::string Dump(const Json& j);

}  // namespace orvane::store
