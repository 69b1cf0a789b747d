/*
 * Holds the fixed table of provider templates and finds one by its id.
 */
#include "Views/Settings/provider_presets.h"

namespace orvane::app {

// Built on the first call and kept until the program ends, so pointers from Find stay valid. Ids
// must be unique, since a second entry with the same id would never be found.
const std::vector<ProviderPreset>& ProviderPreset::All() {
  static const std::vector<ProviderPreset> kAll = {
      {"openai", "OpenAI", "openai", "https://api.openai.com/v1", true, true},
      {"anthropic", "Anthropic", "anthropic", "https://api.anthropic.com", true, true},
      {"deepseek", "DeepSeek", "openai", "https://api.deepseek.com/v1", false, true},
      {"moonshot", "Moonshot（Kimi）", "openai", "https://api.moonshot.cn/v1", false, true},
      {"zhipu", "智谱 GLM", "openai", "https://open.bigmodel.cn/api/paas/v4", false, true},
      {"dashscope", "阿里云百炼（通义）", "openai", "https://dashscope.aliyuncs.com/compatible-mode/v1",
       false, true},
      {"siliconflow", "硅基流动", "openai", "https://api.siliconflow.cn/v1", false, true},
      {"openrouter", "OpenRouter", "openai", "https://openrouter.ai/api/v1", true, true},
      {"ollama", "Ollama（本机）", "openai", "http://localhost:11434/v1", false, false},
      {"custom", "其他 OpenAI 兼容接口", "openai", "", false, true},
  };
  return kAll;
}

// The match is exact, case included: "openai" gives the entry, "OpenAI" gives null. The table owns
// the result.
const ProviderPreset* ProviderPreset::Find(const std::string& id) {
  for (const ProviderPreset& p : All()) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

}  // namespace orvane::app
