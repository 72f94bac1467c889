"""Cost of reading images only from inside dataset_path.

    python benchmarks/bench_image_root.py [--images N] [--rounds R]

Converts the ordinary benchmark set (bench_shardsmith's: 2,000 images of
256x256, a fifth PNG) with the engine, alternating in one process runs that
open every image beneath the root's descriptor after checking its names (the
default) with runs that open it by its path as given (follow_outside_links),
and prints the ratio of their median times. It does the same on a set of tiny
images (16x16, all JPEG), where the open is a large share of a row's work.
Target: the ordinary set within 3% of the plain open.
"""

import argparse
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import bench_shardsmith  # noqa: E402

TARGET = 0.03


def timed(meta_json, dataset_csv, out_dir, workers, follow):
    from tavro.data_feeder import engine

    start = time.perf_counter()
    engine.convert(meta_json, dataset_csv, out_dir, workers=workers, report_rows=False,
                   follow_outside_links=follow)
    return time.perf_counter() - start


def compare(work, name, images, size, rounds, workers):
    root = os.path.join(work, name)
    os.makedirs(root, exist_ok=True)
    meta_json, files = bench_shardsmith.make_dataset(root, images, size)
    if size < 64:  # tiny rows: JPEG only, the open a larger share of the work
        files = [(image, cls) for image, cls in files if image.endswith(".jpg")]
    dataset_csv = bench_shardsmith.write_csv(os.path.join(root, "dataset.csv"), files, len(files))
    out_dir = os.path.join(root, "out")
    os.makedirs(out_dir, exist_ok=True)
    timed(meta_json, dataset_csv, out_dir, workers, False)  # warm the page cache
    times = {False: [], True: []}
    for round_ in range(rounds):
        # alternate which goes first, so that drift weighs on both alike
        for follow in ((False, True) if round_ % 2 == 0 else (True, False)):
            times[follow].append(timed(meta_json, dataset_csv, out_dir, workers, follow))
    checked, plain = statistics.median(times[False]), statistics.median(times[True])
    ratio = checked / plain
    print(f"{name}: {len(files)} rows, {workers} workers, median of {rounds}: "
          f"checked {checked:.3f} s, plain open {plain:.3f} s, ratio {ratio:.4f} "
          f"({(ratio - 1) * 100:+.2f}%)")
    return ratio


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--images", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--workers", type=int, default=min(os.cpu_count() or 1, 5))
    args = parser.parse_args(argv)
    with tempfile.TemporaryDirectory(prefix="bench-image-root-") as work:
        # a private TMPDIR for whatever the conversion writes there
        os.environ["TMPDIR"] = work
        tempfile.tempdir = None
        ordinary = compare(work, "ordinary", args.images, 256, args.rounds, args.workers)
        compare(work, "tiny", args.images * 5, 16, args.rounds, args.workers)
    verdict = "ok" if ordinary - 1 < TARGET else "OVER TARGET"
    print(f"ordinary set: {(ordinary - 1) * 100:+.2f}% against a target of "
          f"+{TARGET * 100:.0f}%: {verdict}")
    return 0 if ordinary - 1 < TARGET else 1


if __name__ == "__main__":
    sys.exit(main())
