// A category classifier that learns from the note library itself: nearest centroid over TF-IDF
// vectors with cosine similarity, calibrated by a leave-one-out pass that sets how sure a
// prediction must be to skip the model and how unlike every category an article must be to
// count as new. Trained in memory; never stored.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace orvane::classify {

// One training document, labelled with its category id.
struct Doc {
  std::string category;
  std::string title;
  std::string summary;
  std::vector<std::string> tags;
  std::string author;
  std::string source;
};

struct Candidate {
  std::string category;
  double score = 0;  // cosine similarity
  bool operator==(const Candidate&) const = default;
};

struct Neighbor {
  std::string title;
  std::string category;
  double score = 0;
  std::vector<std::string> tags;
};

// Quality figures of a trained model.
struct Report {
  int docs = 0;
  int categories = 0;
  double looAccuracy = 0;
  double margin = 0;     // calibrated margin threshold; 0 when nothing was observed
  double coverage = 0;   // share of observations at or above the margin
  double precision = 0;  // accuracy among them
  double novelty = 0;    // novelty threshold
  bool operator==(const Report&) const = default;
};
// {"docs":…,"categories":…,"loo_accuracy":…,"margin":…,"coverage":…,"precision":…,"novelty":…}
std::string ReportJSON(const Report& report);

struct Prediction {
  std::string category;  // "" when there is no prediction
  double score = 0;
  double margin = 0;  // best minus second; the best alone with one candidate
  bool confident = false;
  bool novel = false;
  std::vector<Candidate> top;       // at most 3
  std::vector<Neighbor> neighbors;  // at most 5, best first; equal scores in training order
};

namespace detail {
// One leave-one-out observation.
struct Obs {
  double margin = 0;
  double score = 0;
  bool correct = false;
};
struct Calibration {
  double margin = 0.06;
  double novelty = 0.06;
  Report report;
};
// Thresholds and figures from the observations of docs documents in categories categories.
Calibration Calibrate(const std::vector<Obs>& obs, int docs, int categories);
}  // namespace detail

class Model;
namespace detail {
// A document as a ready list of terms separated by spaces, each occurrence of weight 1
// (benchmarks compare the classifier with other tools on the same lists).
struct TokenDoc {
  std::string category;
  std::string tokens;
};
Model TrainTokens(const std::vector<TokenDoc>& docs);
// Threads that share a training of 4000 documents or more; 0: one per core, at most 8.
extern std::atomic<size_t> trainWorkers;
}  // namespace detail

// Immutable once trained, so any number of tasks may predict with one model at once, and a
// model in use is never disturbed by the training of its successor.
class Model {
 public:
  static Model Train(const std::vector<Doc>& docs);

  Report GetReport() const { return report_; }
  // At least 12 documents in at least 2 categories.
  bool Usable() const;
  // text stands in for the summary.
  Prediction Predict(std::string_view title, std::string_view text, const std::vector<std::string>& tags,
                     std::string_view author, std::string_view source) const;

  struct Impl;
  class Trainer;

 private:
  std::shared_ptr<const Impl> impl_;
  double margin_ = 0.06;
  double novel_ = 0.06;
  Report report_;
};

// The documents of the last training kept as term counts, so the next training reads only the
// documents added or changed since, and gives the very model Model::Train gives for the same
// documents, to the last bit. What depends on the documents alone (their counts, how many
// documents hold each term) is updated for the documents that came or went. Every
// added or removed document changes every term's weight, so the vectors, the centroids and the
// leave-one-out calibration are worked out again from the kept counts each time: a few passes
// over flat arrays the corpus keeps from one training to the next. Not safe for concurrent use.
//
//   for each document of the library, in order: corpus.Take(category, {its stored fields}, make);
//   Model m = corpus.Train();
//
// Documents with places (TakeAt) need not all be taken again: the next training may start from
// the last one's documents, moved as the library moved them, and take only those that came or
// changed since.
//
//   corpus.Revise(moves);
//   for each document that came or changed, in order: corpus.TakeAt(place, category, {fields}, make);
//   Model m = corpus.Train();
class Corpus {
 public:
  Corpus();
  ~Corpus();
  Corpus(const Corpus&) = delete;
  Corpus& operator=(const Corpus&) = delete;

  // Takes the next training document. fields are the stored texts it is made from (equal fields
  // make an equal document, whatever its category); make builds it, only when the fields are new.
  void Take(std::string_view category, std::initializer_list<std::string_view> fields,
            const std::function<Doc()>& make);
  // Takes the next training document at place; places ascend in training order. False, and the
  // round is to be abandoned, when place is not past every place taken (in a revision: or is that
  // of a document kept from the last training).
  bool TakeAt(int64_t place, std::string_view category, std::initializer_list<std::string_view> fields,
              const std::function<Doc()>& make);

  // How the library moved its documents: those at the places gone left, then every one past
  // place after moved by by.
  struct Move {
    std::vector<int64_t> gone;
    int64_t after = 0;
    int64_t by = 0;
  };
  // Starts the next training from the last one's documents, carried through moves (oldest
  // first): those that stay are taken at their new places, in place order among the documents
  // TakeAt adds. False, and nothing started, when the last training's documents were not all
  // taken with places, something was taken since, or the moves would put two documents at one
  // place or change their order.
  bool Revise(const std::vector<Move>& moves);
  // Forgets what was taken since the last training.
  void Abandon();
  // Trains on the documents taken since the last training.
  Model Train();
  Model Train(const std::vector<Doc>& docs);
  // As Train, but nothing when the documents taken are the last training's, in its order and
  // categories: its model stands as it is.
  std::optional<Model> TrainIfChanged();
  // Forgets every document, as a new corpus.
  void Clear();
  // Documents the last Train had to read because it did not know them yet.
  size_t LastRead() const { return lastRead_; }

 private:
  struct State;
  std::optional<Model> Round(bool unlessSame);
  std::unique_ptr<State> s_;
  size_t lastRead_ = 0;
};

// The model of the library's current version. Concurrent callers with a new version wait for
// one training instead of training twice; Current never waits.
class Cache {
 public:
  // Takes the training documents of the library into the corpus, given the version of the
  // documents the corpus last trained on ("" before the first training); returns the version of
  // the documents it took.
  using Feed = std::function<orvane::Result<std::string>(Corpus& corpus, std::string_view since)>;
  // The cached model when version() matches, else a model trained on what feed takes, cached
  // under the version feed gives. version is read once no other training runs. When feed fails
  // the cached model (possibly none) stays and the next call tries again.
  std::shared_ptr<const Model> Get(const std::function<std::string()>& version, const Feed& feed);
  std::shared_ptr<const Model> Current() const;
  // Lets go of the model and the corpus unless a training runs; the next Get trains from every
  // document again. True when anything was let go.
  bool Release();

 private:
  Mutex trainMu_;  // one training at a time
  Corpus corpus_ GUARDED_BY(trainMu_);
  mutable Mutex mu_;
  std::shared_ptr<const Model> model_ GUARDED_BY(mu_);
  std::string version_ GUARDED_BY(mu_);
};

}  // namespace orvane::classify
