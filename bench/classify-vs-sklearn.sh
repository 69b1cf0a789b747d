#!/usr/bin/env bash
# The category classifier next to scikit-learn (TfidfVectorizer + NearestCentroid, Debian's
# python3-sklearn) on the same weighted token lists of a generated library: 50,000 articles in
# 40 categories by default, the last 10 % held out. Ours includes tokenising the text and the
# leave-one-out calibration; scikit-learn gets the token lists ready-made and calibrates nothing.
# Reports; asserts nothing.
#
#   bench/classify-vs-sklearn.sh [DOCS] [CATEGORIES]     (BUILD_DIR overrides build/)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
docs=${1:-50000}
cats=${2:-40}

python=$(command -v /usr/bin/python3 || command -v python3)
"$python" -c "import sklearn" 2>/dev/null || { echo "missing python3-sklearn" >&2; exit 1; }
cmake --build "$build" --target classify_bench >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$build/bench/classify_bench" "$docs" "$cats" "$work/tokens.tsv"
"$python" "$root/bench/classify-vs-sklearn.py" "$work/tokens.tsv"
