/*
 * Supplies string and pacing helpers to the connector code. The text helpers that count characters
 * walk UTF-8 by code point: Preview joins words and then cuts with RuneCut, while Chunk decodes to
 * UTF-32, picks its cuts there and encodes each piece back. Waiting goes through the Clock passed
 * in, so a clock that moves its own time can drive SleepCtx and PollGuard. SystemClock hands out
 * one shared instance.
 */
#include "connector/util.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>

#include "base/utf8.h"
#include "textutil/runes.h"

namespace orvane::connector {
namespace {

std::u32string Decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) out.push_back(utf8::Next(s, i));
  return out;
}

std::string Encode(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t c : cps) utf8::Append(out, c);
  return out;
}

class RealClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::system_clock::now(); }
  bool Sleep(const Context& ctx, Duration d) override {
    // A zero or negative wait returns at once but still reports an ended context.
    if (d <= Duration::zero()) return !ctx.Done();
    return ctx.SleepFor(std::chrono::duration_cast<Context::Clock::duration>(d));
  }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static auto clock = std::make_shared<RealClock>();
  return clock;
}

bool SameUser(std::string_view a, std::string_view b) {
  a = TrimSpace(a);
  b = TrimSpace(b);
  // Without this, two unset ids would compare equal.
  if (a.empty() || b.empty()) return false;
  return textutil::runes::Lower(a) == textutil::runes::Lower(b);
}

std::pair<size_t, bool> RuneCut(std::string_view text, size_t n) {
  size_t i = 0;
  for (size_t count = 0; count < n && i < text.size(); ++count) utf8::Next(text, i);
  // For "héllo" and n = 2 the walk stops at byte 3, since "é" takes two bytes, and the result is
  // {3, true}.
  return {i, i < text.size()};
}

std::string Preview(std::string_view text, size_t n) {
  std::string joined;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    char32_t c = utf8::Next(text, i);
    if (textutil::runes::IsSpace(c)) continue;
    size_t end = i;
    while (i < text.size()) {
      size_t at = i;
      if (textutil::runes::IsSpace(utf8::Next(text, i))) {
        // Steps back onto the space so the outer loop skips it; end still marks the end of the
        // word.
        i = at;
        break;
      }
      end = i;
    }
    if (!joined.empty()) joined += ' ';
    joined.append(text.substr(start, end - start));
  }
  auto [cut, longer] = RuneCut(joined, n);
  if (!longer) return joined;
  // With n = 3, "  a  b c" is joined to "a b c" and comes out as "a b…"; the ellipsis is not
  // counted in n.
  return joined.substr(0, cut) + "…";
}

std::string RandHex(size_t n) {
  std::string bytes(n, '\0');
  (void)RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n));
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::string StripMention(std::string_view text) {
  std::string_view t = TrimSpace(text);
  static constexpr std::array<std::string_view, 5> kEnds = {" ", "\u00a0", "\u2005", "\u3000", "\n"};
  while (t.starts_with("@")) {
    size_t best = std::string_view::npos;
    // The nearest separator wins; npos is the largest value, so one that is absent drops out.
    // "@bot @all hi" loses one mention per round and ends as "hi".
    for (auto end : kEnds) best = std::min(best, t.find(end));
    if (best == std::string_view::npos) return "";
    t = TrimSpace(t.substr(best));
  }
  return std::string(t);
}

bool SleepCtx(Clock& clock, const Context& ctx, Duration d) { return clock.Sleep(ctx, d); }

bool PollGuard(Clock& clock, const Context& ctx, Clock::TimePoint lastStart, Duration gap) {
  // Sleeps the full gap, not the rest of it: a poll begun 400 ms ago with a gap of 1 s is followed
  // by a wait of 1 s.
  if (clock.Now() - lastStart < gap) return clock.Sleep(ctx, gap);
  return !ctx.Done();
}

std::string HideURLQueries(std::string_view text) {
  static constexpr std::array<std::string_view, 4> kSchemes = {"http://", "https://", "ws://", "wss://"};
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    bool isURL =
        std::any_of(kSchemes.begin(), kSchemes.end(), [&](auto s) { return text.substr(i).starts_with(s); });
    if (!isURL) {
      out += text[i++];
      continue;
    }
    size_t end = i;
    while (end < text.size()) {
      unsigned char c = text[end];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '"' || c == '\'')
        break;
      ++end;
    }
    std::string_view url = text.substr(i, end - i);
    size_t q = url.find('?');
    if (q == std::string_view::npos) {
      out.append(url);
    } else {
      out.append(url.substr(0, q));
      out += "?…";
    }
    i = end;
  }
  return out;
}

std::vector<std::string> Chunk(std::string_view text, int n) {
  std::string_view trimmed = TrimSpace(text);
  std::u32string rest = Decode(trimmed);
  // Sizes here are code points, not bytes. With n below 1 nothing is split.
  if (n < 1 || rest.size() <= static_cast<size_t>(n)) return {std::string(trimmed)};

  static const std::u32string_view kClasses[] = {U"\n", U"。！？!?；;", U"，, "};
  const size_t limit = static_cast<size_t>(n);
  std::vector<std::string> pieces;
  std::u32string_view view = rest;
  while (view.size() > limit) {
    size_t cut = 0;
    // A stronger boundary in the back half of the window beats a weaker one nearer its end. For n
    // = 10, indexes 9 down to 5 are tried for a newline, then again for a sentence end, then for a
    // comma or space.
    for (auto cls : kClasses) {
      // From the window's end back to its middle; a separator ends its piece.
      for (size_t i = limit; i-- > limit / 2;) {
        if (cls.find(view[i]) != std::u32string_view::npos) {
          cut = i + 1;
          break;
        }
      }
      if (cut) break;
    }
    // No separator in the back half: cut at the full limit, which also keeps the loop moving
    // forward.
    if (!cut) cut = limit;
    pieces.emplace_back(TrimSpace(Encode(view.substr(0, cut))));
    view.remove_prefix(cut);
    while (!view.empty() && (view.front() == U'\n' || view.front() == U' ')) view.remove_prefix(1);
  }
  if (!view.empty()) pieces.emplace_back(TrimSpace(Encode(view)));
  return pieces;
}

std::string SettingOf(const std::map<std::string, std::string>& values, const std::string& key) {
  auto it = values.find(key);
  return it == values.end() ? "" : it->second;
}

bool IsPollTimeout(const Error& error) {
  // Matched by wording, so a change to these messages where they are made would turn a quiet poll
  // into a failure.
  std::string text = error.Text();
  return text.find("timeout awaiting response headers") != std::string::npos ||
         text.find("timed out") != std::string::npos;
}

}  // namespace orvane::connector
