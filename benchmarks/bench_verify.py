"""How long ``inspect`` takes against the conversion it checks.

    python benchmarks/bench_verify.py [--rows N] [--images N] [--sizes 32,256] [--work-dir DIR]

For each image side (default 32, digit-like, and 256), converts one generated
dataset (default 20,000 rows over 2,000 image files, a fifth PNG) with
``engine.convert`` on all cores, then checks the output and prints:
- convert: the ``engine.convert`` call alone;
- inspect: the ``check_output`` call alone (TensorFlow already imported), and
  its ratio to convert (target: at most 2x);
- command: the whole ``python -m tavro.data_feeder inspect OUT`` process, from
  starting the interpreter (and TensorFlow) to its exit.

Every measurement runs in a fresh subprocess with a private TMPDIR.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_shardsmith import make_dataset, write_csv  # noqa: E402

TARGET = 2.0


def child_convert(meta_json, dataset_csv, out_dir):
    from tavro.data_feeder import engine

    start = time.perf_counter()
    meta = engine.convert(meta_json, dataset_csv, out_dir)
    seconds = time.perf_counter() - start
    return {"seconds": seconds, "rows": meta["num_training_images"] + meta["num_test_images"]}


def child_inspect(out_dir):
    import tensorflow  # noqa: F401  (its import is the command's, not the check's)

    from tavro.data_feeder import verify

    start = time.perf_counter()
    checkup = verify.check_output(out_dir)
    seconds = time.perf_counter() - start
    return {"seconds": seconds, "records": sum(count for _, count in checkup.files),
            "problems": len(checkup.problems)}


def _child(*arguments, env):
    result = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", *arguments],
                            capture_output=True, text=True, env=env)
    if result.returncode != 0:
        sys.stderr.write(result.stderr[-5000:])
        raise SystemExit(f"child {arguments[0]} failed with status {result.returncode}")
    return json.loads(result.stdout.strip().splitlines()[-1])


def measure(work, size, images, rows):
    root = os.path.join(work, f"size-{size}")
    os.makedirs(root, exist_ok=True)
    meta_json, files = make_dataset(root, images, size)
    dataset_csv = write_csv(os.path.join(root, "dataset.csv"), files, rows)
    out_dir = os.path.join(root, "out")
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    tmp = os.path.join(root, "tmp")
    os.makedirs(tmp, exist_ok=True)
    env = dict(os.environ, TMPDIR=tmp, TF_CPP_MIN_LOG_LEVEL="2")

    convert = _child("convert", meta_json, dataset_csv, out_dir, env=env)
    inspect = _child("inspect", out_dir, env=env)
    start = time.perf_counter()
    command = subprocess.run([sys.executable, "-P", "-m", "tavro.data_feeder", "inspect", out_dir],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    process = time.perf_counter() - start
    if command.returncode != 0 or inspect["problems"]:
        raise SystemExit(f"inspect found problems in {out_dir}")
    return convert, inspect, process


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=20_000, help="rows of the CSV (default 20,000)")
    parser.add_argument("--images", type=int, default=2_000,
                        help="distinct image files the rows reuse (default 2,000)")
    parser.add_argument("--sizes", default="32,256", help="image sides (default 32,256)")
    parser.add_argument("--work-dir", help="keep the generated datasets here and reuse them")
    args = parser.parse_args(argv)
    sizes = [int(size) for size in args.sizes.split(",")]

    work = args.work_dir or tempfile.mkdtemp(prefix="bench-inspect-")
    print(f"{args.rows} rows over {args.images} files, {os.cpu_count()} cores")
    print(f"{'size':>7}  {'convert':>9}  {'inspect':>9}  {'ratio':>6}  {'command':>9}")
    worst = 0.0
    try:
        for size in sizes:
            convert, inspect, process = measure(work, size, args.images, args.rows)
            ratio = inspect["seconds"] / convert["seconds"]
            worst = max(worst, ratio)
            print(f"{size:>3}x{size:<3}  {convert['seconds']:8.2f}s  {inspect['seconds']:8.2f}s  "
                  f"{ratio:5.2f}x  {process:8.2f}s", flush=True)
    finally:
        if not args.work_dir:
            shutil.rmtree(work, ignore_errors=True)
    print(f"inspect within {worst:.2f}x of the conversion (target {TARGET:g}x): "
          f"{'met' if worst <= TARGET else 'missed'}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        kind, arguments = sys.argv[2], sys.argv[3:]
        result = child_convert(*arguments) if kind == "convert" else child_inspect(*arguments)
        print(json.dumps(result))
    else:
        main()
