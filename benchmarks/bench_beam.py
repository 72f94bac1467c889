"""The Beam pipeline on this machine against the engine.

    python benchmarks/bench_beam.py [--rows N] [--images N] [--workers 1,2,4,8]
                                    [--dask-workers 2,4] [--block-size N] [--quick]

Converts one generated dataset (default 20,000 rows over 2,000 image files of
256x256, a fifth of them PNG) with ``engine.convert``, with the Beam pipeline
on the local runner at each worker count, and with the pipeline on Beam's Dask
runner (a local Dask cluster of that many worker processes, one thread each)
at each Dask worker count, and prints for each:
- pipeline time: the conversion call alone;
- process time: the whole command, from starting the interpreter to its exit;
- for the pipeline, its fixed cost: the pipeline time of the same run on a
  dataset of 8 rows (worker or cluster start-up and shut-down, staging,
  joining), and the conversion rate once that cost is taken off;
and whether the pipeline's files are byte-identical to the engine's.

Every run is a fresh subprocess with a private TMPDIR.
"""

import argparse
import filecmp
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_shardsmith import make_dataset, write_csv  # noqa: E402


def child(kind, meta_json, dataset_csv, out_dir, workers, block_size):
    import logging

    logging.disable(logging.WARNING)  # worker chatter; the counts come from the result
    start = time.perf_counter()
    if kind == "engine":
        from tavro.data_feeder import engine

        meta = engine.convert(meta_json, dataset_csv, out_dir)
    else:
        from tavro.data_feeder import beam

        meta = beam.convert(meta_json, dataset_csv, out_dir, workers=int(workers),
                            block_size=int(block_size),
                            runner="dask" if kind == "dask" else "local")
    seconds = time.perf_counter() - start
    return {"seconds": seconds, "rows": meta["num_training_images"] + meta["num_test_images"]}


def run(work, kind, meta_json, dataset_csv, workers, block_size):
    out_dir = os.path.join(work, f"out-{kind}-{workers}")
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    tmp = os.path.join(work, "tmp")
    os.makedirs(tmp, exist_ok=True)
    start = time.perf_counter()
    result = subprocess.run(
        [sys.executable, os.path.abspath(__file__), "--child", kind, meta_json, dataset_csv,
         out_dir, str(workers), str(block_size)],
        capture_output=True, text=True, cwd=work, env=dict(os.environ, TMPDIR=tmp))
    process = time.perf_counter() - start
    if result.returncode != 0:
        sys.stderr.write(result.stderr[-5000:])
        raise SystemExit(f"{kind} run failed with status {result.returncode}")
    measured = json.loads(result.stdout.strip().splitlines()[-1])
    measured["process"] = process
    measured["out"] = out_dir
    return measured


def same_files(left, right):
    def listing(root):
        return sorted(os.path.relpath(os.path.join(d, n), root)
                      for d, _, names in os.walk(root) for n in names)

    def record(root):
        # the completion records differ in the converter's name alone
        with open(os.path.join(root, "conversion.json"), "rb") as handle:
            content = json.loads(handle.read())
        content["arguments"].pop("converter")
        return content

    names = listing(left)
    if names != listing(right):
        return False
    return record(left) == record(right) and all(
        filecmp.cmp(os.path.join(left, n), os.path.join(right, n), shallow=False)
        for n in names if n != "conversion.json")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=20000)
    parser.add_argument("--images", type=int, default=2000)
    parser.add_argument("--size", type=int, default=256)
    parser.add_argument("--workers", default="1,2,4,8",
                        help="local runner worker counts ('' for none)")
    parser.add_argument("--dask-workers", default="2,4",
                        help="worker processes of the local Dask cluster ('' for none)")
    parser.add_argument("--block-size", type=int, default=1000)
    parser.add_argument("--quick", action="store_true", help="2,000 rows over 500 images")
    parser.add_argument("--work", help="directory for the dataset (default: a temporary one)")
    parser.add_argument("--child", nargs=6, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(child(*args.child)))
        return
    if args.quick:
        args.rows, args.images = 2000, 500
    work = args.work or tempfile.mkdtemp(prefix="bench-beam-")
    print(f"dataset: {args.rows} rows over {args.images} images of {args.size}x{args.size} "
          f"in {work}", flush=True)
    meta_json, files = make_dataset(work, args.images, args.size)
    dataset_csv = write_csv(os.path.join(work, "dataset.csv"), files, args.rows)
    tiny_csv = write_csv(os.path.join(work, "tiny.csv"), files, 8)

    engine = run(work, "engine", meta_json, dataset_csv, 0, 0)
    print(f"{'run':<18}{'pipeline s':>11}{'images/s':>10}{'process s':>11}{'x engine':>10}"
          f"{'fixed s':>9}{'converting/s':>14}  same files")

    def line(name, measured, same, fixed=None):
        rate = measured["rows"] / measured["seconds"]
        ratio = measured["seconds"] / engine["seconds"]
        tail = f"{'-':>9}{'-':>14}"
        if fixed is not None:
            converting = measured["rows"] / max(measured["seconds"] - fixed, 1e-9)
            tail = f"{fixed:>9.2f}{converting:>14.0f}"
        print(f"{name:<18}{measured['seconds']:>11.2f}{rate:>10.0f}{measured['process']:>11.2f}"
              f"{ratio:>10.2f}{tail}  {same}", flush=True)

    line("engine", engine, "-")
    cases = [("beam", int(count)) for count in args.workers.split(",") if count] + \
        [("dask", int(count)) for count in args.dask_workers.split(",") if count]
    for kind, workers in cases:
        fixed = run(work, kind, meta_json, tiny_csv, workers, args.block_size)
        shutil.rmtree(fixed["out"], ignore_errors=True)
        measured = run(work, kind, meta_json, dataset_csv, workers, args.block_size)
        line(f"{kind} {workers} workers", measured,
             "yes" if same_files(measured["out"], engine["out"]) else "NO", fixed["seconds"])
        shutil.rmtree(measured["out"], ignore_errors=True)
    print("\npipeline s: the conversion call; process s: the whole command; x engine: "
          "pipeline time over the engine's;\nfixed s: pipeline time on 8 rows; "
          "converting/s: images per second once the fixed cost is taken off")
    if not args.work:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
