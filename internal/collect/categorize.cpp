// Which category a new article goes into: the user's, the local classifier's when it is sure,
// the model's when one is configured, else a fallback that never fails.
#include <fmt/format.h>

#include "base/utf8.h"

#include "classify/choose.h"
#include "collect/pipeline.h"
#include "library/library.h"
#include "textutil/runes.h"
#include "textutil/text.h"

namespace orvane::collect {
namespace {

std::string trim(std::string_view s) { return std::string(textutil::runes::TrimSpace(s)); }

std::u32string runes(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) out.push_back(utf8::Next(s, i));
  return out;
}

std::vector<std::string> keysOf(std::initializer_list<std::string_view> texts) {
  std::vector<std::string> out;
  for (auto t : texts) {
    std::string l = textutil::runes::Lower(trim(t)), k;
    for (size_t i = 0; i < l.size();) {
      size_t start = i;
      char32_t c = utf8::Next(l, i);
      if (c == U' ' || c == U'-' || c == U'/' || c == U'_' || c == U'\u00B7' || c == U'\u3000' || c == U'、') continue;
      k.append(l, start, i - start);
    }
    if (!k.empty()) out.push_back(k);
  }
  return out;
}

bool containsEnough(const std::string& a, const std::string& b) {
  auto ra = runes(a), rb = runes(b);
  const auto& shorter = ra.size() <= rb.size() ? ra : rb;
  const std::string& s = ra.size() <= rb.size() ? a : b;
  const std::string& other = ra.size() <= rb.size() ? b : a;
  bool wide = std::any_of(shorter.begin(), shorter.end(), [](char32_t c) { return c >= 0x2E80; });
  if (shorter.size() < (wide ? 2u : 3u)) return false;
  return other.find(s) != std::string::npos;
}

CategoryResult single(const std::string& id) {
  return {.Category = id, .How = "local", .Status = "ok", .Detail = id + "（库里只有这一个分类）"};
}

}  // namespace

std::shared_ptr<const classify::Model> Collector::Classifier(library::Library& lib) {
  auto model = cls_.Get(lib.Version(), [&]() -> Result<std::vector<classify::Doc>> {
    auto all = TRY(lib.All());
    std::vector<classify::Doc> docs;
    docs.reserve(all.size());
    for (auto& a : all)
      docs.push_back({.category = a.Category, .title = a.Title, .summary = a.Summary, .tags = a.Tags,
                      .author = a.Author, .source = a.Source});
    return docs;
  });
  return model;
}

CategoryResult Categorize(Collector& col, const Context& ctx, library::Library& lib, summarize::Completer* model,
                          const CategorizeInput& in) {
  std::vector<library::Category> cats;
  if (auto r = lib.Categories()) cats = std::move(*r);

  if (!trim(in.Manual).empty()) {
    std::string t = trim(in.Manual), id;
    std::string ft = textutil::runes::Lower(t);
    for (const auto& c : cats)
      if (textutil::runes::Lower(c.ID) == ft || (!c.Name.empty() && textutil::runes::Lower(c.Name) == ft)) {
        id = c.ID;
        break;
      }
    if (id.empty()) id = t;
    for (const auto& c : cats)
      if (c.ID == id) return {.Category = id, .How = "manual", .Status = "ok", .Detail = id + "（你指定）"};
    id = library::SanitizeCategory(t);
    return {.Category = id, .Name = t != id ? t : "", .How = "manual", .Status = "ok", .Detail = id + "（你指定，新分类）"};
  }

  std::vector<library::Category> live;
  int64_t total = 0;
  for (const auto& c : cats)
    if (c.Count > 0) {
      live.push_back(c);
      total += c.Count;
    }
  auto isLive = [&](const std::string& id) {
    return std::any_of(live.begin(), live.end(), [&](const auto& c) { return c.ID == id; });
  };
  std::string text = trim(in.Text).empty() ? trim(in.Summary) : trim(in.Text);
  auto m = col.Classifier(lib);
  bool usable = m && m->Usable();
  classify::Prediction p;
  if (usable) p = m->Predict(in.Title, text, in.Tags, in.Author, in.Source);
  col.log().Debug("classifier prediction", {{"job", in.JobID}, {"usable", usable}, {"category", p.category},
                                            {"confident", p.confident}, {"novel", p.novel},
                                            {"live_categories", static_cast<int64_t>(live.size())}, {"articles", total}});
  if (usable && p.confident && isLive(p.category))
    return {.Category = p.category, .How = "local", .Status = "ok", .Detail = p.category + "（本地分类器）"};

  auto fallback = [&](const std::string& s) -> CategoryResult {
    if (usable && isLive(p.category))
      return {.Category = p.category, .How = "fallback", .Status = "warn",
              .Detail = fmt::format("{}（没把握，暂放）{}", p.category, s),
              .Warning = fmt::format("分类没把握，暂放入「{}」，可在笔记库里调整", p.category)};
    if (live.size() == 1) return single(live[0].ID);
    return {.Category = "uncategorized", .How = "default", .Status = "ok",
            .Detail = std::string("uncategorized（") + (usable ? "和已有的分类都对不上" : "库里还没有足够的分类样本") + "）" + s};
  };

  if (!in.Cfg.collect.classifyLlmFallback || !model) return fallback("");

  int64_t cap = in.Cfg.collect.CategoryCap();
  int64_t limit = std::min<int64_t>(total / 4 + 4, cap);
  bool wantNew = (!live.empty() && usable) ? p.novel : true;
  int64_t n = static_cast<int64_t>(live.size());
  bool allowNew = wantNew && n < limit && in.Cfg.collect.AutoCategory();
  std::string note = (wantNew && n >= limit && in.Cfg.collect.AutoCategory())
                         ? fmt::format("；分类已有 {} 个，到了上限 {}，不再新建", n, limit)
                         : "";
  if (live.empty() && !allowNew) return fallback(note);
  if (live.size() == 1 && !allowNew) return single(live[0].ID);

  classify::ChooseInput ci{.title = in.Title, .summary = in.Summary, .tags = in.Tags, .allowNew = allowNew,
                           .cap = static_cast<int>(limit), .jobId = in.JobID, .log = col.log()};
  auto top = lib.CategoryTopTags(5);
  for (const auto& c : live) {
    classify::CategoryInfo info{.id = c.ID, .name = c.Name, .description = c.Description,
                                .count = static_cast<int>(c.Count)};
    if (top)
      if (auto it = top->find(c.ID); it != top->end()) info.tags = it->second;
    ci.categories.push_back(std::move(info));
  }
  if (usable) {
    for (const auto& c : p.top) ci.hints.push_back(c.category);
    for (const auto& nb : p.neighbors)
      if (nb.score >= 0.05) ci.examples.push_back({nb.title, nb.category});
  }
  auto chosen = classify::Choose(ctx, *model, ci);
  CategoryResult out;
  if (!chosen.status) {
    out = fallback("");
    out.Warning = "模型分类失败（" + textutil::Truncate(trim(chosen.status.error().Message()), 80) + "）";
    if (out.How == "fallback" || out.How == "default")
      out.Warning += fmt::format("，暂放入「{}」，可在笔记库里调整", out.Category);
    out.Status = "warn";
  } else if (!chosen.choice.category.empty()) {
    const auto& id = chosen.choice.category;
    out = {.Category = id, .How = "llm", .Status = "ok", .Detail = id + "（模型判断）" + note};
  } else if (chosen.choice.proposal) {
    const auto& pr = *chosen.choice.proposal;
    std::string raw = trim(pr.id).empty() ? trim(pr.name) : trim(pr.id);
    std::string id = library::SanitizeCategory(raw);
    std::string name = textutil::Truncate(textutil::Squash(pr.name), 20);
    std::string desc = textutil::Truncate(textutil::Squash(pr.description), 80);
    std::string shown = trim(name).empty() ? id : name;
    if (id.empty() || id == "uncategorized") {
      out = {.Category = "uncategorized", .How = "default", .Status = "ok",
             .Detail = "uncategorized（模型给的新分类名不能用）" + note};
    } else {
      std::string similar;
      auto keys = keysOf({id, name});
      for (const auto& c : cats) {
        for (const auto& ck : keysOf({c.ID, c.Name})) {
          for (const auto& pk : keys)
            if (pk == ck || containsEnough(pk, ck)) similar = c.ID;
          if (!similar.empty()) break;
        }
        if (!similar.empty()) break;
      }
      if (!similar.empty())
        out = {.Category = similar, .How = "llm", .Status = "ok",
               .Detail = fmt::format("{}（模型想新建「{}」，已并入相近的已有分类）", similar, shown) + note};
      else
        out = {.Category = id, .Name = name, .Description = desc, .How = "created", .Status = "ok",
               .Detail = fmt::format("新建分类「{}」（{}）", shown, id) + note};
    }
  } else {
    out = fallback(note);
  }
  out.Usage = chosen.choice.usage;
  out.ModelCalls = chosen.choice.modelCalls;
  return out;
}

}  // namespace orvane::collect
