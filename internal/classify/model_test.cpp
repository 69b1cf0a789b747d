#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <thread>

#include "classify/classify.h"

namespace orvane::classify {
namespace {

Doc Titled(std::string category, std::string title) {
  Doc d;
  d.category = std::move(category);
  d.title = std::move(title);
  return d;
}

// Seven documents worked out by hand. Every weighted word occurs in exactly two documents
// (7 × 0.4 = 2.8 is the most a word may have), so all share one idf and each title of two
// words is the unit vector (1/√2, 1/√2). Category a = {αβ, αγ, βγ}: its sum is √2 on each of
// α, β, γ, |sum|² = 6. Leaving αβ out: dot = 2 − 1 = 1, |sum'|² = 6 − 2·2 + 1 = 3, score 1/√3;
// b is the mirror image, and each document scores 0 against the other category, so six
// observations are right with score and margin 1/√3. "omega" occurs once and carries no
// weight, so c's only document has an empty vector: left out, c offers nothing, a and b both
// score 0, a wins on its id and the observation is wrong with score 0 and margin 0.
std::vector<Doc> HandCorpus() {
  return {Titled("a", "alpha beta"),    Titled("a", "alpha gamma"), Titled("a", "beta gamma"),
          Titled("b", "delta epsilon"), Titled("b", "delta zeta"),  Titled("b", "epsilon zeta"),
          Titled("c", "omega")};
}

TEST(Train, HandWorkedReport) {
  Model m = Model::Train(HandCorpus());
  Report r = m.GetReport();
  EXPECT_EQ(r.docs, 7);
  EXPECT_EQ(r.categories, 3);
  EXPECT_DOUBLE_EQ(r.looAccuracy, 6.0 / 7.0);
  // t = 0 takes all seven (6/7 < 0.92); t = 0.01 leaves the six right ones: 1 ≥ 0.92.
  EXPECT_DOUBLE_EQ(r.margin, 0.01);
  EXPECT_DOUBLE_EQ(r.precision, 1.0);
  EXPECT_DOUBLE_EQ(r.coverage, 6.0 / 7.0);
  // The lowest score (index ⌊0.05 × 6⌋ = 0) is 0, raised to the floor 0.03.
  EXPECT_DOUBLE_EQ(r.novelty, 0.03);
  EXPECT_FALSE(m.Usable());
  EXPECT_EQ(
      ReportJSON(r),
      R"({"docs":7,"categories":3,"loo_accuracy":0.8571428571428571,"margin":0.01,"coverage":0.8571428571428571,"precision":1.0,"novelty":0.03})");
}

// Twelve documents: the six pairs of {alpha, beta, gamma, eta} in a and of {delta, epsilon,
// zeta, theta} in b. Each word is in three documents (12 × 0.4 = 4.8 allows it); a's sum is
// 3/√2 on four words, |sum|² = 18.
std::vector<Doc> PairCorpus() {
  std::vector<Doc> docs;
  for (auto [cat, words] :
       {std::pair<std::string, std::vector<std::string>>{"a", {"alpha", "beta", "gamma", "eta"}},
        {"b", {"delta", "epsilon", "zeta", "theta"}}})
    for (size_t i = 0; i < 4; ++i)
      for (size_t j = i + 1; j < 4; ++j) docs.push_back(Titled(cat, words[i] + " " + words[j]));
  return docs;
}

TEST(Train, PredictScoresNeighborsAndTies) {
  std::vector<Doc> pairs = PairCorpus();
  pairs[0].tags = {"solo tag", "", "once"};  // words of one document weigh nothing
  Model m = Model::Train(pairs);
  ASSERT_TRUE(m.Usable());
  Report r = m.GetReport();
  EXPECT_DOUBLE_EQ(r.looAccuracy, 1.0);  // each left-out scores 2/√13 at home, 0 elsewhere
  EXPECT_DOUBLE_EQ(r.margin, 0.0);
  EXPECT_DOUBLE_EQ(r.novelty, 0.1);  // 2/√13 ≈ 0.555 capped at 0.1

  Prediction p = m.Predict("alpha beta", "", {}, "", "");
  EXPECT_EQ(p.category, "a");
  EXPECT_NEAR(p.score, 3 / std::sqrt(18.0), 1e-12);
  EXPECT_NEAR(p.margin, p.score, 1e-12);
  EXPECT_TRUE(p.confident);
  EXPECT_FALSE(p.novel);
  ASSERT_EQ(p.top.size(), 2u);
  EXPECT_EQ(p.top[1], (Candidate{"b", 0}));
  ASSERT_EQ(p.neighbors.size(), 5u);  // "gamma eta" shares nothing and the b documents score 0
  EXPECT_EQ(p.neighbors[0].title, "alpha beta");
  EXPECT_EQ(p.neighbors[0].tags, (std::vector<std::string>{"solo tag", "", "once"}));
  EXPECT_EQ(p.neighbors[0].category, "a");
  EXPECT_NEAR(p.neighbors[0].score, 1, 1e-12);
  // Equal scores in training order.
  const char* tied[] = {"alpha gamma", "alpha eta", "beta gamma", "beta eta"};
  for (size_t i = 1; i < 5; ++i) {
    EXPECT_NEAR(p.neighbors[i].score, 0.5, 1e-12);
    EXPECT_EQ(p.neighbors[i].title, tied[i - 1]);
    EXPECT_TRUE(p.neighbors[i].tags.empty());
  }

  // Equal scores: the category ids decide, in byte order.
  Prediction tie = m.Predict("delta alpha", "", {}, "", "");
  EXPECT_EQ(tie.category, "a");
  EXPECT_EQ(tie.top[1].category, "b");
  EXPECT_NEAR(tie.top[0].score, tie.top[1].score, 1e-15);

  // Only unweighted words: nothing to go by.
  Prediction none = m.Predict("unseen words", "more unseen", {"x"}, "", "");
  EXPECT_TRUE(none.novel);
  EXPECT_EQ(none.category, "");
  EXPECT_FALSE(none.confident);
  EXPECT_TRUE(none.top.empty());

  // Text, tags, author and source all count: the author, one term however many words, is on
  // four b documents (six would be more than 40 % and weigh nothing).
  std::vector<Doc> docs = PairCorpus();
  for (size_t i = 6; i < 10; ++i) docs[i].author = " Wang  Wei ";
  Model withAuthor = Model::Train(docs);
  EXPECT_EQ(withAuthor.Predict("", "", {}, "wang  wei", "").category, "b");
  EXPECT_EQ(withAuthor.Predict("", "gamma", {"eta"}, "", "").category, "a");
}

// A word repeated hundreds of times counts as often as it occurs, however a training keeps its
// counts: an article finds itself as its nearest neighbour with the score of identical vectors.
// A document kept for similar-article search keeps its counts in fewer bytes when they are small
// and their terms are numbered low: each form gives the document back as it was.
TEST(Train, LargeCountsKeepTheirWeight) {
  struct Case {
    std::string_view name;
    int repeats;     // of "alpha" in the summary, beside the title's
    bool manyTerms;  // a document of 140,000 words of its own first, numbering the rest past 2^17
  };
  for (const Case& c : {Case{"small counts", 100, false}, Case{"counts past 127", 130, false},
                        Case{"counts past 255", 300, false}, Case{"terms numbered past 2^17", 1, true}}) {
    SCOPED_TRACE(c.name);
    std::vector<Doc> docs = PairCorpus();
    for (int i = 0; i < c.repeats; ++i) docs[0].summary += "alpha ";
    docs[0].summary += "beta";
    const Doc probe = docs[0];
    if (c.manyTerms) {
      Doc filler = Titled("c", "filler");
      for (int i = 0; i < 140'000; ++i) filler.summary += "f" + std::to_string(i) + " ";
      docs.insert(docs.begin(), filler);
    }
    Corpus corpus;
    for (const Model& m : {Model::Train(docs), corpus.Train(docs)}) {
      Prediction p = m.Predict(probe.title, probe.summary, probe.tags, "", "");
      ASSERT_FALSE(p.neighbors.empty());
      EXPECT_EQ(p.neighbors[0].title, "alpha beta");
      EXPECT_NEAR(p.neighbors[0].score, 1, 1e-12);
    }
  }
}

TEST(Train, UnusableModels) {
  EXPECT_EQ(Model::Train({}).GetReport(), Report{});
  EXPECT_FALSE(Model::Train({}).Usable());

  std::vector<Doc> eleven = PairCorpus();
  eleven.resize(11);
  eleven[0].category = "c";
  std::vector<Doc> single(50, Titled("only", "same words here"));
  for (const auto& docs : {eleven, single}) {
    Model m = Model::Train(docs);
    EXPECT_FALSE(m.Usable());
    Prediction p = m.Predict("alpha beta", "", {}, "", "");
    EXPECT_EQ(p.category, "");
    EXPECT_FALSE(p.novel);
    EXPECT_TRUE(p.top.empty());
  }

  // One document: no observation at all.
  Report one = Model::Train({Titled("a", "alpha")}).GetReport();
  EXPECT_EQ(one, (Report{.docs = 1, .categories = 1, .novelty = 0.06}));
}

TEST(Train, FrequentAndRareWordsCarryNoWeight) {
  // "common" is in every document (> 40 %), "rare1" in one: neither moves a score.
  std::vector<Doc> base = PairCorpus(), noisy = PairCorpus();
  for (Doc& d : noisy) d.title += " common";
  noisy[0].title += " rare1";
  Model a = Model::Train(base), b = Model::Train(noisy);
  for (const char* q : {"alpha beta", "zeta common", "gamma rare1"}) {
    Prediction pa = a.Predict(q, "", {}, "", ""), pb = b.Predict(q, "", {}, "", "");
    EXPECT_EQ(pa.category, pb.category) << q;
    EXPECT_NEAR(pa.score, pb.score, 1e-12) << q;
  }
  EXPECT_EQ(a.GetReport(), b.GetReport());
}

std::vector<detail::Obs> Observations(std::vector<std::pair<double, bool>> list) {
  std::vector<detail::Obs> out;
  for (auto [margin, correct] : list) out.push_back({margin, 0.5, correct});
  return out;
}

TEST(Calibrate, MarginSearchEdges) {
  // Eleven right at 0.5 and one wrong at exactly 0.06: the seventh threshold is the running sum
  // 0.060000000000000005, just above 0.06, so the wrong one drops out there (11/11) and not at
  // the eighth step.
  std::vector<std::pair<double, bool>> list(11, {0.5, true});
  for (double m : {0.005, 0.015, 0.025, 0.035, 0.045, 0.055}) list.push_back({m, false});
  list.push_back({0.06, false});
  detail::Calibration cal = detail::Calibrate(Observations(list), 18, 2);
  EXPECT_EQ(cal.margin, 0.060000000000000005);
  EXPECT_EQ(cal.report.margin, 0.060000000000000005);
  EXPECT_DOUBLE_EQ(cal.report.coverage, 11.0 / 18.0);
  EXPECT_DOUBLE_EQ(cal.report.precision, 1.0);
  EXPECT_DOUBLE_EQ(cal.report.looAccuracy, 11.0 / 18.0);

  // Only a threshold of 0.3 would reach the target, and 0.3 is never tried (the thirtieth step
  // is 0.29000000000000004): the fallback 0.12 and its figures.
  std::vector<std::pair<double, bool>> late(10, {0.3, true});
  late.push_back({0.295, false});
  late.push_back({0.295, false});
  cal = detail::Calibrate(Observations(late), 12, 2);
  EXPECT_EQ(cal.margin, 0.12);
  EXPECT_DOUBLE_EQ(cal.report.precision, 10.0 / 12.0);
  EXPECT_DOUBLE_EQ(cal.report.coverage, 1.0);

  // Fewer than five observations: 0.12 at once; none of them reaches it, so both figures stay 0.
  cal = detail::Calibrate(Observations({{0.05, true}, {0.05, true}, {0.01, true}, {0.0, false}}), 4, 2);
  EXPECT_EQ(cal.margin, 0.12);
  EXPECT_EQ(cal.report.precision, 0);
  EXPECT_EQ(cal.report.coverage, 0);

  // Novelty: index ⌊0.05 × (J − 1)⌋ of the sorted scores, clamped to 0.03 … 0.1.
  std::vector<detail::Obs> scores;
  for (int i = 0; i < 41; ++i) scores.push_back({1, 0.04 + 0.001 * i, true});
  EXPECT_DOUBLE_EQ(detail::Calibrate(scores, 41, 2).novelty, 0.042);  // index 2
  EXPECT_DOUBLE_EQ(detail::Calibrate(scores, 41, 2).margin, 0);
}

TEST(Train, SplittingALargeLibraryOverThreadsChangesNothing) {
  // 4800 documents: large enough to be split. Words are shared unevenly between categories.
  std::vector<Doc> docs;
  for (int i = 0; i < 4800; ++i) {
    std::string cat = "c" + std::to_string(i % 7);
    Doc d = Titled(cat, "w" + std::to_string(i % 97) + " w" + std::to_string(i % 89) + " " + cat + "x" +
                            std::to_string(i % 5));
    d.summary = "s" + std::to_string(i % 31) + " s" + std::to_string((i * 7) % 53);
    d.tags = {"t" + std::to_string(i % 13)};
    docs.push_back(std::move(d));
  }
  detail::trainWorkers = 1;
  Model one = Model::Train(docs);
  detail::trainWorkers = 4;
  Model four = Model::Train(docs);
  detail::trainWorkers = 0;
  EXPECT_EQ(one.GetReport(), four.GetReport());
  Prediction a = one.Predict("w3 w5", "s7", {"t2"}, "", ""), b = four.Predict("w3 w5", "s7", {"t2"}, "", "");
  EXPECT_EQ(a.category, b.category);
  EXPECT_EQ(a.score, b.score);
  EXPECT_EQ(a.top, b.top);
}

void ExpectSameModel(const Model& kept, const Model& fresh, const std::vector<Doc>& docs, std::mt19937& rng,
                     const std::string& step) {
  ASSERT_EQ(kept.GetReport(), fresh.GetReport()) << step;
  // Queries: some documents of the library as they stand and a few mixes of their words.
  std::vector<Doc> queries;
  for (int q = 0; q < 6 && !docs.empty(); ++q) queries.push_back(docs[rng() % docs.size()]);
  for (int q = 0; q < 3 && docs.size() > 1; ++q) {
    Doc mix = docs[rng() % docs.size()];
    mix.summary += " " + docs[rng() % docs.size()].title;
    queries.push_back(mix);
  }
  for (const Doc& q : queries) {
    Prediction a = kept.Predict(q.title, q.summary, q.tags, q.author, q.source);
    Prediction b = fresh.Predict(q.title, q.summary, q.tags, q.author, q.source);
    EXPECT_EQ(a.category, b.category) << step;
    EXPECT_EQ(a.score, b.score) << step;
    EXPECT_EQ(a.margin, b.margin) << step;
    EXPECT_EQ(a.confident, b.confident) << step;
    EXPECT_EQ(a.novel, b.novel) << step;
    EXPECT_EQ(a.top, b.top) << step;
    ASSERT_EQ(a.neighbors.size(), b.neighbors.size()) << step;
    for (size_t i = 0; i < a.neighbors.size(); ++i) {
      EXPECT_EQ(a.neighbors[i].title, b.neighbors[i].title) << step;
      EXPECT_EQ(a.neighbors[i].score, b.neighbors[i].score) << step;
    }
  }
}

// A library that keeps changing, trained by one corpus that keeps what it read and by a fresh
// training each time: both give the same model, while the corpus reads only what changed.
TEST(Corpus, ChangesGiveTheModelOfAFullTraining) {
  std::mt19937 rng(52);
  auto word = [&](int pool) { return "w" + std::to_string(rng() % pool); };
  auto words = [&](int n, int pool) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? " " : "") + word(pool);
    return out;
  };
  auto newDoc = [&] {
    Doc d;
    d.category = "c" + std::to_string(rng() % 5);
    d.title = words(2 + static_cast<int>(rng() % 3), 60);
    d.summary = words(3 + static_cast<int>(rng() % 6), 120);
    if (rng() % 2) d.tags = {word(20), word(20)};
    if (rng() % 3 == 0) d.author = "author " + std::to_string(rng() % 4);
    if (rng() % 3 == 0) d.source = "site" + std::to_string(rng() % 3);
    return d;
  };

  std::vector<Doc> docs;
  for (int i = 0; i < 20; ++i) docs.push_back(newDoc());
  Corpus corpus;
  // A second corpus is given only the documents that came or changed, at their places (a
  // document's position from 1), and how the others moved, as a library's rows tell it.
  Corpus revised;
  std::vector<char> changed(docs.size(), 1);
  std::vector<Corpus::Move> moves;
  auto insert = [&](size_t at, Doc d) {
    moves.push_back({{}, static_cast<int64_t>(at), 1});
    docs.insert(docs.begin() + static_cast<long>(at), std::move(d));
    changed.insert(changed.begin() + static_cast<long>(at), 1);
  };
  auto rewrite = [&](size_t at) {
    moves.push_back({{static_cast<int64_t>(at + 1)}, 0, 0});
    changed[at] = 1;
  };
  auto trainRevised = [&](const std::string& name) {
    bool revising = revised.Revise(moves);
    EXPECT_EQ(revising, name != "step 0") << name;
    std::string tags;
    for (size_t i = 0; i < docs.size(); ++i) {
      if (revising && !changed[i]) continue;
      const Doc& d = docs[i];
      tags.clear();
      for (const std::string& t : d.tags) tags += std::to_string(t.size()) + ":" + t;
      EXPECT_TRUE(revised.TakeAt(static_cast<int64_t>(i + 1), d.category,
                                 {d.title, d.summary, tags, d.author, d.source}, [&] { return d; }))
          << name;
    }
    moves.clear();
    changed.assign(docs.size(), 0);
    return revised.Train();
  };
  enum Change { Add, AddMany, Edit, Move, Delete, Copy, Count };
  for (int step = 0; step < 120; ++step) {
    auto change = static_cast<Change>(rng() % Count);
    size_t expectRead = 0;
    size_t at = docs.empty() ? 0 : rng() % docs.size();
    switch (docs.empty() ? Add : change) {
      case Add:
        insert(docs.size(), newDoc());
        expectRead = 1;
        break;
      case AddMany:
        for (int i = 0; i < 5; ++i) insert(rng() % (docs.size() + 1), newDoc());
        expectRead = 5;
        break;
      case Edit:
        docs[at].summary += " " + word(200);  // may bring a word the library never had
        rewrite(at);
        expectRead = 1;
        break;
      case Move:
        docs[at].category = "c" + std::to_string(rng() % 6);
        rewrite(at);
        break;
      case Delete:
        moves.push_back({{static_cast<int64_t>(at + 1)}, static_cast<int64_t>(at), -1});
        docs.erase(docs.begin() + static_cast<long>(at));
        changed.erase(changed.begin() + static_cast<long>(at));
        break;
      case Copy:
        insert(docs.size(), docs[at]);
        break;
      case Count:
        break;
    }
    std::string name = "step " + std::to_string(step);
    Model kept = corpus.Train(docs);
    if (step > 0) {
      EXPECT_LE(corpus.LastRead(), expectRead) << name << " change " << change;
    }
    Model fresh = Model::Train(docs);
    ExpectSameModel(kept, fresh, docs, rng, name);
    ExpectSameModel(trainRevised(name), fresh, docs, rng, name + " revised");
    if (step > 0) {
      EXPECT_LE(revised.LastRead(), expectRead) << name << " revised";
    }
  }

  // A revision refuses moves that do not fit the documents it keeps, and places out of order.
  EXPECT_FALSE(revised.Revise({{{}, 1, -1}}));  // the second document onto the first one's place
  ASSERT_TRUE(revised.Revise({}));
  const Doc& last = docs.back();
  EXPECT_FALSE(
      revised.TakeAt(static_cast<int64_t>(docs.size()), last.category, {last.title}, [&] { return last; }));
  revised.Abandon();
  ExpectSameModel(trainRevised("after a refused revision"), Model::Train(docs), docs, rng,
                  "after a refused revision");

  // Past 4,000 documents reading and training run on several threads. Each of these documents
  // brings words of its own, so when they go most of the vocabulary goes with them.
  detail::trainWorkers = 3;
  const size_t before = docs.size();
  for (int i = 0; i < 4200; ++i) {
    docs.push_back(newDoc());
    docs.back().summary += " only" + std::to_string(i) + " also" + std::to_string(i);
  }
  ExpectSameModel(corpus.Train(docs), Model::Train(docs), docs, rng, "large");
  docs.erase(docs.begin() + 7);
  docs[11].category = "c5";
  docs.push_back(newDoc());
  Model large = corpus.Train(docs);
  ExpectSameModel(large, Model::Train(docs), docs, rng, "large after changes");
  EXPECT_LE(corpus.LastRead(), 1u);
  const std::vector<Doc> largeDocs = docs;
  docs.resize(before);
  docs.push_back(newDoc());
  ExpectSameModel(corpus.Train(docs), Model::Train(docs), docs, rng, "most documents gone");
  docs.push_back(newDoc());
  ExpectSameModel(corpus.Train(docs), Model::Train(docs), docs, rng, "after the vocabulary shrank");
  EXPECT_EQ(corpus.LastRead(), 1u);
  // A model still in use is untouched by what later trainings dropped.
  ExpectSameModel(large, Model::Train(largeDocs), largeDocs, rng, "kept model");
  detail::trainWorkers = 0;
}

TEST(Cache, TrainsOncePerVersionAndKeepsServingTheOldModel) {
  Cache cache;
  std::string version = "v1";
  int loads = 0;
  auto feed = [&](Corpus& corpus, std::string_view) -> orvane::Result<std::string> {
    ++loads;
    for (const Doc& d : PairCorpus()) corpus.Take(d.category, {d.title}, [&] { return d; });
    return version;
  };
  auto current = [&] { return version; };
  auto first = cache.Get(current, feed);
  ASSERT_TRUE(first);
  EXPECT_EQ(cache.Get(current, feed), first);
  EXPECT_EQ(loads, 1);

  // A failed load keeps the model in use, and what it took is not trained on; the next call
  // tries again.
  version = "v2";
  auto failing = [](Corpus& corpus, std::string_view) -> orvane::Result<std::string> {
    corpus.Take("z", {"stray"}, [] { return Titled("z", "stray words"); });
    return orvane::Fail("disk gone");
  };
  EXPECT_EQ(cache.Get(current, failing), first);
  // The new version holds the same documents: the model stands.
  auto second = cache.Get(current, feed);
  EXPECT_EQ(second, first);
  EXPECT_EQ(loads, 2);
  // One more document makes a new model; a reader still holding the first keeps using it.
  version = "v2b";
  auto more = [&](Corpus& corpus, std::string_view since) -> orvane::Result<std::string> {
    auto v = feed(corpus, since);
    corpus.Take("b", {"one more"}, [] { return Titled("b", "gamma delta"); });
    return v;
  };
  second = cache.Get(current, more);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->GetReport().docs, first->GetReport().docs + 1);
  EXPECT_EQ(first->Predict("alpha beta", "", {}, "", "").category, "a");

  // Concurrent callers of a new version share one training, and so does a caller that reads the
  // version only after another's training of it.
  version = "v3";
  std::vector<std::jthread> threads;
  std::vector<std::shared_ptr<const Model>> got(4);
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { got[i] = cache.Get(current, feed); });
  threads.clear();
  EXPECT_EQ(loads, 4);
  for (auto& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_EQ(cache.Current(), got[0]);

  // Let go of, the model is trained again from every document, the same as before.
  EXPECT_TRUE(cache.Release());
  EXPECT_FALSE(cache.Current());
  EXPECT_FALSE(cache.Release());
  auto again = cache.Get(current, feed);
  EXPECT_EQ(loads, 5);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->GetReport(), got[0]->GetReport());
}

}  // namespace
}  // namespace orvane::classify
