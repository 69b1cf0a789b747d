#!/usr/bin/env python3
"""scikit-learn's TfidfVectorizer + NearestCentroid on token lists written by classify_bench:
training time, held-out accuracy, predictions per second and peak memory. Reports only."""
import resource
import sys
import time

from sklearn.feature_extraction.text import TfidfVectorizer
from sklearn.neighbors import NearestCentroid


def peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def main(path):
    train_tokens, train_labels, test_tokens, test_labels = [], [], [], []
    with open(path, encoding="utf-8") as f:
        for line in f:
            split, label, tokens = line.rstrip("\n").split("\t")
            (train_tokens if split == "train" else test_tokens).append(tokens)
            (train_labels if split == "train" else test_labels).append(label)
    base = peak_mib()
    # The best of three runs, as for the classifier: the first pays for fresh memory.
    train_s = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        # The classifier's own weighting: 1 + ln(tf), smoothed idf, terms in 2 .. 40 % of
        # documents, unit-length rows.
        vec = TfidfVectorizer(analyzer=str.split, sublinear_tf=True, min_df=2, max_df=0.4)
        x = vec.fit_transform(train_tokens)
        clf = NearestCentroid()
        clf.fit(x, train_labels)
        train_s = min(train_s, time.perf_counter() - start)
    start = time.perf_counter()
    xt = vec.transform(test_tokens)
    pred = clf.predict(xt)
    predict_s = time.perf_counter() - start
    right = sum(1 for p, t in zip(pred, test_labels) if p == t)
    print(f"scikit-learn TfidfVectorizer + NearestCentroid: {len(train_labels)} training articles")
    print(f"  train (no leave-one-out pass), best of 3: {train_s * 1000:.0f} ms")
    print(f"  held-out accuracy: {right / len(test_labels):.4f} ({right} of {len(test_labels)})")
    print(f"  predictions: {len(test_labels) / predict_s:.0f}/s (batch)")
    print(f"  memory: peak +{peak_mib() - base:.1f} MiB over the loaded token lists")


if __name__ == "__main__":
    main(sys.argv[1])
