"""The conversion core alone (C++, no Python) against its floor and the engine.

    python benchmarks/bench_core.py [--rows N] [--threads 1,2,8] [--baseline REV]
                                    [--baseline-engine DIR] [--quick]

Builds benchmarks/bench_core.cpp and benchmarks/bench_floor.cpp with the
package's own flags (C++20, -O3, libjpeg, libpng), and bench_core once more
against the core headers of git revision REV (default ``main``; ``none``
skips it), then, every run in a fresh process with a private TMPDIR:

1. Small rows: ``--rows`` rows (default 100,000) over 300 files of 32x32 (a
   tenth PNG), as benchmarks/bench_rows.py makes them. The core on each thread
   count, its speed-up over 1 thread, and this revision against the baseline;
   then ``engine.convert`` on the same rows with the same thread counts, and
   its time per row at the most threads against the core's.
   Targets: the engine at 8 workers at least 5x faster than at 1, and within
   1.5x of the core's time per row.
2. JPEG rows: 1024x768 photos at quality 90 and 256x256 images. The floor's
   levels (read + CRC-32C + write; header; entropy decode; entropy decode +
   framing; full decode), the core and ``engine.convert``, all at the most
   threads, in images per second; the engine against "entropy-framing" and
   against the baseline.
   Targets: the engine within 1.3x of "entropy-framing"; on the photos at
   least 1.5x the baseline's images per second.

``--baseline-engine DIR`` names a folder holding another build of the
package (``pip install --target DIR``), whose ``engine.convert`` is timed
beside this one's. Times on a shared machine are noisy: compare the ratios
of one run.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import bench_rows  # noqa: E402  (its small-image dataset)

FLAGS = ["-std=c++20", "-O3", "-DNDEBUG", "-pthread"]
LIBRARIES = ["-ljpeg", "-lpng", "-lz"]
LEVELS = ["read-crc-write", "header", "entropy", "entropy-framing", "decode"]


def build(work, source, name, include):
    binary = os.path.join(work, name)
    compiler = os.environ.get("CXX", "g++").split()
    subprocess.run([*compiler, *FLAGS, f"-I{include}", os.path.join(HERE, source), *LIBRARIES,
                    "-o", binary], check=True)
    return binary


def baseline_headers(work, revision):
    """The core headers of a git revision, extracted under work; None if there is no such one."""
    target = os.path.join(work, "baseline")
    os.makedirs(target)
    archive = subprocess.run(["git", "-C", ROOT, "archive", revision, "src/tavro/_native"],
                             capture_output=True)
    if archive.returncode:
        print(f"no baseline: {archive.stderr.decode().strip()}")
        return None
    subprocess.run(["tar", "-x", "-C", target], input=archive.stdout, check=True)
    return os.path.join(target, "src")


def fresh(work):
    out = os.path.join(work, "out")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    tmp = os.path.join(work, "tmp")
    os.makedirs(tmp, exist_ok=True)
    return out, dict(os.environ, TMPDIR=tmp)


def run_native(work, command):
    out, env = fresh(work)
    done = subprocess.run([*command, out], capture_output=True, text=True, env=env)
    if done.returncode:
        raise SystemExit(f"{command[0]} failed: {done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def run_engine(work, meta_json, dataset_csv, workers, package=None):
    out, env = fresh(work)
    if package:
        env["PYTHONPATH"] = package
    done = subprocess.run([sys.executable, os.path.join(HERE, "bench_rows.py"), "--child",
                           meta_json, dataset_csv, out, str(workers)],
                          capture_output=True, text=True, env=env, cwd=work)
    if done.returncode:
        raise SystemExit(f"engine.convert failed: {done.stderr[-2000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def image_list(work, name, meta_json, dataset_csv):
    """The CSV's image files, in its order, one path a line."""
    import csv

    with open(meta_json) as handle:
        root = json.load(handle)["dataset_path"]
    with open(dataset_csv, newline="") as handle:
        rows = list(csv.DictReader(handle))
    seen, paths = set(), []
    for row in rows:
        path = os.path.join(root, row["annotation_name"], row["image_name"])
        if path not in seen:
            seen.add(path)
            paths.append(path)
    listing = os.path.join(work, name + ".list")
    with open(listing, "w") as handle:
        handle.write("".join(path + "\n" for path in paths))
    return listing


def make_jpegs(root, count, width, height, quality, rows):
    """`count` photo-like JPEG files and a CSV of `rows` rows over them."""
    import numpy as np
    from PIL import Image

    images = os.path.join(root, "images")
    names = [str(k) for k in range(10)]
    files = []
    for k in range(count):
        rng = np.random.default_rng(k)
        coarse = rng.integers(0, 256, (8, 6, 3), dtype=np.uint8)
        smooth = np.asarray(Image.fromarray(coarse).resize((width, height), Image.BICUBIC),
                            np.float32)
        smooth += rng.normal(0, 6, smooth.shape).astype(np.float32)
        pixels = np.clip(smooth, 0, 255).astype(np.uint8)
        name = names[k % len(names)]
        os.makedirs(os.path.join(images, name), exist_ok=True)
        image_name = f"{k:04d}.jpg"
        Image.fromarray(pixels).save(os.path.join(images, name, image_name), quality=quality)
        files.append((image_name, name))
    return bench_rows.write_dataset(root, "jpegs", images, names, files, rows)


def small_rows(work, args, core, baseline, counts):
    meta_json, dataset_csv = bench_rows.make_dataset(os.path.join(work, "small"), args.rows)
    listing = image_list(work, "small", meta_json, dataset_csv)
    print(f"{args.rows} rows of 32x32 images ({bench_rows.N_FILES} files, a tenth PNG)")
    seconds = {}
    for label, binary in (("core", core), ("core, baseline", baseline)):
        if not binary:
            continue
        first = None
        for threads in counts:
            run = run_native(work, [binary, listing, str(args.rows), str(threads)])
            assert run["failed"] == 0, run
            seconds[label, threads] = run["seconds"]
            first = first or run["seconds"]
            print(f"  {label:15} {threads} thread(s): {run['seconds']:6.2f} s "
                  f"{run['seconds'] / args.rows * 1e6:6.2f} us/row  {first / run['seconds']:5.2f}x "
                  f"1 thread")
    if baseline:
        print("  core against the baseline: " + ", ".join(
            f"{threads} thread(s) {seconds['core, baseline', threads] / seconds['core', threads]:.2f}x faster"
            for threads in counts))
    first = None
    for threads in counts:
        run = run_engine(work, meta_json, dataset_csv, threads)
        first = first or run["seconds"]
        seconds["engine", threads] = run["seconds"]
        print(f"  engine          {threads} worker(s): {run['seconds']:6.2f} s "
              f"{run['seconds'] / args.rows * 1e6:6.2f} us/row  {first / run['seconds']:5.2f}x "
              f"1 worker")
    most = counts[-1]
    print(f"  engine / core at {most}: {seconds['engine', most] / seconds['core', most]:.2f}x "
          f"(target 1.5x); engine {most} workers against 1: "
          f"{seconds['engine', counts[0]] / seconds['engine', most]:.2f}x (target 5x)")


def jpeg_rows(work, args, core, baseline, floor, threads):
    sets = [("1024x768 photos, quality 90", "photos", 1024, 768, 90, args.photos),
            ("256x256 images, quality 75", "squares", 256, 256, 75, args.squares)]
    for title, name, width, height, quality, rows in sets:
        meta_json, dataset_csv = make_jpegs(os.path.join(work, name), min(rows, 200), width,
                                            height, quality, rows)
        listing = image_list(work, name, meta_json, dataset_csv)
        print(f"{rows} rows of {title}, {threads} threads: images/s")
        rates = {}
        for level in LEVELS:
            run = run_native(work, [floor, level, listing, str(rows), str(threads)])
            rates[level] = rows / run["seconds"]
            print(f"  floor {level:17} {rates[level]:9.0f}")
        for label, binary in (("core", core), ("core, baseline", baseline)):
            if binary:
                run = run_native(work, [binary, listing, str(rows), str(threads)])
                rates[label] = rows / run["seconds"]
                print(f"  {label:23} {rates[label]:9.0f}")
        engines = [("engine", None)]
        if args.baseline_engine:
            engines.append(("engine, baseline", args.baseline_engine))
        for label, package in engines:
            run = run_engine(work, meta_json, dataset_csv, threads, package)
            rates[label] = rows / run["seconds"]
            print(f"  {label:23} {rates[label]:9.0f}")
        print(f"  engine time / entropy-framing: "
              f"{rates['entropy-framing'] / rates['engine']:.2f}x (target 1.3x); "
              f"engine time / full decode: {rates['decode'] / rates['engine']:.2f}x")
        if baseline:
            print(f"  core against the baseline: {rates['core'] / rates['core, baseline']:.2f}x "
                  f"the images/s")
        if args.baseline_engine:
            print(f"  engine against the baseline: "
                  f"{rates['engine'] / rates['engine, baseline']:.2f}x the images/s"
                  + (" (target 1.5x)" if name == "photos" else ""))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--photos", type=int, default=1000, help="rows of photos")
    parser.add_argument("--squares", type=int, default=4000, help="rows of 256x256 images")
    parser.add_argument("--threads", default="1,2,8")
    parser.add_argument("--baseline", default="main")
    parser.add_argument("--baseline-engine")
    parser.add_argument("--only", choices=["small", "jpeg"])
    parser.add_argument("--quick", action="store_true", help="a tenth of the rows")
    args = parser.parse_args()
    if args.quick:
        args.rows, args.photos, args.squares = args.rows // 10, args.photos // 10, args.squares // 10
    counts = [int(count) for count in args.threads.split(",")]
    work = tempfile.mkdtemp(prefix="bench-core-")
    try:
        core = build(work, "bench_core.cpp", "bench_core", os.path.join(ROOT, "src"))
        floor = build(work, "bench_floor.cpp", "bench_floor", os.path.join(ROOT, "src"))
        baseline = None
        if args.baseline != "none":
            headers = baseline_headers(work, args.baseline)
            if headers:
                baseline = build(work, "bench_core.cpp", "bench_core_baseline", headers)
        if args.only != "jpeg":
            small_rows(work, args, core, baseline, counts)
        if args.only != "small":
            jpeg_rows(work, args, core, baseline, floor, counts[-1])
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
