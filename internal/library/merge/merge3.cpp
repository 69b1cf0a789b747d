/*
 * Merges three versions of a text by lines: each side is diffed against the base, and the base
 * lines matched in both diffs become the fixed points of the merge. FindSyncRegions intersects the
 * two lists of matching blocks, and Merge3 passes what lies between the regions to EmitGap, which
 * takes the changed side or makes a hunk. Differ compares integers that stand for lines and must
 * record its runs from left to right, because FindSyncRegions walks both block lists in step.
 * Assemble joins the parts and asks the caller about each hunk.
 */
#include "library/merge/merge3.h"

#include <algorithm>
#include <chrono>
#include <unordered_map>

namespace orvane::library::merge {
namespace {

using Clock = std::chrono::steady_clock;
// Each diff gets this budget for itself, so a merge, which runs two, can spend it twice.
constexpr auto kDiffLimit = std::chrono::seconds(3);

// Myers' O(ND) difference algorithm in linear space (divide at the middle snake), over integer
// tokens. Only the equal runs are collected. Past the deadline an unsolved stretch is left
// unmatched: the result is coarser, never wrong.
class Differ {
 public:
  Differ(std::vector<int> a, std::vector<int> b, Clock::time_point deadline)
      : a_(std::move(a)), b_(std::move(b)), deadline_(deadline) {}

  // Moves the result out, so an instance serves for one run.
  std::vector<Block> Run() {
    Solve(0, static_cast<int>(a_.size()), 0, static_cast<int>(b_.size()));
    return std::move(blocks_);
  }

 private:
  // Extends the last block when the new run touches it in both texts: {0,0,2} followed by {2,2,3}
  // becomes {0,0,5}. This relies on runs arriving in increasing order; empty runs are dropped.
  void Equal(int ai, int bi, int n) {
    if (n <= 0) return;
    if (!blocks_.empty()) {
      Block& last = blocks_.back();
      if (last.ai + last.n == ai && last.bi + last.n == bi) {
        last.n += n;
        return;
      }
    }
    blocks_.push_back({ai, bi, n});
  }

  // Stripping the common ends gives Split the input it requires. The prefix is recorded before the
  // middle and the suffix after it, which keeps blocks_ in increasing order.
  void Solve(int a0, int a1, int b0, int b1) {
    int pre = 0;
    while (a0 + pre < a1 && b0 + pre < b1 && a_[a0 + pre] == b_[b0 + pre]) ++pre;
    Equal(a0, b0, pre);
    a0 += pre;
    b0 += pre;
    int suf = 0;
    while (a1 - suf > a0 && b1 - suf > b0 && a_[a1 - suf - 1] == b_[b1 - suf - 1]) ++suf;
    if (a0 < a1 - suf && b0 < b1 - suf && Clock::now() < deadline_) {
      Split(a0, a1 - suf, b0, b1 - suf);
    }
    Equal(a1 - suf, b1 - suf, suf);
  }

  // Finds the middle snake of a[a0,a1) against b[b0,b1) (both non-empty, no common prefix or
  // suffix) and solves the two halves around it.
  void Split(int a0, int a1, int b0, int b1) {
    const int n = a1 - a0, m = b1 - b0, delta = n - m;
    const bool odd = (delta & 1) != 0;
    // An edit script has at most n + m steps and the two searches share them, so they meet within
    // half of that, rounded up.
    const int maxD = (n + m + 1) / 2;
    // The spare slot at each end keeps k - 1 and k + 1 in range: with maxD 3, off is 4 and the
    // indices run from 0 to 8.
    const int off = maxD + 1;
    // vf[off + k] is the furthest x reached on diagonal k = x - y from the start, vb the same
    // counted from the end. A round moves only diagonals of d's parity, so the neighbours it reads
    // still hold round d - 1.
    std::vector<int> vf(2 * off + 1, 0), vb(2 * off + 1, 0);
    for (int d = 0; d <= maxD; ++d) {
      // Reading the clock every 64th round keeps its cost out of the inner loops; the first check
      // comes at d = 63.
      if ((d & 63) == 63 && Clock::now() >= deadline_) return;
      for (int k = -d; k <= d; k += 2) {
        int x = (k == -d || (k != d && vf[off + k - 1] < vf[off + k + 1])) ? vf[off + k + 1]
                                                                           : vf[off + k - 1] + 1;
        int y = x - k;
        const int sx = x, sy = y;
        while (x < n && y < m && a_[a0 + x] == b_[b0 + y]) ++x, ++y;
        vf[off + k] = x;
        const int kr = delta - k;  // the same diagonal seen from the end
        // With an odd delta the searches can meet only in this pass, where vb still holds round d
        // - 1; with an even one, only in the backward pass. They overlap once the forward and
        // backward distances on one diagonal add up to n.
        if (odd && kr >= -(d - 1) && kr <= d - 1 && x + vb[off + kr] >= n) {
          Halves(a0, a1, b0, b1, sx, sy, x, y);
          return;
        }
      }
      for (int k = -d; k <= d; k += 2) {
        int x = (k == -d || (k != d && vb[off + k - 1] < vb[off + k + 1])) ? vb[off + k + 1]
                                                                           : vb[off + k - 1] + 1;
        int y = x - k;
        const int sx = x, sy = y;
        while (x < n && y < m && a_[a1 - 1 - x] == b_[b1 - 1 - y]) ++x, ++y;
        vb[off + k] = x;
        const int kf = delta - k;
        if (!odd && kf >= -d && kf <= d && x + vf[off + kf] >= n) {
          // Backward points count from the ends and are turned round here: with n = 10, a snake
          // from sx = 2 to x = 5 becomes the half-open range 5 to 8.
          Halves(a0, a1, b0, b1, n - x, m - y, n - sx, m - sy);
          return;
        }
      }
    }
  }

  // Solves the stretch before the snake (sx,sy)→(ex,ey), records the snake, solves the rest.
  void Halves(int a0, int a1, int b0, int b1, int sx, int sy, int ex, int ey) {
    if (sx == 0 && sy == 0 && ex == a1 - a0 && ey == b1 - b0) return;  // cannot shrink: leave unmatched
    Solve(a0, a0 + sx, b0, b0 + sy);
    Equal(a0 + sx, b0 + sy, ex - sx);
    Solve(a0 + ex, a1, b0 + ey, b1);
  }

  std::vector<int> a_, b_;
  Clock::time_point deadline_;
  std::vector<Block> blocks_;
};

bool SameLines(const Lines& x, const Lines& y) { return x == y; }

Lines Slice(const Lines& lines, int from, int to) { return Lines(lines.begin() + from, lines.begin() + to); }

void EmitStable(std::vector<MergePart>& parts, const Lines& lines, size_t from, size_t to) {
  if (from >= to) return;
  // A new part is opened only at the start or after a hunk, so two stable parts never stand side
  // by side.
  if (parts.empty() || parts.back().conflict) parts.emplace_back();
  auto& stable = parts.back().stable;
  stable.insert(stable.end(), lines.begin() + static_cast<long>(from), lines.begin() + static_cast<long>(to));
}

void EmitGap(std::vector<MergePart>& parts, const Lines& b, const Lines& o, const Lines& t) {
  if (b.empty() && o.empty() && t.empty()) return;
  if (SameLines(o, b)) return EmitStable(parts, t, 0, t.size());
  if (SameLines(t, b) || SameLines(o, t)) return EmitStable(parts, o, 0, o.size());

  // Both sides changed, and differently. Lines they share at either end become stable, and since
  // the sides differ, at least one keeps a line in the hunk.
  size_t pre = 0;
  while (pre < o.size() && pre < t.size() && o[pre] == t[pre]) ++pre;
  size_t suf = 0;
  // Bounded by what the prefix left, so no line counts twice: "x" against "x", "x" gives pre 1 and
  // suf 0.
  while (suf < o.size() - pre && suf < t.size() - pre && o[o.size() - 1 - suf] == t[t.size() - 1 - suf])
    ++suf;

  EmitStable(parts, o, 0, pre);
  ConflictHunk hunk;
  hunk.ours = Lines(o.begin() + static_cast<long>(pre), o.end() - static_cast<long>(suf));
  hunk.theirs = Lines(t.begin() + static_cast<long>(pre), t.end() - static_cast<long>(suf));
  Lines base = b;
  // The size checks keep the iterators in range when the base has fewer lines than the sides
  // share.
  if (base.size() >= pre) base.erase(base.begin(), base.begin() + static_cast<long>(pre));
  if (base.size() >= suf) base.erase(base.end() - static_cast<long>(suf), base.end());
  hunk.base = std::move(base);
  parts.push_back(MergePart{{}, std::move(hunk)});
  EmitStable(parts, o, o.size() - suf, o.size());
}

}  // namespace

Lines SplitLines(std::string_view text) {
  Lines lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

std::vector<Block> MatchingBlocks(const Lines& base, const Lines& other) {
  if (base.empty() || other.empty()) return {};
  // One table serves both texts, so equal numbers mean equal lines across them.
  std::unordered_map<std::string_view, int> ids;
  auto tokens = [&](const Lines& lines) {
    std::vector<int> out;
    out.reserve(lines.size());
    for (auto line : lines) out.push_back(ids.try_emplace(line, static_cast<int>(ids.size())).first->second);
    return out;
  };
  auto a = tokens(base);
  auto b = tokens(other);
  return Differ(std::move(a), std::move(b), Clock::now() + kDiffLimit).Run();
}

std::vector<SyncRegion> FindSyncRegions(const Lines& base, const Lines& ours, const Lines& theirs) {
  auto oursBlocks = MatchingBlocks(base, ours);
  auto theirsBlocks = MatchingBlocks(base, theirs);
  std::vector<SyncRegion> regions;
  size_t p = 0, q = 0;
  while (p < oursBlocks.size() && q < theirsBlocks.size()) {
    const Block& a = oursBlocks[p];
    const Block& t = theirsBlocks[q];
    // The overlap is taken in base lines and then shifted into each side: runs 0 to 5 and 3 to 8
    // share 3 to 5, which with a.bi = 1 is 4 to 6 in ours.
    int start = std::max(a.ai, t.ai);
    int end = std::min(a.ai + a.n, t.ai + t.n);
    if (start < end) {
      regions.push_back({start, end, a.bi + (start - a.ai), a.bi + (end - a.ai), t.bi + (start - t.ai),
                         t.bi + (end - t.ai)});
    }
    // The block that ends first cannot overlap anything later, while the other may still meet the
    // next block.
    if (a.ai + a.n < t.ai + t.n)
      ++p;
    else
      ++q;
  }
  return regions;
}

std::vector<MergePart> Merge3(const Lines& base, const Lines& ours, const Lines& theirs) {
  auto regions = FindSyncRegions(base, ours, theirs);
  int nb = static_cast<int>(base.size()), no = static_cast<int>(ours.size()),
      nt = static_cast<int>(theirs.size());
  // An empty region at the end of all three texts sends the last gap through the same loop;
  // without it, lines after the last match would be lost.
  regions.push_back({nb, nb, no, no, nt, nt});
  std::vector<MergePart> parts;
  int g = 0, h = 0, f = 0;
  for (const auto& r : regions) {
    EmitGap(parts, Slice(base, g, r.b0), Slice(ours, h, r.a0), Slice(theirs, f, r.t0));
    EmitStable(parts, base, static_cast<size_t>(r.b0), static_cast<size_t>(r.b1));
    g = r.b1;
    h = r.a1;
    f = r.t1;
  }
  return parts;
}

std::string Assemble(const std::vector<MergePart>& parts, const HunkPick& pick) {
  std::string out;
  int hunk = 0;
  auto append = [&](const Lines& lines) {
    for (auto line : lines) out.append(line);
  };
  for (const auto& part : parts) {
    if (part.conflict)
      append(pick(hunk++, *part.conflict));
    else
      append(part.stable);
  }
  return out;
}

}  // namespace orvane::library::merge
