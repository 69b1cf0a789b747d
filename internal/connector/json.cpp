/*
 * Turns connector records into ordered JSON objects whose keys keep the order written here. Each
 * overload builds a fresh value and shares no state; the View form starts from the ConnectorStatus
 * form and adds its own keys to the same object. Enum values go out as the text their name
 * functions give, not as numbers.
 */
#include "connector/json.h"

namespace orvane::connector {

// Empty optional texts and option lists leave their key out altogether, so a reader must take a
// missing "setup", "help" or "default" as empty; the flags and the number are written even when
// false or zero.
nlohmann::ordered_json ToJSON(const KindInfo& info) {
  nlohmann::ordered_json out = {
      {"id", info.id}, {"name", info.name}, {"region", info.region}, {"description", info.description}};
  if (!info.setup.empty()) out["setup"] = info.setup;
  auto fields = nlohmann::ordered_json::array();
  for (const auto& f : info.fields) {
    nlohmann::ordered_json j = {{"key", f.key},
                                {"label", f.label},
                                {"type", FieldTypeName(f.type)},
                                {"required", f.required},
                                {"secret", f.secret}};
    if (!f.placeholder.empty()) j["placeholder"] = f.placeholder;
    if (!f.help.empty()) j["help"] = f.help;
    if (!f.defaultValue.empty()) j["default"] = f.defaultValue;
    if (!f.options.empty()) {
      auto opts = nlohmann::ordered_json::array();
      // opts is an array, so the braced pair list is appended as one object with two keys.
      for (const auto& o : f.options) opts.push_back({{"value", o.value}, {"label", o.label}});
      j["options"] = std::move(opts);
    }
    fields.push_back(std::move(j));
  }
  out["fields"] = std::move(fields);
  out["qr_login"] = info.qrLogin;
  out["no_owner"] = info.noOwner;
  out["max_chars"] = info.maxChars;
  out["proxy"] = info.proxy;
  return out;
}

nlohmann::ordered_json ToJSON(const ConnectorStatus& st) {
  return {{"id", st.id},
          {"kind", st.kind},
          {"name", st.name},
          {"enabled", st.enabled},
          {"state", StateName(st.state)},
          {"detail", st.detail},
          {"since", st.since},
          {"last_error", st.lastError},
          {"last_event_at", st.lastEventAt},
          {"reconnects", st.reconnects},
          {"received", st.received},
          {"owner", st.owner},
          {"owner_name", st.ownerName},
          {"pair_code", st.pairCode},
          {"configured", st.configured}};
}

nlohmann::ordered_json ToJSON(const View& view) {
  auto out = ToJSON(view.status);
  // Starting from an object makes an empty settings map come out as {} rather than null.
  auto settings = nlohmann::ordered_json::object();
  for (const auto& [k, v] : view.settings) settings[k] = v;
  out["settings"] = std::move(settings);
  out["secret_keys"] = view.secretKeys;
  return out;
}

nlohmann::ordered_json ToJSON(const LoginSession& session) {
  return {{"id", session.id}, {"qr_content", session.qrContent}, {"expires_at", session.expiresAt}};
}

nlohmann::ordered_json ToJSON(const LoginStatus& status) {
  return {{"state", LoginStateName(status.state)}, {"message", status.message}};
}

}  // namespace orvane::connector
