// The ten templates a new model provider starts from, and the value that says which provider
// editor is open. A preset only pre-fills the editor; the core never sees one.
#pragma once

#include <QUuid>
#include <optional>
#include <string>
#include <vector>

#include "Core/records.h"

namespace orvane::app {

struct ProviderPreset {
  std::string id;
  std::string name;
  std::string kind;  // "openai" or "anthropic"
  std::string baseURL;
  bool overseas = false;  // the editor starts with its proxy switch on
  bool needsKey = true;
  friend bool operator==(const ProviderPreset&, const ProviderPreset&) = default;

  static const std::vector<ProviderPreset>& All();
  static const ProviderPreset* Find(const std::string& id);
};

struct ProviderEditorItem {
  QUuid id = QUuid::createUuid();  // fresh for every opening
  std::optional<Provider> existing;
  std::optional<ProviderPreset> preset;
};

}  // namespace orvane::app
