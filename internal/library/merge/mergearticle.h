// Articles that both sides of a merge touched, merged through the catalogue's identity of each
// article rather than path by path (see mergearticle.cpp).
#pragma once

#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "gitx/backend.h"
#include "library/merge/mergeplan.h"

namespace orvane::library::merge {

// Adds a builder (and the units it needs) for every article both sides touched and returns
// theirs' changed paths that those builders settle. Needs plan.catalogue; without one it does
// nothing.
Result<std::set<std::string>> PlanArticles(gitx::Backend& be, const Context& ctx, MergePlan& plan,
                                           const std::string& prefix, const std::string& base,
                                           const std::string& ours, const std::string& theirs,
                                           const std::vector<gitx::Change>& oursChanges,
                                           const std::vector<gitx::Change>& theirsChanges);

}  // namespace orvane::library::merge
