"""A conversion that keeps many files open runs under a common descriptor limit."""

import json
import os
import resource
import subprocess
import sys

import pytest

from test_shardsmith import jpeg_bytes

CLASSES = 1000
SHARDS = 16

# The conversion under a soft limit of 1,024 descriptors (and a hard one as given).
_RUN = """
import resource, sys
from tavro.data_feeder import engine

print(resource.getrlimit(resource.RLIMIT_NOFILE), file=sys.stderr)
engine.convert(sys.argv[1], sys.argv[2], sys.argv[3], workers=4, num_shards=int(sys.argv[4]),
               report_rows=False)
"""


@pytest.fixture(scope="module")
def many_classes(tmp_path_factory):
    """CLASSES classes of one training and one test image each."""
    root = tmp_path_factory.mktemp("many")
    image = jpeg_bytes()
    rows = ["image_name,annotation_name,train_only"]
    for k in range(CLASSES):
        folder = root / "images" / f"c{k:04d}"
        folder.mkdir(parents=True)
        (folder / "a.jpg").write_bytes(image)
        rows += [f"a.jpg,c{k:04d},True", f"a.jpg,c{k:04d},False"]
    (root / "dataset.csv").write_text("\n".join(rows) + "\n")
    (root / "meta.json").write_text(json.dumps({
        "dataset_path": str(root / "images"),
        "class_names": [f"c{k:04d}" for k in range(CLASSES)]}))
    return root


def convert_limited(root, out, soft, hard, shards=SHARDS):
    out.mkdir()
    limits = (soft, hard)
    return subprocess.run(
        [sys.executable, "-c", _RUN, str(root / "meta.json"), str(root / "dataset.csv"), str(out),
         str(shards)],
        preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, limits),
        capture_output=True, text=True, timeout=600)


def test_thousand_classes_by_sixteen_shards_under_a_soft_limit_of_1024(many_classes, tmp_path):
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    needed = CLASSES + 2 * SHARDS
    if hard != resource.RLIM_INFINITY and hard < needed + 200:
        pytest.skip(f"the hard limit here ({hard}) is below what the run needs")
    out = tmp_path / "out"
    run = convert_limited(many_classes, out, 1024, hard)
    assert run.returncode == 0, run.stderr
    assert run.stderr.startswith("(1024, ")
    record = json.loads((out / "conversion.json").read_text())
    assert record["rows_converted"] == 2 * CLASSES
    assert len(os.listdir(out / "statistics")) == CLASSES
    assert sum(entry["records"] for entry in record["files"]
               if entry["name"].startswith("statistics/")) == CLASSES


def test_a_hard_limit_too_low_is_refused_at_the_start_with_the_number_needed(many_classes,
                                                                           tmp_path):
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 1024:
        pytest.skip(f"the hard limit here ({hard}) is below 1024")
    out = tmp_path / "out"
    run = convert_limited(many_classes, out, 1024, 1024)
    assert run.returncode != 0
    last = run.stderr.strip().splitlines()[-1]
    assert "OSError" in last and "needs a limit of about" in last and "1024" in last, last
    needed = int(last.split("needs a limit of about ")[1].split()[0])
    assert needed > CLASSES + 2 * SHARDS
    # refused before anything was staged or written
    assert sorted(os.listdir(out)) == []
