#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <numeric>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <utility>

#include "classify/classify.h"
#include "textutil/runes.h"
#include "textutil/text.h"

namespace orvane::classify {

namespace runes = textutil::runes;

namespace {

constexpr double kTitleWeight = 3, kSummaryWeight = 1, kTagWeight = 2, kAuthorWeight = 2, kSourceWeight = 2;
constexpr double kMaxDocShare = 0.4;
constexpr double kTargetPrecision = 0.92;
constexpr double kFallbackMargin = 0.12;
constexpr double kMinConfidentScore = 0.08;
constexpr int kMinObservations = 5;
constexpr size_t kTopCandidates = 3, kNeighbors = 5;
// New documents a corpus reads at once: enough to share over threads, few enough that their
// texts cost little.
constexpr size_t kReadBatch = 4096;

// Calls emit(term, weight) for every weighted occurrence of a term in a document. A name (the
// author, the source) is one term however many words it has.
template <typename Emit>
void EachTerm(std::string_view title, std::string_view summary, const std::vector<std::string>& tags,
              std::string_view author, std::string_view source, Emit&& emit) {
  for (const std::string& t : textutil::Tokens(title)) emit(t, kTitleWeight);
  for (const std::string& t : textutil::Tokens(summary)) emit(t, kSummaryWeight);
  for (const std::string& tag : tags)
    for (const std::string& t : textutil::Tokens(tag)) emit(t, kTagWeight);
  auto name = [&](std::string_view prefix, std::string_view value, double weight) {
    std::string_view trimmed = textutil::TrimSpace(value);
    if (!trimmed.empty()) emit(std::string(prefix) + runes::Lower(trimmed), weight);
  };
  name("@a:", author, kAuthorWeight);
  name("@s:", source, kSourceWeight);
}

// A 64-bit hash of bytes, eight at a time.
uint64_t HashBytes(std::string_view s) {
  uint64_t h = 0x9E3779B97F4A7C15ULL ^ s.size();
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ w) * 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 31;
  }
  uint64_t tail = 0;
  std::memcpy(&tail, s.data() + i, s.size() - i);
  h = (h ^ tail) * 0x94D049BB133111EBULL;
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ULL;
  return h ^ (h >> 32);
}

// Where a term stands in the one order every vector keeps its terms in: by its hash, then by
// its text. The order depends on the terms alone, never on which documents brought them in
// or when, so a training from kept counts sums every vector in the same order, and to the same
// last bit, as a training from scratch.
bool TermBefore(uint64_t hashA, std::string_view a, uint64_t hashB, std::string_view b) {
  return hashA != hashB ? hashA < hashB : a < b;
}

// Term texts to dense ids. Open addressing over one byte arena: training meets millions of
// term occurrences, and a node per string would cost an allocation and a cache miss each.
class TermIDs {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;
  // How full the slots may get: half for the tables a training fills and drops, so the millions
  // of lookups find their term at once; three quarters for those kept from one training to the
  // next (a corpus's terms, a model's), which are looked up far less and held all the while.
  enum class Fill { Half, ThreeQuarters };

  TermIDs() = default;
  explicit TermIDs(Fill fill) : fill_(fill) {}

  // The id of term, adding it when new.
  uint32_t Intern(std::string_view term) { return Intern(term, HashBytes(term)); }
  // The same, given HashBytes(term).
  uint32_t Intern(std::string_view term, uint64_t h) {
    if (!Fits(count_ + 1, slots_.size())) Grow();
    uint64_t prefix = Prefix(term);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.id == kNone) {
        s = {static_cast<uint32_t>(offsets_.size()), static_cast<uint32_t>(term.size()), prefix};
        offsets_.push_back(static_cast<uint32_t>(arena_.size()));
        arena_.append(term);
        ++count_;
        return s.id;
      }
      if (Same(s, term, prefix)) return s.id;
    }
  }
  uint32_t Find(std::string_view term) const {
    if (slots_.empty()) return kNone;
    uint64_t h = HashBytes(term), prefix = Prefix(term);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.id == kNone) return kNone;
      if (Same(s, term, prefix)) return s.id;
    }
  }
  size_t Size() const { return count_; }
  // Room for terms terms without growing.
  void Reserve(size_t terms) {
    size_t size = 1024;
    while (!Fits(terms + 1, size)) size *= 2;
    if (size > slots_.size()) Grow(size);
    offsets_.reserve(terms);
  }
  std::string_view Text(uint32_t id) const {
    uint32_t end = id + 1 < offsets_.size() ? offsets_[id + 1] : static_cast<uint32_t>(arena_.size());
    return std::string_view(arena_).substr(offsets_[id], end - offsets_[id]);
  }

 private:
  // A term of up to 8 bytes is compared in its slot alone, without a trip to the arena.
  struct Slot {
    uint32_t id = kNone;
    uint32_t size = 0;
    uint64_t prefix = 0;  // the first 8 bytes, zero-padded
  };
  bool Fits(size_t terms, size_t size) const {
    return fill_ == Fill::Half ? terms * 2 <= size : terms * 4 <= size * 3;
  }
  static uint64_t Prefix(std::string_view s) {
    uint64_t p = 0;
    std::memcpy(&p, s.data(), std::min<size_t>(8, s.size()));
    return p;
  }
  bool Same(const Slot& s, std::string_view term, uint64_t prefix) const {
    return s.prefix == prefix && s.size == term.size() && (term.size() <= 8 || Text(s.id) == term);
  }
  void Grow() { Grow(slots_.empty() ? 1024 : slots_.size() * 2); }
  void Grow(size_t size) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(size, Slot{});
    mask_ = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.id == kNone) continue;
      size_t i = HashBytes(Text(s.id)) & mask_;
      while (slots_[i].id != kNone) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }

  Fill fill_ = Fill::Half;
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t count_ = 0;
  std::string arena_;
  std::vector<uint32_t> offsets_;
};

// Occurrences (term id, weight) summed per term, ids ascending.
void MergeCounts(std::vector<std::pair<uint32_t, double>>& raw) {
  std::sort(raw.begin(), raw.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  size_t out = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (out > 0 && raw[out - 1].first == raw[i].first)
      raw[out - 1].second += raw[i].second;
    else
      raw[out++] = raw[i];
  }
  raw.resize(out);
}

// A sparse vector: term ids ascending.
struct Entry {
  uint32_t term;
  double weight;
};
using SparseVec = std::vector<Entry>;

// ln count. Counts are sums of the small whole weights of a term's occurrences, so nearly all
// come from a table (filled by std::log itself: the same bits as calling it).
double LogCount(double count) {
  static constexpr int kTableSize = 1024;
  static const std::array<double, kTableSize> kTable = [] {
    std::array<double, kTableSize> t{};
    for (int i = 1; i < kTableSize; ++i) t[i] = std::log(static_cast<double>(i));
    return t;
  }();
  if (count >= 1 && count < kTableSize) {
    auto whole = static_cast<int>(count);
    if (whole == count) return kTable[whole];
  }
  return std::log(count);
}

// (1 + ln count) × idf per weighted term, scaled to unit length; empty when nothing weighs.
SparseVec Vectorize(const std::vector<std::pair<uint32_t, double>>& counts, const std::vector<double>& idf) {
  SparseVec v;
  v.reserve(counts.size());
  double squares = 0;
  for (auto [term, count] : counts) {
    double w = (1 + LogCount(count)) * idf[term];
    v.push_back({term, w});
    squares += w * w;
  }
  if (squares <= 0) return {};
  double scale = 1 / std::sqrt(squares);
  for (Entry& e : v) e.weight *= scale;
  return v;
}

double Dot(std::span<const Entry> a, std::span<const Entry> b) {
  double sum = 0;
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i].term < b[j].term)
      ++i;
    else if (a[i].term > b[j].term)
      ++j;
    else
      sum += a[i++].weight * b[j++].weight;
  }
  return sum;
}

// Rows of (index, weight) per term: which categories hold a term, and with what weight.
struct Postings {
  std::vector<uint32_t> offsets;  // terms + 1
  std::vector<uint32_t> index;
  std::vector<double> weight;

  // From a dense table of terms × rows; zero cells are left out.
  static Postings FromDense(std::span<const double> table, size_t rows) {
    Postings p;
    size_t terms = rows ? table.size() / rows : 0;
    // Sized to fit: a model keeps them for as long as it is in use.
    auto cells =
        static_cast<size_t>(std::count_if(table.begin(), table.end(), [](double w) { return w != 0; }));
    p.index.reserve(cells);
    p.weight.reserve(cells);
    p.offsets.reserve(terms + 1);
    p.offsets.push_back(0);
    for (size_t t = 0; t < terms; ++t) {
      for (size_t r = 0; r < rows; ++r)
        if (double w = table[t * rows + r]; w != 0) {
          p.index.push_back(static_cast<uint32_t>(r));
          p.weight.push_back(w);
        }
      p.offsets.push_back(static_cast<uint32_t>(p.index.size()));
    }
    return p;
  }
};

// A term's summed weight in one document. Counts are sums of small whole weights, exact in a
// float, which halves the biggest array of a training.
struct Count {
  uint32_t term;
  float count;
};

// The term table of a training: what the documents' counts number their terms by.
struct Counted {
  std::span<const uint32_t> df;  // documents holding each term
  std::function<std::string_view(uint32_t)> text;
  std::span<const uint64_t> hashes;  // by term: HashBytes of its text
  std::span<const uint32_t> order;   // every term in term order, when the caller keeps them so
};

// The categories of the training documents: their ids in byte order (which gives candidates
// their tie order) and each document's place among them.
struct Labels {
  std::vector<std::string> ids;
  std::vector<uint32_t> of;

  static Labels From(const std::vector<std::string_view>& labels) {
    std::unordered_map<std::string_view, uint32_t> seen;
    std::vector<std::string> names;
    std::vector<uint32_t> of;
    of.reserve(labels.size());
    for (std::string_view c : labels) {
      auto [it, isNew] = seen.try_emplace(c, static_cast<uint32_t>(names.size()));
      if (isNew) names.emplace_back(c);
      of.push_back(it->second);
    }
    return Sorted(std::move(names), std::move(of));
  }
  // From the distinct names and each document's place among them.
  static Labels Sorted(std::vector<std::string> names, std::vector<uint32_t> of) {
    std::vector<uint32_t> byName(names.size());
    std::iota(byName.begin(), byName.end(), 0);
    std::sort(byName.begin(), byName.end(), [&](uint32_t a, uint32_t b) { return names[a] < names[b]; });
    std::vector<uint32_t> place(names.size());
    Labels l;
    for (uint32_t i = 0; i < byName.size(); ++i) {
      place[byName[i]] = i;
      l.ids.push_back(std::move(names[byName[i]]));
    }
    for (uint32_t& c : of) c = place[c];
    l.of = std::move(of);
    return l;
  }
};

class DocInfo;

// A shared reference to an immutable DocInfo, which counts its references itself: a library
// keeps one per article, and the count in the document's own block spares a second allocation
// and a pointer more per reference.
class DocPtr {
 public:
  DocPtr() = default;
  DocPtr(const DocPtr& o);
  DocPtr(DocPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  DocPtr& operator=(DocPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~DocPtr();
  const DocInfo* operator->() const { return p_; }
  const DocInfo& operator*() const { return *p_; }

 private:
  friend class DocInfo;
  explicit DocPtr(DocInfo* p) : p_(p) {}  // takes over the reference p was made with
  DocInfo* p_ = nullptr;
};

// What a model keeps of a training document for similar-article search: its title and tags,
// and its merged counts in term order (numbered in the training's own term table). Immutable
// and shared, so a training from kept documents copies a pointer per document. A library keeps
// one per article, so all of it is one block: this header, the counts, then the title and the
// tags, each after its length. The counts are nearly all whole numbers below 128 (sums of small
// whole weights), of terms numbered below 2^17 (a corpus numbers its terms from 0), so a
// document's counts take three bytes each where they all fit: the term in the low 17 bits, the
// count above; else four (24 bits and a count up to 255), else eight.
class DocInfo {
 public:
  DocInfo(const DocInfo&) = delete;
  DocInfo& operator=(const DocInfo&) = delete;

  static DocPtr Make(std::string_view title, const std::vector<std::string>& tags,
                     std::span<const Count> counts) {
    size_t textBytes = kLength + title.size();
    for (const std::string& t : tags) textBytes += kLength + t.size();
    DocInfo* d = New(counts, textBytes);
    char* at = d->Texts();
    at = Put(at, title);
    for (const std::string& t : tags) at = Put(at, t);
    return DocPtr(d);
  }
  // The same title and tags with other counts.
  DocPtr WithCounts(std::span<const Count> counts) const {
    DocInfo* d = New(counts, textBytes_);
    if (textBytes_ > 0) std::memcpy(d->Texts(), Texts(), textBytes_);
    return DocPtr(d);
  }

  // Calls f(term, count) for each count, in term order.
  template <typename F>
  void EachCount(F&& f) const {
    const unsigned char* p = Data();
    const unsigned char* end = p + CountBytes();
    switch (width_) {
      case kNarrow:
        // Four bytes read from each count's start: the block has room past the last one.
        for (; p != end; p += kNarrow) {
          uint32_t v;
          std::memcpy(&v, p, sizeof v);
          f(v & kNarrowTermMask, static_cast<float>((v & kNarrowMask) >> kNarrowTermBits));
        }
        return;
      case kPacked:
        for (; p != end; p += kPacked) {
          uint32_t v;
          std::memcpy(&v, p, sizeof v);
          f(v & kTermMask, static_cast<float>(v >> kTermBits));
        }
        return;
      default:
        for (; p != end; p += sizeof(Count)) {
          Count c;
          std::memcpy(&c, p, sizeof c);
          f(c.term, c.count);
        }
    }
  }
  std::vector<Count> Counts() const {
    std::vector<Count> out;
    out.reserve(size_);
    EachCount([&](uint32_t term, float count) { out.push_back({term, count}); });
    return out;
  }

  std::string_view Title() const { return textBytes_ == 0 ? std::string_view() : Next(0).first; }
  std::vector<std::string> Tags() const {
    std::vector<std::string> tags;
    if (textBytes_ == 0) return tags;
    for (size_t at = Next(0).second; at < textBytes_;) {
      auto [tag, next] = Next(at);
      tags.emplace_back(tag);
      at = next;
    }
    return tags;
  }

 private:
  friend class DocPtr;
  static constexpr size_t kLength = sizeof(uint32_t);
  // The widths of a count, in bytes.
  static constexpr uint8_t kNarrow = 3, kPacked = 4, kWide = sizeof(Count);
  static constexpr unsigned kNarrowTermBits = 17, kTermBits = 24;
  static constexpr uint32_t kNarrowTermMask = (uint32_t{1} << kNarrowTermBits) - 1;
  static constexpr uint32_t kNarrowMask = (uint32_t{1} << 24) - 1;
  static constexpr uint32_t kTermMask = (uint32_t{1} << kTermBits) - 1;

  DocInfo(uint32_t size, uint32_t textBytes, uint8_t width)
      : size_(size), textBytes_(textBytes), width_(width) {}

  // A block for counts and textBytes of texts (left to fill), with one reference.
  static DocInfo* New(std::span<const Count> counts, size_t textBytes) {
    auto whole = [](const Count& c, float most) {
      return c.count >= 1 && c.count <= most && c.count == std::floor(c.count);
    };
    uint8_t width = kWide;
    if (std::all_of(counts.begin(), counts.end(),
                    [&](const Count& c) { return c.term <= kNarrowTermMask && whole(c, 127); }))
      width = kNarrow;
    else if (std::all_of(counts.begin(), counts.end(),
                         [&](const Count& c) { return c.term <= kTermMask && whole(c, 255); }))
      width = kPacked;
    const size_t countBytes = counts.size() * width;
    // One byte more than a narrow document needs, for the read of its last count.
    void* block = ::operator new(sizeof(DocInfo) + countBytes + textBytes + 1);
    auto* d =
        new (block) DocInfo(static_cast<uint32_t>(counts.size()), static_cast<uint32_t>(textBytes), width);
    unsigned char* p = d->Data();
    for (const Count& c : counts) {
      if (width == kWide) {
        std::memcpy(p, &c, kWide);
      } else {
        uint32_t v = c.term | static_cast<uint32_t>(c.count)
                                  << (width == kNarrow ? kNarrowTermBits : kTermBits);
        std::memcpy(p, &v, width);
      }
      p += width;
    }
    p[0] = 0;  // what the read of a narrow last count takes past it, when no text follows
    return d;
  }
  void Ref() const { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Unref() const {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    auto* self = const_cast<DocInfo*>(this);
    self->~DocInfo();
    ::operator delete(static_cast<void*>(self));
  }

  unsigned char* Data() { return reinterpret_cast<unsigned char*>(this + 1); }
  const unsigned char* Data() const { return reinterpret_cast<const unsigned char*>(this + 1); }
  size_t CountBytes() const { return static_cast<size_t>(size_) * width_; }
  char* Texts() { return reinterpret_cast<char*>(Data() + CountBytes()); }
  const char* Texts() const { return reinterpret_cast<const char*>(Data() + CountBytes()); }

  static char* Put(char* at, std::string_view text) {
    auto n = static_cast<uint32_t>(text.size());
    std::memcpy(at, &n, kLength);
    if (n > 0) std::memcpy(at + kLength, text.data(), n);
    return at + kLength + n;
  }
  // The text at at, and where the next one starts.
  std::pair<std::string_view, size_t> Next(size_t at) const {
    uint32_t n;
    std::memcpy(&n, Texts() + at, kLength);
    return {std::string_view(Texts() + at + kLength, n), at + kLength + n};
  }

  mutable std::atomic<uint32_t> refs_{1};
  const uint32_t size_;       // counts
  const uint32_t textBytes_;  // the title and the tags with their lengths
  const uint8_t width_;       // bytes per count
};

DocPtr::DocPtr(const DocPtr& o) : p_(o.p_) {
  if (p_) p_->Ref();
}
DocPtr::~DocPtr() {
  if (p_) p_->Unref();
}

// Buffers a training fills and drops; a corpus keeps them from one training to the next, so a
// retraining writes into memory it already has instead of fresh pages.
struct Scratch {
  // The category sums, term by term: the categories of a term side by side.
  std::vector<double> catSums;
  // Each document's leave-one-out observation, where it has one (seen), then those alone.
  std::vector<uint8_t> seen;
  std::vector<detail::Obs> obs;
};

// dots[c] = the sum over v of weight × scale × the term's row[c], for the categories [from, from +
// Block) of a table of rows of categories cells. The sums are kept in registers rather than
// memory, and each is added up in v's order, as one category at a time would.
template <size_t Block>
void DotBlock(std::span<const Entry> v, double scale, const double* table, size_t categories, size_t from,
              double* dots) {
  std::array<double, Block> sum{};
  for (const Entry& e : v) {
    const double* row = table + e.term * categories + from;
    const double weight = e.weight * scale;
#pragma GCC unroll 16
    for (size_t k = 0; k < Block; ++k) sum[k] += weight * row[k];
  }
  for (size_t k = 0; k < Block; ++k) dots[from + k] = sum[k];
}

constexpr size_t kDotBlock = 16;  // the most sums a pass over a vector keeps in registers

template <size_t... Sizes>
constexpr auto DotBlocks(std::index_sequence<Sizes...>) {
  return std::array{&DotBlock<Sizes + 1>...};
}

// v scaled by scale dotted with every row of a dense table of terms × categories: one pass over
// v for up to kDotBlock categories.
void DenseDots(std::span<const Entry> v, double scale, const double* table, size_t categories, double* dots) {
  static constexpr auto kBlocks = DotBlocks(std::make_index_sequence<kDotBlock>());
  for (size_t c = 0; c < categories; c += kDotBlock)
    kBlocks[std::min(kDotBlock, categories - c) - 1](v, scale, table, categories, c, dots);
}

// Threads that share a training of total documents.
size_t Workers(size_t total) {
  size_t workers = detail::trainWorkers.load();
  if (workers == 0) workers = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), 8);
  return total < 4000 ? 1 : workers;
}

// Splits total items into workers contiguous runs and calls work(w, from, to) for each, the
// first on this thread.
template <typename Work>
void Parallel(size_t total, size_t workers, Work&& work) {
  size_t run = (total + workers - 1) / workers;
  auto share = [&](size_t w) { work(w, std::min(total, w * run), std::min(total, (w + 1) * run)); };
  std::vector<std::jthread> pool;
  for (size_t w = 1; w < workers; ++w) pool.emplace_back([&, w] { share(w); });
  share(0);
}

}  // namespace

struct Model::Impl {
  TermIDs terms{TermIDs::Fill::ThreeQuarters};  // weighted terms only
  std::vector<double> idf;                      // by term id
  std::vector<uint32_t> compactOf;              // by the documents' term numbers: the weighted term id
  std::vector<uint32_t> sourceOf;               // by weighted term id: the documents' number of it
  std::vector<std::string> catIDs;              // ascending byte order
  std::vector<double> catNorm2;
  std::vector<double> catLength;  // the square root of catNorm2, worked out once
  std::vector<int> catDocs;
  Postings byCategory;
  struct DocRef {
    DocPtr info;
    uint32_t category;
  };
  std::vector<DocRef> docs;
  std::vector<double> scale;  // per document: 1 / the length of its weighted counts

  // Training document i's weighted terms, (1 + ln count) × idf each before scaling, in term
  // order, into v.
  void Weigh(size_t i, std::vector<Entry>& v) const {
    v.clear();
    docs[i].info->EachCount([&](uint32_t term, float count) {
      uint32_t t = compactOf[term];
      if (t != UINT32_MAX) v.push_back({t, (1 + LogCount(count)) * idf[t]});
    });
  }

  SparseVec VectorOf(std::string_view title, std::string_view text, const std::vector<std::string>& tags,
                     std::string_view author, std::string_view source) const {
    std::vector<std::pair<uint32_t, double>> counts;
    EachTerm(title, text, tags, author, source, [&](std::string_view term, double weight) {
      if (uint32_t id = terms.Find(term); id != TermIDs::kNone) counts.emplace_back(id, weight);
    });
    MergeCounts(counts);
    return Vectorize(counts, idf);
  }

  // The dot product of v with every category's sum.
  void CategoryDots(std::span<const Entry> v, std::vector<double>& dots) const {
    dots.assign(catIDs.size(), 0);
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
  void Score(std::span<const Entry> v, std::optional<uint32_t> leftOut, std::vector<double>& dots,
             std::vector<Scored>& out) const {
    CategoryDots(v, dots);
    Rank(leftOut ? Dot(v, v) : 0, leftOut, dots, out);
  }
  // Candidates from the dot products of v with every category's sum; self is v · v when v is
  // left out.
  void Rank(double self, std::optional<uint32_t> leftOut, const std::vector<double>& dots,
            std::vector<Scored>& out) const {
    out.clear();
    double score;
    for (uint32_t c = 0; c < catIDs.size(); ++c)
      if (ScoreOf(c, self, leftOut, dots.data(), score)) out.push_back({c, score});
    // catIDs ascend, so a stable sort leaves equal scores in id order. The lists are short: an
    // insertion sort, which is stable, allocates nothing.
    for (size_t i = 1; i < out.size(); ++i) {
      Scored x = out[i];
      size_t j = i;
      for (; j > 0 && out[j - 1].score < x.score; --j) out[j] = out[j - 1];
      out[j] = x;
    }
  }

  // The first two candidates Rank would give; size says how many there are.
  struct Best {
    size_t size = 0;
    Scored first{}, second{};
  };
  Best BestTwo(double self, uint32_t leftOut, const double* dots) const {
    Best b;
    double score;
    for (uint32_t c = 0; c < catIDs.size(); ++c) {
      if (!ScoreOf(c, self, leftOut, dots, score)) continue;
      // Strictly better only, so equal scores keep category order, as Rank's stable sort does.
      if (b.size == 0 || score > b.first.score) {
        b.second = b.first;
        b.first = {c, score};
      } else if (b.size == 1 || score > b.second.score) {
        b.second = {c, score};
      }
      ++b.size;
    }
    return b;
  }
  // Category c's score from v's dot product with its sum, false when it offers none.
  bool ScoreOf(uint32_t c, double self, std::optional<uint32_t> leftOut, const double* dots,
               double& score) const {
    if (leftOut && *leftOut == c) {
      if (catDocs[c] <= 1) return false;
      double norm = catNorm2[c] - 2 * dots[c] + self;
      if (norm <= 0) return false;
      score = (dots[c] - self) / std::sqrt(norm);
      return true;
    }
    if (catNorm2[c] <= 0) return false;
    score = dots[c] / catLength[c];
    return true;
  }

  // The k training documents whose weighted vectors score best against v, best first (equal
  // scores in training order). Every document's counts are walked: a bit per term of the
  // documents' numbering says whether v holds it, and only a term v holds is weighed. The
  // weights are those of the documents' training vectors, worked out from their counts, and each
  // document's sum is taken in term order, which is v's order. Lists of the documents holding
  // each term would spare the walk, but would hold every count a second time.
  std::vector<Neighbor> Neighbors(const SparseVec& v, size_t k) const {
    std::vector<Neighbor> out;
    if (k == 0 || v.empty()) return out;
    std::vector<uint64_t> held((compactOf.size() + 63) / 64, 0);
    for (const Entry& e : v) held[sourceOf[e.term] >> 6] |= uint64_t{1} << (sourceOf[e.term] & 63);
    std::vector<std::pair<double, uint32_t>> best;  // score, document
    best.reserve(k + 1);
    for (uint32_t d = 0; d < docs.size(); ++d) {
      double sum = 0;
      size_t j = 0;
      docs[d].info->EachCount([&](uint32_t term, float count) {
        if (!((held[term >> 6] >> (term & 63)) & 1)) return;
        const uint32_t t = compactOf[term];
        while (v[j].term < t) ++j;
        double w = (1 + LogCount(count)) * idf[t];
        w *= scale[d];
        sum += v[j].weight * w;
      });
      if (sum <= 0 || (best.size() == k && sum <= best.back().first)) continue;
      // Before the first that scores less: an equal score met earlier stays ahead.
      auto at = std::find_if(best.begin(), best.end(), [&](const auto& b) { return sum > b.first; });
      best.insert(at, {sum, d});
      if (best.size() > k) best.pop_back();
    }
    for (const auto& [score, d] : best) {
      const DocRef& ref = docs[d];
      out.push_back({std::string(ref.info->Title()), catIDs[ref.category], score, ref.info->Tags()});
    }
    return out;
  }
};
namespace detail {

std::atomic<size_t> trainWorkers{0};

Calibration Calibrate(const std::vector<Obs>& obs, int docs, int categories) {
  Calibration cal;
  cal.report = {.docs = docs, .categories = categories, .novelty = cal.novelty};
  if (obs.empty()) return cal;
  size_t count = obs.size();

  // Novelty: the 5th percentile of the best scores, kept within 0.03 … 0.1.
  std::vector<double> scores;
  scores.reserve(count);
  for (const Obs& o : obs) scores.push_back(o.score);
  auto at = scores.begin() + static_cast<long>(0.05 * static_cast<double>(count - 1));
  std::nth_element(scores.begin(), at, scores.end());
  double novelty = *at;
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

class Model::Trainer {
 public:
  // Reads every document through feed and trains on them; make(i, counts) keeps document i with
  // its counts.
  template <typename Feed, typename Make>
  static Model Run(size_t total, Feed&& feed, const std::vector<std::string_view>& labels, Make&& make);
  // Trains on documents already counted, their counts in term order.
  static Model Fit(const Counted& counted, const Labels& labels, std::vector<Impl::DocRef> refs,
                   Scratch& scratch);
  // The category centroids' sums and squared norms, from the document vectors.
  static void SumCategories(Impl& impl, const std::vector<uint32_t>& docCat, Scratch& scratch);

 private:
  // Numbers the weighted terms of total documents in term order and sets their idf.
  static void WeighTerms(Impl& impl, const Counted& counted, size_t total);
  // Every document against the centroids without it: the observations the thresholds are set
  // from, in training order.
  static void LeaveOneOut(const Impl& impl, const std::vector<uint32_t>& docCat, size_t workers,
                          Scratch& scratch);
};

template <typename Feed, typename Make>
Model Model::Trainer::Run(size_t total, Feed&& feed, const std::vector<std::string_view>& labels,
                          Make&& make) {
  Scratch scratch;
  if (total == 0) return Fit(Counted{}, Labels::From(labels), {}, scratch);
  std::vector<std::vector<Count>> docCounts(total);

  // Documents are read in a few contiguous chunks at once, each with its own term table.
  size_t workers = Workers(total);

  // Intern every term and count the documents that hold it.
  struct Chunk {
    TermIDs ids;
    std::vector<uint32_t> df;
  };
  std::vector<Chunk> chunks(workers);
  Parallel(total, workers, [&](size_t w, size_t from, size_t to) {
    Chunk& c = chunks[w];
    std::vector<std::pair<uint32_t, double>> raw;
    std::string last;
    for (size_t i = from; i < to; ++i) {
      raw.clear();
      // Weighted fields repeat a term back to back (a title counts three times in a list of
      // occurrences), so the last id is kept at hand.
      uint32_t lastID = TermIDs::kNone;
      feed(i, [&](std::string_view term, double weight) {
        if (lastID == TermIDs::kNone || term != last) {
          lastID = c.ids.Intern(term);
          last.assign(term);
          if (lastID == c.df.size()) c.df.push_back(0);
        }
        raw.emplace_back(lastID, weight);
      });
      MergeCounts(raw);
      std::vector<Count>& counts = docCounts[i];
      for (const auto& [term, count] : raw) {
        ++c.df[term];
        counts.push_back({term, static_cast<float>(count)});
      }
    }
  });

  // One numbering for all chunks, and every document's counts in term order.
  TermIDs seen;
  std::vector<uint32_t> df;
  std::vector<uint64_t> hashes;
  std::vector<std::vector<uint32_t>> globals(workers);
  for (size_t w = 0; w < workers; ++w) {
    Chunk& c = chunks[w];
    globals[w].resize(c.df.size());
    for (uint32_t l = 0; l < c.df.size(); ++l) {
      uint32_t g = seen.Intern(c.ids.Text(l));
      if (g == df.size()) {
        df.push_back(0);
        hashes.push_back(HashBytes(c.ids.Text(l)));
      }
      df[g] += c.df[l];
      globals[w][l] = g;
    }
    c.ids = {};
  }
  std::vector<Impl::DocRef> refs(total);
  Parallel(total, workers, [&](size_t w, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      std::vector<Count>& counts = docCounts[i];
      for (Count& k : counts) k.term = globals[w][k.term];
      std::sort(counts.begin(), counts.end(), [&](const Count& a, const Count& b) {
        return TermBefore(hashes[a.term], seen.Text(a.term), hashes[b.term], seen.Text(b.term));
      });
      refs[i].info = make(i, counts);
      counts = {};
    }
  });
  Counted counted;
  counted.df = df;
  counted.text = [&seen](uint32_t g) { return seen.Text(g); };
  counted.hashes = hashes;
  return Fit(counted, Labels::From(labels), std::move(refs), scratch);
}

// Category sums, added document by document in training order, into a dense table of terms ×
// categories; a category's squared norm sums its terms in term order. (A term a category lacks
// adds zero to its sum and to its norm, which changes no bit.)
void Model::Trainer::SumCategories(Impl& impl, const std::vector<uint32_t>& docCat, Scratch& scratch) {
  const size_t total = docCat.size(), categories = impl.catIDs.size(), terms = impl.idf.size();
  std::vector<double>& sums = scratch.catSums;
  sums.assign(terms * categories, 0);
  std::vector<Entry> v;
  for (size_t i = 0; i < total; ++i) {
    double* column = sums.data() + docCat[i];
    const double scale = impl.scale[i];
    impl.Weigh(i, v);
    for (const Entry& e : v) column[e.term * categories] += e.weight * scale;
  }
  impl.catNorm2.assign(categories, 0);
  for (size_t t = 0; t < terms; ++t)
    for (size_t c = 0; c < categories; ++c)
      impl.catNorm2[c] += sums[t * categories + c] * sums[t * categories + c];
  impl.catLength.resize(categories);
  for (size_t c = 0; c < categories; ++c) impl.catLength[c] = std::sqrt(impl.catNorm2[c]);
}

void Model::Trainer::WeighTerms(Impl& impl, const Counted& counted, size_t total) {
  std::span<const uint32_t> df = counted.df;
  // Terms of a single document, or of more than 40 % of them, carry no weight. The weighted
  // terms are numbered in term order, so a vector sorted by number keeps that order.
  std::vector<uint32_t> weighted;
  double maxDF = kMaxDocShare * static_cast<double>(total);
  auto weighs = [&](uint32_t t) { return df[t] >= 2 && static_cast<double>(df[t]) <= maxDF; };
  if (!counted.order.empty()) {
    for (uint32_t t : counted.order)
      if (weighs(t)) weighted.push_back(t);
  } else {
    for (uint32_t t = 0; t < df.size(); ++t)
      if (weighs(t)) weighted.push_back(t);
    std::sort(weighted.begin(), weighted.end(), [&](uint32_t a, uint32_t b) {
      return TermBefore(counted.hashes[a], counted.text(a), counted.hashes[b], counted.text(b));
    });
  }
  impl.compactOf.assign(df.size(), UINT32_MAX);
  impl.sourceOf.reserve(weighted.size());
  impl.idf.reserve(weighted.size());
  impl.terms.Reserve(weighted.size());
  for (uint32_t t : weighted) {
    impl.compactOf[t] = static_cast<uint32_t>(impl.idf.size());
    impl.sourceOf.push_back(t);
    impl.idf.push_back(std::log(static_cast<double>(total + 1) / static_cast<double>(df[t] + 1)) + 1);
    impl.terms.Intern(counted.text(t), counted.hashes[t]);
  }
}

void Model::Trainer::LeaveOneOut(const Impl& impl, const std::vector<uint32_t>& docCat, size_t workers,
                                 Scratch& scratch) {
  const size_t total = docCat.size();
  // The idf table stays as it is. Documents are independent, so a large library is split over a
  // few threads; each writes only its own slots, and the observations keep training order.
  scratch.seen.assign(total, 0);
  // Grown by a little: resized past its room, a vector doubles, and the corpus keeps it.
  if (scratch.obs.capacity() < total) scratch.obs.reserve(total + total / 64);
  scratch.obs.resize(total);
  // The dot products come from the dense table: a term's categories sit side by side, and the
  // zero cells add nothing, so the sums are those the postings give.
  const size_t categories = impl.catIDs.size();
  Parallel(total, workers, [&](size_t, size_t from, size_t to) {
    std::vector<double> dots(categories);
    std::vector<Entry> v;
    for (size_t i = from; i < to; ++i) {
      impl.Weigh(i, v);
      const double scale = impl.scale[i];
      DenseDots(v, scale, scratch.catSums.data(), categories, dots.data());
      // v · v of the scaled vector, its terms in order.
      double self = 0;
      for (const Entry& e : v) {
        const double weight = e.weight * scale;
        self += weight * weight;
      }
      Impl::Best best = impl.BestTwo(self, docCat[i], dots.data());
      if (best.size == 0) continue;
      double margin = best.size > 1 ? best.first.score - best.second.score : best.first.score;
      scratch.obs[i] = {margin, best.first.score, best.first.category == docCat[i]};
      scratch.seen[i] = 1;
    }
  });
}

Model Model::Trainer::Fit(const Counted& counted, const Labels& labels, std::vector<Impl::DocRef> refs,
                          Scratch& scratch) {
  Model m;
  auto impl = std::make_shared<Impl>();
  const size_t total = refs.size();
  if (total == 0) {
    m.impl_ = impl;
    return m;
  }
  size_t workers = Workers(total);
  WeighTerms(*impl, counted, total);

  impl->catIDs = labels.ids;
  const std::vector<uint32_t>& docCat = labels.of;
  impl->catDocs.assign(labels.ids.size(), 0);
  for (size_t i = 0; i < total; ++i) {
    ++impl->catDocs[docCat[i]];
    refs[i].category = docCat[i];
  }
  impl->docs = std::move(refs);

  // Each document's length. Its weighted vector is not kept: the passes below work it out again
  // from its counts (a table lookup and a product per term, the same bits each time), which
  // spares a training an array of every document's vector, the largest it would hold.
  impl->scale.assign(total, 0);
  Parallel(total, workers, [&](size_t, size_t from, size_t to) {
    std::vector<Entry> v;
    for (size_t i = from; i < to; ++i) {
      impl->Weigh(i, v);
      double squares = 0;
      for (const Entry& e : v) squares += e.weight * e.weight;
      // A document with no weighted term has an empty vector. The weights are scaled where
      // they are used, the same product as scaling them here.
      if (squares > 0) impl->scale[i] = 1 / std::sqrt(squares);
    }
  });

  SumCategories(*impl, docCat, scratch);
  impl->byCategory = Postings::FromDense(scratch.catSums, labels.ids.size());

  LeaveOneOut(*impl, docCat, workers, scratch);
  std::vector<detail::Obs>& obs = scratch.obs;
  size_t observed = 0;
  for (size_t i = 0; i < total; ++i)
    if (scratch.seen[i]) obs[observed++] = obs[i];
  obs.resize(observed);
  detail::Calibration cal =
      detail::Calibrate(obs, static_cast<int>(total), static_cast<int>(labels.ids.size()));
  m.margin_ = cal.margin;
  m.novel_ = cal.novelty;
  m.report_ = cal.report;
  m.impl_ = std::move(impl);
  return m;
}

Model Model::Train(const std::vector<Doc>& docs) {
  std::vector<std::string_view> labels;
  labels.reserve(docs.size());
  for (const Doc& d : docs) labels.push_back(d.category);
  return Trainer::Run(
      docs.size(),
      [&](size_t i, auto&& emit) {
        const Doc& d = docs[i];
        EachTerm(d.title, d.summary, d.tags, d.author, d.source, emit);
      },
      labels,
      [&](size_t i, std::span<const Count> counts) {
        return DocInfo::Make(docs[i].title, docs[i].tags, counts);
      });
}

// ---- Corpus ----

namespace {

// The stored fields a document is made from, hashed twice with independent seeds: two
// documents with the same key were made from the same fields.
struct DocKey {
  uint64_t a = 0, b = 0;
  bool operator==(const DocKey&) const = default;
};

DocKey KeyOf(std::initializer_list<std::string_view> fields) {
  // Two lanes with their own constants over the same words, each field's length mixed in, so
  // moving a byte from one field to the next changes the key.
  DocKey k{0x243F6A8885A308D3ULL, 0x13198A2E03707344ULL};
  auto mix = [&](uint64_t w) {
    k.a = (k.a ^ w) * 0xBF58476D1CE4E5B9ULL;
    k.a ^= k.a >> 31;
    k.b = (k.b ^ w) * 0x94D049BB133111EBULL;
    k.b ^= k.b >> 29;
  };
  for (std::string_view f : fields) {
    mix(f.size());
    size_t i = 0;
    for (; i + 8 <= f.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, f.data() + i, 8);
      mix(w);
    }
    uint64_t tail = 0;
    std::memcpy(&tail, f.data() + i, f.size() - i);
    mix(tail);
  }
  k.a ^= (k.a >> 32) * 0xD6E8FEB86659FD93ULL;
  k.b ^= (k.b >> 32) * 0xA0761D6478BD642FULL;
  return k;
}

// Document keys to slots: open addressing over one array, since a training looks up every
// document of the library and a node per key would cost a cache miss or two each. A cell holds
// the slot alone; the key is read from the slot (keyOf(slot)), which the corpus keeps anyway.
class KeySlots {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // The slot of key, or kNone.
  template <typename KeyOf>
  uint32_t Find(const DocKey& key, const KeyOf& keyOf) const {
    if (cells_.empty()) return kNone;
    for (size_t i = key.a & mask_;; i = (i + 1) & mask_) {
      if (cells_[i] == kNone) return kNone;
      if (keyOf(cells_[i]) == key) return cells_[i];
    }
  }
  // Files slot under its key, which must be new.
  template <typename KeyOf>
  void Put(uint32_t slot, const KeyOf& keyOf) {
    if ((count_ + 1) * 2 > cells_.size()) {
      std::vector<uint32_t> old = std::move(cells_);
      cells_.assign(old.empty() ? 1024 : old.size() * 2, kNone);
      mask_ = cells_.size() - 1;
      count_ = 0;
      for (uint32_t s : old)
        if (s != kNone) Place(s, keyOf);
    }
    Place(slot, keyOf);
  }
  void Clear() {
    std::fill(cells_.begin(), cells_.end(), kNone);
    count_ = 0;
  }

 private:
  template <typename KeyOf>
  void Place(uint32_t slot, const KeyOf& keyOf) {
    size_t i = keyOf(slot).a & mask_;
    while (cells_[i] != kNone) i = (i + 1) & mask_;
    cells_[i] = slot;
    ++count_;
  }

  std::vector<uint32_t> cells_;
  size_t mask_ = 0;
  size_t count_ = 0;
};

}  // namespace

struct Corpus::State {
  TermIDs vocab{TermIDs::Fill::ThreeQuarters};
  std::vector<uint64_t> hashes;     // by vocabulary id: HashBytes of the term
  std::vector<uint32_t> termOrder;  // every vocabulary id, in term order
  std::vector<uint32_t> df;         // by vocabulary id: documents of the last training holding the term
  // The kept documents sit side by side, so the walks over all of them each training are
  // quick; the key finds a document's slot.
  struct Kept {
    DocKey key;
    DocPtr info;         // counts in vocabulary ids
    uint32_t live = 0;   // copies of the document in the last training
    uint32_t taken = 0;  // copies taken for the next one
    bool used = false;   // false: a free slot
  };
  std::vector<Kept> kept;
  std::vector<uint32_t> freeSlots;
  KeySlots slotOf;
  Scratch scratch;

  // The documents taken for the next training, in order, with their categories (a library has
  // a few, so they are looked up by a walk).
  std::vector<uint32_t> order;
  std::vector<uint32_t> labels;  // by place in categories
  std::vector<std::string> categories;
  // Taken documents not met before, read into counts a batch at a time as they come: the
  // texts of a whole library are never held at once.
  std::vector<std::pair<uint32_t, Doc>> fresh;
  size_t freshTaken = 0;        // of this round, read or not
  std::vector<int64_t> places;  // of the taken documents, while all had one
  bool placed = true;           // no document was taken without a place

  // Of the last training: each document's category (its place in lastCategories) and, when
  // every document had one, its place.
  std::vector<uint32_t> lastLabels;
  std::vector<std::string> lastCategories;
  std::vector<int64_t> lastPlaces;
  bool lastPlaced = false;
  bool trained = false;  // a training took place

  // Each document taken has the category it had in the last training.
  bool SameLabels() const {
    for (size_t i = 0; i < labels.size(); ++i)
      if (categories[labels[i]] != lastCategories[lastLabels[i]]) return false;
    return true;
  }

  // A revision: the last training's documents that stay, as (new place, place in lastOrder),
  // taken in place order as documents past them are taken, the rest at the training.
  bool revising = false;
  std::vector<std::pair<int64_t, uint32_t>> staying;
  size_t nextStaying = 0;
  std::vector<uint32_t> categoryOf;  // by lastCategories: its place in categories, once met

  // The order of the last training, and each slot's place in it. A library hands its rows over
  // in the same order each time, so the next document taken is nearly always the one after
  // the last one found, and is checked there before the key table is asked.
  std::vector<uint32_t> lastOrder;
  std::vector<uint32_t> placeInLast;
  size_t cursor = 0;

  // The key of a slot, for slotOf.
  auto KeyOf() const {
    return [this](uint32_t slot) -> const DocKey& { return kept[slot].key; };
  }

  // The slot of key, taken from the free ones when new.
  std::pair<uint32_t, bool> Slot(const DocKey& key) {
    if (cursor < lastOrder.size() && kept[lastOrder[cursor]].used && kept[lastOrder[cursor]].key == key)
      return {lastOrder[cursor++], false};
    if (uint32_t slot = slotOf.Find(key, KeyOf()); slot != KeySlots::kNone) {
      if (slot < placeInLast.size() && placeInLast[slot] != UINT32_MAX) cursor = placeInLast[slot] + 1;
      return {slot, false};
    }
    uint32_t slot;
    if (freeSlots.empty()) {
      slot = static_cast<uint32_t>(kept.size());
      kept.emplace_back();
    } else {
      slot = freeSlots.back();
      freeSlots.pop_back();
    }
    kept[slot].key = key;
    kept[slot].used = true;
    slotOf.Put(slot, KeyOf());
    return {slot, true};
  }

  // Frees the slots of the documents the last training did not have. The key table is filled
  // again when any went: that happens when a document changed or left, not on every training.
  void Forget() {
    bool freed = false;
    for (uint32_t i = 0; i < kept.size(); ++i) {
      Kept& k = kept[i];
      if (!k.used || k.live > 0) continue;
      k = Kept{};
      freeSlots.push_back(i);
      freed = true;
    }
    if (!freed) return;
    slotOf.Clear();
    for (uint32_t i = 0; i < kept.size(); ++i)
      if (kept[i].used) slotOf.Put(i, KeyOf());
  }

  uint32_t Category(std::string_view id) {
    for (uint32_t c = 0; c < categories.size(); ++c)
      if (categories[c] == id) return c;
    categories.emplace_back(id);
    return static_cast<uint32_t>(categories.size() - 1);
  }

  // The merged counts of every fresh document, numbered in vocab and put in term order; fresh
  // is empty after.
  void Read() {
    size_t workers = Workers(fresh.size());
    struct Part {
      TermIDs ids;
      std::vector<uint64_t> hashes;  // by local id
      std::vector<std::vector<Count>> counts;
    };
    std::vector<Part> parts(workers);
    Parallel(fresh.size(), workers, [&](size_t w, size_t from, size_t to) {
      Part& p = parts[w];
      std::vector<uint32_t> slot;  // by local id: its place in the document's counts
      struct Keyed {
        uint64_t hash;
        Count count;
      };
      std::vector<Keyed> keyed;
      for (size_t j = from; j < to; ++j) {
        std::vector<Count>& out = p.counts.emplace_back();
        const Doc& d = fresh[j].second;
        EachTerm(d.title, d.summary, d.tags, d.author, d.source, [&](std::string_view term, double weight) {
          uint64_t hash = HashBytes(term);
          uint32_t id = p.ids.Intern(term, hash);
          if (id == p.hashes.size()) p.hashes.push_back(hash);
          if (id >= slot.size()) slot.resize(id + 1, UINT32_MAX);
          if (slot[id] == UINT32_MAX) {
            slot[id] = static_cast<uint32_t>(out.size());
            out.push_back({id, 0});
          }
          out[slot[id]].count += static_cast<float>(weight);
        });
        for (const Count& c : out) slot[c.term] = UINT32_MAX;
        keyed.clear();
        for (const Count& c : out) keyed.push_back({p.hashes[c.term], c});
        std::sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
          return TermBefore(a.hash, p.ids.Text(a.count.term), b.hash, p.ids.Text(b.count.term));
        });
        for (size_t i = 0; i < out.size(); ++i) out[i] = keyed[i].count;
      }
    });
    const size_t known = vocab.Size();
    for (size_t w = 0, j = 0; w < workers; ++w) {
      std::vector<uint32_t> global(parts[w].ids.Size());
      for (uint32_t l = 0; l < global.size(); ++l) {
        uint64_t hash = parts[w].hashes[l];
        global[l] = vocab.Intern(parts[w].ids.Text(l), hash);
        if (global[l] == hashes.size()) hashes.push_back(hash);
      }
      for (std::vector<Count>& counts : parts[w].counts) {
        for (Count& c : counts) c.term = global[c.term];
        auto& [slot, d] = fresh[j++];
        kept[slot].info = DocInfo::Make(d.title, d.tags, counts);
        counts = {};
      }
    }
    if (df.size() < vocab.Size()) df.resize(vocab.Size(), 0);
    // The new terms join the term order.
    auto before = [&](uint32_t a, uint32_t b) {
      return TermBefore(hashes[a], vocab.Text(a), hashes[b], vocab.Text(b));
    };
    if (vocab.Size() - known < 256) {
      for (auto t = static_cast<uint32_t>(known); t < vocab.Size(); ++t)
        termOrder.insert(std::upper_bound(termOrder.begin(), termOrder.end(), t, before), t);
    } else {
      auto middle = static_cast<std::ptrdiff_t>(termOrder.size());
      for (auto t = static_cast<uint32_t>(known); t < vocab.Size(); ++t) termOrder.push_back(t);
      std::sort(termOrder.begin() + middle, termOrder.end(), before);
      std::inplace_merge(termOrder.begin(), termOrder.begin() + middle, termOrder.end(), before);
    }
    fresh.clear();
  }

  // Drops the terms only forgotten documents had once they outnumber the live ones. The counts
  // are numbered anew in copies (models in use keep the old ones); term order does not depend
  // on the numbers, so they stay in order.
  void Compact() {
    size_t live = 0;
    for (uint32_t n : df) live += n > 0;
    if (vocab.Size() < 2 * live + 4096) return;
    TermIDs fresh(TermIDs::Fill::ThreeQuarters);
    std::vector<uint32_t> moved(vocab.Size(), UINT32_MAX);
    std::vector<uint32_t> freshDF;
    std::vector<uint64_t> freshHashes;
    for (Kept& k : kept) {
      if (!k.used) continue;
      std::vector<Count> counts = k.info->Counts();
      for (Count& c : counts) {
        if (moved[c.term] == UINT32_MAX) {
          moved[c.term] = fresh.Intern(vocab.Text(c.term), hashes[c.term]);
          freshDF.push_back(df[c.term]);
          freshHashes.push_back(hashes[c.term]);
        }
        c.term = moved[c.term];
      }
      k.info = k.info->WithCounts(counts);
    }
    size_t ordered = 0;
    for (uint32_t t : termOrder)
      if (moved[t] != UINT32_MAX) termOrder[ordered++] = moved[t];
    termOrder.resize(ordered);
    vocab = std::move(fresh);
    df = std::move(freshDF);
    hashes = std::move(freshHashes);
  }

  // Takes the staying documents placed before limit.
  void TakeStaying(int64_t limit) {
    for (; nextStaying < staying.size() && staying[nextStaying].first < limit; ++nextStaying) {
      auto [place, last] = staying[nextStaying];
      uint32_t slot = lastOrder[last];
      ++kept[slot].taken;
      order.push_back(slot);
      uint32_t& category = categoryOf[lastLabels[last]];
      if (category == UINT32_MAX) category = Category(lastCategories[lastLabels[last]]);
      labels.push_back(category);
      places.push_back(place);
    }
  }

  void ClearRound() {
    order.clear();
    labels.clear();
    categories.clear();
    fresh.clear();
    freshTaken = 0;
    places.clear();
    placed = true;
    revising = false;
    staying.clear();
    nextStaying = 0;
    cursor = 0;
  }
};

Corpus::Corpus() : s_(std::make_unique<State>()) {}
Corpus::~Corpus() = default;

void Corpus::Clear() {
  s_ = std::make_unique<State>();
  lastRead_ = 0;
}

void Corpus::Take(std::string_view category, std::initializer_list<std::string_view> fields,
                  const std::function<Doc()>& make) {
  State& s = *s_;
  auto [slot, isNew] = s.Slot(KeyOf(fields));
  if (isNew) {
    s.fresh.emplace_back(slot, make());
    ++s.freshTaken;
    if (s.fresh.size() >= kReadBatch) s.Read();
  }
  ++s.kept[slot].taken;
  s.order.push_back(slot);
  s.labels.push_back(s.Category(category));
  s.placed = false;
}

bool Corpus::TakeAt(int64_t place, std::string_view category, std::initializer_list<std::string_view> fields,
                    const std::function<Doc()>& make) {
  State& s = *s_;
  if (s.revising) {
    s.TakeStaying(place);
    if (s.nextStaying < s.staying.size() && s.staying[s.nextStaying].first == place) return false;
  }
  if (!s.order.empty() && (!s.placed || place <= s.places.back())) return false;
  bool placed = s.placed;
  Take(category, fields, make);
  s.placed = placed;
  s.places.push_back(place);
  return true;
}

bool Corpus::Revise(const std::vector<Move>& moves) {
  State& s = *s_;
  if (!s.lastPlaced || !s.order.empty() || s.revising) return false;
  std::vector<std::vector<int64_t>> gone;
  gone.reserve(moves.size());
  for (const Move& m : moves) {
    gone.push_back(m.gone);
    std::sort(gone.back().begin(), gone.back().end());
  }
  std::vector<std::pair<int64_t, uint32_t>> staying;
  staying.reserve(s.lastPlaces.size());
  for (uint32_t i = 0; i < s.lastPlaces.size(); ++i) {
    int64_t place = s.lastPlaces[i];
    bool stays = true;
    for (size_t k = 0; k < moves.size() && stays; ++k) {
      stays = !std::binary_search(gone[k].begin(), gone[k].end(), place);
      if (place > moves[k].after) place += moves[k].by;
    }
    if (!stays) continue;
    if (!staying.empty() && place <= staying.back().first) return false;
    staying.emplace_back(place, i);
  }
  s.staying = std::move(staying);
  s.nextStaying = 0;
  s.categoryOf.assign(s.lastCategories.size(), UINT32_MAX);
  s.revising = true;
  return true;
}

void Corpus::Abandon() {
  State& s = *s_;
  for (uint32_t slot : s.order) s.kept[slot].taken = 0;
  s.Forget();
  s.ClearRound();
}

Model Corpus::Train() { return *Round(false); }

std::optional<Model> Corpus::TrainIfChanged() { return Round(true); }

std::optional<Model> Corpus::Round(bool unlessSame) {
  State& s = *s_;
  if (s.revising) s.TakeStaying(INT64_MAX);
  lastRead_ = s.freshTaken;
  const bool same = unlessSame && s.trained && s.freshTaken == 0 && s.order == s.lastOrder && s.SameLabels();
  s.Read();
  // Document frequencies move from the last training's documents to the taken ones.
  for (State::Kept& k : s.kept) {
    if (k.taken != k.live) {
      k.info->EachCount([&](uint32_t term, float) { s.df[term] = s.df[term] + k.taken - k.live; });
      k.live = k.taken;
    }
    k.taken = 0;
  }
  std::vector<Model::Impl::DocRef> refs;
  refs.reserve(s.order.size());
  for (uint32_t slot : s.order) refs.push_back({s.kept[slot].info, 0});
  Counted counted;
  counted.df = s.df;
  counted.text = [&s](uint32_t t) { return s.vocab.Text(t); };
  counted.hashes = s.hashes;
  counted.order = s.termOrder;
  std::optional<Model> m;
  if (!same)
    m = Model::Trainer::Fit(counted, Labels::Sorted(s.categories, s.labels), std::move(refs), s.scratch);
  s.trained = true;
  s.lastOrder.swap(s.order);
  s.lastLabels.swap(s.labels);
  s.lastCategories.swap(s.categories);
  s.lastPlaced = s.placed;
  s.lastPlaces.swap(s.places);
  if (!s.lastPlaced) s.lastPlaces.clear();
  s.placeInLast.assign(s.kept.size(), UINT32_MAX);
  for (uint32_t i = 0; i < s.lastOrder.size(); ++i) s.placeInLast[s.lastOrder[i]] = i;
  s.ClearRound();
  s.Forget();
  s.Compact();
  return m;
}

Model Corpus::Train(const std::vector<Doc>& docs) {
  std::string tags;
  for (const Doc& d : docs) {
    // Tags each with their length, so ["a b"] and ["a", "b"] differ.
    tags.clear();
    for (const std::string& t : d.tags) {
      uint64_t n = t.size();
      tags.append(reinterpret_cast<const char*>(&n), sizeof n);
      tags.append(t);
    }
    Take(d.category, {d.title, d.summary, tags, d.author, d.source}, [&] { return d; });
  }
  return Train();
}

namespace detail {

Model TrainTokens(const std::vector<TokenDoc>& docs) {
  std::vector<std::string_view> labels;
  for (const TokenDoc& d : docs) labels.push_back(d.category);
  return Model::Trainer::Run(
      docs.size(),
      [&](size_t i, auto&& emit) {
        std::string_view rest = docs[i].tokens;
        while (!rest.empty()) {
          size_t space = rest.find(' ');
          std::string_view token = rest.substr(0, space);
          if (!token.empty()) emit(token, 1.0);
          if (space == std::string_view::npos) break;
          rest.remove_prefix(space + 1);
        }
      },
      labels, [](size_t, std::span<const Count> counts) { return DocInfo::Make("", {}, counts); });
}

}  // namespace detail

bool Model::Usable() const { return report_.docs >= 12 && impl_ && impl_->catIDs.size() >= 2; }

Prediction Model::Predict(std::string_view title, std::string_view text, const std::vector<std::string>& tags,
                          std::string_view author, std::string_view source) const {
  Prediction p;
  if (!Usable()) return p;
  SparseVec v = impl_->VectorOf(title, text, tags, author, source);
  std::vector<double> dots;
  std::vector<Impl::Scored> cands;
  if (!v.empty()) impl_->Score(v, std::nullopt, dots, cands);
  if (v.empty() || cands.empty()) {
    p.novel = true;
    return p;
  }
  p.category = impl_->catIDs[cands[0].category];
  p.score = cands[0].score;
  p.margin = cands.size() > 1 ? cands[0].score - cands[1].score : cands[0].score;
  for (size_t i = 0; i < cands.size() && i < kTopCandidates; ++i)
    p.top.push_back({impl_->catIDs[cands[i].category], cands[i].score});
  p.confident = p.score >= kMinConfidentScore && p.margin >= margin_;
  p.novel = p.score < novel_;
  p.neighbors = impl_->Neighbors(v, kNeighbors);
  return p;
}

std::string ReportJSON(const Report& r) {
  nlohmann::ordered_json j = {
      {"docs", r.docs},      {"categories", r.categories}, {"loo_accuracy", r.looAccuracy},
      {"margin", r.margin},  {"coverage", r.coverage},     {"precision", r.precision},
      {"novelty", r.novelty}};
  return j.dump();
}

std::shared_ptr<const Model> Cache::Get(const std::function<std::string()>& version, const Feed& feed) {
  MutexLock train(trainMu_);
  // Read under the training lock: a caller that waited for someone else's training sees the
  // version that training produced, not the one before it.
  std::string v = version();
  std::string since;  // the version the model in hand was trained at, when there is one
  bool had = false;
  {
    MutexLock lock(mu_);
    if (model_ && version_ == v) return model_;
    had = model_ != nullptr;
    if (had) since = version_;
  }
  auto fed = feed(corpus_, since);
  if (!fed) {
    corpus_.Abandon();
    return Current();
  }
  // A change of the library that left the documents as they were (an article nobody sorted,
  // or one the classifier only guessed) keeps the model.
  std::optional<Model> trained = had ? corpus_.TrainIfChanged() : corpus_.Train();
  MutexLock lock(mu_);
  if (trained) model_ = std::make_shared<const Model>(std::move(*trained));
  version_ = std::move(*fed);
  return model_;
}

std::shared_ptr<const Model> Cache::Current() const {
  MutexLock lock(mu_);
  return model_;
}

bool Cache::Release() {
  if (!trainMu_.TryLock()) return false;
  bool held = false;
  {
    MutexLock lock(mu_);
    held = model_ != nullptr;
    model_.reset();
    version_.clear();
  }
  corpus_.Clear();
  trainMu_.Unlock();
  return held;
}

}  // namespace orvane::classify
