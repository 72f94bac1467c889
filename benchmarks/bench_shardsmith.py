"""Throughput and memory of the conversion engine and of create_tfrecords.

    python benchmarks/bench_shardsmith.py [--images N] [--scale-rows A,B] [--quick]

1. Throughput, all at the same thread count T = min(cores, 5) (create_tfrecords
   has at most five rows in flight): converts a generated dataset (default
   2,000 images of 256x256, a fifth of them PNG) with the engine on T workers
   and with create_tfrecords, and compares both with the decode floor: reading
   and decoding every image with OpenCV on T threads, PNGs re-encoded to JPEG
   (quality 75) in memory and that JPEG decoded for its shape, as a conversion
   stores and measures it.
   Targets: engine within 1.3x the time of the floor; create_tfrecords, which
   keeps its batches of five, about 2x.
2. Scale: the engine on CSVs of 2,000 and 200,000 rows (rows reuse the image
   files). Targets: time per row flat; peak memory at the largest row count
   within 10% of that at the smallest.

Every measurement runs in a fresh subprocess, whose own peak resident size
(ru_maxrss) is its peak memory, so runs do not inherit each other's memory.
"""

import argparse
import concurrent.futures
import contextlib
import csv
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

CLASSES = ("alder", "birch", "cedar", "larch")
TRAIN_SHARE = 0.8
ENGINE_TARGET = 1.3
REFERENCE_TARGET = 2.0
MEMORY_TARGET = 0.10


# --- dataset -------------------------------------------------------------------

def _photo_like(rng, size):
    """Smooth colour gradients plus sensor-like noise, so JPEG sizes are realistic."""
    from PIL import Image

    coarse = rng.integers(0, 256, (6, 6, 3), dtype=np.uint8)
    smooth = np.asarray(Image.fromarray(coarse).resize((size, size), Image.BICUBIC), np.float32)
    smooth += rng.normal(0, 5, smooth.shape).astype(np.float32)
    return np.clip(smooth, 0, 255).astype(np.uint8)


def _write_image(path, seed, size, png):
    from PIL import Image

    image = Image.fromarray(_photo_like(np.random.default_rng(seed), size))
    if png:
        image.save(path, format="PNG")
    else:
        image.save(path, format="JPEG", quality=90)


def make_dataset(root, images, size, seed=0):
    """Write ``images`` images under root/images and meta.json; reuse an identical earlier set.

    Returns (meta_json, list of (image_name, class_name)).
    """
    images_dir = os.path.join(root, "images")
    marker = os.path.join(root, "dataset.json")
    files = []
    for index in range(images):
        name = CLASSES[index % len(CLASSES)]
        files.append((f"{index:06d}.{'png' if index % 5 == 4 else 'jpg'}", name))
    wanted = {"images": images, "size": size, "seed": seed}
    try:
        with open(marker) as handle:
            reuse = json.load(handle) == wanted
    except (OSError, ValueError):
        reuse = False
    if not reuse:
        shutil.rmtree(images_dir, ignore_errors=True)
        for name in CLASSES:
            os.makedirs(os.path.join(images_dir, name))
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            jobs = [pool.submit(_write_image, os.path.join(images_dir, name, image_name),
                                (seed, index), size, image_name.endswith(".png"))
                    for index, (image_name, name) in enumerate(files)]
            for job in jobs:
                job.result()
        with open(marker, "w") as handle:
            json.dump(wanted, handle)
    meta_json = os.path.join(root, "meta.json")
    with open(meta_json, "w") as handle:
        json.dump({"name": "bench", "dataset_path": images_dir, "class_names": list(CLASSES)},
                  handle)
    return meta_json, files


def write_csv(path, files, rows):
    """A dataset CSV of ``rows`` rows cycling through ``files``; a fifth are test rows."""
    with open(path, "w", newline="") as handle:
        table = csv.writer(handle)
        table.writerow(["image_name", "annotation_name", "train_only"])
        for index in range(rows):
            image_name, name = files[index % len(files)]
            table.writerow([image_name, name, (index * 7919) % 100 < TRAIN_SHARE * 100])
    return path


# --- child runs ------------------------------------------------------------------

def _peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def child_convert(meta_json, dataset_csv, out_dir):
    from tavro.data_feeder.shardsmith import create_tfrecords

    with open(os.devnull, "w") as devnull, contextlib.redirect_stdout(devnull), \
            contextlib.redirect_stderr(devnull):
        start = time.perf_counter()
        meta = create_tfrecords(meta_json, dataset_csv, out_dir)
        seconds = time.perf_counter() - start
    rows = meta["num_training_images"] + meta["num_test_images"]
    return {"seconds": seconds, "rows": rows, "peak_mib": _peak_mib()}


def child_engine(meta_json, dataset_csv, out_dir, threads):
    from tavro.data_feeder import engine

    with open(os.devnull, "w") as devnull, contextlib.redirect_stderr(devnull):
        start = time.perf_counter()
        meta = engine.convert(meta_json, dataset_csv, out_dir, workers=int(threads))
        seconds = time.perf_counter() - start
    rows = meta["num_training_images"] + meta["num_test_images"]
    return {"seconds": seconds, "rows": rows, "peak_mib": _peak_mib()}


def _decode(path):
    """The decoding no conversion can skip: the stored JPEG is decoded for its shape."""
    import cv2

    flags = cv2.IMREAD_COLOR | cv2.IMREAD_IGNORE_ORIENTATION
    with open(path, "rb") as handle:
        data = handle.read()
    image = cv2.imdecode(np.frombuffer(data, np.uint8), flags)
    if path.endswith(".png"):
        # A PNG is stored as a JPEG of the encoder's default quality (75), and
        # its shape is taken from that JPEG.
        ok, encoded = cv2.imencode(".jpg", image, [cv2.IMWRITE_JPEG_QUALITY, 75])
        if not ok:
            raise RuntimeError(f"cannot encode {path}")
        image = cv2.imdecode(encoded, flags)
    return image.shape


def child_floor(meta_json, dataset_csv, threads):
    import pandas as pd

    with open(meta_json) as handle:
        root = json.load(handle)["dataset_path"]
    table = pd.read_csv(dataset_csv)
    paths = [os.path.join(root, name, image) for name, image in
             zip(table["annotation_name"], table["image_name"])]
    threads = int(threads)
    start = time.perf_counter()
    with concurrent.futures.ThreadPoolExecutor(threads) as pool:
        for _ in pool.map(_decode, paths):
            pass
    seconds = time.perf_counter() - start
    return {"seconds": seconds, "rows": len(paths), "threads": threads, "peak_mib": _peak_mib()}


def run_child(work, *args):
    """Run one measurement in a fresh interpreter and return its result dict.

    Its temporary directory is private: create_tfrecords' scratch file has a
    fixed name there."""
    tmp = os.path.join(work, "tmp")
    os.makedirs(tmp, exist_ok=True)
    result = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", *args],
                            capture_output=True, text=True, env=dict(os.environ, TMPDIR=tmp))
    if result.returncode != 0:
        sys.stderr.write(result.stderr)
        raise SystemExit(f"measurement {args[0]} failed with status {result.returncode}")
    return json.loads(result.stdout.strip().splitlines()[-1])


def converted_run(work, kind, meta_json, dataset_csv, name, *extra):
    out_dir = os.path.join(work, name)
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    try:
        return run_child(work, kind, meta_json, dataset_csv, out_dir, *extra)
    finally:
        shutil.rmtree(out_dir, ignore_errors=True)


# --- report --------------------------------------------------------------------

def _verdict(ok):
    return "ok" if ok else "MISSED"


def benchmark(args, work):
    print(f"generating {args.images} images of {args.size}x{args.size} in {work} ...", flush=True)
    meta_json, files = make_dataset(work, args.images, args.size)
    dataset_csv = write_csv(os.path.join(work, "throughput.csv"), files, len(files))
    png = sum(name.endswith(".png") for name, _ in files)
    print(f"dataset: {len(files)} images ({png} PNG), {len(CLASSES)} classes\n")

    threads = str(min(os.cpu_count() or 1, 5))
    floor = run_child(work, "floor", meta_json, dataset_csv, threads)
    fast = converted_run(work, "engine", meta_json, dataset_csv, "out-engine", threads)
    reference = converted_run(work, "convert", meta_json, dataset_csv, "out-reference")
    print(f"throughput at {threads} threads")
    for label, run, target in (("decode floor (OpenCV)", floor, None),
                               ("engine", fast, ENGINE_TARGET),
                               ("create_tfrecords", reference, REFERENCE_TARGET)):
        ratio = run["seconds"] / floor["seconds"]
        line = (f"  {label:<22} {run['rows'] / run['seconds']:9.1f} images/s"
                f"   peak {run['peak_mib']:7.1f} MiB   time / floor {ratio:5.2f}")
        if target is not None:
            line += f"   target {'<=' if label == 'engine' else 'about'} {target}"
            if label == "engine":
                line += f"   {_verdict(ratio <= target)}"
        print(line, flush=True)
    print()

    print(f"scale: engine on {threads} threads (rows reuse the image files)")
    print(f"  {'rows':>8} {'seconds':>9} {'us/row':>9} {'peak MiB':>9}")
    runs = []
    for rows in args.scale_rows:
        csv_path = write_csv(os.path.join(work, f"scale-{rows}.csv"), files, rows)
        run = converted_run(work, "engine", meta_json, csv_path, f"out-scale-{rows}", threads)
        runs.append(run)
        print(f"  {run['rows']:>8} {run['seconds']:>9.2f} {1e6 * run['seconds'] / run['rows']:>9.1f}"
              f" {run['peak_mib']:>9.1f}", flush=True)
    if len(runs) >= 2:
        small, large = runs[0], runs[-1]
        per_row = (large["seconds"] / large["rows"]) / (small["seconds"] / small["rows"])
        growth = large["peak_mib"] / small["peak_mib"] - 1
        print(f"  time per row, {large['rows']} vs {small['rows']} rows   {per_row:6.2f}"
              "   flat: close to 1")
        print(f"  peak memory, {large['rows']} vs {small['rows']} rows    {growth:+6.1%}"
              f"   target <= +{MEMORY_TARGET:.0%}   {_verdict(growth <= MEMORY_TARGET)}")


def _row_counts(text):
    counts = [int(part) for part in text.split(",") if part.strip()]
    if not counts or min(counts) <= 0:
        raise argparse.ArgumentTypeError("expected positive row counts such as 2000,20000")
    return counts


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["--child"]:
        kind, *rest = argv[1:]
        children = {"convert": child_convert, "engine": child_engine, "floor": child_floor}
        result = children[kind](*rest)
        print(json.dumps(result))
        return 0

    parser = argparse.ArgumentParser(
        description="Throughput and memory of the conversion engine and of create_tfrecords.")
    parser.add_argument("--images", type=int, default=None,
                        help="images in the generated dataset (default 2000)")
    parser.add_argument("--size", type=int, default=256, help="image side in pixels (default 256)")
    parser.add_argument("--scale-rows", type=_row_counts, default=None, metavar="A,B",
                        help="row counts of the scale run (default 2000,200000)")
    parser.add_argument("--quick", action="store_true",
                        help="small sizes for a fast check: 300 images, rows 300,3000")
    parser.add_argument("--work-dir", help="keep the generated dataset here and reuse it")
    args = parser.parse_args(argv)
    if args.images is None:
        args.images = 300 if args.quick else 2000
    if args.scale_rows is None:
        args.scale_rows = [300, 3000] if args.quick else [2000, 200000]
    if args.images <= 0 or args.size <= 0:
        parser.error("--images and --size must be positive")

    if args.work_dir:
        os.makedirs(args.work_dir, exist_ok=True)
        benchmark(args, os.path.abspath(args.work_dir))
    else:
        with tempfile.TemporaryDirectory(prefix="bench_shardsmith-") as work:
            benchmark(args, work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
