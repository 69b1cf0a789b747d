// The JSON forms of the connector records, as the API answers and the events carry them.
#pragma once

#include <nlohmann/json.hpp>

#include "connector/connector.h"
#include "connector/manager.h"

namespace orvane::connector {

nlohmann::ordered_json ToJSON(const KindInfo& info);
nlohmann::ordered_json ToJSON(const ConnectorStatus& st);
// The status keys at the top level, then "settings" and "secret_keys".
nlohmann::ordered_json ToJSON(const View& view);
nlohmann::ordered_json ToJSON(const LoginSession& session);
// "state" and "message" only: the credentials of a confirmed login never leave the core.
nlohmann::ordered_json ToJSON(const LoginStatus& status);

}  // namespace orvane::connector
