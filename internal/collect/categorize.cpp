// Which category a new article goes into: the user's, the local classifier's when it is sure,
// the model's when one is configured, else a fallback that never fails.
#include <fmt/format.h>

#include <algorithm>

#include "base/clock.h"
#include "base/utf8.h"
#include "classify/choose.h"
#include "collect/internal.h"
#include "collect/pipeline.h"
#include "library/format/tags.h"
#include "library/library.h"
#include "llm/llm.h"
#include "logx/logger.h"
#include "textutil/runes.h"
#include "textutil/text.h"

namespace orvane::collect {
namespace {

// Decodes to code points, so that lengths are counted in characters rather than bytes.
std::u32string Runes(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) out.push_back(utf8::Next(s, i));
  return out;
}

// Reduces names to keys that compare equal whatever their case or separators: "Machine-Learning"
// and "machine learning" both give "machinelearning".
std::vector<std::string> KeysOf(std::initializer_list<std::string_view> texts) {
  std::vector<std::string> out;
  for (auto t : texts) {
    std::string l = textutil::runes::Lower(Trim(t)), k;
    for (size_t i = 0; i < l.size();) {
      size_t start = i;
      char32_t c = utf8::Next(l, i);
      if (c == U' ' || c == U'-' || c == U'/' || c == U'_' || c == U'\u00B7' || c == U'\u3000' || c == U'、')
        continue;
      // Copies the character's whole byte range, since i has already moved past it.
      k.append(l, start, i - start);
    }
    // A blank name gives no key; two empty keys would otherwise compare equal and merge unrelated
    // categories.
    if (!k.empty()) out.push_back(k);
  }
  return out;
}

// True when the shorter key lies inside the longer one and is long enough to mean something: three
// characters, or two if at least one is at or above U+2E80. So "ai" does not match "email", while
// "数据" matches "数据库".
bool ContainsEnough(const std::string& a, const std::string& b) {
  auto ra = Runes(a), rb = Runes(b);
  const auto& shorter = ra.size() <= rb.size() ? ra : rb;
  const std::string& s = ra.size() <= rb.size() ? a : b;
  const std::string& other = ra.size() <= rb.size() ? b : a;
  bool wide = std::any_of(shorter.begin(), shorter.end(), [](char32_t c) { return c >= 0x2E80; });
  if (shorter.size() < (wide ? 2u : 3u)) return false;
  return other.find(s) != std::string::npos;
}

// The answer when one category is the only choice; it counts as Local although no prediction was
// made.
CategoryResult Single(const std::string& id) {
  return {.category = id,
          .how = Classifier::Local,
          .status = jobs::StepState::Ok,
          .detail = id + "（库里只有这一个分类）"};
}

}  // namespace

classify::Doc TrainingDoc(const library::TrainingRow& row) {
  return {.category = std::string(row.category),
          .title = std::string(row.title),
          .summary = std::string(row.summary),
          .tags = library::format::DecodeTags(row.tags),
          .author = std::string(row.author),
          .source = std::string(row.source)};
}

// Returns the current model, training first if the library's version moved on. The feed runs
// inside cls_.Get and reports back through the locals it captures, so after Get they tell whether
// a load took place and how it went.
std::shared_ptr<const classify::Model> Collector::Classifier(library::Training& lib) {
  // Stamped on every use as a bare tick count; ReleaseIdle and IdleWait turn it back into a time
  // point.
  classifierUsed_ = std::chrono::steady_clock::now().time_since_epoch().count();
  std::optional<std::chrono::steady_clock::time_point> began;
  std::function<void()> stopWatch;
  bool loaded = false, whole = true;
  int64_t rows = 0;
  // The corpus keeps what it read of every article: after a change of the library only the rows
  // written since are read, and only those it has not met are made into documents.
  auto feed = [&](classify::Corpus& corpus, std::string_view since) -> Result<std::string> {
    began = std::chrono::steady_clock::now();
    std::string version;
    bool fits = true;
    // After the first row that does not fit, the rest of the read is only counted. The count also
    // runs on through a second read, so the logged rows_read covers both.
    auto take = [&](const library::TrainingRow& r) {
      ++rows;
      // Articles nobody sorted yet teach the classifier nothing about the library's categories.
      if (!fits || r.category == kUncategorized || Guessed(r)) return;
      // The raw tag text is enough to recognise a known article; tags are decoded only if the
      // document has to be built.
      fits = corpus.TakeAt(r.seq, r.category, {r.title, r.summary, r.tags, r.author, r.source},
                           [&] { return TrainingDoc(r); });
    };
    // For a partial read the corpus must learn how kept documents moved before changed rows are
    // taken at their new places. A whole read brings every row and needs no moves.
    auto begin = [&](const library::TrainingRead& read) {
      version = read.version;
      whole = read.whole;
      if (whole) return;
      std::vector<classify::Corpus::Move> moves;
      for (const library::RowMove& m : read.moves) moves.push_back({m.gone, m.after, m.by});
      fits = corpus.Revise(moves);
    };
    auto read = lib.EachTrainingRowSince(since, begin, take);
    // Changes that do not fit what the corpus holds are answered by one complete read. If the read
    // was already whole, repeating it would give the same rows, so that case fails below.
    if (read && !fits && !whole) {
      log_.Warn("classifier changes do not fit, reading every article", {{"since", std::string(since)}});
      corpus.Abandon();
      // Without this reset, take would skip every row of the second read.
      fits = true;
      read = lib.EachTrainingRowSince("", begin, take);
    }
    // Reported as a failed load, which leaves the model in use standing instead of training on
    // part of the library.
    if (read && !fits) read = Fail("articles out of catalogue order");
    if (!read) {
      log_.Warn("load articles for classifier", {{"err", read.error()}});
      return Fail(read.error());
    }
    loaded = true;
    // Started once the rows are in, so it watches the training that Get does after the feed
    // returns; it is stopped right after Get.
    stopWatch = logx::Watch(log_, "classifier training", std::chrono::seconds(20), std::chrono::seconds(120),
                            {{"rows", rows}});
    return version;
  };
  // Must come before Get, because the feed asks Guessed about each row.
  ReadGuesses();
  // Held for comparison by pointer: getting the same model back means the load changed nothing in
  // the documents.
  auto before = cls_.Current();
  auto model = cls_.Get([&] { return lib.RowsVersion(); }, feed);
  if (stopWatch) stopWatch();
  // The flag is set only by a load that succeeded, which also guarantees that began has a value.
  if (loaded && model) {
    auto r = model->GetReport();
    log_.Info("classifier trained", {{"docs", r.docs},
                                     {"categories", r.categories},
                                     {"loo_acc", r.looAccuracy},
                                     {"margin", r.margin},
                                     {"coverage", r.coverage},
                                     {"rows_read", rows},
                                     {"whole", whole},
                                     {"kept", model == before},  // the documents were as they had been
                                     {"ms", MillisSince(*began)}});
  }
  return model;
}

namespace {

// The zero byte keeps the two parts apart: category "a" with title "bc" and category "ab" with
// title "c" would otherwise share a key.
std::string GuessKey(std::string_view category, std::string_view title) {
  std::string key(category);
  key.push_back('\0');
  key.append(title);
  return key;
}

}  // namespace

// Remembers where an unsure article was put, so that training does not learn from the classifier's
// own guess. The category is part of the key: once the article is moved elsewhere, the key no
// longer matches and the article counts as a sample.
void Collector::NoteGuess(std::string_view title, std::string_view category) {
  MutexLock lock(guessMu_);
  guesses_.insert(GuessKey(category, title));
}

bool Collector::Guessed(const library::TrainingRow& row) {
  MutexLock lock(guessMu_);
  // The test for emptiness spares building a key for each row when there are no guesses.
  return !guesses_.empty() && guesses_.contains(GuessKey(row.category, row.title));
}

// Loads the guesses of earlier jobs once per collector. The lock is held during the query, so a
// second caller waits until the guesses are there. The flag is set first, so a failed read is
// logged and not repeated.
void Collector::ReadGuesses() {
  MutexLock lock(guessMu_);
  if (std::exchange(guessesRead_, true) || !d_.db) return;
  // The enum needs its namespace here, since inside the class the plain name means the member
  // function.
  auto results = d_.db->ResultsClassifiedBy(ClassifierName(collect::Classifier::Fallback));
  if (!results) {
    log_.Warn("read classifier guesses", {{"err", results.error()}});
    return;
  }
  for (const store::JobResult& r : *results) guesses_.insert(GuessKey(r.category, r.title));
}

// Drops the model once it has gone unused for the quiet period; returns true only if there was one
// to drop.
bool Collector::ReleaseIdle(std::chrono::steady_clock::duration quiet) {
  auto used =
      std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(classifierUsed_.load()));
  if (std::chrono::steady_clock::now() - used < quiet) return false;
  return cls_.Release();
}

// How long to wait until ReleaseIdle is worth calling again; with no model held there is nothing
// to time, so the longest wait is given.
std::chrono::steady_clock::duration Collector::IdleWait(std::chrono::steady_clock::duration quiet,
                                                        std::chrono::steady_clock::duration longest) {
  if (!cls_.Current()) return longest;
  auto used =
      std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(classifierUsed_.load()));
  // The extra second puts the wake-up past the deadline, not just short of it: with a quiet period
  // of 10 minutes and a last use 4 minutes ago, the wait is 6 minutes and 1 second.
  auto due = used + quiet - std::chrono::steady_clock::now() + std::chrono::seconds(1);
  // An overdue model gives a negative wait, raised here to one second. The longest wait must be no
  // shorter than that, or std::clamp is undefined.
  return std::clamp<std::chrono::steady_clock::duration>(due, std::chrono::seconds(1), longest);
}

// These words are also matched against stored job results: ReadGuesses looks up "fallback", so
// changing it would lose the guesses already recorded.
std::string_view ClassifierName(Classifier how) {
  switch (how) {
    case Classifier::Manual:
      return "manual";
    case Classifier::Local:
      return "local";
    case Classifier::Model:
      return "llm";
    case Classifier::Created:
      return "created";
    case Classifier::Fallback:
      return "fallback";
    case Classifier::Default:
      break;
  }
  return "default";
}

namespace {

// The category the user named: an existing one by its identifier or name, else a new one.
CategoryResult ManualChoice(const std::vector<library::Category>& cats, const std::string& manual) {
  std::string t = Trim(manual), id;
  std::string ft = textutil::runes::Lower(t);
  // Case is ignored and the first match wins; the category's own spelling of its id is what gets
  // used.
  for (const auto& c : cats)
    if (textutil::runes::Lower(c.id) == ft || (!c.name.empty() && textutil::runes::Lower(c.name) == ft)) {
      id = c.id;
      break;
    }
  if (id.empty()) id = t;
  for (const auto& c : cats)
    if (c.id == id)
      return {.category = id,
              .how = Classifier::Manual,
              .status = jobs::StepState::Ok,
              .detail = id + "（你指定）"};
  // The id may differ from what the user typed; the typed text is then kept as the display name,
  // and otherwise the name stays empty.
  id = library::SanitizeCategory(t);
  return {.category = id,
          .name = t != id ? t : "",
          .how = Classifier::Manual,
          .status = jobs::StepState::Ok,
          .detail = id + "（你指定，新分类）"};
}

// What the local classifier made of the article, beside the categories that hold articles.
struct LocalGuess {
  std::vector<library::Category> live;  // categories with articles, uncategorized aside
  int64_t total = 0;                    // their articles
  bool usable = false;                  // the classifier could predict
  classify::Prediction p;

  // False for uncategorized, which the list leaves out, and for a category the classifier learned
  // that holds no articles now.
  bool IsLive(const std::string& id) const {
    return std::any_of(live.begin(), live.end(), [&](const auto& c) { return c.id == id; });
  }
};

// Gathers what the later steps decide on. Asking for the classifier may train it first, so this
// call can be slow.
LocalGuess GuessLocally(Collector& col, library::Training& lib, const std::vector<library::Category>& cats,
                        const CategorizeInput& in) {
  LocalGuess g;
  for (const auto& c : cats)
    if (c.count > 0 && c.id != kUncategorized) {
      g.live.push_back(c);
      g.total += c.count;
    }
  // The full text is preferred; the summary stands in only when the text is blank.
  std::string text = Trim(in.text).empty() ? Trim(in.summary) : Trim(in.text);
  auto m = col.Classifier(lib);
  g.usable = m && m->Usable();
  // Without a usable model the prediction keeps its default values, so readers check usable first.
  if (g.usable) g.p = m->Predict(in.title, text, in.tags, in.author, in.source);
  col.Log().Debug("classifier prediction", {{"job", in.jobID},
                                            {"usable", g.usable},
                                            {"category", g.p.category},
                                            {"confident", g.p.confident},
                                            {"novel", g.p.novel},
                                            {"live_categories", static_cast<int64_t>(g.live.size())},
                                            {"articles", g.total}});
  return g;
}

// A category as the user sees it in the library: its name, else its id.
std::string ShownName(const std::vector<library::Category>& cats, std::string_view id) {
  for (const auto& c : cats)
    if (c.id == id && !c.name.empty()) return c.name;
  return id == kUncategorized ? "未分类" : std::string(id);
}

// Where an article goes when nothing decided: the classifier's unsure guess, the only category,
// or uncategorized; `s` is added to the detail.
CategoryResult Fallback(const LocalGuess& g, const std::string& s) {
  // An unsure guess comes before the only category, and is marked Fallback so that Categorize
  // records it as a guess.
  if (g.usable && g.IsLive(g.p.category)) {
    std::string shown = ShownName(g.live, g.p.category);
    return {.category = g.p.category,
            .how = Classifier::Fallback,
            .status = jobs::StepState::Warn,
            .detail = fmt::format("{}（没把握，暂放）{}", shown, s),
            .warning = fmt::format("分类没把握，暂放入「{}」，可在笔记库里调整", shown)};
  }
  if (g.live.size() == 1) return Single(g.live[0].id);
  return {.category = "uncategorized",
          .how = Classifier::Default,
          .status = jobs::StepState::Ok,
          .detail = std::string("uncategorized（") +
                    (g.usable ? "和已有的分类都对不上" : "库里还没有足够的分类样本") + "）" + s};
}

// What the model is asked: the live categories with their frequent tags, and the classifier's
// hints and nearest examples.
classify::ChooseInput ModelQuestion(Collector& col, library::Training& lib, const LocalGuess& g,
                                    const CategorizeInput& in, bool allowNew, int64_t limit) {
  classify::ChooseInput ci{.title = in.title,
                           .summary = in.summary,
                           .tags = in.tags,
                           .allowNew = allowNew,
                           .cap = static_cast<int>(limit),
                           .jobID = in.jobID,
                           .log = col.Log()};
  // Tags are an extra: if they cannot be read, the categories are offered without them.
  auto top = lib.CategoryTopTags(5);
  for (const auto& c : g.live) {
    classify::CategoryInfo info{
        .id = c.id, .name = c.name, .description = c.description, .count = static_cast<int>(c.count)};
    if (top)
      if (auto it = top->find(c.id); it != top->end()) info.tags = it->second;
    ci.categories.push_back(std::move(info));
  }
  if (g.usable) {
    for (const auto& c : g.p.top) ci.hints.push_back(c.category);
    // Neighbours scoring under 0.05 have too little in common with the article to serve as
    // examples.
    for (const auto& nb : g.p.neighbors)
      if (nb.score >= 0.05) ci.examples.push_back({nb.title, nb.category});
  }
  return ci;
}

// A new category the model proposed: made safe as a folder name, and merged into an existing
// category whose name is close to it.
CategoryResult ProposedChoice(const classify::NewCategory& pr, const std::vector<library::Category>& cats,
                              const std::string& note) {
  std::string raw = Trim(pr.id).empty() ? Trim(pr.name) : Trim(pr.id);
  std::string id = library::SanitizeCategory(raw);
  std::string name = textutil::Truncate(textutil::Squash(pr.name), 20);
  std::string desc = textutil::Truncate(textutil::Squash(pr.description), 80);
  std::string shown = Trim(name).empty() ? id : name;
  // Checked after sanitizing, which may leave nothing usable, and so that a proposal cannot pass
  // off the reserved id as a new category.
  if (id.empty() || id == "uncategorized") {
    return {.category = "uncategorized",
            .how = Classifier::Default,
            .status = jobs::StepState::Ok,
            .detail = "uncategorized（模型给的新分类名不能用）" + note};
  }
  std::string similar;
  auto keys = KeysOf({id, name});
  // Goes through all categories, also those without articles, and takes the first close one. Both
  // keys of the proposal are held against both of the category, so a proposed "deep learning"
  // joins an existing "learning".
  for (const auto& c : cats) {
    for (const auto& ck : KeysOf({c.id, c.name})) {
      for (const auto& pk : keys)
        if (pk == ck || ContainsEnough(pk, ck)) similar = c.id;
      if (!similar.empty()) break;
    }
    if (!similar.empty()) break;
  }
  // Counts as the model's choice, not a created category, so the proposed name and description are
  // dropped.
  if (!similar.empty())
    return {.category = similar,
            .how = Classifier::Model,
            .status = jobs::StepState::Ok,
            .detail = fmt::format("{}（模型想新建「{}」，已并入相近的已有分类）", similar, shown) + note};
  return {.category = id,
          .name = name,
          .description = desc,
          .how = Classifier::Created,
          .status = jobs::StepState::Ok,
          .detail = fmt::format("新建分类「{}」（{}）", shown, id) + note};
}

// The model's answer made a result: its category, its new one, or the fallback when it failed.
CategoryResult ModelChoice(const classify::ChooseResult& chosen, const LocalGuess& g,
                           const std::vector<library::Category>& cats, const std::string& note) {
  CategoryResult out;
  if (!chosen.status) {
    out = Fallback(g, "");
    // The chooser's verdicts on a reply are plain texts written for the user; a failed call is
    // told in the model client's words, never in a library's or a server's.
    const Error& err = chosen.status.error();
    std::string why = err.Kind() == nullptr && !err.HasCause() ? Trim(err.Message()) : llm::Reason(err);
    // Replaces the fallback's own warning, because the failed call is the cause to show. The place
    // is added only for a guess or uncategorized; a sole category needs no adjusting.
    out.warning = "模型分类失败（" + textutil::Truncate(why, 80) + "）";
    if (out.how == Classifier::Fallback || out.how == Classifier::Default)
      out.warning += fmt::format("，暂放入「{}」，可在笔记库里调整", ShownName(cats, out.category));
    // Some fallbacks report Ok, but a failed model call has to show as a warning.
    out.status = jobs::StepState::Warn;
  } else if (!chosen.choice.category.empty()) {
    const auto& id = chosen.choice.category;
    out = {.category = id,
           .how = Classifier::Model,
           .status = jobs::StepState::Ok,
           .detail = id + "（模型判断）" + note};
  } else if (chosen.choice.proposal) {
    out = ProposedChoice(*chosen.choice.proposal, cats, note);
  } else {
    // A reply that neither picks nor proposes is no failure, so the fallback's own status stands.
    out = Fallback(g, note);
  }
  // Set last, since each branch replaces the whole result; calls that failed are accounted for
  // too.
  out.usage = chosen.choice.usage;
  out.modelCalls = chosen.choice.modelCalls;
  return out;
}

// Tries the deciders from cheapest and surest to costliest: the user's word, a confident local
// prediction, then the model, which is asked only if configured and if there is something to
// choose.
CategoryResult ChooseCategory(Collector& col, const Context& ctx, library::Training& lib,
                              summarize::Completer* model, const CategorizeInput& in) {
  // If the list cannot be read it stays empty, and the article still gets a category.
  std::vector<library::Category> cats;
  if (auto r = lib.Categories()) cats = std::move(*r);

  // Comes before GuessLocally, so a category named by the user never waits for training.
  if (!Trim(in.manual).empty()) return ManualChoice(cats, in.manual);

  LocalGuess g = GuessLocally(col, lib, cats, in);
  if (g.usable && g.p.confident && g.IsLive(g.p.category))
    return {.category = g.p.category,
            .how = Classifier::Local,
            .status = jobs::StepState::Ok,
            .detail = g.p.category + "（本地分类器）"};

  if (!in.cfg.collect.classifyLLMFallback || !model) return Fallback(g, "");

  int64_t cap = in.cfg.collect.CategoryCap();
  // The number of categories allowed grows with the library: 10 articles allow 10 / 4 + 4 = 6, 100
  // allow 29, and never more than the configured cap.
  int64_t limit = std::min<int64_t>(g.total / 4 + 4, cap);
  // With no filled category or no usable classifier, novelty cannot be judged, so a new category
  // is welcome; otherwise only a novel article asks for one.
  bool wantNew = (!g.live.empty() && g.usable) ? g.p.novel : true;
  int64_t n = static_cast<int64_t>(g.live.size());
  bool allowNew = wantNew && n < limit && in.cfg.collect.AutoCategory();
  // Told to the user only when the limit alone stood in the way of a new category.
  std::string note = (wantNew && n >= limit && in.cfg.collect.AutoCategory())
                         ? fmt::format("；分类已有 {} 个，到了上限 {}，不再新建", n, limit)
                         : "";
  // These two cases leave the model nothing to decide, so the call is saved.
  if (g.live.empty() && !allowNew) return Fallback(g, note);
  if (g.live.size() == 1 && !allowNew) return Single(g.live[0].id);

  auto chosen = classify::Choose(ctx, *model, ModelQuestion(col, lib, g, in, allowNew, limit));
  return ModelChoice(chosen, g, cats, note);
}

}  // namespace

CategoryResult Categorize(Collector& col, const Context& ctx, library::Training& lib,
                          summarize::Completer* model, const CategorizeInput& in) {
  auto start = std::chrono::steady_clock::now();
  CategoryResult out = ChooseCategory(col, ctx, lib, model, in);
  // Also covers a guess used after a failed model call. Guessed matches on this title, so the
  // article must be stored under the same one to be kept out of training.
  if (out.how == Classifier::Fallback) col.NoteGuess(in.title, out.category);
  col.Log().Write(out.status == jobs::StepState::Warn ? logx::Level::Warn : logx::Level::Info, "categorized",
                  {{"job", in.jobID},
                   {"category", out.category},
                   {"how", ClassifierName(out.how)},
                   {"model_calls", static_cast<int64_t>(out.modelCalls)},
                   {"ms", MillisSince(start)},
                   {"detail", out.detail},
                   {"warning", out.warning}});
  return out;
}

}  // namespace orvane::collect
