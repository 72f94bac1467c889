"""The main job's tools: the digits as an image tree, and the whole job end to end."""

import importlib.util
import re
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

pytest.importorskip("sklearn", reason="the main job's digits come with the examples extra")

TOOLS = Path(__file__).resolve().parents[1] / "tools"


def _load_tool(name):
    found = importlib.util.spec_from_file_location(f"tools_{name}", TOOLS / f"{name}.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def _tree(root):
    return {path.relative_to(root).as_posix(): path.read_bytes()
            for path in sorted(root.rglob("*")) if path.is_file()}


class TestMakeDigits:
    def test_writes_every_digit_into_its_class_folder(self, tmp_path):
        make_digits = _load_tool("make_digits")
        from sklearn.datasets import load_digits

        targets = load_digits().target[:60]
        assert make_digits.make_digits(tmp_path, limit=60) == 60
        tree = _tree(tmp_path)
        assert len(tree) == 60
        for number, digit in enumerate(targets):
            suffix = "png" if number % 4 == 0 else "jpg"
            assert f"{digit}/digit-{number:04d}.{suffix}" in tree
        with Image.open(tmp_path / str(targets[0]) / "digit-0000.png") as image:
            assert image.size == (32, 32)
            # dark ink on light paper: the corners are blank
            pixels = np.asarray(image)
        assert pixels[0, 0] > 200 and pixels.min() < 60

    def test_rerun_is_identical_and_drops_stale_files(self, tmp_path):
        make_digits = _load_tool("make_digits")
        make_digits.make_digits(tmp_path, limit=40)
        first = _tree(tmp_path)
        (tmp_path / "3" / "keep.txt").write_text("not ours")
        make_digits.make_digits(tmp_path, limit=20)
        again = _tree(tmp_path)
        assert again.pop("3/keep.txt") == b"not ours"
        assert again == {name: data for name, data in first.items()
                         if int(re.search(r"(\d{4})", name).group(1)) < 20}


@pytest.mark.parametrize("reader", [[], ["--native-reader"]])
def test_main_job_end_to_end(tmp_path, capfd, reader):
    run_example = _load_tool("run_example")
    sheet = tmp_path / "sheet.png"
    assert run_example.main([str(tmp_path / "work"), "--limit", "300", "--epochs", "1",
                             "--sheet", str(sheet), *reader]) == 0
    out = capfd.readouterr().out
    assert "problems: none" in out
    assert "classes: 10, class names of the meta file" in out
    for step in ("index", "convert", "inspect", "train"):
        assert re.search(rf"^  {step} +\d+\.\d s$", out, re.MULTILINE), step
    assert re.search(r"final test accuracy \d\.\d{3} on \d+ test images", out)
    with Image.open(sheet) as image:
        assert image.format == "PNG" and image.height > 10 * 64
