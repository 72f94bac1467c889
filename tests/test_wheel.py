"""The repaired wheel carries libjpeg and libpng: it installs into a clean
environment and converts there as the engine does here.

Building the wheel takes minutes: the test runs under CI, or when asked with
TAVRO_TEST_WHEEL=1.
"""

import json
import os
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

from test_shardsmith import Dataset, jpeg_bytes, png_bytes

ROOT = Path(__file__).resolve().parent.parent

pytestmark = [
    pytest.mark.wheel,
    pytest.mark.skipif(os.environ.get("CI") != "true" and os.environ.get("TAVRO_TEST_WHEEL") != "1",
                       reason="builds a wheel: set TAVRO_TEST_WHEEL=1 (runs under CI)"),
]

# run in the clean environment: the engine's conversion, and where the loader
# found the image libraries for the engine's module
_CONVERT = """
import json, sys
from tavro.data_feeder import engine
meta = engine.convert(sys.argv[1], sys.argv[2], sys.argv[3], workers=1)
with open("/proc/self/maps") as maps:
    libraries = sorted({line.split()[-1] for line in maps
                        if "libjpeg" in line or "libpng" in line})
print(json.dumps({"meta": meta, "libraries": libraries}))
"""


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    out = tmp_path_factory.mktemp("wheel")
    build = subprocess.run(["bash", str(ROOT / "scripts" / "build_wheel.sh"), str(out)],
                           env=dict(os.environ, PYTHON=sys.executable), capture_output=True,
                           text=True, timeout=1800)
    assert build.returncode == 0, build.stderr[-5000:]
    (found,) = out.glob("tavro-*.whl")
    return found, build.stdout


def test_the_repaired_wheel_carries_the_image_libraries(wheel):
    path, shown = wheel
    assert "manylinux" in path.name
    with zipfile.ZipFile(path) as archive:
        bundled = [name for name in archive.namelist() if name.startswith("tavro.libs/")]
    assert any("libjpeg" in name for name in bundled), bundled
    assert any("libpng" in name for name in bundled), bundled
    # every library it still takes from the system is one that manylinux allows
    # (libjpeg or libpng from the system would leave it linux_x86_64)
    assert 'consistent with\nthe following platform tag: "manylinux_' in shown \
        or 'consistent with the following platform tag: "manylinux_' in shown, shown


def test_the_wheel_converts_in_a_clean_environment(wheel, tmp_path):
    path, _ = wheel
    environment = tmp_path / "clean"
    subprocess.run([sys.executable, "-m", "venv", str(environment)], check=True, timeout=300)
    python = str(environment / "bin" / "python")
    # the conversion's own needs only: the wheel's other dependencies are TensorFlow's world
    subprocess.run([python, "-m", "pip", "install", "--quiet", "--disable-pip-version-check",
                    "--no-deps", str(path)], check=True, timeout=600)
    subprocess.run([python, "-m", "pip", "install", "--quiet", "--disable-pip-version-check",
                    "pandas>=2.0"], check=True, timeout=600)

    data = Dataset(tmp_path / "data")
    data.add("fern", "a.png", True, png_bytes(9, 7, seed=1))
    data.add("moss", "b.jpg", False, jpeg_bytes(6, 8, seed=2))
    meta_json, dataset_csv = data.files()
    reference = tmp_path / "reference"
    reference.mkdir()
    from tavro.data_feeder import engine

    expected = engine.convert(meta_json, dataset_csv, str(reference), workers=1)
    result = subprocess.run([python, "-c", _CONVERT, meta_json, dataset_csv, str(data.out)],
                            cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr
    converted = json.loads(result.stdout.splitlines()[-1])
    assert converted["meta"] == {**expected, "tfrecord_path": str(data.out)}
    # the libraries came from the wheel, not from the system
    site = str(environment)
    assert converted["libraries"] and all(library.startswith(site) and "tavro.libs" in library
                                          for library in converted["libraries"]), \
        converted["libraries"]
    for name in ("train-00001-of-00004.tfrecord", "test-00001-of-00004.tfrecord",
                 "statistics/fern.tfrecord"):
        assert (data.out / name).read_bytes() == (reference / name).read_bytes(), name
