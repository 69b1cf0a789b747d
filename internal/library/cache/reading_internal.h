// Package-private steps of reading plans, exposed for the package's tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvane::library::cache {

// The positions (ascending) of the subset of minutes whose total is the largest that fits the
// capacity, preferring earlier items.
std::vector<size_t> PackMinutes(const std::vector<int64_t>& minutes, int64_t capacity);

}  // namespace orvane::library::cache
