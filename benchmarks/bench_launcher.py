"""What the Beam pipeline's launching process costs per row, before any worker starts.

    python benchmarks/bench_launcher.py [--rows 10000,100000,1000000] [--parts N]

For each row count, a fresh subprocess (private TMPDIR) reads a generated
dataset CSV as ``beam.convert`` does (``engine.read_rows``, in file order and
shuffled) and stages the rows for the workers (``beam._stage_rows``), and
prints the time and the peak memory above the interpreter's own (ru_maxrss
after the imports) per row, and the staged bytes per row. No image is read:
the launcher does no per-image work. Then it times removing ``--parts``
empty part files with one bulk ``FileSystems.delete``, as a run's clean-up does.
"""

import argparse
import csv
import json
import os
import resource
import subprocess
import sys
import tempfile
import time


def write_dataset(work, rows):
    meta_json = os.path.join(work, "meta.json")
    classes = [f"class{number:03d}" for number in range(100)]
    with open(meta_json, "w") as handle:
        json.dump({"dataset_path": os.path.join(work, "images"), "class_names": classes}, handle)
    dataset_csv = os.path.join(work, f"dataset-{rows}.csv")
    with open(dataset_csv, "w", newline="") as handle:
        table = csv.writer(handle)
        table.writerow(["annotation_name", "image_name", "train_only"])
        for row in range(rows):
            table.writerow([classes[row % 100], f"img{row:09d}.jpg", row % 5 != 0])
    return meta_json, dataset_csv


def peak_kib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def child(meta_json, dataset_csv, seed):
    from tavro.data_feeder import beam, engine

    shuffle_seed = None if seed == "none" else int(seed)
    base = peak_kib()
    start = time.perf_counter()
    _, rows, _ = engine.read_rows(meta_json, dataset_csv, shuffle_seed=shuffle_seed)
    read = time.perf_counter() - start
    staged_path = os.path.join(os.environ["TMPDIR"], "rows.jsonl")
    start = time.perf_counter()
    beam._stage_rows(rows, staged_path, beam.DEFAULT_BLOCK_SIZE)
    stage = time.perf_counter() - start
    result = {"rows": len(rows), "read": read, "stage": stage,
              "peak": (peak_kib() - base) * 1024, "staged": os.path.getsize(staged_path)}
    os.remove(staged_path)
    return result


def bulk_delete(parts):
    from apache_beam.io.filesystems import FileSystems

    folder = tempfile.mkdtemp(prefix="parts-")
    paths = [os.path.join(folder, f"part-{number:08d}") for number in range(parts)]
    for path in paths:
        open(path, "wb").close()
    start = time.perf_counter()
    FileSystems.delete(paths)
    seconds = time.perf_counter() - start
    os.rmdir(folder)
    return seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", default="10000,100000,1000000")
    parser.add_argument("--parts", type=int, default=100000)
    parser.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(child(*args.child)))
        return
    with tempfile.TemporaryDirectory(prefix="bench-launcher-") as work:
        tmp = os.path.join(work, "tmp")
        os.makedirs(tmp)
        print(f"{'rows':>9}{'order':>10}{'read µs/row':>13}{'stage µs/row':>14}"
              f"{'peak B/row':>12}{'staged B/row':>14}")
        for rows in (int(count) for count in args.rows.split(",")):
            meta_json, dataset_csv = write_dataset(work, rows)
            for seed in ("none", "0"):
                result = subprocess.run(
                    [sys.executable, os.path.abspath(__file__), "--child", meta_json,
                     dataset_csv, seed],
                    capture_output=True, text=True, env=dict(os.environ, TMPDIR=tmp))
                if result.returncode:
                    sys.stderr.write(result.stderr[-3000:])
                    raise SystemExit(f"the run of {rows} rows failed")
                measured = json.loads(result.stdout.splitlines()[-1])
                count = measured["rows"]
                print(f"{count:>9}{'file' if seed == 'none' else 'shuffled':>10}"
                      f"{measured['read'] / count * 1e6:>13.2f}"
                      f"{measured['stage'] / count * 1e6:>14.2f}"
                      f"{measured['peak'] / count:>12.0f}{measured['staged'] / count:>14.1f}",
                      flush=True)
            os.remove(dataset_csv)
        seconds = bulk_delete(args.parts)
        print(f"\nbulk delete of {args.parts} part files: {seconds:.2f} s "
              f"({seconds / args.parts * 1e6:.1f} µs a file)")


if __name__ == "__main__":
    main()
