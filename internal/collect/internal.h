// What the collector's own source files share beyond the pipeline. Not part of the package's
// interface.
#pragma once

#include "base/context.h"
#include "collect/collect.h"
#include "collect/pipeline.h"
#include "collect/text.h"
#include "library/library.h"
#include "summarize/completer.h"

namespace orvane::collect {

// The category of a new article: the one the user named, the local classifier's or the model's,
// logged as "categorized". The pipeline reaches it through its environment.
CategoryResult Categorize(Collector& col, const Context& ctx, library::Training& lib,
                          summarize::Completer* model, const CategorizeInput& in);

}  // namespace orvane::collect
