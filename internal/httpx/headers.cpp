/*
 * Keeps header fields in a list, in the order they were added, and matches names without regard to
 * case. The recorder collects an answer in memory: the first status wins, and writing or flushing
 * before one is set fixes it at 200.
 */
#include <algorithm>
#include <cctype>

#include "httpx/server.h"

namespace orvane::httpx {
namespace {

bool SameName(std::string_view a, std::string_view b) {
  // The casts matter: std::tolower is undefined for a negative char other than EOF.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Gives the first match. A missing field and an empty one look alike here; Has tells them apart.
std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (SameName(key, name)) return value;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return SameName(f.first, name); });
}

// Removes all fields of that name, so duplicates shrink to one, placed at the end.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return SameName(f.first, name); });
}

void ResponseRecorder::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
}

Result<size_t> ResponseRecorder::Write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  body_.append(data);
  return data.size();
}

Status ResponseRecorder::Flush() {
  if (status_ == 0) status_ = 200;
  ++flushes_;
  return Ok();
}

}  // namespace orvane::httpx
