// Note library speed: opening (cold and warm), the first indexing pass, search latency and the
// near-duplicate check, on a generated library of mixed Chinese and English articles.
//
//   library_bench generate N DIR [topical]
//                                  writes a library of N articles into DIR (bench/gen-library);
//                                  topical: a third of each article's words come from words of its
//                                  category, so categories can be learnt as a real library's can
//   library_bench open DIR         cold open (cache removed), first indexing pass, warm open
//   library_bench search DIR [QF]  300 mixed queries, p50/p99/max; writes the queries to QF
//   library_bench query DIR Q N    one query searched N times, p50 and fastest (for profiling)
//   library_bench similar DIR      one new article checked for near duplicates
//   library_bench verify DIR       the best rows and hits of every search query, ranked from the
//                                  frequent-term lists and by scoring every match, compared
//   library_bench reads DIR [N]    list pages, stats and the near-duplicate check, each N times
//                                  (default 15), medians
//   library_bench hotlists DIR     the frequent-term lists built again from the full-text table
//                                  (rolled back), its time and a digest of every list
//   library_bench keys DIR [N]     N near-duplicate checks through the sketch keys and by comparing
//                                  every sketch, compared; the keys' build time (rolled back)
//
// bench/library-vs-rg.sh runs all of them at 10,000 and 50,000 articles next to `rg -l` and
// the I/O floor (`cat` of every file read). Reports; asserts nothing.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "library/cache/hot_terms.h"
#include "library/cache/search_internal.h"
#include "library/format/index.h"
#include "library/format/metadata.h"
#include "library/library.h"
#include "sqlitex/sqlitex.h"
#include "textutil/hash.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane;
using Clock = std::chrono::steady_clock;

// A small deterministic generator, so every run measures the same library.
class Dice {
 public:
  explicit Dice(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return state_ >> 33;
  }
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }
  template <typename T, size_t N>
  const T& Pick(const T (&items)[N]) {
    return items[Below(N)];
  }

 private:
  uint64_t state_;
};

constexpr std::string_view kCategories[] = {"agent-engineering",
                                            "rl-training",
                                            "inference-infra",
                                            "evaluation-benchmark",
                                            "vertical-applications",
                                            "interviews-insights",
                                            "thoughts",
                                            "other-tech",
                                            "旅游",
                                            "uncategorized"};
// Common Han characters; words are pairs and triples of them, so the vocabulary is large
// and, drawn with a skewed distribution, behaves like real text: a few words everywhere, most
// words in few articles.
constexpr std::string_view kHanChars =
    "的一是在不了有和人这中大为上个国我以要他时来用们生到作地于出就分对成会可主发年动同工也能下过子说产种面"
    "而方后多定行学法所民得经十三之进着等部度家电力里如水化高自二理起小物现实加量都两体制机当使点从业本去把"
    "性好应开它合还因由其些然前外天政四日那社义事平形相全表间样与关各重新线内数正心反你明看原又么利比或但质"
    "气第向道命此变条只没结解问意建月公无系军很情者最立代想已通并提直题党程展五果料象员革位入常文总次品式活"
    "设及管特件长求老头基资边流路级少图山统接知较将组见计别她手角期根论运农指几九区强放决西被干做必战先回则"
    "任取据处理府研质模型推训练据缓存并发检索记忆上下文工评测基准部署算力编译子强化奖励策略采样微调蒸馏对齐";
constexpr std::string_view kLatinStems[] = {
    "agent", "transform", "attend", "cache", "laten",  "through", "bench",  "data",   "reward", "polic",
    "gradi", "kernel",    "compil", "shard", "replic", "consens", "prompt", "contex", "memor",  "pipe",
    "serv",  "schedul",   "index",  "query", "token",  "embed",   "vector", "stream", "batch",  "loss",
    "optim", "sampl",     "decod",  "encod", "rout",   "expert",  "quant",  "prun",   "distil", "align"};
constexpr std::string_view kLatinEnds[] = {"", "s", "er", "ing", "ed", "ion", "or", "al", "ity", "ive"};
constexpr std::string_view kGlue[] = {"的", "和", "在", "是", "通过", "对于", "以及", "可以", "需要", "因为"};

// A skewed pick from [0, n): low numbers are far more frequent than high ones.
size_t Skewed(Dice& dice, size_t n) {
  double u = static_cast<double>(dice.Below(1'000'000)) / 1'000'000.0;
  return static_cast<size_t>(static_cast<double>(n) * u * u * u);
}

std::string HanWord(Dice& dice) {
  static const std::vector<std::string> kChars = [] {
    std::vector<std::string> out;
    for (size_t i = 0; i < kHanChars.size(); i += 3) out.emplace_back(kHanChars.substr(i, 3));
    return out;
  }();
  size_t id = Skewed(dice, 20'000);
  std::string word = kChars[id % kChars.size()] + kChars[(id / kChars.size() + id * 7) % kChars.size()];
  if (id % 5 == 0) word += kChars[(id * 13) % kChars.size()];
  return word;
}

std::string LatinWord(Dice& dice) {
  size_t id = Skewed(dice, std::size(kLatinStems) * std::size(kLatinEnds) * 4);
  std::string word = std::string(kLatinStems[id % std::size(kLatinStems)]) +
                     std::string(kLatinEnds[(id / std::size(kLatinStems)) % std::size(kLatinEnds)]);
  if (id >= std::size(kLatinStems) * std::size(kLatinEnds)) word += std::to_string(id % 97);
  return word;
}

// A word of the topic's own: each topic has a few hundred, beyond the shared words' range.
std::string TopicWord(Dice& dice, size_t topic) {
  static const std::vector<std::string> kChars = [] {
    std::vector<std::string> out;
    for (size_t i = 0; i < kHanChars.size(); i += 3) out.emplace_back(kHanChars.substr(i, 3));
    return out;
  }();
  size_t id = 20'000 + topic * 400 + Skewed(dice, 400);
  return kChars[id % kChars.size()] + kChars[(id / kChars.size()) % kChars.size()] +
         kChars[(id * 13) % kChars.size()];
}

// topic: the category whose words a third of the phrase is made of; none for words of all kinds.
std::string Phrase(Dice& dice, size_t words, std::optional<size_t> topic = std::nullopt) {
  std::string out;
  for (size_t i = 0; i < words; ++i) {
    if (topic && dice.Below(3) == 0) {
      out += TopicWord(dice, *topic);
      out += dice.Pick(kGlue);
    } else if (dice.Below(4) == 0) {
      out += " " + LatinWord(dice) + " ";
    } else {
      out += HanWord(dice);
      out += dice.Pick(kGlue);
    }
  }
  return out;
}

std::string ArticleText(Dice& dice, const std::string& title, std::optional<size_t> topic = std::nullopt) {
  std::string md = "# " + title + "\n\n";
  size_t sections = 2 + dice.Below(4);
  for (size_t s = 0; s < sections; ++s) {
    md += fmt::format("## {}\n\n", Phrase(dice, 3, topic));
    size_t paragraphs = 1 + dice.Below(3);
    for (size_t p = 0; p < paragraphs; ++p) md += Phrase(dice, 20 + dice.Below(40), topic) + "。\n\n";
  }
  return md;
}

void Write(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

int Generate(size_t n, const fs::path& root, bool topical) {
  Dice dice(42);
  library::format::Index index = library::format::NewIndex();
  for (size_t i = 0; i < n; ++i) {
    size_t c = dice.Below(std::size(kCategories));
    std::string category(kCategories[c]);
    std::optional<size_t> topic = topical ? std::optional<size_t>(c) : std::nullopt;
    std::string title = fmt::format("{}{}", Phrase(dice, 3, topic), i);
    std::string url = fmt::format("https://site{}.example/p/{}", dice.Below(300), i);
    std::string dir = fmt::format("articles/{}/a{:06d}", category, i);
    std::string text = ArticleText(dice, title, topic);
    std::string summary = Phrase(dice, 12, topic) + "。";
    std::string date = fmt::format("2024-{:02d}-{:02d}", 1 + dice.Below(12), 1 + dice.Below(28));

    library::format::Meta meta;
    meta.title = title;
    meta.author = fmt::format("作者{}", dice.Below(200));
    meta.source = fmt::format("site{}", dice.Below(300));
    meta.originalURL = url;
    meta.url = url;
    meta.category = category;
    meta.directory = dir;
    meta.date = date;
    meta.collectedAt = date;
    meta.wordCount = static_cast<int64_t>(text.size() / 3);
    meta.fileSizeBytes = static_cast<int64_t>(text.size());
    meta.tags = {topic ? TopicWord(dice, *topic) : HanWord(dice), LatinWord(dice)};
    meta.summary = summary;
    Write(root / dir / "article.md", text);
    Write(root / dir / "summary.md", summary + "\n");
    Write(root / dir / "metadata.toml", meta.Marshal());

    index.Append(title, url, category, meta.author, meta.wordCount, dir, date, summary);
    index.AddURLKey(url, dir);
  }
  index.Finalize("2024-12-31");
  Write(root / "collection_index.json", index.Marshal());
  fmt::print("generated {} articles in {}\n", n, root.string());
  return 0;
}

double MillisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::shared_ptr<library::Library> MustOpen(const fs::path& root) {
  auto lib = library::Open(root);
  if (!lib) {
    fmt::print(stderr, "open: {}\n", lib.error().Text());
    std::exit(1);
  }
  return *lib;
}

int OpenBench(const fs::path& root) {
  fs::remove_all(root / ".orvane" / "cache");
  auto start = Clock::now();
  auto lib = MustOpen(root);
  double cold = MillisSince(start);
  start = Clock::now();
  auto st = lib->IndexContent(Context());
  double index = MillisSince(start);
  if (!st) fmt::print(stderr, "index: {}\n", st.error().Text());
  lib->Close();
  lib.reset();

  start = Clock::now();
  lib = MustOpen(root);
  double warm = MillisSince(start);
  fmt::print("open articles={} cold_ms={:.1f} first_index_ms={:.1f} warm_ms={:.1f}\n", lib->All()->size(),
             cold, index, warm);
  return 0;
}

std::vector<std::string> Queries() {
  Dice dice(7);
  std::vector<std::string> out;
  for (int i = 0; i < 300; ++i) {
    switch (i % 5) {
      case 0:
        out.push_back(HanWord(dice));
        break;
      case 1:
        out.push_back(LatinWord(dice));
        break;
      case 2:
        out.push_back(HanWord(dice) + " " + LatinWord(dice));
        break;
      case 3:
        out.push_back(HanWord(dice) + HanWord(dice));
        break;
      default:
        out.push_back(LatinWord(dice) + " " + LatinWord(dice));
        break;
    }
  }
  return out;
}

double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  size_t at = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[at];
}

int SearchBench(const fs::path& root, const char* queryFile) {
  auto lib = MustOpen(root);
  if (auto st = lib->IndexContent(Context()); !st) fmt::print(stderr, "index: {}\n", st.error().Text());
  auto queries = Queries();
  if (queryFile) {
    std::ofstream out(queryFile);
    for (const auto& q : queries) out << q << "\n";
  }
  std::vector<double> ms;
  size_t hits = 0;
  for (const auto& q : queries) {
    auto start = Clock::now();
    auto found = lib->Search(q, "", 10);
    ms.push_back(MillisSince(start));
    if (found) hits += found->size();
  }
  fmt::print("search articles={} queries={} hits={} p50_ms={:.2f} p99_ms={:.2f} max_ms={:.2f}\n",
             lib->All()->size(), queries.size(), hits, Percentile(ms, 0.5), Percentile(ms, 0.99),
             Percentile(ms, 1.0));
  std::vector<size_t> order(queries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ms[a] > ms[b]; });
  for (size_t i = 0; i < 3 && i < order.size(); ++i) {
    fmt::print("  slow query {:?} ms={:.2f}\n", queries[order[i]], ms[order[i]]);
  }
  return 0;
}

// One query ranked repeatedly, for profiling.
int QueryBench(const fs::path& root, const std::string& query, int times) {
  auto lib = MustOpen(root);
  std::vector<double> ms;
  size_t hits = 0;
  for (int i = 0; i < times; ++i) {
    auto start = Clock::now();
    auto found = lib->Search(query, "", 10);
    ms.push_back(MillisSince(start));
    if (found) hits = found->size();
  }
  fmt::print("query {:?} hits={} p50_ms={:.2f} min_ms={:.2f}\n", query, hits, Percentile(ms, 0.5),
             Percentile(ms, 0));
  return 0;
}

int SimilarBench(const fs::path& root) {
  auto lib = MustOpen(root);
  if (auto st = lib->IndexContent(Context()); !st) fmt::print(stderr, "index: {}\n", st.error().Text());
  Dice dice(99);
  std::string text = ArticleText(dice, "新文章");
  auto start = Clock::now();
  auto similar = lib->FindSimilar("新文章", "作者1", text);
  fmt::print("similar articles={} matches={} ms={:.2f}\n", lib->All()->size(), similar.size(),
             MillisSince(start));
  return 0;
}

// Ranks every benchmark query both ways and compares the rows (ids and exact scores) and the
// hits (articles, order, scores, snippets); prints each difference and a summary line.
int VerifyBench(const fs::path& root) {
  auto lib = MustOpen(root);
  if (auto st = lib->IndexContent(Context()); !st) fmt::print(stderr, "index: {}\n", st.error().Text());
  auto conn = sqlitex::Conn::Open("file:" + (root / ".orvane" / "cache" / "index.db").string() + "?mode=ro");
  if (!conn) {
    fmt::print(stderr, "open cache: {}\n", conn.error().Text());
    return 1;
  }
  constexpr int64_t kHits = 10;
  size_t differ = 0;
  double fastMs = 0;
  double fullMs = 0;
  std::vector<std::pair<double, std::string>> slow;
  for (const auto& q : Queries()) {
    auto terms = library::cache::SplitTerms(q);
    auto start = Clock::now();
    auto fast = library::cache::RankRows(*conn, terms, library::cache::kRowsPerHit * kHits,
                                         library::cache::Ranking::Best);
    slow.emplace_back(MillisSince(start), q);
    fastMs += slow.back().first;
    start = Clock::now();
    auto full = library::cache::RankRows(*conn, terms, library::cache::kRowsPerHit * kHits,
                                         library::cache::Ranking::EveryMatch);
    fullMs += MillisSince(start);
    if (!fast || !full) {
      fmt::print("query {:?}: error\n", q);
      ++differ;
      continue;
    }
    bool same = fast->size() == full->size();
    for (size_t i = 0; same && i < fast->size(); ++i) {
      const auto& a = (*fast)[i];
      const auto& b = (*full)[i];
      same = a.articleID == b.articleID && a.ord == b.ord && a.score == b.score;
    }
    auto hitsA =
        library::cache::HitsOf(*conn, *fast, terms, "", kHits).value_or(std::vector<library::SearchHit>{});
    auto hitsB =
        library::cache::HitsOf(*conn, *full, terms, "", kHits).value_or(std::vector<library::SearchHit>{});
    same = same && hitsA.size() == hitsB.size();
    for (size_t i = 0; same && i < hitsA.size(); ++i) {
      same = hitsA[i].article.id == hitsB[i].article.id && hitsA[i].score == hitsB[i].score &&
             hitsA[i].snippet == hitsB[i].snippet;
    }
    if (!same) {
      ++differ;
      fmt::print("query {:?}: rows {} vs {} differ\n", q, fast->size(), full->size());
    }
  }
  fmt::print("verify articles={} queries={} differ={} best_ms={:.1f} every_match_ms={:.1f}\n",
             lib->All()->size(), Queries().size(), differ, fastMs, fullMs);
  std::sort(slow.rbegin(), slow.rend());
  for (size_t i = 0; i < 5 && i < slow.size(); ++i) {
    fmt::print("  slow ranking {:?} ms={:.2f}\n", slow[i].second, slow[i].first);
  }
  return differ == 0 ? 0 : 1;
}

// The cache database of the library at root, indexed first; none (the failure printed) when it
// cannot be opened.
std::optional<sqlitex::Conn> IndexedCache(const fs::path& root) {
  {
    auto lib = MustOpen(root);
    if (auto st = lib->IndexContent(Context()); !st) fmt::print(stderr, "index: {}\n", st.error().Text());
  }
  auto conn = sqlitex::Conn::Open("file:" + (root / ".orvane" / "cache" / "index.db").string());
  if (!conn) {
    fmt::print(stderr, "open cache: {}\n", conn.error().Text());
    return std::nullopt;
  }
  return std::move(*conn);
}

// Builds the frequent-term lists of an indexed library again, inside a transaction that is
// rolled back, and prints the time and a digest of every row of the lists, so two builds of
// the program can be compared for speed and for lists that are byte for byte the same.
int HotListsBench(const fs::path& root) {
  auto conn = IndexedCache(root);
  if (!conn) return 1;
  auto tx = sqlitex::Tx::Begin(*conn);
  if (!tx) return 1;
  auto start = Clock::now();
  auto st = library::cache::RebuildHotTerms(*conn);
  double ms = MillisSince(start);
  if (!st) {
    fmt::print(stderr, "rebuild: {}\n", st.error().Text());
    return 1;
  }
  // Hashed as it is read: the lists of a large library run to hundreds of megabytes of text,
  // which would hide the build's own memory.
  textutil::SHA1Stream digest;
  size_t rows = 0;
  for (const char* sql : {"SELECT term, docs FROM hot_terms ORDER BY term",
                          "SELECT term, tf, spill, max_len, max_chunk FROM hot_groups ORDER BY term, tf",
                          "SELECT term, tf, len, chunk FROM hot_postings ORDER BY term, tf, len, chunk",
                          "SELECT term, block, hex(data) FROM hot_blocks ORDER BY term, block"}) {
    auto q = conn->Query(sql);
    if (!q) return 1;
    while (q->Step().value_or(false)) {
      for (int i = 0; i < q->ColumnCount(); ++i) digest.Update(q->Text(i) + "\x1f");
      digest.Update("\n");
      ++rows;
    }
  }
  fmt::print("hotlists rebuild_ms={:.1f} rows={} digest={}\n", ms, rows, digest.Hex());
  return 0;
}

// The reads a user waits on besides search, each repeated so a run gives medians: a list page
// (newest first, one category, by title, one tag, a deep page), the stats and the
// near-duplicate check of a new article.
int ReadsBench(const fs::path& root, int times) {
  auto lib = MustOpen(root);
  if (auto st = lib->IndexContent(Context()); !st) fmt::print(stderr, "index: {}\n", st.error().Text());
  auto timed = [&](auto&& fn) {
    std::vector<double> ms;
    for (int i = 0; i < times; ++i) {
      auto start = Clock::now();
      fn();
      ms.push_back(MillisSince(start));
    }
    return Percentile(ms, 0.5);
  };
  auto list = [&](library::ListQuery q) {
    return timed([&] {
      auto page = lib->List(q);
      if (!page) fmt::print(stderr, "list: {}\n", page.error().Text());
    });
  };
  Dice dice(99);
  std::string text = ArticleText(dice, "新文章");
  double newest = list({});
  double category = list({.category = "rl-training"});
  double title = list({.sort = "title"});
  std::string tag = lib->TagVocabulary(1).empty() ? "" : lib->TagVocabulary(1)[0].key;
  double byTag = list({.tag = tag});
  double deep = list({.offset = 20'000, .limit = 100});
  double stats = timed([&] {
    if (auto s = lib->GetStats(); !s) fmt::print(stderr, "stats: {}\n", s.error().Text());
  });
  double similar = timed([&] { (void)lib->FindSimilar("新文章", "作者1", text); });
  fmt::print(
      "reads articles={} list_ms={:.2f} list_category_ms={:.2f} list_title_ms={:.2f} list_tag_ms={:.2f} "
      "list_deep_ms={:.2f} stats_ms={:.2f} similar_ms={:.2f}\n",
      lib->All()->size(), newest, category, title, byTag, deep, stats, similar);
  return 0;
}

// The near-duplicate check of stored articles' sketches and of edited copies of them (a share of
// their hashes replaced, so scores fall around the threshold), through the sketch keys and by
// comparing every stored sketch: medians of both, the key rows a lookup reads and the candidates
// it compares, every difference in matches or scores, and the time to build every key again
// (rolled back).
int KeysBench(const fs::path& root, int queries) {
  auto conn = IndexedCache(root);
  if (!conn) return 1;
  std::vector<std::vector<uint64_t>> sketches;
  {
    auto st = conn->Query("SELECT data FROM sketches ORDER BY id");
    if (!st) return 1;
    while (st->Step().value_or(false)) sketches.push_back(library::cache::DecodeSketch(st->BlobView(0)));
  }
  if (sketches.empty()) return 1;
  Dice dice(52);
  std::vector<double> keyedMs, scanMs;
  size_t differ = 0, matches = 0, rowsRead = 0, candidates = 0;
  auto postings = conn->Prepare("SELECT sketch FROM sketch_keys WHERE key=?");
  if (!postings) return 1;
  for (int i = 0; i < queries; ++i) {
    std::vector<uint64_t> q = sketches[dice.Below(sketches.size())];
    if (i % 2 == 1) {
      for (auto& h : q) {
        if (dice.Below(100) < 40) h = dice.Next() << 31 ^ dice.Next();
      }
      std::sort(q.begin(), q.end());
      q.erase(std::unique(q.begin(), q.end()), q.end());
      if (q.size() > 128) q.resize(128);
    }
    auto start = Clock::now();
    auto keyed = library::cache::ContentMatches(*conn, q);
    keyedMs.push_back(MillisSince(start));
    start = Clock::now();
    auto scanned = library::cache::ScanContentMatches(*conn, q);
    scanMs.push_back(MillisSince(start));
    if (!keyed || !scanned || *keyed != *scanned) ++differ;
    if (scanned) matches += scanned->size();
    std::map<int64_t, size_t> met;
    std::vector<int64_t> keys = library::cache::SketchKeys(*conn, q).value_or(std::vector<int64_t>{});
    for (int64_t key : keys) {
      postings->Reset();
      (void)postings->BindAll(key);
      while (postings->Step().value_or(false)) ++rowsRead, ++met[postings->Int(0)];
    }
    for (const auto& [id, n] : met) candidates += n >= library::cache::SketchKeyHits();
  }
  double buildMs = 0;
  {
    auto tx = sqlitex::Tx::Begin(*conn);
    if (!tx) return 1;
    auto start = Clock::now();
    (void)library::cache::ClearSketchKeys(*conn);
    while (library::cache::BuildSketchKeysStep(*conn).value_or(false)) {
    }
    buildMs = MillisSince(start);
  }
  fmt::print(
      "keys sketches={} queries={} matches={} differ={} keyed_ms={:.2f} scan_ms={:.2f} rows_read={} "
      "candidates={} build_ms={:.0f}\n",
      sketches.size(), queries, matches, differ, Percentile(keyedMs, 0.5), Percentile(scanMs, 0.5),
      rowsRead / static_cast<size_t>(queries), candidates / static_cast<size_t>(queries), buildMs);
  return differ == 0 ? 0 : 1;
}
}  // namespace

int main(int argc, char** argv) {
  std::string_view cmd = argc > 1 ? argv[1] : "";
  if (cmd == "generate" && (argc == 4 || (argc == 5 && std::string_view(argv[4]) == "topical")))
    return Generate(std::strtoull(argv[2], nullptr, 10), argv[3], argc == 5);
  if (cmd == "open" && argc == 3) return OpenBench(argv[2]);
  if (cmd == "search" && (argc == 3 || argc == 4)) return SearchBench(argv[2], argc == 4 ? argv[3] : nullptr);
  if (cmd == "query" && argc == 5) return QueryBench(argv[2], argv[3], std::atoi(argv[4]));
  if (cmd == "similar" && argc == 3) return SimilarBench(argv[2]);
  if (cmd == "verify" && argc == 3) return VerifyBench(argv[2]);
  if (cmd == "hotlists" && argc == 3) return HotListsBench(argv[2]);
  if (cmd == "keys" && (argc == 3 || argc == 4))
    return KeysBench(argv[2], argc == 4 ? std::atoi(argv[3]) : 40);
  if (cmd == "reads" && (argc == 3 || argc == 4))
    return ReadsBench(argv[2], argc == 4 ? std::atoi(argv[3]) : 15);
  fmt::print(stderr,
             "usage: library_bench generate N DIR [topical] | open DIR | search DIR [QUERYFILE] | query DIR "
             "QUERY N | "
             "similar DIR | "
             "verify DIR | reads DIR [N] | hotlists DIR | keys DIR [N]\n");
  return 2;
}
