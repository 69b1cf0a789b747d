// Reading settings text with toml++ and writing it with a small fixed-order writer of our own.
#include <toml++/toml.h>

#include <cmath>

#include "config/config.h"
#include "textutil/text.h"

namespace orvane::config {
namespace {

// ---- reading ----

struct WrongType {
  // The finished message, with the dotted path of the key. Parse catches this type and turns it
  // into a failed Result, so it does not leave this file.
  std::string text;
};

// The node as a T (std::string, int64_t, bool, double, toml::table or toml::array).
template <typename T>
auto As(const toml::node* n, const std::string& path, const char* what) {
  // as<T> gives null when the node holds another kind, and nothing is converted: an integer where
  // a string is expected throws. The returned pointer points into the parsed document.
  auto* typed = n->as<T>();
  if (typed == nullptr) throw WrongType{fmt::format("{}: expected {}", path, what)};
  return typed;
}

// A read-only view of one table together with its dotted path for error messages. Each reader
// leaves out untouched when the key is absent, which is how the defaults in a new Config survive a
// partial file, and throws WrongType when the value is of the wrong kind.
class Section {
 public:
  Section(const toml::table& table, std::string path) : table_(table), path_(std::move(path)) {}
  std::string Path(std::string_view key) const {
    // With path_ "library.git" and key "remote" this gives "library.git.remote"; at the root,
    // where path_ is empty, just the key.
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  }
  template <typename T>
  auto Expect(const toml::node* n, const char* key, const char* what) const {
    return As<T>(n, Path(key), what);
  }

  void Str(const char* key, std::string& out) const {
    if (const auto* n = Get(key)) out = Expect<std::string>(n, key, "string")->get();
  }
  void Bool(const char* key, bool& out) const {
    if (const auto* n = Get(key)) out = Expect<bool>(n, key, "boolean")->get();
  }
  // Keeps an absent key apart from an explicit false: absent leaves the optional as it was, and
  // Normalize decides later.
  void Bool(const char* key, std::optional<bool>& out) const {
    if (const auto* n = Get(key)) out = Expect<bool>(n, key, "boolean")->get();
  }
  void Int(const char* key, int64_t& out) const {
    if (const auto* n = Get(key)) out = Expect<int64_t>(n, key, "integer")->get();
  }
  void Float(const char* key, double& out) const {
    const auto* n = Get(key);
    if (n == nullptr) return;
    // TOML separates 1 from 1.0, so a user who writes temperature = 1 gives an integer node, which
    // is accepted here and widened.
    if (const auto* i = n->as_integer())
      out = static_cast<double>(i->get());
    else
      out = Expect<double>(n, key, "float")->get();
  }
  void StrList(const char* key, std::vector<std::string>& out) const {
    const auto* n = Get(key);
    if (n == nullptr) return;
    const auto* arr = Expect<toml::array>(n, key, "array");
    // A list in the file replaces the default list instead of adding to it; an empty array
    // therefore gives an empty list.
    out.clear();
    for (const auto& item : *arr) out.push_back(Expect<std::string>(&item, key, "array of strings")->get());
  }
  void StrMap(const char* key, std::map<std::string, std::string>& out) const {
    const auto* n = Get(key);
    if (n == nullptr) return;
    // As with StrList, entries already in out are dropped, so only names found in the file remain.
    out.clear();
    for (const auto& [k, v] : *Expect<toml::table>(n, key, "table")) {
      out[std::string(k.str())] = Expect<std::string>(&v, key, "table of strings")->get();
    }
  }
  // The sub-table under key, if present.
  std::optional<Section> Table(const char* key) const {
    const auto* n = Get(key);
    if (n == nullptr) return std::nullopt;
    // The child carries the longer path, so errors deeper down name the full key.
    return Section(*Expect<toml::table>(n, key, "table"), Path(key));
  }
  // The tables of an array of tables under key.
  std::vector<Section> Tables(const char* key) const {
    std::vector<Section> out;
    const auto* n = Get(key);
    if (n == nullptr) return out;
    for (const auto& item : *Expect<toml::array>(n, key, "array of tables")) {
      // All elements share one path without an index: a wrong id in the second provider is
      // reported as "llm.providers.id: expected string".
      out.emplace_back(*Expect<toml::table>(&item, key, "array of tables"), Path(key));
    }
    return out;
  }
  // Gives the raw table to callers that must walk keys not known in advance, such as role names.
  const toml::table& Table() const { return table_; }

 private:
  const toml::node* Get(const char* key) const { return table_.get(key); }

  // Held by reference, so the parsed document must outlive every Section made from it. Parse keeps
  // both in the same block.
  const toml::table& table_;
  std::string path_;
};

void ReadLibrary(const Section& s, LibraryConfig& c) {
  s.Str("root", c.root);
  if (auto git = s.Table("git")) {
    git->Bool("enabled", c.git.enabled);
    git->Bool("auto_push", c.git.autoPush);
    git->Str("remote", c.git.remote);
    git->Str("branch", c.git.branch);
    git->Str("commit_template", c.git.commitTemplate);
  }
  if (auto sync = s.Table("sync")) {
    sync->Str("url", c.sync.url);
    sync->Str("username", c.sync.username);
    // Secrets are read as they stand in the file; decrypting is left to the getters of Manager.
    sync->Str("token", c.sync.token);
    sync->Str("ssh_key", c.sync.sshKey);
    sync->Str("author_name", c.sync.authorName);
    sync->Str("author_email", c.sync.authorEmail);
    sync->Bool("lazy_assets", c.sync.lazyAssets);
  }
}

void ReadCollect(const Section& s, CollectConfig& c) {
  s.Str("summary_mode", c.summaryMode);
  s.Int("summary_input_chars", c.summaryInputChars);
  s.Str("image_policy", c.imagePolicy);
  s.Int("max_image_mb", c.maxImageMb);
  s.Str("headless_browser", c.headlessBrowser);
  s.Bool("jina_fallback", c.jinaFallback);
  s.Bool("classify_llm_fallback", c.classifyLLMFallback);
  s.Bool("ack_on_receive", c.ackOnReceive);
  s.Bool("auto_new_category", c.autoNewCategory);
  s.Int("max_categories", c.maxCategories);
}

void ReadLLM(const Section& s, LLMConfig& c) {
  // A providers key in the file replaces any providers already in c. Without the clear the loop
  // below would append to them; without the key they stay.
  if (s.Table().contains("providers")) c.providers.clear();
  for (const auto& p : s.Tables("providers")) {
    ProviderConfig pc;
    p.Str("id", pc.id);
    p.Str("name", pc.name);
    p.Str("kind", pc.kind);
    p.Str("base_url", pc.baseURL);
    p.Str("api_key", pc.apiKey);
    p.StrList("models", pc.models);
    p.StrMap("headers", pc.headers);
    p.Bool("use_proxy", pc.useProxy);
    c.providers.push_back(std::move(pc));
  }
  if (auto roles = s.Table("roles")) {
    // Role names are chosen by the user, so the table is walked rather than asked for fixed keys.
    for (const auto& [name, node] : roles->Table()) {
      std::string key(name.str());
      if (!node.is_table()) throw WrongType{fmt::format("{}: expected table", roles->Path(key))};
      Section r(*node.as_table(), roles->Path(key));
      // Starts from a new RoleConfig, so a role in the file replaces an entry of the same name as
      // a whole, while roles the file does not name are kept.
      RoleConfig rc;
      r.Str("provider", rc.provider);
      r.Str("model", rc.model);
      r.Int("max_tokens", rc.maxTokens);
      r.Float("temperature", rc.temperature);
      c.roles[key] = rc;
    }
  }
}

void ReadConnectors(const Section& root, std::vector<ConnectorConfig>& out) {
  // Connectors are a top-level array, hence the root section. Elements are appended in file order,
  // which Encode keeps.
  for (const auto& s : root.Tables("connectors")) {
    ConnectorConfig cc;
    s.Str("id", cc.id);
    s.Str("kind", cc.kind);
    s.Str("name", cc.name);
    s.Bool("enabled", cc.enabled);
    s.StrMap("settings", cc.settings);
    s.StrMap("secrets", cc.secrets);
    out.push_back(std::move(cc));
  }
}

// ---- writing ----

std::string FloatText(double v) {
  // TOML has its own words for these values, so they are written out here and not left to the
  // formatter.
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string s = fmt::format("{}", v);
  // A whole number such as 1.0 is formatted as "1", which TOML would read as an integer, so it
  // becomes "1.0". Texts like "0.7" or "1e+20" already show that they are floats.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// Builds the text by appending only. In TOML a key belongs to the last header above it, so callers
// must write a table's own keys before they open any sub-table.
class Writer {
 public:
  void Header(std::string_view name) { Start(fmt::format("[{}]", name)); }
  void ArrayHeader(std::string_view name) { Start(fmt::format("[[{}]]", name)); }
  void Str(std::string_view key, std::string_view v) { Line(key, textutil::QuoteTOML(v)); }
  void Bool(std::string_view key, bool v) { Line(key, v ? "true" : "false"); }
  void Int(std::string_view key, int64_t v) { Line(key, fmt::to_string(v)); }
  void Float(std::string_view key, double v) { Line(key, FloatText(v)); }
  void StrList(std::string_view key, const std::vector<std::string>& v) {
    std::vector<std::string> items;
    for (const auto& s : v) items.push_back(textutil::QuoteTOML(s));
    Line(key, fmt::format("[{}]", fmt::join(items, ", ")));
  }
  void StrMap(std::string_view header, const std::map<std::string, std::string>& m) {
    // The header is written even for an empty map, and it stays the current table afterwards. A
    // key written after this call would land in the map's table.
    Header(header);
    for (const auto& [k, v] : m) Str(k, v);
  }
  std::string Text() const { return text_; }

 private:
  void Start(const std::string& header) {
    // Puts a blank line between sections but none at the start of the text.
    if (!text_.empty()) text_ += "\n";
    text_ += header + "\n";
  }
  void Line(std::string_view key, std::string_view value) {
    text_ += fmt::format("{} = {}\n", textutil::TOMLKey(key), value);
  }
  std::string text_;
};

}  // namespace

Result<Config> Parse(std::string_view text) {
  // Starts from the defaults, and the readers overwrite only what the file sets. Keys they do not
  // ask for are ignored, and values are not range-checked here; that is the work of Normalize.
  Config c;
  try {
    toml::table doc = toml::parse(text);
    // An empty path marks the root, so top-level keys appear in errors without a leading dot.
    Section root(doc, "");
    if (auto s = root.Table("library")) ReadLibrary(*s, c.library);
    if (auto s = root.Table("collect")) ReadCollect(*s, c.collect);
    if (auto s = root.Table("network")) s->Str("proxy", c.network.proxy);
    if (auto s = root.Table("llm")) ReadLLM(*s, c.llm);
    if (auto s = root.Table("router")) s->Int("repeat_window_hours", c.router.repeatWindowHours);
    if (auto s = root.Table("log")) {
      s->Str("level", c.log.level);
      s->Int("retain_days", c.log.retainDays);
      s->Int("error_retain_days", c.log.errorRetainDays);
    }
    ReadConnectors(root, c.connectors);
  } catch (const toml::parse_error& err) {
    // A syntax error has a position to show, while a wrong type is reported by its key path.
    // Either way the half-filled Config is dropped.
    return Fail("toml: line {}, column {}: {}", err.source().begin.line, err.source().begin.column,
                err.description());
  } catch (const WrongType& err) {
    return Fail("toml: {}", err.text);
  }
  return c;
}

std::string Encode(const Config& c) {
  // The text comes from the Config alone, so comments and unknown keys in the file being replaced
  // are not carried over. The fixed order keeps the output the same for equal settings.
  Writer w;
  w.Header("library");
  w.Str("root", c.library.root);
  w.Header("library.git");
  w.Bool("enabled", c.library.git.enabled);
  w.Bool("auto_push", c.library.git.autoPush);
  w.Str("remote", c.library.git.remote);
  w.Str("branch", c.library.git.branch);
  w.Str("commit_template", c.library.git.commitTemplate);
  w.Header("library.sync");
  w.Str("url", c.library.sync.url);
  w.Str("username", c.library.sync.username);
  w.Str("token", c.library.sync.token);
  w.Str("ssh_key", c.library.sync.sshKey);
  w.Str("author_name", c.library.sync.authorName);
  w.Str("author_email", c.library.sync.authorEmail);
  w.Bool("lazy_assets", c.library.sync.lazyAssets);

  w.Header("collect");
  w.Str("summary_mode", c.collect.summaryMode);
  w.Int("summary_input_chars", c.collect.summaryInputChars);
  w.Str("image_policy", c.collect.imagePolicy);
  w.Int("max_image_mb", c.collect.maxImageMb);
  w.Str("headless_browser", c.collect.headlessBrowser);
  w.Bool("jina_fallback", c.collect.jinaFallback);
  w.Bool("classify_llm_fallback", c.collect.classifyLLMFallback);
  w.Bool("ack_on_receive", c.collect.ackOnReceive);
  // An unset value is left out so that it reads back as unset. Manager normalises before it saves,
  // so there the line is written.
  if (c.collect.autoNewCategory) w.Bool("auto_new_category", *c.collect.autoNewCategory);
  w.Int("max_categories", c.collect.maxCategories);

  w.Header("network");
  w.Str("proxy", c.network.proxy);

  w.Header("llm");
  for (const auto& p : c.llm.providers) {
    w.ArrayHeader("llm.providers");
    w.Str("id", p.id);
    w.Str("name", p.name);
    w.Str("kind", p.kind);
    w.Str("base_url", p.baseURL);
    w.Str("api_key", p.apiKey);
    w.StrList("models", p.models);
    w.Bool("use_proxy", p.useProxy);
    // Must come last for each provider. The header attaches to the latest [[llm.providers]]
    // element, and a key such as use_proxy written after it would be read as one of the headers.
    w.StrMap("llm.providers.headers", p.headers);
  }
  w.Header("llm.roles");
  for (const auto& [name, r] : c.llm.roles) {
    // The name goes through TOMLKey because a role called a.b, if written bare, would open table b
    // inside table a.
    w.Header("llm.roles." + textutil::TOMLKey(name));
    w.Str("provider", r.provider);
    w.Str("model", r.model);
    w.Int("max_tokens", r.maxTokens);
    w.Float("temperature", r.temperature);
  }

  w.Header("router");
  w.Int("repeat_window_hours", c.router.repeatWindowHours);

  w.Header("log");
  w.Str("level", c.log.level);
  w.Int("retain_days", c.log.retainDays);
  w.Int("error_retain_days", c.log.errorRetainDays);

  for (const auto& cc : c.connectors) {
    w.ArrayHeader("connectors");
    w.Str("id", cc.id);
    w.Str("kind", cc.kind);
    w.Str("name", cc.name);
    w.Bool("enabled", cc.enabled);
    // Both maps follow the connector's plain keys, since their headers end the part that belongs
    // to the [[connectors]] element itself.
    w.StrMap("connectors.settings", cc.settings);
    w.StrMap("connectors.secrets", cc.secrets);
  }
  return w.Text();
}

}  // namespace orvane::config
