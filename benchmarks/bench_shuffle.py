"""What the seeded shuffle costs the engine: time and peak memory, shuffled
against the CSV's order, in the same process tree.

    python benchmarks/bench_shuffle.py [--images N] [--rows A,B] [--quick]

Converts a generated dataset (default 2,000 images of 256x256, a fifth PNG,
from bench_shardsmith) with the engine on T = min(cores, 5) threads, once in
the CSV's order and once with ``shuffle_seed=0`` (what the command line does
by default), at each row count (rows reuse the image files). Every run is a
fresh subprocess with a private TMPDIR; its ru_maxrss is its peak memory.
A shuffled run reads images in a random order and holds the selected rows
before converting: the ratios show what that costs.
"""

import argparse
import contextlib
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import bench_shardsmith as bench


def child(meta_json, dataset_csv, out_dir, threads, seed):
    import pandas as pd

    from tavro.data_feeder import engine

    pd.read_csv(io.StringIO("a\n1\n"))  # pandas' one-time loading is no part of a run
    with open(os.devnull, "w") as devnull, contextlib.redirect_stderr(devnull):
        start = time.perf_counter()
        meta = engine.convert(meta_json, dataset_csv, out_dir, workers=int(threads),
                              shuffle_seed=None if seed == "none" else int(seed))
        seconds = time.perf_counter() - start
    return {"seconds": seconds, "rows": meta["num_training_images"] + meta["num_test_images"],
            "peak_mib": bench._peak_mib()}


def run(work, meta_json, dataset_csv, threads, seed):
    out_dir = os.path.join(work, "out")
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    tmp = os.path.join(work, "tmp")
    os.makedirs(tmp, exist_ok=True)
    try:
        result = subprocess.run(
            [sys.executable, os.path.abspath(__file__), "--child", meta_json, dataset_csv,
             out_dir, threads, seed],
            capture_output=True, text=True, env=dict(os.environ, TMPDIR=tmp))
    finally:
        shutil.rmtree(out_dir, ignore_errors=True)
    if result.returncode != 0:
        sys.stderr.write(result.stderr)
        raise SystemExit(f"a run failed with status {result.returncode}")
    return json.loads(result.stdout.strip().splitlines()[-1])


def benchmark(args, work):
    meta_json, files = bench.make_dataset(work, args.images, args.size)
    threads = str(min(os.cpu_count() or 1, 5))
    print(f"engine on {threads} threads, {args.images} images of {args.size}x{args.size} "
          "(rows reuse them)")
    print(f"  {'rows':>8} {'order':>9} {'seconds':>9} {'us/row':>8} {'peak MiB':>9}"
          f" {'time x':>7} {'memory +MiB':>11}")
    for rows in args.rows:
        dataset_csv = bench.write_csv(os.path.join(work, f"rows-{rows}.csv"), files, rows)
        # alternate the two orders so that a busy spell does not favour one
        in_order, shuffled = [], []
        for _ in range(args.repeat):
            in_order.append(run(work, meta_json, dataset_csv, threads, "none"))
            shuffled.append(run(work, meta_json, dataset_csv, threads, "0"))
        best = {"in order": min(in_order, key=lambda r: r["seconds"]),
                "shuffled": min(shuffled, key=lambda r: r["seconds"])}
        base = best["in order"]
        for order, result in best.items():
            print(f"  {result['rows']:>8} {order:>9} {result['seconds']:>9.2f}"
                  f" {1e6 * result['seconds'] / result['rows']:>8.1f} {result['peak_mib']:>9.1f}"
                  f" {result['seconds'] / base['seconds']:>7.2f}"
                  f" {result['peak_mib'] - base['peak_mib']:>+11.1f}", flush=True)


def _counts(text):
    counts = [int(part) for part in text.split(",") if part.strip()]
    if not counts or min(counts) <= 0:
        raise argparse.ArgumentTypeError("expected positive row counts such as 2000,200000")
    return counts


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["--child"]:
        print(json.dumps(child(*argv[1:])))
        return 0
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--images", type=int, default=None, help="images (default 2000)")
    parser.add_argument("--size", type=int, default=256, help="image side (default 256)")
    parser.add_argument("--rows", type=_counts, default=None, metavar="A,B",
                        help="row counts (default 2000,200000)")
    parser.add_argument("--repeat", type=int, default=2, help="runs per order, best kept")
    parser.add_argument("--quick", action="store_true", help="300 images, rows 300,3000")
    parser.add_argument("--work-dir", help="keep the generated dataset here and reuse it")
    args = parser.parse_args(argv)
    if args.images is None:
        args.images = 300 if args.quick else 2000
    if args.rows is None:
        args.rows = [300, 3000] if args.quick else [2000, 200000]
    if args.work_dir:
        os.makedirs(args.work_dir, exist_ok=True)
        benchmark(args, os.path.abspath(args.work_dir))
    else:
        with tempfile.TemporaryDirectory(prefix="bench_shuffle-") as work:
            benchmark(args, work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
