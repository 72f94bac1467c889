"""What dropped rows cost the engine: peak memory and the completion record's size.

    python benchmarks/bench_dropped.py [--rows 1000000] [--workers 4]

A dataset CSV of --rows rows that all name one missing image (a wrong
dataset_path, say) is converted by the engine, each run in a fresh
subprocess; the peak resident size above the size before the conversion,
the size of conversion.json and of the dropped-rows file, and the time are
printed, beside a baseline run of 1/100 of the rows in the same way: the
growth from the baseline to the full run is what the rows themselves cost.
Targets: memory growth under 100 MB and a record under 1 MB at 10**6 rows.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

MB = 1e6

# One conversion, its figures printed as JSON on the last line.
_RUN = r"""
import json, os, sys, time

def status(field):
    with open("/proc/self/status") as handle:
        for line in handle:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024

from tavro.data_feeder import engine, layout
import pandas  # noqa: F401  (imported ahead: its size is not the rows')

meta_json, dataset_csv, out, workers = sys.argv[1:5]
before = status("VmRSS")
start = time.perf_counter()
engine.convert(meta_json, dataset_csv, out, workers=int(workers), report_rows=False)
seconds = time.perf_counter() - start
print(json.dumps({"growth": status("VmHWM") - before, "seconds": seconds,
                  "record": os.path.getsize(os.path.join(out, layout.COMPLETION_RECORD)),
                  "file": os.path.getsize(os.path.join(out, layout.DROPPED_ROWS_FILE))}))
"""


def run(root, rows, workers):
    images = os.path.join(root, "images")
    os.makedirs(os.path.join(images, "cat"), exist_ok=True)
    meta_json = os.path.join(root, "meta.json")
    with open(meta_json, "w") as handle:
        json.dump({"dataset_path": images, "class_names": ["cat"]}, handle)
    dataset_csv = os.path.join(root, f"rows-{rows}.csv")
    with open(dataset_csv, "w") as handle:
        handle.write("image_name,annotation_name,train_only\n")
        line = "missing.jpg,cat,True\n"
        for done in range(0, rows, 100_000):
            handle.write(line * min(100_000, rows - done))
    out = os.path.join(root, f"out-{rows}")
    os.makedirs(out)
    done = subprocess.run([sys.executable, "-c", _RUN, meta_json, dataset_csv, out, str(workers)],
                          capture_output=True, text=True, env={**os.environ, "TMPDIR": root},
                          check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--workers", type=int, default=4)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as root:
        baseline = run(root, max(1, args.rows // 100), args.workers)
        full = run(root, args.rows, args.workers)
    for rows, figures in ((max(1, args.rows // 100), baseline), (args.rows, full)):
        print(f"{rows:>9} dropped rows: peak memory +{figures['growth'] / MB:7.1f} MB, "
              f"conversion.json {figures['record'] / MB:6.3f} MB, "
              f"dropped-rows file {figures['file'] / MB:7.1f} MB, {figures['seconds']:6.1f} s "
              f"({rows / figures['seconds']:,.0f} rows/s)")
    print(f"growth of the full run over the baseline: "
          f"{(full['growth'] - baseline['growth']) / MB:.1f} MB (target: under 100 MB); "
          f"record {full['record'] / MB:.3f} MB (target: under 1 MB)")


if __name__ == "__main__":
    main()
