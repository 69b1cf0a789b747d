#include <algorithm>
#include <cmath>
#include <numeric>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "classify/classify.h"
#include "textutil/runes.h"
#include "textutil/text.h"

namespace orvane::classify {

namespace runes = textutil::runes;

namespace {

constexpr double kTitleWeight = 3, kSummaryWeight = 1, kTagWeight = 2, kAuthorWeight = 2, kSourceWeight = 2;
constexpr double kInitialThreshold = 0.06;
constexpr double kMaxDocShare = 0.4;
constexpr double kTargetPrecision = 0.92;
constexpr double kFallbackMargin = 0.12;
constexpr double kMinConfidentScore = 0.08;
constexpr int kMinObservations = 5;
constexpr size_t kTopCandidates = 3, kNeighbors = 5;

// Weighted term counts of one document, keyed by term text.
class Counter {
 public:
  void AddTokens(std::string_view text, double weight) {
    for (std::string& t : textutil::Tokens(text)) counts_[std::move(t)] += weight;
  }
  // A name is one term however many words it has.
  void AddName(std::string_view prefix, std::string_view name, double weight) {
    std::string_view trimmed = runes::TrimSpace(name);
    if (trimmed.empty()) return;
    counts_[std::string(prefix) + runes::Lower(trimmed)] += weight;
  }
  std::unordered_map<std::string, double>& counts() { return counts_; }

 private:
  std::unordered_map<std::string, double> counts_;
};

Counter DocCounts(std::string_view title, std::string_view summary, const std::vector<std::string>& tags,
                  std::string_view author, std::string_view source) {
  Counter c;
  c.AddTokens(title, kTitleWeight);
  c.AddTokens(summary, kSummaryWeight);
  for (const std::string& tag : tags) c.AddTokens(tag, kTagWeight);
  c.AddName("@a:", author, kAuthorWeight);
  c.AddName("@s:", source, kSourceWeight);
  return c;
}

// A sparse vector: term ids ascending.
struct Entry {
  uint32_t term;
  double weight;
};
using SparseVec = std::vector<Entry>;

// (1 + ln count) × idf per weighted term, scaled to unit length; empty when nothing weighs.
SparseVec Vectorize(std::vector<std::pair<uint32_t, double>>& counts, const std::vector<double>& idf) {
  std::sort(counts.begin(), counts.end());
  SparseVec v;
  v.reserve(counts.size());
  double squares = 0;
  for (auto [term, count] : counts) {
    double w = (1 + std::log(count)) * idf[term];
    v.push_back({term, w});
    squares += w * w;
  }
  if (squares <= 0) return {};
  double scale = 1 / std::sqrt(squares);
  for (Entry& e : v) e.weight *= scale;
  return v;
}

double Dot(const SparseVec& a, const SparseVec& b) {
  double sum = 0;
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i].term < b[j].term) ++i;
    else if (a[i].term > b[j].term) ++j;
    else sum += a[i++].weight * b[j++].weight;
  }
  return sum;
}

// Rows of (index, weight) per term: which categories or documents hold a term.
struct Postings {
  std::vector<uint32_t> offsets;  // terms + 1
  std::vector<uint32_t> index;
  std::vector<double> weight;

  template <typename Rows>
  static Postings Build(size_t terms, const Rows& rows) {
    Postings p;
    p.offsets.assign(terms + 1, 0);
    for (const SparseVec& row : rows)
      for (const Entry& e : row) ++p.offsets[e.term + 1];
    std::partial_sum(p.offsets.begin(), p.offsets.end(), p.offsets.begin());
    p.index.resize(p.offsets.back());
    p.weight.resize(p.offsets.back());
    std::vector<uint32_t> fill(p.offsets.begin(), p.offsets.end() - 1);
    for (uint32_t r = 0; r < rows.size(); ++r)
      for (const Entry& e : rows[r]) {
        uint32_t at = fill[e.term]++;
        p.index[at] = r;
        p.weight[at] = e.weight;
      }
    return p;
  }
};

}  // namespace

struct Model::Impl {
  std::unordered_map<std::string, uint32_t> terms;  // weighted terms only
  std::vector<double> idf;                          // by term id
  std::vector<std::string> catIds;                  // ascending byte order
  std::vector<SparseVec> catSums;                   // sum of the unit vectors of each category
  std::vector<double> catNorm2;
  std::vector<int> catDocs;
  Postings byCategory;
  struct DocRef {
    std::string title;
    uint32_t category;
    std::vector<std::string> tags;
  };
  std::vector<DocRef> docs;
  std::vector<SparseVec> vecs;
  Postings byDoc;

  SparseVec VectorOf(Counter& c) const {
    std::vector<std::pair<uint32_t, double>> counts;
    for (auto& [term, count] : c.counts())
      if (auto it = terms.find(term); it != terms.end()) counts.emplace_back(it->second, count);
    return Vectorize(counts, idf);
  }

  // The dot product of v with every category's sum.
  void CategoryDots(const SparseVec& v, std::vector<double>& dots) const {
    dots.assign(catIds.size(), 0);
    for (const Entry& e : v)
      for (uint32_t k = byCategory.offsets[e.term]; k < byCategory.offsets[e.term + 1]; ++k)
        dots[byCategory.index[k]] += e.weight * byCategory.weight[k];
  }

  // Candidates best first (equal scores by category id). With leftOut set, v is that training
  // document's own vector and its category's centroid is taken without it.
  struct Scored {
    uint32_t category;
    double score;
  };
  void Score(const SparseVec& v, std::optional<uint32_t> leftOut, std::vector<double>& dots,
             std::vector<Scored>& out) const {
    CategoryDots(v, dots);
    out.clear();
    double self = leftOut ? Dot(v, v) : 0;
    for (uint32_t c = 0; c < catIds.size(); ++c) {
      double dot = dots[c], norm = catNorm2[c];
      if (leftOut && *leftOut == c) {
        if (catDocs[c] <= 1) continue;
        norm = catNorm2[c] - 2 * dots[c] + self;
        dot = dots[c] - self;
      }
      if (norm > 0) out.push_back({c, dot / std::sqrt(norm)});
    }
    // catIds ascend, so a stable sort leaves equal scores in id order.
    std::stable_sort(out.begin(), out.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
  }

  std::vector<Neighbor> Neighbors(const SparseVec& v, size_t k) const {
    std::vector<double> acc(docs.size(), 0);
    std::vector<uint32_t> touched;
    for (const Entry& e : v)
      for (uint32_t p = byDoc.offsets[e.term]; p < byDoc.offsets[e.term + 1]; ++p) {
        uint32_t d = byDoc.index[p];
        if (acc[d] == 0) touched.push_back(d);
        acc[d] += e.weight * byDoc.weight[p];
      }
    std::vector<std::pair<double, uint32_t>> hits;
    for (uint32_t d : touched)
      if (acc[d] > 0) hits.emplace_back(acc[d], d);
    size_t keep = std::min(k, hits.size());
    std::partial_sort(hits.begin(), hits.begin() + static_cast<long>(keep), hits.end(),
                      [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<Neighbor> out;
    for (size_t i = 0; i < keep; ++i) {
      const DocRef& ref = docs[hits[i].second];
      out.push_back({ref.title, catIds[ref.category], hits[i].first, ref.tags});
    }
    return out;
  }
};

namespace detail {

Calibration Calibrate(const std::vector<Obs>& obs, int docs, int categories) {
  Calibration cal;
  cal.report = {.docs = docs, .categories = categories, .novelty = cal.novelty};
  if (obs.empty()) return cal;
  size_t count = obs.size();

  // Novelty: the 5th percentile of the best scores, kept within 0.03 … 0.1.
  std::vector<double> scores;
  scores.reserve(count);
  for (const Obs& o : obs) scores.push_back(o.score);
  std::sort(scores.begin(), scores.end());
  double novelty = scores[static_cast<size_t>(0.05 * static_cast<double>(count - 1))];
  cal.novelty = std::min(std::max(novelty, 0.03), 0.1);
  cal.report.novelty = cal.novelty;

  size_t correct = 0;
  for (const Obs& o : obs) correct += o.correct;
  cal.report.looAccuracy = static_cast<double>(correct) / static_cast<double>(count);

  // The smallest margin at which predictions are right often enough. The threshold is a running
  // sum of 0.01 steps, so it carries the rounding of each addition: the seventh step is
  // 0.060000000000000005, and the step that would be 0.3 lies just above it and is not tried.
  auto countAt = [&](double t, size_t& n, size_t& k) {
    n = k = 0;
    for (const Obs& o : obs)
      if (o.margin >= t) {
        ++n;
        k += o.correct;
      }
  };
  for (double t = 0; t <= 0.3; t += 0.01) {
    size_t n, k;
    countAt(t, n, k);
    if (n < kMinObservations) break;
    double precision = static_cast<double>(k) / static_cast<double>(n);
    if (precision >= kTargetPrecision) {
      cal.margin = t;
      cal.report.margin = t;
      cal.report.precision = precision;
      cal.report.coverage = static_cast<double>(n) / static_cast<double>(count);
      return cal;
    }
  }
  cal.margin = kFallbackMargin;
  cal.report.margin = kFallbackMargin;
  size_t n, k;
  countAt(kFallbackMargin, n, k);
  if (n > 0) {
    cal.report.precision = static_cast<double>(k) / static_cast<double>(n);
    cal.report.coverage = static_cast<double>(n) / static_cast<double>(count);
  }
  return cal;
}

}  // namespace detail

Model Model::Train(const std::vector<Doc>& docs) {
  Model m;
  auto impl = std::make_shared<Impl>();
  size_t total = docs.size();
  if (total == 0) {
    m.impl_ = impl;
    return m;
  }

  // Intern every term and count the documents that hold it.
  std::unordered_map<std::string, uint32_t> seen;
  std::vector<uint32_t> df;
  std::vector<std::vector<std::pair<uint32_t, double>>> counts(total);
  for (size_t i = 0; i < total; ++i) {
    const Doc& d = docs[i];
    Counter c = DocCounts(d.title, d.summary, d.tags, d.author, d.source);
    counts[i].reserve(c.counts().size());
    for (auto& [term, count] : c.counts()) {
      auto [it, added] = seen.try_emplace(term, static_cast<uint32_t>(df.size()));
      if (added) df.push_back(0);
      ++df[it->second];
      counts[i].emplace_back(it->second, count);
    }
  }

  // Terms of a single document, or of more than 40 % of them, carry no weight. The weighted
  // terms get compact ids in the order of their first appearance.
  std::vector<uint32_t> compact(df.size(), UINT32_MAX);
  double maxDF = kMaxDocShare * static_cast<double>(total);
  for (uint32_t t = 0; t < df.size(); ++t) {
    if (df[t] < 2 || static_cast<double>(df[t]) > maxDF) continue;
    compact[t] = static_cast<uint32_t>(impl->idf.size());
    impl->idf.push_back(std::log(static_cast<double>(total + 1) / static_cast<double>(df[t] + 1)) + 1);
  }
  for (auto& [term, id] : seen)
    if (compact[id] != UINT32_MAX) impl->terms.emplace(term, compact[id]);
  seen.clear();

  // Category ids in byte order give candidates their tie order.
  std::vector<std::string> ids;
  for (const Doc& d : docs) ids.push_back(d.category);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  impl->catIds = ids;
  std::unordered_map<std::string, uint32_t> catIndex;
  for (uint32_t c = 0; c < ids.size(); ++c) catIndex.emplace(ids[c], c);

  impl->vecs.resize(total);
  impl->docs.resize(total);
  impl->catDocs.assign(ids.size(), 0);
  std::vector<uint32_t> docCat(total);
  for (size_t i = 0; i < total; ++i) {
    auto& cs = counts[i];
    size_t kept = 0;
    for (auto& [term, count] : cs)
      if (compact[term] != UINT32_MAX) cs[kept++] = {compact[term], count};
    cs.resize(kept);
    impl->vecs[i] = Vectorize(cs, impl->idf);
    cs = {};
    docCat[i] = catIndex.at(docs[i].category);
    ++impl->catDocs[docCat[i]];
    impl->docs[i] = {docs[i].title, docCat[i], docs[i].tags};
  }

  // Category sums, added document by document in training order.
  std::vector<std::vector<uint32_t>> members(ids.size());
  for (uint32_t i = 0; i < total; ++i) members[docCat[i]].push_back(i);
  std::vector<double> scratch(impl->idf.size(), 0);
  std::vector<char> used(impl->idf.size(), 0);
  impl->catSums.resize(ids.size());
  impl->catNorm2.assign(ids.size(), 0);
  for (uint32_t c = 0; c < ids.size(); ++c) {
    std::vector<uint32_t> touched;
    for (uint32_t i : members[c])
      for (const Entry& e : impl->vecs[i]) {
        if (!used[e.term]) {
          used[e.term] = 1;
          touched.push_back(e.term);
        }
        scratch[e.term] += e.weight;
      }
    std::sort(touched.begin(), touched.end());
    SparseVec& sum = impl->catSums[c];
    sum.reserve(touched.size());
    for (uint32_t t : touched) {
      sum.push_back({t, scratch[t]});
      impl->catNorm2[c] += scratch[t] * scratch[t];
      scratch[t] = 0;
      used[t] = 0;
    }
  }
  impl->byCategory = Postings::Build(impl->idf.size(), impl->catSums);
  impl->byDoc = Postings::Build(impl->idf.size(), impl->vecs);

  // Leave-one-out: every document against the centroids without it. The idf table stays as it is.
  std::vector<detail::Obs> obs;
  obs.reserve(total);
  std::vector<double> dots;
  std::vector<Impl::Scored> cands;
  for (size_t i = 0; i < total; ++i) {
    impl->Score(impl->vecs[i], docCat[i], dots, cands);
    if (cands.empty()) continue;
    double margin = cands.size() > 1 ? cands[0].score - cands[1].score : cands[0].score;
    obs.push_back({margin, cands[0].score, cands[0].category == docCat[i]});
  }
  detail::Calibration cal = detail::Calibrate(obs, static_cast<int>(total), static_cast<int>(ids.size()));
  m.margin_ = cal.margin;
  m.novel_ = cal.novelty;
  m.report_ = cal.report;
  m.impl_ = std::move(impl);
  return m;
}

bool Model::Usable() const { return report_.docs >= 12 && impl_ && impl_->catIds.size() >= 2; }

Prediction Model::Predict(std::string_view title, std::string_view text, const std::vector<std::string>& tags,
                          std::string_view author, std::string_view source) const {
  Prediction p;
  if (!Usable()) return p;
  Counter c = DocCounts(title, text, tags, author, source);
  SparseVec v = impl_->VectorOf(c);
  std::vector<double> dots;
  std::vector<Impl::Scored> cands;
  if (!v.empty()) impl_->Score(v, std::nullopt, dots, cands);
  if (v.empty() || cands.empty()) {
    p.novel = true;
    return p;
  }
  p.category = impl_->catIds[cands[0].category];
  p.score = cands[0].score;
  p.margin = cands.size() > 1 ? cands[0].score - cands[1].score : cands[0].score;
  for (size_t i = 0; i < cands.size() && i < kTopCandidates; ++i)
    p.top.push_back({impl_->catIds[cands[i].category], cands[i].score});
  p.confident = p.score >= kMinConfidentScore && p.margin >= margin_;
  p.novel = p.score < novel_;
  p.neighbors = impl_->Neighbors(v, kNeighbors);
  return p;
}

std::string ReportJSON(const Report& r) {
  nlohmann::ordered_json j = {{"docs", r.docs},          {"categories", r.categories}, {"loo_accuracy", r.looAccuracy},
                              {"margin", r.margin},      {"coverage", r.coverage},     {"precision", r.precision},
                              {"novelty", r.novelty}};
  return j.dump();
}

std::shared_ptr<const Model> Cache::Get(const std::string& version, const Loader& load) {
  std::lock_guard train(trainMu_);
  {
    std::lock_guard lock(mu_);
    if (model_ && version_ == version) return model_;
  }
  orvane::Result<std::vector<Doc>> docs = load();
  if (!docs) return Current();
  auto trained = std::make_shared<const Model>(Model::Train(*docs));
  std::lock_guard lock(mu_);
  model_ = trained;
  version_ = version;
  return model_;
}

std::shared_ptr<const Model> Cache::Current() const {
  std::lock_guard lock(mu_);
  return model_;
}

}  // namespace orvane::classify
