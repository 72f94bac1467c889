"""What the Beam pipeline's launching process costs per row, before any worker starts.

    python benchmarks/bench_launcher.py [--rows 10000,100000,1000000] [--parts N]

For each row count, fresh subprocesses (private TMPDIR) stage a generated
dataset CSV for the workers, in file order and shuffled, two ways: "held", as
the launcher did before it streamed (``engine.read_rows`` holds every row, then
JSON lines are written, one block at a time), and "streamed", as
``beam.convert`` does now (``beam.transforms.stage_rows``: ``engine.stage_rows`` writes
each block as it is read, a shuffled run through a local scratch file). Each
prints the time and the peak memory above the interpreter's own (ru_maxrss
after the imports) per row, and the staged bytes per row; the last column is
the streamed time against the held one. No image is read: the launcher does
no per-image work. Then it times removing ``--parts`` empty part files, as a
list of paths and as a run's clean-up does (the work directory at once).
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

BLOCK_SIZE = 1000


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


def stage_held(meta_json, dataset_csv, staged_path, shuffle_seed):
    """The launcher before: every row held, then written as JSON lines."""
    from apache_beam.io.filesystems import FileSystems

    from tavro.data_feeder import engine

    _, rows, _ = engine.read_rows(meta_json, dataset_csv, shuffle_seed=shuffle_seed)
    with FileSystems.create(staged_path) as staged:
        for first in range(0, len(rows), BLOCK_SIZE):
            staged.write(b"".join(json.dumps(list(row)).encode() + b"\n"
                                  for row in rows[first:first + BLOCK_SIZE]))
    return len(rows)


def stage_streamed(meta_json, dataset_csv, staged_path, shuffle_seed):
    from tavro.data_feeder import beam

    meta_info, _, _ = beam.transforms.stage_rows(meta_json, dataset_csv, staged_path, BLOCK_SIZE,
                                       shuffle_seed)
    return meta_info["num_training_images"] + meta_info["num_test_images"]


def child(how, meta_json, dataset_csv, seed):
    # the imports either way needs, ahead of the baseline
    import apache_beam.io.filesystems  # noqa: F401

    from tavro.data_feeder import beam, engine  # noqa: F401

    shuffle_seed = None if seed == "none" else int(seed)
    stage = stage_held if how == "held" else stage_streamed
    staged_path = os.path.join(os.environ["TMPDIR"], "rows.staged")
    base = peak_kib()
    start = time.perf_counter()
    rows = stage(meta_json, dataset_csv, staged_path, shuffle_seed)
    seconds = time.perf_counter() - start
    result = {"rows": rows, "seconds": seconds, "peak": (peak_kib() - base) * 1024,
              "staged": os.path.getsize(staged_path)}
    os.remove(staged_path)
    return result


def dependency_versions():
    """The versions that decide the figures: the CSV's chunks are pandas' to hold
    (with pandas 3, text columns are its string type unless told otherwise)."""
    from importlib import metadata

    import pandas as pd

    found = [f"python {sys.version.split()[0]}"]
    for name in ("tavro", "numpy", "pandas", "pyarrow", "apache-beam"):
        try:
            found.append(f"{name} {metadata.version(name)}")
        except metadata.PackageNotFoundError:
            found.append(f"{name} (not installed)")
    string_type = pd.get_option("future.infer_string") if hasattr(pd.options, "future") else None
    found.append(f"pandas string type {'on' if string_type else 'off'}")
    return ", ".join(found)


def remove_parts(parts):
    """Seconds to remove ``parts`` part files: a list of paths given to
    ``FileSystems.delete`` (a lookup and a delete each), and the work directory
    removed as a run's clean-up does (``beam.files.remove_work_dir``)."""
    from apache_beam.io.filesystems import FileSystems

    from tavro.data_feeder import beam

    seconds = []
    for remove in ("paths", "directory"):
        folder = tempfile.mkdtemp(prefix="parts-")
        paths = [os.path.join(folder, f"part-{number:08d}") for number in range(parts)]
        for path in paths:
            open(path, "wb").close()
        start = time.perf_counter()
        if remove == "paths":
            FileSystems.delete(paths)
            os.rmdir(folder)
        else:
            beam.files.remove_work_dir(folder)
        seconds.append(time.perf_counter() - start)
        assert not os.path.exists(folder)
    return seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", default="10000,100000,1000000")
    parser.add_argument("--parts", type=int, default=100000)
    parser.add_argument("--child", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(child(*args.child)))
        return
    with tempfile.TemporaryDirectory(prefix="bench-launcher-") as work:
        tmp = os.path.join(work, "tmp")
        os.makedirs(tmp)
        print(dependency_versions())
        print(f"{'rows':>9}{'order':>10}{'staging':>10}{'µs/row':>9}{'peak B/row':>12}"
              f"{'staged B/row':>14}{'× held':>8}")
        for rows in (int(count) for count in args.rows.split(",")):
            meta_json, dataset_csv = write_dataset(work, rows)
            for seed in ("none", "0"):
                held = None
                for how in ("held", "streamed"):
                    result = subprocess.run(
                        [sys.executable, os.path.abspath(__file__), "--child", how, meta_json,
                         dataset_csv, seed],
                        capture_output=True, text=True, env=dict(os.environ, TMPDIR=tmp))
                    if result.returncode:
                        sys.stderr.write(result.stderr[-3000:])
                        raise SystemExit(f"the run of {rows} rows failed")
                    measured = json.loads(result.stdout.splitlines()[-1])
                    count = measured["rows"]
                    held = held or measured["seconds"]
                    print(f"{count:>9}{'file' if seed == 'none' else 'shuffled':>10}{how:>10}"
                          f"{measured['seconds'] / count * 1e6:>9.2f}"
                          f"{measured['peak'] / count:>12.0f}{measured['staged'] / count:>14.1f}"
                          f"{measured['seconds'] / held:>8.2f}", flush=True)
            os.remove(dataset_csv)
        by_path, by_directory = remove_parts(args.parts)
        print(f"\nremoving {args.parts} part files: {by_path:.2f} s as a list of paths "
              f"({by_path / args.parts * 1e6:.1f} µs a file), {by_directory:.2f} s as the work "
              f"directory ({by_directory / args.parts * 1e6:.1f} µs a file)")


if __name__ == "__main__":
    main()
