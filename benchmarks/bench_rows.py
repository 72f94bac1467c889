"""The engine on many small rows, and the command line's cost over it.

    python benchmarks/bench_rows.py [--rows N] [--missing N] [--workers 1,2,8] [--quick]
                                    [--memory-rows N] [--baseline-path DIR]

Generates 300 images of 32x32 (a tenth PNG) in 10 classes and a CSV of
``--rows`` rows (default 100,000) that reuse them, and a CSV of ``--missing``
rows (default 50,000) whose images are all missing, then times, each run in a
fresh subprocess with a private TMPDIR:

- ``engine.convert`` (CSV order) with each worker count; the ratios are
  against 1 worker;
- ``engine.convert`` on the missing rows (8 workers): the glue and reporting
  alone, against the same number of real rows;
- ``python -m tavro.data_feeder --no-shuffle --workers 8`` on the real rows:
  its wall time against ``engine.convert``'s time inside its own process
  (reported by the child), and against the child's whole wall time;
- with ``--memory-rows N`` (default 1,000,000; 0 skips it), the peak resident
  size of a process converting N rows (CSV order, 8 workers) against one
  converting N / 10 rows of the same images. Target: within 1.2x.

With ``--baseline-path`` (a directory holding an earlier build of the package,
e.g. from ``pip install --no-deps --target DIR .`` of an older checkout) every
figure is also taken with that build, its runs alternating with this build's,
and each line ends with the ratio of this build's figure to the baseline's.

Times on a shared machine are noisy: compare the ratios of one run.
"""

import argparse
import contextlib
import csv
import io
import json
import os
import random
import resource
import shutil
import subprocess
import sys
import tempfile
import time

N_FILES = 300
N_CLASSES = 10


def make_dataset(root, rows, missing=False):
    from PIL import Image

    images = os.path.join(root, "images")
    names = [str(k) for k in range(N_CLASSES)]
    rng = random.Random(0)
    files = []
    for k in range(N_FILES):
        name = names[k % N_CLASSES]
        suffix = ".png" if k % 10 == 0 else ".jpg"
        image_name = f"{k:04d}{suffix}"
        os.makedirs(os.path.join(images, name), exist_ok=True)
        if not missing:
            pixels = bytes(rng.randrange(256) for _ in range(32 * 32 * 3))
            Image.frombytes("RGB", (32, 32), pixels).save(os.path.join(images, name, image_name))
        files.append((image_name, name))
    return write_dataset(root, "small", images, names, files, rows)


def write_dataset(root, title, images, names, files, rows):
    """The meta file and a CSV of `rows` rows over `files` ((image, class) in
    turn, every fifth row a test row); returns their paths."""
    meta_json = os.path.join(root, "meta.json")
    with open(meta_json, "w") as handle:
        json.dump({"name": title, "dataset_path": images, "class_names": names}, handle)
    dataset_csv = os.path.join(root, "dataset.csv")
    with open(dataset_csv, "w", newline="") as handle:
        table = csv.writer(handle)
        table.writerow(["image_name", "annotation_name", "train_only"])
        for row in range(rows):
            image_name, name = files[row % len(files)]
            table.writerow([image_name, name, "False" if row % 5 == 4 else "True"])
    return meta_json, dataset_csv


def child(meta_json, dataset_csv, out_dir, workers):
    import pandas as pd

    from tavro.data_feeder import engine

    pd.read_csv(io.StringIO("a\n1\n"))  # pandas' one-time loading is no part of a run
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    with open(os.devnull, "w") as devnull, contextlib.redirect_stderr(devnull):
        start = time.perf_counter()
        meta = engine.convert(meta_json, dataset_csv, out_dir, workers=int(workers))
        seconds = time.perf_counter() - start
    return {"seconds": seconds, "rows": meta["num_training_images"] + meta["num_test_images"],
            "peak": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024,
            "before": before * 1024, "engine": engine.__file__}


def _fresh(work, baseline=None):
    out_dir = os.path.join(work, "out")
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    tmp = os.path.join(work, "tmp")
    os.makedirs(tmp, exist_ok=True)
    env = dict(os.environ, TMPDIR=tmp)
    if baseline:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [baseline, env.get("PYTHONPATH")]))
    return out_dir, env


def run_engine(work, meta_json, dataset_csv, workers, baseline=None):
    out_dir, env = _fresh(work, baseline)
    start = time.perf_counter()
    result = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", meta_json,
                             dataset_csv, out_dir, str(workers)],
                            capture_output=True, text=True, env=env)
    wall = time.perf_counter() - start
    if result.returncode != 0:
        sys.stderr.write(result.stderr)
        raise SystemExit(f"a run failed with status {result.returncode}")
    return {**json.loads(result.stdout.strip().splitlines()[-1]), "wall": wall}


def run_command(work, meta_json, dataset_csv, workers, baseline=None):
    out_dir, env = _fresh(work, baseline)
    start = time.perf_counter()
    result = subprocess.run([sys.executable, "-m", "tavro.data_feeder", "--no-shuffle",
                             "--workers", str(workers), meta_json, dataset_csv, out_dir],
                            capture_output=True, text=True, env=env, cwd=work)
    wall = time.perf_counter() - start
    if result.returncode not in (0, 3):
        sys.stderr.write(result.stderr[-2000:])
        raise SystemExit(f"the command failed with status {result.returncode}")
    return wall


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--missing", type=int, default=50_000)
    parser.add_argument("--workers", default="1,2,8")
    parser.add_argument("--memory-rows", type=int, default=1_000_000)
    parser.add_argument("--baseline-path", help="a directory holding an earlier build")
    parser.add_argument("--quick", action="store_true", help="10,000 and 5,000 rows")
    args = parser.parse_args()
    if args.quick:
        args.rows, args.missing, args.memory_rows = 10_000, 5_000, 0
    counts = [int(count) for count in args.workers.split(",")]
    builds = [None] + ([os.path.abspath(args.baseline_path)] if args.baseline_path else [])

    def both(measure):
        """The figure with this build, and with the baseline (None without one)."""
        figures = [measure(build) for build in builds]
        return figures[0], (figures[1] if len(figures) > 1 else None)

    def against(mine, theirs):
        return f"; {mine / theirs:.2f}x the baseline ({theirs:.2f})" if theirs else ""

    work = tempfile.mkdtemp(prefix="bench-rows-")
    try:
        real = make_dataset(os.path.join(work, "real"), args.rows)
        gone = make_dataset(os.path.join(work, "gone"), args.missing, missing=True)
        print(f"{args.rows} rows of 32x32 images ({N_FILES} files), CSV order")
        first = {}
        for workers in counts:
            seconds = both(lambda build: run_engine(work, *real, workers, build)["seconds"])
            first = first or {"mine": seconds[0], "theirs": seconds[1]}
            base = (f", baseline {first['theirs'] / seconds[1]:.2f}x its first"
                    if seconds[1] else "")
            print(f"  engine, {workers} worker(s): {seconds[0]:.2f} s, "
                  f"{seconds[0] / args.rows * 1e6:.1f} us/row, "
                  f"{first['mine'] / seconds[0]:.2f}x the first{base}"
                  f"{against(*seconds)}")
        real_half = make_dataset(os.path.join(work, "half"), args.missing)
        present = both(lambda build: run_engine(work, *real_half, 8, build)["seconds"])
        absent = both(lambda build: run_engine(work, *gone, 8, build)["seconds"])
        print(f"{args.missing} rows, 8 workers: images all missing {absent[0]:.2f} s, "
              f"real {present[0]:.2f} s, ratio {absent[0] / present[0]:.2f}"
              f"{against(absent[0], absent[1])}")
        for build in builds:
            engine_run = run_engine(work, *real, 8, build)
            command = run_command(work, *real, 8, build)
            print(f"command line{' (baseline)' if build else ''}, 8 workers, {args.rows} rows: "
                  f"{command:.2f} s; {command / engine_run['seconds']:.2f}x engine.convert in "
                  f"process ({engine_run['seconds']:.2f} s), {command / engine_run['wall']:.2f}x a "
                  f"process running engine.convert ({engine_run['wall']:.2f} s)")
        if args.memory_rows:
            small = make_dataset(os.path.join(work, "small"), args.memory_rows // 10)
            large = make_dataset(os.path.join(work, "large"), args.memory_rows)
            for build in builds:
                peaks = [run_engine(work, *data, 8, build)["peak"] for data in (small, large)]
                print(f"peak memory{' (baseline)' if build else ''}, 8 workers: "
                      f"{args.memory_rows // 10} rows {peaks[0] / 2**20:.0f} MiB, "
                      f"{args.memory_rows} rows {peaks[1] / 2**20:.0f} MiB, "
                      f"ratio {peaks[1] / peaks[0]:.2f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        print(json.dumps(child(*sys.argv[2:6])))
    else:
        main()
