// JSON forms of the store's records, with the keys the API and the JSON columns use.
// Kept out of store.h so that only the code that speaks JSON pulls nlohmann in.
#pragma once

#include <nlohmann/json.hpp>

#include "store/store.h"

namespace orvane::store {

using JSON = nlohmann::ordered_json;

// Writing: keys in field order; empty optional keys are left out as the columns expect.
void to_json(JSON& j, const JobOptions& v);
void to_json(JSON& j, const Step& v);
void to_json(JSON& j, const JobResult& v);
void to_json(JSON& j, const DecisionOption& v);
void to_json(JSON& j, const Decision& v);
void to_json(JSON& j, const Job& v);
void to_json(JSON& j, const UsageTotals& v);
void to_json(JSON& j, const UsageBucket& v);
void to_json(JSON& j, const JobUsage& v);
void to_json(JSON& j, const UsageSummary& v);
void to_json(JSON& j, const Conversation& v);
void to_json(JSON& j, const Message& v);
void to_json(JSON& j, const ConnectorLog& v);

// Reading: missing keys and nulls keep the defaults; a value of the wrong type throws.
void from_json(const JSON& j, JobOptions& v);
void from_json(const JSON& j, Step& v);
void from_json(const JSON& j, JobResult& v);
void from_json(const JSON& j, DecisionOption& v);
void from_json(const JSON& j, Decision& v);

// Compact text; invalid UTF-8 is replaced rather than thrown on.
std::string Dump(const JSON& j);

}  // namespace orvane::store
