// Text tables: how an enum is written where it leaves the program (JSON, stored rows, logs).
// One table per vocabulary, one row per enumerator in declaration order, so a value's row is its
// index and a test at compile time keeps the two in step:
//
//   inline constexpr Word<Verdict> kVerdicts[] = {{Verdict::Ok, "ok"}, {Verdict::Gone, "gone"}};
//   static_assert(WordsInOrder(kVerdicts));
//   TextOf(kVerdicts, Verdict::Gone);   // "gone"
//   ParseWord(kVerdicts, "gone");       // Verdict::Gone; nullopt for a text not in the table
//
// Header only and standard library only, so the app's decoder uses it as the core does.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace orvane {

// One row of a text table: a value and its text.
template <typename E>
struct Word {
  E value;
  std::string_view text;
};

// Whether the table lists the enumerators 0 … N-1 in order, each with a text.
template <typename E, size_t N>
constexpr bool WordsInOrder(const Word<E> (&table)[N]) {
  for (size_t i = 0; i < N; ++i) {
    if (static_cast<size_t>(table[i].value) != i || table[i].text.empty()) return false;
  }
  return true;
}

// The text of value; empty for a value outside the table.
template <typename E, size_t N>
constexpr std::string_view TextOf(const Word<E> (&table)[N], E value) {
  auto i = static_cast<size_t>(value);
  return i < N ? table[i].text : std::string_view();
}

// The value a text names; nullopt for any other text (the caller decides what that means).
template <typename E, size_t N>
constexpr std::optional<E> ParseWord(const Word<E> (&table)[N], std::string_view text) {
  for (const auto& row : table) {
    if (row.text == text) return row.value;
  }
  return std::nullopt;
}

}  // namespace orvane
