"""Tests of tavro.data_feeder.shardsmith: the dataset-to-TFRecord conversion."""

import concurrent.futures
import csv
import glob
import io
import json
import math
import os
import pprint
import re
import stat
import struct
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import types
import warnings
import zlib

import cv2
import numpy as np
import pandas as pd
import pytest
import tensorflow as tf
import tqdm
from PIL import Image

import tavro.augmentations.engine
from tavro.data_feeder import engine, reader, shardsmith

from fresh_interpreter import assert_import_fails, public_names

# Captured before any test rebinds it.
DEFAULT_SCRATCH = shardsmith._PNG_CONVERT_PATH

STATUS_OUT = "\nprocessing training set ...\n\nprocessing testing set ...\n"
EXTENSION_MESSAGE = "required `.jpg or .jpeg or .png ` image got instead {}"
IMAGE_KEYS = {
    "image_raw": "bytes_list",
    "image/height": "int64_list",
    "image/width": "int64_list",
    "image/depth": "int64_list",
    "image_label": "int64_list",
}
STATISTICS_KEYS = {"image/height": "float_list", "image/width": "float_list"}


# --------------------------------------------------------------------------
# Data builders
# --------------------------------------------------------------------------


def pixels(width, height, seed, channels=3, dtype=np.uint8, high=256, flat=False):
    """Noise, or with `flat` two plain halves that JPEG keeps close to their colours."""
    shape = (height, width) if channels == 1 else (height, width, channels)
    rng = np.random.default_rng(seed)
    if not flat:
        return rng.integers(0, high, shape, dtype=dtype)
    colours = rng.integers(0, high, (2,) + shape[2:], dtype=dtype)
    halves = np.arange(width) >= width // 2
    return np.broadcast_to(colours[halves.astype(int)], shape).copy()


def jpeg_bytes(width=8, height=6, seed=0, mode="RGB", orientation=None):
    image = Image.fromarray(pixels(width, height, seed)).convert(mode)
    buffer = io.BytesIO()
    if orientation is None:
        image.save(buffer, format="JPEG")
    else:
        exif = Image.Exif()
        exif[0x0112] = orientation
        image.save(buffer, format="JPEG", exif=exif)
    return buffer.getvalue()


def png_image(width=8, height=6, seed=0, mode="RGB", flat=False):
    """An image that comes back from a PNG file in the given mode."""
    if mode == "RGB":
        return Image.fromarray(pixels(width, height, seed, flat=flat))
    if mode == "L":
        return Image.fromarray(pixels(width, height, seed, channels=1, flat=flat))
    if mode == "1":
        return Image.fromarray(pixels(width, height, seed, channels=1, flat=flat)).convert("1")
    if mode in ("P", "P+transparency"):
        return Image.fromarray(pixels(width, height, seed, flat=flat)).quantize(16)
    if mode == "RGBA":
        return Image.fromarray(pixels(width, height, seed, channels=4, flat=flat))
    if mode == "LA":
        return Image.fromarray(pixels(width, height, seed, channels=2, flat=flat))
    if mode == "I;16":
        return Image.fromarray(pixels(width, height, seed, 1, np.uint16, 65536, flat))
    raise ValueError(mode)


def png_bytes(width=8, height=6, seed=0, mode="RGB", flat=False):
    buffer = io.BytesIO()
    extra = {"transparency": 0} if mode == "P+transparency" else {}
    png_image(width, height, seed, mode, flat).save(buffer, format="PNG", **extra)
    return buffer.getvalue()


class Dataset:
    """An image tree, its dataset CSV and its meta JSON under one directory."""

    def __init__(self, root):
        self.root = root
        self.images = root / "images"
        self.out = root / "out"
        self.out.mkdir(parents=True, exist_ok=True)
        self.rows = []

    def add(self, class_name, image_name, train_only, data=None):
        """Add a row (its label is returned); `data` None leaves the file missing."""
        if data is not None:
            path = self.images / class_name / image_name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(data)
        self.rows.append((class_name, image_name, train_only))
        return len(self.rows) - 1

    def path(self, label):
        class_name, image_name, _ = self.rows[label]
        return os.path.join(str(self.images), class_name, image_name)

    def content(self, label):
        with open(self.path(label), "rb") as fp:
            return fp.read()

    def files(self, class_names=None, **meta):
        if class_names is None:
            class_names = sorted({row[0] for row in self.rows}, reverse=True)
        meta_json = self.root / "meta.json"
        meta_json.write_text(
            json.dumps({"dataset_path": str(self.images), "class_names": class_names, **meta})
        )
        dataset_csv = self.root / "dataset.csv"
        with open(dataset_csv, "w", newline="") as fp:
            table = csv.writer(fp)
            table.writerow(["annotation_name", "image_name", "train_only", "note"])
            for class_name, image_name, train_only in self.rows:
                flag = "" if train_only is None else str(train_only)
                table.writerow([class_name, image_name, flag, "x"])
        return str(meta_json), str(dataset_csv)

    def convert(self, class_names=None, converter=None, **meta):
        meta_json, dataset_csv = self.files(class_names, **meta)
        return (converter or shardsmith.create_tfrecords)(meta_json, dataset_csv, str(self.out))


def read_examples(path):
    return [
        tf.train.Example.FromString(record)
        for record in tf.data.TFRecordDataset(str(path)).as_numpy_iterator()
    ]


def one_value(feature, kind):
    assert feature.WhichOneof("kind") == kind
    values = list(getattr(feature, kind).value)
    assert len(values) == 1
    return values[0]


def image_fields(example):
    feature = example.features.feature
    assert set(feature) == set(IMAGE_KEYS)
    return {key: one_value(feature[key], kind) for key, kind in IMAGE_KEYS.items()}


def statistics_fields(example):
    feature = example.features.feature
    assert set(feature) == set(STATISTICS_KEYS)
    return tuple(one_value(feature[key], kind) for key, kind in STATISTICS_KEYS.items())


def shard_names(prefix, count):
    return ["{}-{:05d}-of-{:05d}.tfrecord".format(prefix, k, count) for k in range(1, count + 1)]


def shards(out, prefix, count=4):
    return [[image_fields(e) for e in read_examples(out / name)] for name in shard_names(prefix, count)]


def reports(err):
    # The bar shares standard error, so a report may follow bar text on its line.
    return re.findall(r"shardsmith: [^\r\n]*", err)


def dropped_line(label, path, words, reason):
    return "shardsmith: dropped row {} ({}): {}: {}".format(label, path, words, reason)


EXTENSION_WORDS = "not a .jpg, .jpeg or .png image"


class Spy:
    """Stands in for a module attribute: forwards every lookup and records it."""

    def __init__(self, real, **overrides):
        self._real = real
        self._overrides = overrides
        self.seen = []

    def __getattr__(self, name):
        self.seen.append(name)
        if name in self._overrides:
            return self._overrides[name]
        return getattr(self._real, name)


@pytest.fixture(autouse=True)
def private_scratch(tmp_path, monkeypatch):
    """Keep the PNG scratch file out of the shared temporary directory."""
    scratch = tmp_path / "scratch" / "temp.jpg"
    scratch.parent.mkdir()
    monkeypatch.setattr(shardsmith, "_PNG_CONVERT_PATH", str(scratch))
    return scratch


@pytest.fixture
def data(tmp_path):
    return Dataset(tmp_path)


# --------------------------------------------------------------------------
# Module body
# --------------------------------------------------------------------------


class TestModuleBody:
    def test_names_are_bound_in_order(self):
        assert public_names(shardsmith) == [
            "tf", "glob", "os", "tqdm", "json", "math", "sys", "tempfile", "pd", "np",
            "cv2", "pprint", "Image", "Classification_augmentor", "concurrent",
            "as_completed", "_NUM_SHARDS", "_PNG_CONVERT_PATH", "get_label_dict",
            "_bytes_feature", "_float_feature", "_int64_feature", "_bytes_list_feature",
            "_float_list_feature", "_int64_list_feature", "statistics_example",
            "image_example", "create_tfrecords",
        ]  # fmt: skip

    @pytest.mark.parametrize(
        "name, expected",
        [
            ("tf", tf),
            ("glob", glob),
            ("os", os),
            ("tqdm", tqdm),
            ("json", json),
            ("math", math),
            ("sys", sys),
            ("tempfile", tempfile),
            ("pd", pd),
            ("np", np),
            ("cv2", cv2),
            ("pprint", pprint.pprint),
            ("Image", Image),
            ("Classification_augmentor", tavro.augmentations.engine.Classification),
            ("concurrent", concurrent),
            ("as_completed", concurrent.futures.as_completed),
        ],
    )
    def test_imported_names(self, name, expected):
        assert getattr(shardsmith, name) is expected

    def test_constants(self):
        assert type(shardsmith._NUM_SHARDS) is int and shardsmith._NUM_SHARDS == 4
        assert DEFAULT_SCRATCH == os.path.join(tempfile.gettempdir(), "temp.jpg")

    @pytest.mark.parametrize(
        "name, doc",
        [
            ("get_label_dict", None),
            ("_bytes_feature", "Returns a bytes_list from a string / byte."),
            ("_float_feature", "Returns a float_list from a float / double."),
            ("_int64_feature", "Returns an int64_list from a bool / enum / int / uint."),
            ("_bytes_list_feature", "Returns a bytes_list from a list of string / byte."),
            ("_float_list_feature", "Returns a float_list from a list of float / double."),
            ("_int64_list_feature", "Returns an int64_list from a list of bool / enum / int / uint."),
            ("statistics_example", None),
            ("image_example", None),
        ],
    )
    def test_record_functions_carry_their_names_and_docstrings(self, name, doc):
        function = getattr(shardsmith, name)
        assert function.__name__ == name
        assert function.__qualname__ == name
        assert function.__doc__ == doc

    def test_entry_function_names(self):
        assert shardsmith.create_tfrecords.__name__ == "create_tfrecords"
        assert shardsmith.create_tfrecords.__qualname__ == "create_tfrecords"

    # A stand-in tensorflow keeps these interpreters from loading the real one.
    @pytest.mark.parametrize(
        "setup",
        [
            "sys.modules['tensorflow'] = None",
            "sys.modules['tensorflow'] = types.ModuleType('tensorflow')\n"
            "sys.modules['tavro.augmentations.engine'] = types.ModuleType('tavro.augmentations.engine')",
        ],
        ids=["tensorflow-missing", "engine-without-Classification"],
    )
    def test_failed_import_creates_no_module(self, setup):
        assert_import_fails("tavro.data_feeder.shardsmith", setup)


# --------------------------------------------------------------------------
# Record encoding and label indexing
# --------------------------------------------------------------------------


class TestFeatures:
    @pytest.mark.parametrize(
        "name, value, kind, expected",
        [
            ("_bytes_feature", b"\x00ab", "bytes_list", [b"\x00ab"]),
            ("_float_feature", 7, "float_list", [7.0]),
            ("_float_feature", 2.5, "float_list", [2.5]),
            ("_int64_feature", 5, "int64_list", [5]),
            ("_bytes_list_feature", [b"a", b"b"], "bytes_list", [b"a", b"b"]),
            ("_float_list_feature", [1, 2.5], "float_list", [1.0, 2.5]),
            ("_int64_list_feature", [1, 2, 3], "int64_list", [1, 2, 3]),
            ("_int64_list_feature", [], "int64_list", []),
        ],
    )
    def test_feature_holds_values(self, name, value, kind, expected):
        feature = getattr(shardsmith, name)(value)
        assert isinstance(feature, tf.train.Feature)
        assert feature.WhichOneof("kind") == kind
        assert list(getattr(feature, kind).value) == expected

    @pytest.mark.parametrize(
        "name, value",
        [("_int64_feature", "x"), ("_int64_list_feature", 3), ("_bytes_feature", 1.5)],
    )
    def test_rejected_values_raise_typeerror(self, name, value):
        with pytest.raises(TypeError):
            getattr(shardsmith, name)(value)


class TestImageExample:
    def test_record_layout(self):
        example = shardsmith.image_example(b"\xff\xd8raw", 2, (480, 640, 3))
        assert isinstance(example, tf.train.Example)
        assert image_fields(example) == {
            "image_raw": b"\xff\xd8raw",
            "image/height": 480,
            "image/width": 640,
            "image/depth": 3,
            "image_label": 2,
        }

    def test_keywords_and_longer_shape(self):
        by_position = shardsmith.image_example(b"x", 1, [6, 8, 3])
        by_keyword = shardsmith.image_example(
            image_shape=np.zeros((6, 8, 3, 9)).shape, label=1, image_string=b"x"
        )
        assert by_keyword == by_position

    @pytest.mark.parametrize(
        "args, error",
        [
            ((b"x", 1, (6, 8)), IndexError),
            ((b"x", "one", (6, 8, 3)), TypeError),
            ((b"x", 1, (6.5, 8, 3)), TypeError),
        ],
    )
    def test_bad_input_raises(self, args, error):
        with pytest.raises(error):
            shardsmith.image_example(*args)


class TestStatisticsExample:
    def test_record_layout(self):
        example = shardsmith.statistics_example({"height": 480, "width": 640})
        assert isinstance(example, tf.train.Example)
        assert statistics_fields(example) == (480.0, 640.0)

    def test_keyword_argument(self):
        data = {"width": 8, "height": 6}
        assert shardsmith.statistics_example(data=data) == shardsmith.statistics_example(data)

    @pytest.mark.parametrize("mapping", [{"height": 6}, {"width": 8}])
    def test_missing_key_raises_keyerror(self, mapping):
        with pytest.raises(KeyError):
            shardsmith.statistics_example(mapping)


class TestLabelDict:
    @pytest.mark.parametrize(
        "names, expected, sorted_names",
        [
            (["dog", "cat", "bird"], {"bird": 0, "cat": 1, "dog": 2}, ["bird", "cat", "dog"]),
            ([], {}, []),
            (["b", "a", "a"], {"a": 1, "b": 2}, ["a", "a", "b"]),
            (["b", "B", "a"], {"B": 0, "a": 1, "b": 2}, ["B", "a", "b"]),
            ([3, 1, 2], {1: 0, 2: 1, 3: 2}, [1, 2, 3]),
        ],
    )
    def test_positions_in_sorted_order(self, names, expected, sorted_names):
        result = shardsmith.get_label_dict(names)
        assert result == expected
        assert list(result) == sorted(expected)
        assert names == sorted_names

    @pytest.mark.parametrize(
        "names, error",
        [(("b", "a"), AttributeError), (["b", 1], TypeError), ([["b"], ["a"]], TypeError)],
    )
    def test_bad_input_raises(self, names, error):
        with pytest.raises(error):
            shardsmith.get_label_dict(names)

    def test_unhashable_names_are_sorted_before_failing(self):
        names = [["b"], ["a"]]
        with pytest.raises(TypeError):
            shardsmith.get_label_dict(names)
        assert names == [["a"], ["b"]]


# --------------------------------------------------------------------------
# Conversion: layout, records, result
# --------------------------------------------------------------------------


class TestConversion:
    @pytest.fixture
    def dataset(self, data):
        data.add("dog", "d0.jpg", True, jpeg_bytes(seed=0))
        data.add("cat", "c1.jpeg", True, jpeg_bytes(9, 5, seed=1))
        data.add("dog", "d2.jpg", False, jpeg_bytes(seed=2))
        data.add("Bird", "b3.jpg", False, jpeg_bytes(seed=3, mode="L"))
        data.add("dog", "d4.jpg", True, jpeg_bytes(4, 7, seed=4))
        return data

    def test_files_status_lines_and_result(self, dataset, capsys):
        meta_json, dataset_csv = dataset.files(["dog", "cat", "Bird"], note={"kept": [1]})
        out = str(dataset.out)
        result = shardsmith.create_tfrecords(meta_json=meta_json, dataset_csv=dataset_csv, out_path=out)
        captured = capsys.readouterr()

        assert result == {
            "dataset_path": str(dataset.images),
            "class_names": ["Bird", "cat", "dog"],
            "note": {"kept": [1]},
            "num_training_images": 3,
            "num_test_images": 2,
            "tfrecord_path": out,
        }
        assert list(result)[-3:] == ["num_training_images", "num_test_images", "tfrecord_path"]
        assert result["tfrecord_path"] is out
        assert sorted(os.listdir(out)) == sorted(
            ["tfrecords", "statistics"] + shard_names("train", 4) + shard_names("test", 4)
        )
        assert os.listdir(dataset.out / "tfrecords") == []
        assert sorted(os.listdir(dataset.out / "statistics")) == ["cat.tfrecord", "dog.tfrecord"]

        assert captured.out == STATUS_OUT
        # One bar per pass on standard error, 100 columns wide.
        finished = [seg.rstrip("\n") for seg in captured.err.split("\r") if "3/3" in seg or "2/2" in seg]
        assert finished and all(len(seg) == 100 for seg in finished)
        assert reports(captured.err) == []

    def test_records(self, dataset):
        dataset.convert()
        labels = {"Bird": 0, "cat": 1, "dog": 2}
        expected_train = [[0, 4], [1], [], []]
        expected_test = [[], [], [2], [3]]
        for prefix, expected in [("train", expected_train), ("test", expected_test)]:
            for records, rows in zip(shards(dataset.out, prefix), expected):
                assert sorted(r["image_raw"] for r in records) == sorted(
                    dataset.content(row) for row in rows
                )
                for record in records:
                    row = next(i for i in rows if dataset.content(i) == record["image_raw"])
                    decoded = tf.io.decode_jpeg(record["image_raw"], channels=3).shape
                    assert (record["image/height"], record["image/width"], record["image/depth"]) == tuple(decoded)
                    assert record["image_label"] == labels[dataset.rows[row][0]]
        stats = dataset.out / "statistics"
        assert sorted(map(statistics_fields, read_examples(stats / "dog.tfrecord"))) == [(6.0, 8.0), (7.0, 4.0)]
        assert list(map(statistics_fields, read_examples(stats / "cat.tfrecord"))) == [(5.0, 9.0)]

    def test_result_is_the_parsed_object(self, dataset, monkeypatch):
        parsed = []

        def loads(text):
            parsed.append(json.loads(text))
            return parsed[-1]

        monkeypatch.setattr(shardsmith, "json", Spy(json, loads=loads))
        names = ["dog", "cat", "Bird"]
        meta_json, dataset_csv = dataset.files(names)
        result = shardsmith.create_tfrecords(meta_json, dataset_csv, str(dataset.out))
        class_names = parsed[0]["class_names"]
        assert result is parsed[0]
        assert result["class_names"] is class_names and class_names == sorted(names)

    @pytest.mark.parametrize("form", ["path object", "trailing dot and slash"])
    def test_out_path_is_kept_as_passed(self, data, form):
        data.add("cat", "a.jpg", True, jpeg_bytes())
        meta_json, dataset_csv = data.files()
        out = data.out if form == "path object" else str(data.out) + "/./"
        result = shardsmith.create_tfrecords(meta_json, dataset_csv, out)
        assert result["tfrecord_path"] is out
        assert [len(s) for s in shards(data.out, "train")] == [1, 0, 0, 0]
        assert os.listdir(data.out / "tfrecords") == []

    def test_header_only_csv(self, data, capsys):
        result = data.convert(class_names=["cat"])
        captured = capsys.readouterr()
        assert captured.out == STATUS_OUT
        assert (result["num_training_images"], result["num_test_images"]) == (0, 0)
        assert sorted(os.listdir(data.out)) == sorted(
            ["tfrecords"] + shard_names("train", 4) + shard_names("test", 4)
        )
        assert all(os.path.getsize(data.out / name) == 0 for name in shard_names("test", 4))
        assert shards(data.out, "train") == [[], [], [], []]

    def test_rows_neither_train_nor_test(self, data):
        data.add("cat", "a.jpg", True, jpeg_bytes(seed=0))
        data.add("cat", "b.jpg", None, jpeg_bytes(seed=1))
        data.add("cat", "c.jpg", True, jpeg_bytes(seed=2))
        result = data.convert()
        assert (result["num_training_images"], result["num_test_images"]) == (2, 0)
        assert [len(s) for s in shards(data.out, "train")] == [1, 0, 1, 0]
        assert shards(data.out, "test") == [[], [], [], []]
        assert len(read_examples(data.out / "statistics" / "cat.tfrecord")) == 2

    def test_class_seen_only_in_test_rows_gets_no_statistics(self, data):
        data.add("cat", "a.jpg", True, jpeg_bytes(seed=0))
        data.add("dog", "b.jpg", False, jpeg_bytes(seed=1))
        data.add("cat", "c.jpg", False, jpeg_bytes(seed=2))
        data.convert()
        assert os.listdir(data.out / "statistics") == ["cat.tfrecord"]
        assert len(read_examples(data.out / "statistics" / "cat.tfrecord")) == 1

    def test_second_call_rewrites_its_own_files_only(self, data):
        data.add("cat", "a.jpg", True, jpeg_bytes(seed=0))
        data.add("dog", "b.jpg", True, jpeg_bytes(seed=1))
        data.convert()
        data.rows = [("cat", "a.jpg", False), ("cat", "a.jpg", True)]
        data.convert(class_names=["cat", "dog"])
        stats = data.out / "statistics"
        assert len(read_examples(stats / "cat.tfrecord")) == 1
        assert len(read_examples(stats / "dog.tfrecord")) == 1
        assert [len(s) for s in shards(data.out, "train")] == [0, 1, 0, 0]
        assert [len(s) for s in shards(data.out, "test")] == [1, 0, 0, 0]


class TestShardAssignment:
    def raws(self, data, labels):
        return sorted(data.content(label) for label in labels)

    def test_rows_zero_to_five(self, data):
        for label in range(6):
            data.add("cat", "{}.jpg".format(label), True, jpeg_bytes(seed=label))
        data.convert()
        train = shards(data.out, "train")
        assert [sorted(r["image_raw"] for r in shard) for shard in train] == [
            self.raws(data, [0, 4]), self.raws(data, [1, 5]), self.raws(data, [2]), self.raws(data, [3])
        ]  # fmt: skip
        # Row 5 is in the second batch, so it follows row 1.
        assert [r["image_raw"] for r in train[1]] == [data.content(i) for i in (1, 5)]

    def test_gaps_among_labels(self, data):
        for label in range(8):
            data.add("cat", "{}.jpg".format(label), label % 2 == 1, jpeg_bytes(seed=label))
        data.convert()
        train, test = shards(data.out, "train"), shards(data.out, "test")
        assert [len(s) for s in train] == [0, 2, 0, 2]
        assert [len(s) for s in test] == [2, 0, 2, 0]
        assert sorted(r["image_raw"] for r in train[3]) == self.raws(data, [3, 7])
        assert sorted(r["image_raw"] for r in test[2]) == self.raws(data, [2, 6])

    @pytest.mark.parametrize("count", [1, 2, 7])
    def test_rebound_shard_count(self, data, monkeypatch, count):
        monkeypatch.setattr(shardsmith, "_NUM_SHARDS", count)
        for label in range(9):
            data.add("cat", "{}.jpg".format(label), label != 4, jpeg_bytes(seed=label))
        data.convert()
        assert sorted(os.listdir(data.out)) == sorted(
            ["tfrecords", "statistics"] + shard_names("train", count) + shard_names("test", count)
        )
        for prefix, labels in [("train", [0, 1, 2, 3, 5, 6, 7, 8]), ("test", [4])]:
            for position, shard in enumerate(shards(data.out, prefix, count)):
                expected = [label for label in labels if label % count == position]
                assert sorted(r["image_raw"] for r in shard) == self.raws(data, expected)


# --------------------------------------------------------------------------
# Batches, writers and workers
# --------------------------------------------------------------------------


class PoolSpy:
    """Records submissions and waits; checks the batch rule at every submission."""

    def __init__(self, limit, log=None):
        self.limit = limit
        self.log = log
        self.submitted = []
        self.waited = set()
        self.batches = []
        self.violations = []
        self.calls = []
        spy = self

        class Executor(concurrent.futures.ThreadPoolExecutor):
            def submit(self, fn, *args, **kwargs):
                pending = [f for f in spy.submitted if f not in spy.waited]
                if len(pending) > spy.limit:
                    spy.violations.append(len(pending))
                spy.calls.append((fn, args, kwargs))
                future = super().submit(fn, *args, **kwargs)
                spy.submitted.append(future)
                return future

        def wait(fs, *args, **kwargs):
            result = concurrent.futures.wait(fs, *args, **kwargs)
            spy.waited.update(fs)
            if fs:
                spy.batches.append(len(fs))
            if spy.log is not None:
                spy.log.write("WAIT\n")
            return result

        futures = Spy(concurrent.futures, ThreadPoolExecutor=Executor, wait=wait)
        self.module = Spy(concurrent, futures=futures)


class TestBatches:
    @pytest.mark.parametrize("count, rows, batches", [(4, 6, [5, 1]), (4, 10, [5, 5]), (2, 8, [3, 3, 2])])
    def test_batches_are_waited_for(self, data, monkeypatch, count, rows, batches):
        monkeypatch.setattr(shardsmith, "_NUM_SHARDS", count)
        pool = PoolSpy(count)
        monkeypatch.setattr(shardsmith, "concurrent", pool.module)
        for label in range(rows):
            data.add("cat", "{}.jpg".format(label), True, jpeg_bytes(seed=label))
        data.convert()
        assert pool.violations == []
        assert pool.batches == batches
        assert set(pool.submitted) <= pool.waited

    def test_failed_rows_are_reported_after_their_batch(self, data, monkeypatch, capsys):
        pool = PoolSpy(4, log=sys.stderr)
        monkeypatch.setattr(shardsmith, "concurrent", pool.module)
        for label in range(12):
            name = "{}.{}".format(label, "gif" if label in (1, 7) else "jpg")
            data.add("cat", name, label != 11, jpeg_bytes(seed=label))
        data.convert()
        events = re.findall(r"WAIT|shardsmith: [^\r\n]*", capsys.readouterr().err)
        assert events == [
            "WAIT",
            dropped_line(1, data.path(1), EXTENSION_WORDS,
                         "AssertionError: " + EXTENSION_MESSAGE.format(data.path(1))),
            "WAIT",
            dropped_line(7, data.path(7), EXTENSION_WORDS,
                         "AssertionError: " + EXTENSION_MESSAGE.format(data.path(7))),
            "WAIT",
            "shardsmith: training pass dropped 2 of 11 rows",
            "WAIT",
        ]

    def test_worker_function(self, data, monkeypatch):
        pool = PoolSpy(4)
        monkeypatch.setattr(shardsmith, "concurrent", pool.module)
        data.add("cat", "a.jpg", False, jpeg_bytes(seed=0))
        data.convert(class_names=["dog", "cat"])
        ((worker, args, kwargs),) = pool.calls
        assert worker.__name__ == "make_tf_record_row"
        assert worker.__qualname__ == "create_tfrecords.<locals>.make_tf_record_row"
        assert len(args) == 3 and kwargs == {} and args[2] is False

        class Recorder:
            def __init__(self):
                self.records = []

            def write(self, record):
                self.records.append(record)

        # The worker keeps its call's state: it still converts a row afterwards.
        recorder = Recorder()
        assert worker(row=args[0], writer=recorder, train=False) is None
        (record,) = recorder.records
        fields = image_fields(tf.train.Example.FromString(record))
        assert fields["image_raw"] == data.content(0)
        assert fields["image_label"] == 0
        with pytest.raises(TypeError):
            worker(args[0], recorder)

    def test_one_write_at_a_time_per_writer(self, data, monkeypatch):
        overlaps = []

        class CheckedWriter:
            def __init__(self, path):
                self.path = path
                self.writer = tf.io.TFRecordWriter(path)
                self.busy = threading.Lock()

            def write(self, record):
                if not self.busy.acquire(blocking=False):
                    overlaps.append(self.path)
                    self.busy.acquire()
                try:
                    time.sleep(0.003)  # widen the window in which a second write would collide
                    self.writer.write(record)
                finally:
                    self.busy.release()

            def close(self):
                self.writer.close()

        monkeypatch.setattr(shardsmith, "tf", Spy(tf, io=Spy(tf.io, TFRecordWriter=CheckedWriter)))
        for label in range(30):
            data.add("cat", "{}.jpg".format(label), True, jpeg_bytes(seed=label))
        data.convert()
        assert overlaps == []
        assert len(read_examples(data.out / "statistics" / "cat.tfrecord")) == 30
        assert sum(len(s) for s in shards(data.out, "train")) == 30

    def test_png_rows_do_not_go_through_pillow(self, data, monkeypatch):
        def refuse(*args, **kwargs):
            raise AssertionError("Pillow called")

        expected = []
        for label in range(5):
            content = png_bytes(seed=label)
            buffer = io.BytesIO()
            Image.open(io.BytesIO(content)).save(buffer, format="JPEG")
            expected.append(buffer.getvalue())
            data.add("cat", "{}.png".format(label), True, content)
        monkeypatch.setattr(Image.Image, "save", refuse)
        monkeypatch.setattr(Image, "open", refuse)
        data.convert()
        stored = [r["image_raw"] for shard in shards(data.out, "train") for r in shard]
        assert sorted(stored) == sorted(expected)


# --------------------------------------------------------------------------
# Rows that fail
# --------------------------------------------------------------------------


FAILURES = [
    # (id, class name, image name, file bytes, words, exception type, exact message or None)
    ("missing-file", "cat", "gone.jpg", None, "cannot read image", "FileNotFoundError", None),
    ("gif-extension", "cat", "a.gif", b"GIF89a", EXTENSION_WORDS, "AssertionError", EXTENSION_MESSAGE),
    ("upper-case-other-extension", "cat", "a.GIF", b"GIF89a", EXTENSION_WORDS, "AssertionError",
     EXTENSION_MESSAGE),
    ("undecodable-jpeg", "cat", "bad.jpg", b"not an image", "cannot decode image", "ValueError",
     "Not a JPEG file: starts with 0x6e 0x6f"),
    ("png-bytes-named-jpg", "cat", "p.jpg", png_bytes(), "cannot decode image", "ValueError",
     "Not a JPEG file: starts with 0x89 0x50"),
    ("undecodable-png", "cat", "bad.png", b"not an image", "cannot decode image", "ValueError",
     "not a PNG file"),
    ("truncated-png", "cat", "cut.png", png_bytes(40, 30)[:-40], "cannot decode image", "ValueError",
     None),
    ("class-not-in-meta", "zebra", "z.jpg", jpeg_bytes(), "class not in class_names", "KeyError",
     "'zebra'"),
]


class TestRowFailures:
    @pytest.mark.parametrize("train", [True, False], ids=["training", "test"])
    @pytest.mark.parametrize("case", FAILURES, ids=[case[0] for case in FAILURES])
    def test_row_is_dropped_and_reported(self, data, capsys, case, train):
        _, class_name, image_name, content, words, error, message = case
        data.add("cat", "ok0.jpg", train, jpeg_bytes(seed=10))
        bad = data.add(class_name, image_name, train, content)
        data.add("cat", "ok2.jpg", train, jpeg_bytes(seed=12))
        data.add("cat", "ok3.jpg", not train, jpeg_bytes(seed=13))
        result = data.convert(class_names=["cat"])

        counts = (result["num_training_images"], result["num_test_images"])
        assert counts == ((3, 1) if train else (1, 3))
        prefix = "train" if train else "test"
        assert [len(s) for s in shards(data.out, prefix)] == [1, 0, 1, 0]

        captured = capsys.readouterr()
        assert captured.out == STATUS_OUT
        lines = reports(captured.err)
        summary = "shardsmith: {} pass dropped 1 of 3 rows".format("training" if train else "test")
        assert len(lines) == 2 and lines[1] == summary
        head = dropped_line(bad, data.path(bad), words, error)
        if message is None:
            assert lines[0].startswith(head + ": ")
        else:
            assert lines[0] == head + ": " + message.format(data.path(bad))

    def test_unknown_class_keeps_its_empty_statistics_file(self, data):
        data.add("zebra", "z.jpg", True, jpeg_bytes())
        data.add("cat", "c.jpg", True, jpeg_bytes(seed=1))
        data.convert(class_names=["cat"])
        stats = data.out / "statistics"
        assert sorted(os.listdir(stats)) == ["cat.tfrecord", "zebra.tfrecord"]
        assert read_examples(stats / "zebra.tfrecord") == []
        assert len(read_examples(stats / "cat.tfrecord")) == 1

    def test_row_without_image_name(self, data, capsys):
        data.add("cat", "", True)
        data.add("cat", "a.jpg", True, jpeg_bytes())
        data.convert()
        lines = reports(capsys.readouterr().err)
        assert lines[0].startswith(dropped_line(0, "?", "cannot locate image", "TypeError") + ": ")
        assert lines[1] == "shardsmith: training pass dropped 1 of 2 rows"
        assert [len(s) for s in shards(data.out, "train")] == [0, 1, 0, 0]

    def test_report_goes_to_the_current_standard_error(self, data, monkeypatch, capsys):
        stream = io.StringIO()
        monkeypatch.setattr(sys, "stderr", stream)
        data.add("cat", "a.gif", True, b"GIF89a")
        data.convert()
        assert reports(stream.getvalue()) == [
            dropped_line(0, data.path(0), EXTENSION_WORDS,
                         "AssertionError: " + EXTENSION_MESSAGE.format(data.path(0))),
            "shardsmith: training pass dropped 1 of 1 rows",
        ]
        assert reports(capsys.readouterr().out) == []


# --------------------------------------------------------------------------
# PNG rows, the scratch file, EXIF orientation
# --------------------------------------------------------------------------


def pillow_jpeg(image, tmp_path):
    """What Pillow writes when the image is saved under a .jpg name."""
    path = tmp_path / "pillow-reference.jpg"
    image.save(str(path))
    return path.read_bytes()


def stored_pixels(record):
    decoded = tf.io.decode_jpeg(record["image_raw"], channels=3).numpy()
    assert decoded.shape == (record["image/height"], record["image/width"], record["image/depth"])
    return decoded.astype(int)


def png_file(samples, colour_type, bit_depth, interlace=False, palette=None, trns=None, text=None):
    """A PNG of every colour type, bit depth and interlacing, written by hand:
    Pillow writes only some of them. `samples` is (height, width, channels)."""
    height, width = samples.shape[:2]

    def scanlines(image):
        out = b""
        for row in image.reshape(image.shape[0], -1):
            if bit_depth == 16:
                data = row.astype(">u2").tobytes()
            elif bit_depth == 8:
                data = row.astype(np.uint8).tobytes()
            else:
                bits = np.unpackbits(row.astype(np.uint8)[:, None], axis=1)[:, 8 - bit_depth:]
                data = np.packbits(bits.reshape(-1)).tobytes()
            out += b"\0" + data
        return out

    if interlace:
        passes = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]
        parts = [samples[y0::dy, x0::dx] for x0, y0, dx, dy in passes]
        data = b"".join(scanlines(part) for part in parts if part.size)
    else:
        data = scanlines(samples)

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    header = struct.pack(">IIBBBBB", width, height, bit_depth, colour_type, 0, 0, int(interlace))
    content = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
    if palette is not None:
        content += chunk(b"PLTE", np.asarray(palette, np.uint8).tobytes())
    if trns is not None:
        content += chunk(b"tRNS", trns)
    if text is not None:
        content += chunk(b"tEXt", b"comment\0" + text.encode("latin-1"))
    return content + chunk(b"IDAT", zlib.compress(data)) + chunk(b"IEND", b"")


def mended_pillow_jpeg(content):
    """What the conversion stored for a PNG when it went through Pillow: 16-bit
    grey keeps its high byte, modes JPEG cannot hold become RGB."""
    image = Image.open(io.BytesIO(content))
    if image.mode.startswith("I"):
        image = Image.fromarray((np.asarray(image) >> 8).astype(np.uint8))
    elif image.mode not in ("1", "L", "RGB"):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # Pillow's advice on palette transparency
            image = image.convert("RGB")
    buffer = io.BytesIO()
    image.save(buffer, format="JPEG")
    return buffer.getvalue()


def png_case(colour_type, bit_depth, width=13, height=7, interlace=False, trns=False, text=None):
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour_type]
    rng = np.random.default_rng(colour_type * 100 + bit_depth + 7 * interlace)
    high = 2 ** bit_depth
    palette = None
    if colour_type == 3:
        palette = rng.integers(0, 256, (high, 3))
    samples = rng.integers(0, high, (height, width, channels))
    transparency = None
    if trns and colour_type == 3:
        transparency = bytes(rng.integers(0, 256, high // 2, dtype=np.uint8))
    elif trns:
        transparency = struct.pack(">" + "H" * channels, *samples[0, 0])
    return png_file(samples, colour_type, bit_depth, interlace, palette, transparency, text)


PNG_KINDS = [
    # (id, colour type, bit depth, options)
    ("grey-1", 0, 1, {}), ("grey-2", 0, 2, {}), ("grey-4", 0, 4, {}), ("grey-8", 0, 8, {}),
    ("grey-16", 0, 16, {}), ("grey-8-trns", 0, 8, {"trns": True}),
    ("grey-alpha-8", 4, 8, {}), ("grey-alpha-16", 4, 16, {}),
    ("rgb-8", 2, 8, {}), ("rgb-16", 2, 16, {}), ("rgb-8-trns", 2, 8, {"trns": True}),
    ("rgba-8", 6, 8, {}), ("rgba-16", 6, 16, {}),
    ("palette-1", 3, 1, {}), ("palette-2", 3, 2, {}), ("palette-4", 3, 4, {}), ("palette-8", 3, 8, {}),
    ("palette-8-trns", 3, 8, {"trns": True}),
    ("interlaced-grey-2", 0, 2, {"interlace": True}), ("interlaced-grey-16", 0, 16, {"interlace": True}),
    ("interlaced-rgb-8", 2, 8, {"interlace": True, "width": 17, "height": 11}),
    ("interlaced-palette-4", 3, 4, {"interlace": True}), ("interlaced-rgba-16", 6, 16, {"interlace": True}),
    ("one-pixel", 2, 8, {"width": 1, "height": 1}), ("interlaced-one-pixel", 6, 8, {"width": 1, "height": 1, "interlace": True}),
    ("comment", 2, 8, {"text": "caf\xe9 au lait"}), ("comment-palette", 3, 4, {"text": "x"}),
]  # fmt: skip


@pytest.fixture(scope="module")
def converted_png_kinds(tmp_path_factory):
    """One conversion of a PNG of every kind: {id: (record, PNG bytes)}."""
    data = Dataset(tmp_path_factory.mktemp("png-kinds"))
    contents = {}
    for case_id, colour_type, bit_depth, options in PNG_KINDS:
        contents[case_id] = png_case(colour_type, bit_depth, **options)
        data.add("cat", case_id + ".png", False, contents[case_id])
    scratch = data.root / "temp.jpg"
    original = shardsmith._PNG_CONVERT_PATH
    shardsmith._PNG_CONVERT_PATH = str(scratch)
    try:
        data.convert()
    finally:
        shardsmith._PNG_CONVERT_PATH = original
    records = {}
    for position, shard in enumerate(shards(data.out, "test")):
        labels = [label for label in range(len(PNG_KINDS)) if label % 4 == position]
        by_content = {contents[PNG_KINDS[label][0]]: PNG_KINDS[label][0] for label in labels}
        stored = {mended_pillow_jpeg(content): case_id for content, case_id in by_content.items()}
        for record in shard:
            records[stored.get(record["image_raw"], "unmatched")] = record
    return records, contents


class TestPngRows:
    @pytest.mark.parametrize("case_id", [case[0] for case in PNG_KINDS])
    def test_every_png_kind_is_stored_as_pillow_stored_it(self, converted_png_kinds, case_id):
        records, contents = converted_png_kinds
        assert "unmatched" not in records
        record = records[case_id]
        expected = mended_pillow_jpeg(contents[case_id])
        assert record["image_raw"] == expected
        height, width = Image.open(io.BytesIO(contents[case_id])).size[::-1]
        assert (record["image/height"], record["image/width"], record["image/depth"]) == (height, width, 3)

    @pytest.mark.parametrize("mode", ["RGB", "L", "1"])
    def test_storable_modes_keep_pillows_bytes(self, data, tmp_path, mode):
        content = png_bytes(9, 5, mode=mode)
        data.add("cat", "a.png", True, content)
        data.convert()
        (record,) = shards(data.out, "train")[0]
        expected = pillow_jpeg(Image.open(io.BytesIO(content)), tmp_path)
        assert record["image_raw"] == expected
        assert (record["image/height"], record["image/width"], record["image/depth"]) == (5, 9, 3)

    @pytest.mark.parametrize("mode", ["P", "P+transparency", "RGBA", "LA"])
    def test_other_modes_are_stored_as_rgb(self, data, mode):
        content = png_bytes(16, 8, seed=3, mode=mode, flat=True)
        data.add("cat", "a.png", True, content)
        data.convert()
        (record,) = shards(data.out, "train")[0]
        assert (record["image/height"], record["image/width"]) == (8, 16)
        assert Image.open(io.BytesIO(record["image_raw"])).mode == "RGB"
        expected = np.asarray(Image.open(io.BytesIO(content)).convert("RGB")).astype(int)
        assert np.abs(stored_pixels(record) - expected).mean() < 8

    def test_sixteen_bit_grey_keeps_its_tones(self, data):
        grey = np.tile(np.arange(0, 256, 32, dtype=np.uint16) * 257, (6, 1))
        buffer = io.BytesIO()
        Image.fromarray(grey).save(buffer, format="PNG")
        assert Image.open(io.BytesIO(buffer.getvalue())).mode == "I;16"
        data.add("cat", "a.png", True, buffer.getvalue())
        data.convert()
        (record,) = shards(data.out, "train")[0]
        tones = stored_pixels(record)[..., 0]
        assert np.abs(tones - (grey >> 8)).max() < 16

    def test_scratch_file_holds_the_converted_image(self, data, private_scratch):
        data.add("cat", "a.png", True, png_bytes(seed=1))
        data.convert()
        (record,) = shards(data.out, "train")[0]
        assert private_scratch.read_bytes() == record["image_raw"]
        assert stat.S_IMODE(os.lstat(private_scratch).st_mode) == 0o600
        assert os.listdir(private_scratch.parent) == ["temp.jpg"]

    @pytest.mark.parametrize(
        "scratch, error",
        [(lambda tmp: str(tmp / "gone" / "temp.jpg"), "FileNotFoundError"), (lambda tmp: 5, "TypeError")],
        ids=["missing-directory", "not-a-path"],
    )
    def test_scratch_failure_drops_only_the_png_row(self, data, tmp_path, monkeypatch, capsys,
                                                    scratch, error):
        monkeypatch.setattr(shardsmith, "_PNG_CONVERT_PATH", scratch(tmp_path))
        data.add("cat", "ok.jpg", True, jpeg_bytes(seed=1))
        bad = data.add("cat", "a.png", True, png_bytes(seed=2))
        cut = data.add("cat", "cut.png", True, png_bytes(40, 30)[:-40])
        result = data.convert()
        assert result["num_training_images"] == 3
        assert [len(s) for s in shards(data.out, "train")] == [1, 0, 0, 0]
        lines = reports(capsys.readouterr().err)
        assert lines[0].startswith(
            dropped_line(bad, data.path(bad), "cannot write the scratch file", error) + ": ")
        # An image that cannot be read fails as such, whatever the scratch path.
        assert lines[1].startswith(
            dropped_line(cut, data.path(cut), "cannot decode image", "ValueError") + ": ")
        assert lines[2:] == ["shardsmith: training pass dropped 2 of 3 rows"]

    @pytest.mark.parametrize("planted", ["link to a file", "dangling link", "open regular file"])
    def test_scratch_path_is_replaced_not_followed(self, data, private_scratch, planted):
        victim = private_scratch.parent / "victim.txt"
        if planted == "link to a file":
            victim.write_bytes(b"keep")
            private_scratch.symlink_to(victim)
        elif planted == "dangling link":
            private_scratch.symlink_to(victim)
        else:
            private_scratch.write_bytes(b"old")
            private_scratch.chmod(0o644)
        data.add("cat", "a.png", True, png_bytes(seed=2))
        data.convert()
        (record,) = shards(data.out, "train")[0]

        mode = os.lstat(private_scratch).st_mode
        assert stat.S_ISREG(mode) and stat.S_IMODE(mode) == 0o600
        assert private_scratch.read_bytes() == record["image_raw"]
        if planted == "link to a file":
            assert victim.read_bytes() == b"keep"
        else:
            assert not victim.exists()
        assert sorted(os.listdir(private_scratch.parent)) == sorted(
            ["temp.jpg"] + (["victim.txt"] if planted == "link to a file" else [])
        )


class TestOrientation:
    @pytest.mark.parametrize("orientation", [3, 6, 8])
    def test_shape_is_taken_as_stored(self, data, orientation):
        content = jpeg_bytes(8, 6, orientation=orientation)
        data.add("cat", "a.jpg", True, content)
        data.convert()
        (record,) = shards(data.out, "train")[0]
        assert record["image_raw"] == content
        assert (record["image/height"], record["image/width"], record["image/depth"]) == (6, 8, 3)
        assert tuple(tf.io.decode_jpeg(content, channels=3).shape) == (6, 8, 3)
        assert statistics_fields(read_examples(data.out / "statistics" / "cat.tfrecord")[0]) == (6.0, 8.0)


# --------------------------------------------------------------------------
# Errors of the call
# --------------------------------------------------------------------------


class TestCallErrors:
    @pytest.mark.parametrize(
        "args, kwargs, message",
        [
            ((), {}, "missing 3 required positional arguments: 'meta_json', 'dataset_csv', and 'out_path'"),
            (("m", "c"), {}, "missing 1 required positional argument: 'out_path'"),
            (("m",), {"out_path": "o"}, "missing 1 required positional argument: 'dataset_csv'"),
            (("m", "c", "o", "x"), {}, "takes 3 positional arguments but 4 were given"),
            (("m", "c", "o"), {"extra": 1}, "got an unexpected keyword argument 'extra'"),
            (("m", "c", "o"), {"meta_json": "m"}, "got multiple values for argument 'meta_json'"),
        ],
    )
    def test_argument_errors(self, args, kwargs, message):
        with pytest.raises(TypeError) as info:
            shardsmith.create_tfrecords(*args, **kwargs)
        assert str(info.value) == "create_tfrecords() " + message

    @pytest.mark.parametrize("kind", ["missing", "file"])
    def test_out_path_must_be_a_directory(self, data, kind):
        data.add("cat", "a.jpg", True, jpeg_bytes())
        meta_json, dataset_csv = data.files()
        out = data.root / "elsewhere"
        if kind == "file":
            out.write_text("")
        with pytest.raises(AssertionError) as info:
            shardsmith.create_tfrecords(meta_json, dataset_csv, str(out))
        assert info.value.args == ()
        assert out.exists() == (kind == "file")

    def test_tfrecords_directory_cannot_be_made(self, data):
        data.add("cat", "a.jpg", True, jpeg_bytes())
        meta_json, dataset_csv = data.files()
        (data.out / "tfrecords").write_text("")
        with pytest.raises(FileExistsError):
            shardsmith.create_tfrecords(meta_json, dataset_csv, str(data.out))

    @pytest.mark.parametrize(
        "meta_text, error",
        [
            (None, FileNotFoundError),
            ("{not json", json.JSONDecodeError),
            ('["dataset_path"]', TypeError),
            ('{"class_names": ["cat"]}', KeyError),
            ('{"dataset_path": "d"}', KeyError),
        ],
        ids=["missing", "not-json", "not-an-object", "no-dataset_path", "no-class_names"],
    )
    def test_meta_file_errors(self, data, capsys, meta_text, error):
        data.add("cat", "a.jpg", True, jpeg_bytes())
        _, dataset_csv = data.files()
        meta_json = data.root / "other-meta.json"
        if meta_text is not None:
            meta_json.write_text(meta_text)
        with pytest.raises(error):
            shardsmith.create_tfrecords(str(meta_json), dataset_csv, str(data.out))
        assert os.listdir(data.out) == ["tfrecords"]
        assert capsys.readouterr().out == ""

    def test_missing_csv(self, data, capsys):
        meta_json, _ = data.files(["cat"])
        with pytest.raises(FileNotFoundError):
            shardsmith.create_tfrecords(meta_json, str(data.root / "none.csv"), str(data.out))
        assert os.listdir(data.out) == ["tfrecords"]
        assert capsys.readouterr().out == ""

    def test_csv_without_train_only(self, data, capsys):
        meta_json, dataset_csv = data.files(["cat"])
        pd.DataFrame({"annotation_name": ["cat"], "image_name": ["a.jpg"]}).to_csv(dataset_csv, index=False)
        with pytest.raises(KeyError):
            shardsmith.create_tfrecords(meta_json, dataset_csv, str(data.out))
        assert capsys.readouterr().out == "\nprocessing training set ...\n"
        assert os.listdir(data.out) == ["tfrecords"]

    def test_training_row_without_class_column(self, data, capsys):
        meta_json, dataset_csv = data.files(["cat"])
        pd.DataFrame({"image_name": ["a.jpg"], "train_only": [True]}).to_csv(dataset_csv, index=False)
        with pytest.raises(KeyError):
            shardsmith.create_tfrecords(meta_json, dataset_csv, str(data.out))
        assert capsys.readouterr().out == "\nprocessing training set ...\n"
        assert sorted(os.listdir(data.out)) == sorted(["tfrecords"] + shard_names("train", 4))


class TestClassNamesAsPaths:
    @pytest.mark.parametrize("name", ["a/b", "../escape", "/ABSOLUTE"], ids=["separator", "parent", "absolute"])
    def test_name_that_leaves_statistics_drops_its_row(self, data, capsys, name):
        if name == "/ABSOLUTE":
            name = str(data.root / "elsewhere" / "evil")
            (data.root / "elsewhere").mkdir()
        data.add(name, "x.jpg", True)
        data.add("cat", "c.jpg", True, jpeg_bytes(seed=1))
        meta_json, dataset_csv = data.files(["cat", name])
        result = shardsmith.create_tfrecords(meta_json, dataset_csv, str(data.out))
        assert result["num_training_images"] == 2
        [line] = [line for line in reports(capsys.readouterr().err) if "dropped row" in line]
        assert line.startswith(dropped_line(0, os.path.join(str(data.images), name, "x.jpg"),
                                            "class name gives no statistics file name",
                                            f"ValueError: class name {name!r} would put"))
        assert sum(len(s) for s in shards(data.out, "train")) == 1
        assert os.listdir(data.out / "statistics") == ["cat.tfrecord"]
        assert not (data.out / "escape.tfrecord").exists()
        assert not (data.root / "elsewhere" / "evil.tfrecord").exists()

    def test_error_closing_the_files_of_a_failed_pass_is_shown_not_swallowed(self, data, monkeypatch):
        class FailingClose:
            def __init__(self, path):
                self.writer = tf.io.TFRecordWriter(path)

            def write(self, record):
                self.writer.write(record)

            def close(self):
                self.writer.close()
                raise OSError(28, "No space left on device")

        unraisable = []
        monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
        monkeypatch.setattr(shardsmith, "tf", Spy(tf, io=Spy(tf.io, TFRecordWriter=FailingClose)))
        data.add("cat", "c.jpg", True, jpeg_bytes(seed=1))
        # a statistics directory that cannot be made ends the pass
        data.out.mkdir(parents=True, exist_ok=True)
        (data.out / "statistics").write_bytes(b"")
        with pytest.raises(FileExistsError):
            data.convert(["cat"])
        # the loop's error is raised; the first failed close is reported beside it
        [report] = unraisable
        assert isinstance(report.exc_value, OSError) and report.exc_value.errno == 28
        assert "closing the files of a failed create_tfrecords pass" in repr(report.object)

    def test_test_rows_may_use_subdirectories(self, data):
        data.add("a/b", "x.jpg", False, jpeg_bytes())
        result = data.convert()
        assert result["num_test_images"] == 1
        assert shards(data.out, "test")[0][0]["image_raw"] == jpeg_bytes()
        assert not (data.out / "statistics").exists()


# --------------------------------------------------------------------------
# Module attributes are looked up at every use
# --------------------------------------------------------------------------


class TestLookups:
    @pytest.fixture
    def mixed(self, data):
        data.add("cat", "a.png", True, png_bytes(seed=0))
        data.add("cat", "b.jpg", False, jpeg_bytes(seed=1))
        data.add("cat", "c.gif", True, b"GIF89a")
        data.add("dog", "d.jpg", True, jpeg_bytes(seed=2))
        return data

    @pytest.mark.parametrize("name", ["tf", "os", "tqdm", "json", "sys", "pd", "concurrent"])
    def test_rebound_module_is_used(self, mixed, monkeypatch, name):
        spy = Spy(getattr(shardsmith, name))
        monkeypatch.setattr(shardsmith, name, spy)
        result = mixed.convert()
        assert spy.seen
        assert (result["num_training_images"], result["num_test_images"]) == (3, 1)
        assert [len(s) for s in shards(mixed.out, "train")] == [1, 0, 0, 1]

    # The row work reads, re-encodes and measures images natively: the image
    # libraries stay bound but a stand-in for them is never touched.
    @pytest.mark.parametrize("name", ["cv2", "Image"])
    def test_image_libraries_are_not_used_by_rows(self, mixed, monkeypatch, name):
        spy = Spy(getattr(shardsmith, name))
        monkeypatch.setattr(shardsmith, name, spy)
        result = mixed.convert()
        assert spy.seen == []
        assert (result["num_training_images"], result["num_test_images"]) == (3, 1)
        assert [len(s) for s in shards(mixed.out, "train")] == [1, 0, 0, 1]

    @pytest.mark.parametrize(
        "name, calls",
        [
            ("get_label_dict", 1),
            ("image_example", 3),
            ("statistics_example", 2),
            ("_bytes_feature", 3),
            ("_int64_feature", 12),
            ("_float_feature", 4),
        ],
    )
    def test_rebound_helper_is_used(self, mixed, monkeypatch, name, calls):
        seen = []
        real = getattr(shardsmith, name)

        def counted(*args, **kwargs):
            seen.append(name)
            return real(*args, **kwargs)

        monkeypatch.setattr(shardsmith, name, counted)
        mixed.convert()
        assert len(seen) == calls


# --------------------------------------------------------------------------
# Input hygiene: both converters read real datasets whole, or say why not
# --------------------------------------------------------------------------


def engine_convert(meta_json, dataset_csv, out_path):
    return engine.convert(meta_json, dataset_csv, out_path, workers=3)


def rows_counted(result, out):
    """The engine's (or the pipeline's) result with create_tfrecords' counts, the
    rows of each pass, once its own counts are found to be the records that the
    shards in ``out`` hold."""
    if "num_training_rows" not in result:
        return result
    result = dict(result)
    for split, key in (("train", "training"), ("test", "test")):
        stored = sum(engine.scan_records(os.path.join(out, name)) for name in os.listdir(out)
                     if name.startswith(f"{split}-") and name.endswith(".tfrecord"))
        assert result[f"num_{key}_images"] == stored, split
        result[f"num_{key}_images"] = result.pop(f"num_{key}_rows")
    return result


CONVERTERS = {"create_tfrecords": shardsmith.create_tfrecords, "engine": engine_convert}


@pytest.fixture(params=list(CONVERTERS))
def converter(request):
    return CONVERTERS[request.param]


def too_large_jpeg(width, height):
    """A JPEG whose header claims the given size; only its header is ever read."""
    content = jpeg_bytes(16, 16)
    at = content.index(b"\xff\xc0") + 5
    return content[:at] + struct.pack(">HH", height, width) + content[at + 4:]


def too_large_png(width, height):
    """A PNG whose header claims the given size over one row of data."""
    small = png_file(np.zeros((1, 1, 3), np.uint8), 2, 8)
    header = b"IHDR" + struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return small[:12] + header + struct.pack(">I", zlib.crc32(header)) + small[33:]


class TestInputHygiene:
    @pytest.mark.parametrize("names", [
        ["0", "1", "2"], ["007", "07", "7"], ["1.5", "1e3", "-2"], ["NA", "null", "None"], ["True", "False"],
    ], ids=["digits", "zero-padded", "number-like", "missing-like", "boolean-like"])
    def test_class_names_are_matched_as_written(self, data, converter, names):
        for label, name in enumerate(names * 2):
            data.add(name, "{:03d}.jpg".format(label), label < len(names), jpeg_bytes(seed=label))
        result = data.convert(list(names), converter)
        labels = {name: position for position, name in enumerate(sorted(names))}
        assert (result["num_training_images"], result["num_test_images"]) == (len(names), len(names))
        stored = sorted((r["image_raw"], r["image_label"]) for prefix in ("train", "test")
                        for shard in shards(data.out, prefix) for r in shard)
        assert stored == sorted((data.content(label), labels[row[0]]) for label, row in enumerate(data.rows))
        assert sorted(os.listdir(data.out / "statistics")) == sorted(name + ".tfrecord" for name in names)

    def test_camera_suffixes_in_any_case_convert(self, data, converter, capsys):
        # what cameras and phones write; a PNG is told by its suffix in any case
        data.add("cat", "IMG_0001.JPG", True, jpeg_bytes(9, 5, seed=1))
        data.add("cat", "IMG_0002.JPEG", True, jpeg_bytes(7, 4, seed=2))
        data.add("cat", "scan.PNG", True, png_bytes(6, 3, seed=3, mode="RGBA"))
        data.add("cat", "shot.Png", False, png_bytes(5, 8, seed=4))
        result = data.convert(["cat"], converter)
        assert (result["num_training_images"], result["num_test_images"]) == (3, 1)
        assert "dropped" not in capsys.readouterr().err
        train = [r for shard in shards(data.out, "train") for r in shard]
        assert sorted(r["image_raw"] for r in train if r["image/width"] != 6) == sorted(
            [data.content(0), data.content(1)])
        for split, sizes in (("train", [(3, 6), (4, 7), (5, 9)]), ("test", [(8, 5)])):
            images = reader.read_split(str(data.out), split).as_numpy_iterator()
            assert sorted(image.shape[:2] for image, _ in images) == sizes

    def test_empty_class_name_of_a_training_row_drops_that_row(self, data, capsys, converter):
        data.add("cat", "a.jpg", True, jpeg_bytes())
        data.add("", "b.jpg", True)
        data.add("cat", "c.jpg", True, jpeg_bytes(seed=3))
        result = rows_counted(data.convert(["cat"], converter), str(data.out))
        assert result["num_training_images"] == 3
        assert sum(len(s) for s in shards(data.out, "train")) == 2
        [line] = [line for line in reports(capsys.readouterr().err) if "dropped row" in line]
        assert line.startswith("shardsmith: dropped row 1 (?): cannot locate image: TypeError: ")
        assert os.listdir(data.out / "statistics") == ["cat.tfrecord"]

    @pytest.mark.parametrize("flags, expected", [
        (["True", "Treu", "False"], "3 rows in neither pass, train_only neither True nor False: rows 0, 1, 2"),
        (["True", None, "False"], "1 row in neither pass, train_only neither True nor False: row 1"),
        (["x"] * 12, "12 rows in neither pass, train_only neither True nor False: "
                     "rows 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, ..."),
    ], ids=["typo", "empty-cell", "many"])
    def test_rows_in_neither_pass_are_named(self, data, capsys, converter, flags, expected):
        for label, flag in enumerate(flags):
            data.add("cat", "{}.jpg".format(label), flag, jpeg_bytes(seed=label))
        result = data.convert(["cat"], converter)
        assert reports(capsys.readouterr().err) == ["shardsmith: " + expected]
        selected = [flag for flag in flags if flag in ("True", "False")] if None in flags else []
        assert (result["num_training_images"], result["num_test_images"]) == (
            selected.count("True"), selected.count("False"))

    @pytest.mark.parametrize("name, content, size", [
        ("huge.jpg", too_large_jpeg(65500, 8200), "65500x8200"),
        ("wide.jpg", too_large_jpeg(65500, 2733), "65500x2733"),
        ("huge.png", too_large_png(30000, 30000), "30000x30000"),
    ])
    def test_image_too_large_to_read_back_is_dropped(self, data, capsys, converter, name, content, size):
        data.add("cat", "ok.jpg", True, jpeg_bytes(seed=1))
        bad = data.add("cat", name, True, content)
        data.convert(["cat"], converter)
        lines = reports(capsys.readouterr().err)
        assert lines[0].startswith(dropped_line(
            bad, data.path(bad), "image too large to read back", "ValueError: " + size + " pixels"))
        images = list(reader.read_split(str(data.out), "train").as_numpy_iterator())
        assert len(images) == 1

    def test_report_names_are_escaped_onto_one_line(self, data, capsys, converter):
        forged = "x\nshardsmith: dropped row 99 (forged)\r\x1b[2K.jpg"
        bad = data.add("cat", forged, True, b"not an image")
        data.convert(["cat"], converter)
        lines = reports(capsys.readouterr().err)
        escaped = data.path(bad).replace("\n", "\\n").replace("\r", "\\r").replace("\x1b", "\\x1b")
        assert lines == [
            dropped_line(bad, escaped, "cannot decode image",
                         "ValueError: Not a JPEG file: starts with 0x6e 0x6f"),
            "shardsmith: training pass dropped 1 of 1 rows",
        ]

    def test_stand_in_progress_bar_does_not_abort(self, data, monkeypatch, capsys):
        # The call form the conversion makes: the rows, total and ncols; nothing else.
        stand_in = types.SimpleNamespace(tqdm=lambda rows, total, ncols: rows)
        monkeypatch.setattr(shardsmith, "tqdm", stand_in)
        data.add("cat", "a.gif", True, b"GIF89a")
        data.add("cat", "b.jpg", True, jpeg_bytes())
        result = data.convert(["cat"])
        assert result["num_training_images"] == 2
        assert [len(s) for s in shards(data.out, "train")] == [0, 1, 0, 0]
        assert reports(capsys.readouterr().err)[0].startswith(dropped_line(0, data.path(0), EXTENSION_WORDS, ""))


SPECIAL_FILES_SCRIPT = textwrap.dedent(
    """
    import json, os, resource, sys
    sys.path[:] = json.loads(sys.argv[4])
    from tavro.data_feeder import engine, reader, shardsmith
    convert = {"engine": engine.convert, "create_tfrecords": shardsmith.create_tfrecords}[sys.argv[5]]
    before = sorted(os.listdir("/proc/self/fd"))
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    result = convert(sys.argv[1], sys.argv[2], sys.argv[3])
    grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak
    print("RESULT " + json.dumps([before == sorted(os.listdir("/proc/self/fd")), grown]))
    """
)


@pytest.mark.parametrize("which", list(CONVERTERS))
def test_special_files_fail_fast(data, tmp_path, which):
    fifo = data.images / "cat" / "fifo.jpg"
    fifo.parent.mkdir(parents=True)
    os.mkfifo(fifo)
    (data.images / "cat" / "zero.jpg").symlink_to("/dev/zero")
    (data.images / "cat" / "dir.png").mkdir()
    data.add("cat", "fifo.jpg", True)
    data.add("cat", "zero.jpg", True)
    data.add("cat", "dir.png", False)
    data.add("cat", "ok.jpg", False, jpeg_bytes())
    meta_json, dataset_csv = data.files()
    # A conversion that blocked or read without end would hit the timeout.
    result = subprocess.run(
        [sys.executable, "-c", SPECIAL_FILES_SCRIPT, meta_json, dataset_csv, str(data.out),
         json.dumps(sys.path), which],
        env=dict(os.environ, TMPDIR=str(tmp_path)), capture_output=True, text=True, timeout=300,
    )  # fmt: skip
    assert result.returncode == 0, result.stderr
    no_descriptor_left, grown_kib = json.loads(result.stdout.split("RESULT ")[1])
    assert no_descriptor_left
    assert grown_kib < 200 * 1024
    # The engine reports in row order across both passes, then the counts.
    assert sorted(reports(result.stderr)) == sorted([
        dropped_line(0, data.path(0), "not a regular file", "OSError: a FIFO: " + repr(data.path(0))),
        # a link out of the image root is not followed (a device inside it would
        # be refused as "a character device")
        dropped_line(1, data.path(1), "image outside dataset_path",
                     "ValueError: a link leads out of dataset_path"),
        "shardsmith: training pass dropped 2 of 2 rows",
        dropped_line(2, data.path(2), "cannot read image",
                     "IsADirectoryError: [Errno 21] Is a directory: " + repr(data.path(2))),
        "shardsmith: test pass dropped 1 of 2 rows",
    ])


# --------------------------------------------------------------------------
# Assertions switched off
# --------------------------------------------------------------------------


OPTIMIZED_SCRIPT = textwrap.dedent(
    """
    import json, sys
    sys.path[:] = json.loads(sys.argv[5])
    from tavro.data_feeder import engine, reader, shardsmith
    if shardsmith.__file__ != sys.argv[4] or sys.flags.optimize != 1:
        raise SystemExit("wrong module or flags: " + shardsmith.__file__)
    result = shardsmith.create_tfrecords(sys.argv[1], sys.argv[2], sys.argv[3])
    print("RESULT " + json.dumps(result))
    """
)


def test_assertions_switched_off(data, tmp_path, optimized_env):
    upper = data.add("cat", "a.JPG", True, jpeg_bytes(seed=0))
    data.add("cat", "b.txt", True, b"not an image")
    plain = data.add("dog", "c.jpeg", True, jpeg_bytes(9, 5, seed=1))
    meta_json, dataset_csv = data.files()
    out = tmp_path / "new" / "out"
    # The interpreter sees the tests' packages; its scratch directory is private.
    result = subprocess.run(
        [sys.executable, "-O", "-c", OPTIMIZED_SCRIPT, meta_json, dataset_csv, str(out),
         shardsmith.__file__, json.dumps(sys.path)],
        env=dict(optimized_env, TMPDIR=str(tmp_path)), capture_output=True, text=True, timeout=300,
    )  # fmt: skip
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[:4] == ["", "processing training set ...", "", "processing testing set ..."]
    assert json.loads(lines[4][len("RESULT "):])["num_training_images"] == 3
    assert os.listdir(out / "tfrecords") == []

    train = shards(out, "train")
    assert [len(s) for s in train] == [1, 0, 1, 0]
    assert train[0][0]["image_raw"] == data.content(upper)
    assert train[2][0]["image_raw"] == data.content(plain)
    assert (train[2][0]["image/height"], train[2][0]["image/width"]) == (5, 9)
    lines = reports(result.stderr)
    # the suffix rule is a real check: the file is never read
    assert lines[0] == dropped_line(1, data.path(1), EXTENSION_WORDS,
                                    "AssertionError: " + EXTENSION_MESSAGE.format(data.path(1)))
    assert lines[1] == "shardsmith: training pass dropped 1 of 3 rows"


# --------------------------------------------------------------------------
# Many rows of many kinds
# --------------------------------------------------------------------------


def test_stress_mixed_rows(data):
    rng = np.random.default_rng(7)
    kinds = [
        ("jpg", "RGB"), ("jpg", "L"), ("jpg", "orientation"), ("jpeg", "RGB"),
        ("png", "RGB"), ("png", "L"), ("png", "1"), ("png", "P"), ("png", "RGBA"),
        ("png", "LA"), ("png", "I;16"),
    ]  # fmt: skip
    classes = ["cat", "dog", "owl"]
    expected = {}
    for label in range(330):
        extension, mode = kinds[label % len(kinds)]
        width, height = (int(v) for v in rng.integers(1, 40, 2))
        if extension == "png":
            content = png_bytes(width, height, seed=label, mode=mode)
        elif mode == "orientation":
            content = jpeg_bytes(width, height, seed=label, orientation=int(rng.integers(2, 9)))
        else:
            content = jpeg_bytes(width, height, seed=label, mode=mode)
        class_name = classes[int(rng.integers(0, 3))]
        train = bool(rng.random() < 0.7)
        data.add(class_name, "{}.{}".format(label, extension), train, content)
        expected[label] = (class_name, train, height, width)
    result = data.convert()

    train_labels = [label for label, row in expected.items() if row[1]]
    assert result["num_training_images"] == len(train_labels)
    for prefix, train in [("train", True), ("test", False)]:
        for position, shard in enumerate(shards(data.out, prefix)):
            stored = []
            for record in shard:
                stored_pixels(record)  # the stored bytes decode to the stored shape
                stored.append((record["image_label"], record["image/height"], record["image/width"]))
            assert sorted(stored) == sorted(
                (classes.index(c), h, w)
                for label, (c, t, h, w) in expected.items()
                if t == train and label % 4 == position
            )
    for class_name in classes:
        stats = read_examples(data.out / "statistics" / (class_name + ".tfrecord"))
        assert sorted(map(statistics_fields, stats)) == sorted(
            (float(h), float(w)) for c, t, h, w in expected.values() if t and c == class_name
        )
