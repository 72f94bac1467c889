"""The conversion command line (python -m tavro.data_feeder, tavro-shardsmith)
and the example tools around it."""

import csv
import importlib
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

from tavro.data_feeder.__main__ import EXIT_DROPPED, main

TOOLS = Path(__file__).resolve().parents[1] / "tools"
PROG = "python -m tavro.data_feeder"
SHARDS = [f"{split}-{k:05d}-of-00004.tfrecord" for split in ("train", "test") for k in (1, 2, 3, 4)]
# what each converter writes beside the shards: the engine's output describes itself
SELF_DESCRIPTION = [".conversion.lock", "conversion.json", "labels.txt", "dropped_rows.jsonl"]
# (create_tfrecords also makes its empty tfrecords/ folder)
WRITTEN_BY = {"5/5": SELF_DESCRIPTION, "processing training set": [".conversion.lock", "tfrecords"]}


class Dataset:
    """A tiny dataset on disk: two classes, small images, one unsorted class list."""

    def __init__(self, root):
        self.images = root / "images"
        self.meta_json = root / "meta.json"
        self.dataset_csv = root / "dataset.csv"
        self.out = root / "out"
        self.out.mkdir()
        self.meta = {"name": "tiny", "version": 3, "dataset_path": str(self.images),
                     "class_names": ["moss", "brick"]}
        self.rows = [("m1.jpg", "moss", "True"), ("b1.png", "brick", "True"),
                     ("m2.jpeg", "moss", "True"), ("b2.jpg", "brick", "False"),
                     ("m3.png", "moss", "False")]
        colours = {"moss": (60, 140, 60), "brick": (170, 70, 50)}
        for image_name, name, _ in self.rows:
            (self.images / name).mkdir(parents=True, exist_ok=True)
            Image.new("RGB", (12, 10), colours[name]).save(self.images / name / image_name)
        self.write_meta(self.meta)
        self.write_csv(self.rows)

    def write_meta(self, meta):
        self.meta_json.write_text(json.dumps(meta))

    def write_csv(self, rows, header=("image_name", "annotation_name", "train_only")):
        with open(self.dataset_csv, "w", newline="") as handle:
            table = csv.writer(handle)
            table.writerow(header)
            table.writerows(rows)

    def argv(self):
        return [str(self.meta_json), str(self.dataset_csv), str(self.out)]


@pytest.fixture
def dataset(tmp_path):
    return Dataset(tmp_path)


def _run_in_subprocess(args, cwd):
    # cwd away from the repository so that the installed package is the one imported
    return subprocess.run([sys.executable, *args], cwd=cwd, capture_output=True, text=True,
                          timeout=300)


# --- success -----------------------------------------------------------------

class TestConversion:
    @pytest.mark.parametrize("options, converter_text", [
        ([], "5/5"),  # the engine's bar counts rows as they finish
        (["--reference"], "processing training set"),
        (["--workers", "2", "--shards", "4"], "5/5"),
    ], ids=["engine", "reference", "engine-options"])
    def test_prints_the_returned_dictionary_as_json(self, dataset, capsys, options,
                                                    converter_text):
        assert main([*options, *dataset.argv()]) == 0
        captured = capsys.readouterr()
        # the conversion's status lines must not end up among the JSON
        assert json.loads(captured.out) == {
            "name": "tiny", "version": 3, "dataset_path": str(dataset.images),
            "class_names": ["brick", "moss"],
            "num_training_images": 3, "num_test_images": 2,
            "tfrecord_path": str(dataset.out),
            "num_training_rows": 3, "num_test_rows": 2,
        }
        assert converter_text in captured.err
        assert captured.err.splitlines()[-1].startswith(
            f"{PROG}: 5 records stored (3 training, 2 test), 0 rows dropped, ")
        assert captured.err.splitlines()[-1].endswith(" images/s")
        assert "error" not in captured.err
        assert sorted(os.listdir(dataset.out)) == sorted(SHARDS + ["statistics",
                                                                   *WRITTEN_BY[converter_text]])

    def test_shard_count_and_digit_class_names(self, dataset, capsys):
        # class folders named by digits keep their text, leading zeros included
        for old, new in (("moss", "007"), ("brick", "12")):
            (dataset.images / old).rename(dataset.images / new)
        dataset.write_meta({**dataset.meta, "class_names": ["12", "007"]})
        rename = {"moss": "007", "brick": "12"}
        dataset.write_csv([(image, rename[name], flag) for image, name, flag in dataset.rows])
        assert main(["--shards", "3", *dataset.argv()]) == 0
        result = json.loads(capsys.readouterr().out)
        assert (result["num_training_images"], result["num_test_images"]) == (3, 2)
        names = sorted(os.listdir(dataset.out))
        assert names == sorted([f"{split}-{k:05d}-of-00003.tfrecord" for split in ("train", "test")
                                for k in (1, 2, 3)] + ["statistics", *SELF_DESCRIPTION])
        assert sorted(os.listdir(dataset.out / "statistics")) == ["007.tfrecord", "12.tfrecord"]

    @pytest.mark.parametrize("options", [[], ["--reference"]], ids=["engine", "reference"])
    def test_camera_suffixes_convert(self, dataset, capsys, options):
        renamed = [("m1.jpg", "m1.JPG"), ("b1.png", "b1.PNG"), ("m2.jpeg", "m2.JPEG")]
        rows = dict((image, (image, name, flag)) for image, name, flag in dataset.rows)
        for old, new in renamed:
            _, name, flag = rows.pop(old)
            (dataset.images / name / old).rename(dataset.images / name / new)
            rows[new] = (new, name, flag)
        dataset.write_csv(list(rows.values()))
        assert main([*options, *dataset.argv()]) == 0
        assert f"{PROG}: 5 records stored (3 training, 2 test), 0 rows dropped" in \
            capsys.readouterr().err

    @pytest.mark.parametrize("argv", [["--workers", "0"], ["--shards", "x"],
                                      ["--reference", "--workers", "2"],
                                      ["--shuffle-seed", "-1"], ["--shuffle-seed", "x"],
                                      ["--shuffle-seed", str(2**64)],
                                      ["--shuffle-seed", "1", "--no-shuffle"],
                                      ["--reference", "--shuffle-seed", "1"]])
    def test_bad_options_are_usage_errors(self, dataset, capsys, argv):
        assert main([*argv, *dataset.argv()]) == 2
        assert "usage:" in capsys.readouterr().err
        assert os.listdir(dataset.out) == []

    def test_module_entry_point(self, dataset, tmp_path):
        result = _run_in_subprocess(["-m", "tavro.data_feeder", *dataset.argv()], tmp_path)
        assert result.returncode == 0, result.stderr
        assert json.loads(result.stdout)["num_training_images"] == 3

    def test_console_script(self, dataset, tmp_path):
        script = os.path.join(os.path.dirname(sys.executable), "tavro-shardsmith")
        if not os.path.exists(script):
            pytest.skip("the package is not installed with its scripts here")
        result = subprocess.run([script, *dataset.argv()], cwd=tmp_path, capture_output=True,
                                text=True, timeout=600)
        assert result.returncode == 0, result.stderr
        assert json.loads(result.stdout)["num_training_images"] == 3

    def test_help_does_not_load_the_conversion(self, tmp_path):
        code = ("import sys; from tavro.data_feeder.__main__ import main; rc = main(['--help']); "
                "print(rc, 'tensorflow' in sys.modules, 'pandas' in sys.modules)")
        result = _run_in_subprocess(["-c", code], tmp_path)
        assert result.returncode == 0, result.stderr
        assert "META_JSON DATASET_CSV OUT_DIR" in result.stdout
        assert result.stdout.splitlines()[-1] == "0 False False"

    def test_missing_arguments_are_a_usage_error(self, capsys):
        assert main(["meta.json"]) == 2
        assert "usage:" in capsys.readouterr().err


# --- row order -------------------------------------------------------------------

class ClassSortedDataset:
    """Three classes of twenty images, indexed by the index command: its CSV
    lists the rows class after class."""

    def __init__(self, root):
        for number in range(60):
            folder = root / "images" / ("ash", "elm", "oak")[number % 3]
            folder.mkdir(parents=True, exist_ok=True)
            Image.new("RGB", (6 + number % 5, 7), (number * 4, 90, 200 - number * 3)).save(
                folder / f"{number:02d}.jpg")
        assert main(["index", str(root / "images"), str(root / "index")]) == 0
        self.root = root
        self.meta_json = str(root / "index" / "meta.json")
        self.dataset_csv = str(root / "index" / "dataset.csv")

    def convert(self, name, *options):
        out = self.root / name
        out.mkdir()
        assert main([*options, "--shards", "2", self.meta_json, self.dataset_csv, str(out)]) == 0
        return out


def _train_labels(out):
    """The labels of each training shard, in file order, as TensorFlow reads them."""
    import tensorflow as tf

    return [[tf.train.Example.FromString(record).features.feature["image_label"].int64_list.value[0]
             for record in tf.data.TFRecordDataset(str(path)).as_numpy_iterator()]
            for path in sorted(out.glob("train-*.tfrecord"))]


class TestRowOrder:
    @pytest.fixture
    def sorted_dataset(self, tmp_path, capsys):
        dataset = ClassSortedDataset(tmp_path)
        capsys.readouterr()
        return dataset

    def test_shards_mix_classes_the_same_way_on_every_run(self, sorted_dataset):
        outs = [sorted_dataset.convert(f"run-{run}", "--workers", str(workers))
                for run, workers in enumerate((1, 2, 8, 2))]
        trees = [_tree(out) for out in outs]
        assert all(tree == trees[0] for tree in trees)
        shards = _train_labels(outs[0])
        assert [len(labels) for labels in shards] == [24, 24]
        for labels in shards:
            assert len(set(labels[:6])) >= 2, labels
        # in the CSV's order a shard starts with one class only
        in_order = _train_labels(sorted_dataset.convert("no-shuffle", "--no-shuffle"))
        assert [labels[:6] for labels in in_order] == [[0] * 6, [0] * 6]
        assert sorted(sum(in_order, [])) == sorted(sum(shards, []))

    def test_seed_changes_the_order_and_no_shuffle_keeps_the_engines(self, sorted_dataset):
        from tavro.data_feeder import engine

        default = _tree(sorted_dataset.convert("default"))
        assert _tree(sorted_dataset.convert("seed-0", "--shuffle-seed", "0")) == default
        other = _tree(sorted_dataset.convert("seed-1", "--shuffle-seed", "1"))
        assert other.keys() == default.keys()
        assert other["train-00001-of-00002.tfrecord"] != default["train-00001-of-00002.tfrecord"]
        python_default = sorted_dataset.root / "python-default"
        python_default.mkdir()
        engine.convert(sorted_dataset.meta_json, sorted_dataset.dataset_csv, str(python_default),
                       num_shards=2)
        assert _tree(sorted_dataset.convert("no-shuffle", "--no-shuffle")) == _tree(python_default)


# --- errors --------------------------------------------------------------------

def _remove(path):
    path.unlink()


def _replace_row(dataset, position, row):
    rows = list(dataset.rows)
    rows[position] = row
    dataset.write_csv(rows)


def _without(mapping, key):
    return {name: value for name, value in mapping.items() if name != key}


# (id, how to break the fixture, expected message fragment)
ERRORS = [
    ("meta missing", lambda d: _remove(d.meta_json), "meta file not found"),
    ("meta is a directory", lambda d: (_remove(d.meta_json), d.meta_json.mkdir()),
     "meta file is a directory"),
    ("meta not json", lambda d: d.meta_json.write_text("{'name': 1}"), "is not valid JSON"),
    ("meta not an object", lambda d: d.meta_json.write_text("[1, 2]"),
     "must hold a JSON object, not list"),
    ("no dataset_path", lambda d: d.write_meta(_without(d.meta, "dataset_path")),
     'has no "dataset_path" entry'),
    ("no class_names", lambda d: d.write_meta(_without(d.meta, "class_names")),
     'has no "class_names" entry'),
    ("class_names not a list", lambda d: d.write_meta({**d.meta, "class_names": "moss,brick"}),
     '"class_names" in meta file'),
    ("class_names repeated",
     lambda d: d.write_meta({**d.meta, "class_names": ["moss", "brick", "moss", "brick"]}),
     "names a class more than once: 'moss', 'brick'"),
    ("class_names not strings",
     lambda d: d.write_meta({**d.meta, "class_names": ["moss", 7, None, "brick"]}),
     "must be a list of strings; not strings: 7, None"),
    ("class name is a path",
     lambda d: d.write_meta({**d.meta, "class_names": ["moss", "../brick"]}),
     "class name '../brick' in meta file"),
    ("dataset_path missing", lambda d: d.write_meta({**d.meta, "dataset_path": str(d.out / "x")}),
     '"dataset_path" in meta file'),
    ("csv missing", lambda d: _remove(d.dataset_csv), "dataset CSV not found"),
    ("csv empty", lambda d: d.dataset_csv.write_text(""), "cannot read dataset CSV"),
    ("column missing", lambda d: d.write_csv([row[:2] for row in d.rows],
                                             header=("image_name", "annotation_name")),
     "lacks column(s) train_only"),
    ("out is a file", lambda d: (d.out.rmdir(), d.out.write_text("")),
     "output path is not a directory"),
]

# breakages that only the conversion itself meets
CONVERSION_ERRORS = [
    ("output cannot be laid out", lambda d: (d.out / "statistics").write_text(""),
     "conversion failed: NotADirectoryError"),
]


def _error_lines(stderr, prog=PROG):
    return [line for line in stderr.splitlines() if line.startswith(f"{prog}: error: ")]


class TestErrors:
    @pytest.mark.parametrize("breakage, fragment",
                             [case[1:] for case in ERRORS], ids=[case[0] for case in ERRORS])
    def test_bad_input_is_one_line_before_any_conversion(self, dataset, capsys, breakage, fragment):
        breakage(dataset)
        assert main(dataset.argv()) == 1
        captured = capsys.readouterr()
        assert captured.out == ""
        assert captured.err.count("\n") == 1
        assert captured.err.startswith(f"{PROG}: error: ")
        assert fragment in captured.err
        if dataset.out.is_dir():
            assert not [name for name in os.listdir(dataset.out) if name.endswith(".tfrecord")]

    @pytest.mark.parametrize("breakage, fragment", [case[1:] for case in CONVERSION_ERRORS],
                             ids=[case[0] for case in CONVERSION_ERRORS])
    def test_conversion_failure_is_one_line(self, dataset, capsys, breakage, fragment):
        breakage(dataset)
        assert main(dataset.argv()) == 1
        captured = capsys.readouterr()
        assert captured.out == ""
        assert "Traceback" not in captured.err
        [line] = _error_lines(captured.err)
        assert fragment in line
        assert captured.err.rstrip("\n").endswith(line)

    @pytest.mark.parametrize("breakage, exception", [
        (lambda d: _remove(d.meta_json), "CommandError: meta file not found"),
        (lambda d: (d.out / "statistics").write_text(""), "NotADirectoryError"),
    ], ids=["bad input", "conversion"])
    def test_verbose_shows_the_traceback(self, dataset, capsys, breakage, exception):
        breakage(dataset)
        assert main(["--verbose", *dataset.argv()]) == 1
        err = capsys.readouterr().err
        assert "Traceback (most recent call last)" in err
        assert exception in err
        assert len(_error_lines(err)) == 1
        assert err.rstrip("\n").splitlines()[-1].startswith(f"{PROG}: error: ")

    def test_error_from_the_module_entry_point(self, dataset, tmp_path):
        _remove(dataset.meta_json)
        result = _run_in_subprocess(["-m", "tavro.data_feeder", *dataset.argv()], tmp_path)
        assert result.returncode == 1
        assert result.stdout == ""
        assert result.stderr == f"{PROG}: error: meta file not found: {dataset.meta_json}\n"


# --- interruption -----------------------------------------------------------------

# --- dropped rows ------------------------------------------------------------------

# (row, why it cannot be converted, the words of its cause)
BAD_ROWS = [
    (("gone1.jpg", "moss", "True"), "missing", "cannot read image (FileNotFoundError)"),
    (("b9.gif", "brick", "False"), "other suffix",
     "not a .jpg, .jpeg or .png image (AssertionError)"),
    (("bad.jpg", "brick", "True"), "undecodable", "cannot decode image (ValueError)"),
    (("m3.png", "moss", ""), "train_only empty", "train_only neither True nor False"),
]
MISSING = 7  # more missing images than the screen shows of one reason


@pytest.fixture
def bad_dataset(dataset):
    """The tiny dataset with the bad rows above and MISSING more missing images."""
    (dataset.images / "brick" / "bad.jpg").write_bytes(b"not a jpeg")
    (dataset.images / "brick" / "b9.gif").write_bytes(b"GIF89a")
    extra = [(f"gone{k}.jpg", "moss", "False") for k in range(2, MISSING + 1)]
    dataset.bad_rows = [row for row, _, _ in BAD_ROWS] + extra
    # the bad rows between the good ones
    dataset.write_csv([*dataset.rows[:2], *dataset.bad_rows, *dataset.rows[2:]])
    dataset.bad_labels = list(range(2, 2 + len(dataset.bad_rows)))
    return dataset


def _dropped_report(err):
    """cause -> (count, rows shown) from the grouped report on standard error."""
    report, cause = {}, None
    # the report follows its heading, after the progress bar
    for line in err.partition(" dropped, by reason ")[2].splitlines()[1:]:
        if line.startswith(PROG):
            break
        if line.startswith("  ") and not line.startswith("    "):
            cause, _, count = line.strip().rpartition(": ")
            report[cause] = [int(count.split()[0]), 0]
        elif line.startswith(("    line ", "    row ")):
            report[cause][1] += 1
    return {cause: tuple(value) for cause, value in report.items()}


class TestDroppedRows:
    def _check(self, dataset, status, err):
        total = len(dataset.bad_rows)
        assert status == EXIT_DROPPED
        # the good rows are converted, every bad one is reported once, grouped
        assert f"{PROG}: 5 records stored (3 training, 2 test), {total} rows dropped" in err
        assert f"{PROG}: {total} rows dropped, by reason" in err
        report = _dropped_report(err)
        missing = report.pop("cannot read image (FileNotFoundError)")
        assert missing == (MISSING, 5)  # the first few on screen
        assert f"... and {MISSING - 5} more" in err
        expected = {}
        for _, _, cause in BAD_ROWS[1:]:
            count = expected.get(cause, (0, 0))[0] + 1
            expected[cause] = (count, count)
        assert report == expected
        # the whole list in the completion record
        record = json.loads((dataset.out / "conversion.json").read_text())
        assert record["rows_dropped"]["rows"] == total
        assert f"(all listed in {dataset.out / 'dropped_rows.jsonl'})" in err
        rows = [json.loads(line) for line in
                (dataset.out / "dropped_rows.jsonl").read_text().splitlines()]
        assert sorted(row["row"] for row in rows) == dataset.bad_labels
        # each shown row is named by its line in the CSV, under its header
        csv_lines = dataset.dataset_csv.read_text().splitlines()
        for row in rows:
            image, name, _ = csv_lines[row["line"] - 1].split(",")
            assert row["image"] is None or row["image"].endswith(os.path.join(name, image))
        assert f"line {rows[0]['line']} (row {rows[0]['row']}): " in err
        assert record["rows_converted"] == 5
        assert err.rstrip("\n").splitlines()[-1] == (
            f"{PROG}: {total} rows dropped, more than the 0 that --allow-dropped accepts "
            f"(exit status {EXIT_DROPPED})")

    def test_engine_converts_the_rest_and_reports_every_dropped_row(self, bad_dataset, capsys):
        status = main(bad_dataset.argv())
        captured = capsys.readouterr()
        self._check(bad_dataset, status, captured.err)
        result = json.loads(captured.out)
        # the counts are the records stored, the rows read beside them
        assert (result["num_training_images"], result["num_test_images"]) == (3, 2)
        assert (result["num_training_rows"], result["num_test_rows"]) == (5, 9)
        # grouped instead of line by line as the rows fail
        assert "pass dropped" not in captured.err

    def test_runner_local_converts_the_rest_and_reports_every_dropped_row(self, bad_dataset,
                                                                          capsys):
        pytest.importorskip("apache_beam")
        status = main([*bad_dataset.argv(), "--runner", "local", "--workers", "2"])
        self._check(bad_dataset, status, capsys.readouterr().err)

    @pytest.mark.parametrize("allowed, status", [(10, 0), (11, 0), (9, EXIT_DROPPED)])
    def test_allow_dropped(self, bad_dataset, capsys, allowed, status):
        assert len(bad_dataset.bad_rows) == 10
        assert main(["--allow-dropped", str(allowed), *bad_dataset.argv()]) == status
        err = capsys.readouterr().err
        assert "10 rows dropped, by reason" in err
        assert ("--allow-dropped accepts" in err) == (status != 0)

    def test_misspelt_train_only_leaves_every_row_out_and_says_why(self, dataset, capsys):
        # one other value keeps the whole column as text, as pandas reads it
        _replace_row(dataset, 3, ("b2.jpg", "brick", "maybe"))
        assert main(dataset.argv()) == 1
        err = capsys.readouterr().err
        assert "  train_only neither True nor False: 5 rows" in err
        assert "a single other value keeps the whole column as text" in err
        assert f"{PROG}: 0 records stored (0 training, 0 test), 5 rows dropped" in err
        assert err.splitlines()[-1] == (f"{PROG}: error: no record stored: the dataset CSV "
                                        "selects no row (train_only True or False)")

    def test_reference_exit_status_counts_its_dropped_rows(self, dataset, capsys):
        (dataset.images / "moss" / "m2.jpeg").unlink()
        assert main(["--reference", *dataset.argv()]) == EXIT_DROPPED
        captured = capsys.readouterr()
        assert f"{PROG}: 4 records stored (2 training, 2 test), 1 row dropped" in captured.err
        # the command prints the records stored, create_tfrecords' counts beside them
        result = json.loads(captured.out)
        assert (result["num_training_images"], result["num_training_rows"]) == (2, 3)
        assert main(["--reference", "--allow-dropped", "1", *dataset.argv()]) == 0

    def test_images_are_not_touched_before_the_conversion(self, dataset, capsys, monkeypatch):
        # the command checks the meta file and the CSV's header only
        import os.path

        seen = []
        real_isfile = os.path.isfile
        monkeypatch.setattr(os.path, "isfile",
                            lambda path: seen.append(path) or real_isfile(path))
        assert main(dataset.argv()) == 0
        assert not [path for path in seen if str(dataset.images) in str(path)]

    @pytest.mark.parametrize("argv", [["--allow-dropped", "-1"], ["--allow-dropped", "x"]])
    def test_bad_allowance_is_a_usage_error(self, dataset, capsys, argv):
        assert main([*argv, *dataset.argv()]) == 2
        assert "usage:" in capsys.readouterr().err


def _slow_dataset(root, rows):
    """Rows that keep the engine busy for seconds: PNGs, each re-encoded as JPEG."""
    data = Dataset(root)
    noise = np.random.default_rng(0).integers(0, 256, (384, 384, 3), dtype=np.uint8)
    for k in range(8):
        Image.fromarray(np.roll(noise, k, axis=1)).save(data.images / "moss" / f"slow{k}.png")
    data.write_csv([(f"slow{k % 8}.png", "moss", str(k % 5 != 0)) for k in range(rows)])
    return data


class TestInterrupt:
    @pytest.mark.parametrize("workers", ["1", "8"])
    def test_sigint_ends_a_running_conversion(self, tmp_path, workers):
        data = _slow_dataset(tmp_path, 20000)
        process = subprocess.Popen(
            [sys.executable, "-m", "tavro.data_feeder", "--workers", workers, *data.argv()],
            cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            # the run writes under a temporary name until it commits
            shard = data.out / ".incomplete" / SHARDS[0]
            deadline = time.monotonic() + 120
            while not (shard.exists() and shard.stat().st_size > 0):
                assert process.poll() is None, process.communicate()
                assert time.monotonic() < deadline, "the conversion never started"
                time.sleep(0.05)
            process.send_signal(signal.SIGINT)
            sent = time.monotonic()
            out, err = process.communicate(timeout=20)  # a hang fails here
        finally:
            if process.poll() is None:
                process.kill()
                process.communicate()
        print(f"{workers} worker(s): exited {time.monotonic() - sent:.2f} s after SIGINT")
        assert process.returncode == 130, err
        assert out == ""
        assert err.splitlines()[-1] == f"{PROG}: interrupted"
        assert "Traceback" not in err

    @pytest.mark.parametrize("command, module", [("index", "tavro.data_feeder.index"),
                                                 ("inspect", "tavro.data_feeder.verify")])
    def test_ctrl_c_in_another_command_is_one_line(self, monkeypatch, capsys, command, module):
        def interrupted(argv, prog):
            raise KeyboardInterrupt

        monkeypatch.setattr(importlib.import_module(module), "main", interrupted)
        assert main([command, "x"]) == 130
        assert capsys.readouterr().err == f"{PROG} {command}: interrupted\n"


# --- what a user meets -------------------------------------------------------------

def _records_read_back(out, num_shards=4):
    """Records of each split, read back by TensorFlow."""
    import tensorflow as tf

    return {split: sum(1 for name in os.listdir(out) if name.startswith(f"{split}-")
                       and name.endswith(f"-of-{num_shards:05d}.tfrecord")
                       for _ in tf.data.TFRecordDataset(str(out / name)))
            for split in ("train", "test")}


CONVERTERS = [[], ["--reference"], ["--runner", "local", "--workers", "2"]]


class TestConvertCommand:
    @pytest.mark.parametrize("options", CONVERTERS[:2], ids=["engine", "reference"])
    def test_convert_makes_a_new_nested_folder(self, dataset, capsys, options):
        out = dataset.out / "new" / "nested"
        argv = ["convert", *options, *dataset.argv()[:2], str(out)]
        assert main(argv) == 0
        assert json.loads(capsys.readouterr().out)["num_training_images"] == 3
        assert set(SHARDS) <= set(os.listdir(out))

    def test_convert_help_names_the_command(self, capsys):
        assert main(["convert", "--help"]) == 0
        assert capsys.readouterr().out.startswith(f"usage: {PROG} convert ")

    def test_output_path_that_is_a_file_is_refused(self, dataset, capsys):
        (dataset.out / "taken").write_text("")
        assert main(["convert", *dataset.argv()[:2], str(dataset.out / "taken" / "x")]) == 1
        assert _error_lines(capsys.readouterr().err, f"{PROG} convert") == [
            f"{PROG} convert: error: cannot make output directory {dataset.out}/taken/x: "
            f"[Errno 20] Not a directory: '{dataset.out}/taken/x'"]

    @pytest.mark.parametrize("options", CONVERTERS, ids=["engine", "reference", "runner-local"])
    def test_printed_counts_are_the_records_read_back(self, bad_dataset, capsys, options):
        if "--runner" in options:
            pytest.importorskip("apache_beam")
        assert main([*options, *bad_dataset.argv()]) == EXIT_DROPPED
        captured = capsys.readouterr()
        result = json.loads(captured.out)
        stored = _records_read_back(bad_dataset.out)
        assert stored == {"train": 3, "test": 2}
        assert (result["num_training_images"], result["num_test_images"]) \
            == (stored["train"], stored["test"])
        assert (result["num_training_rows"], result["num_test_rows"]) == (5, 9)
        # create_tfrecords does not tell the row in neither pass
        dropped = 9 if "--reference" in options else 10
        assert f"{PROG}: 5 records stored (3 training, 2 test), {dropped} rows dropped" \
            in captured.err


class TestNothingStored:
    @pytest.mark.parametrize("options", CONVERTERS[:2], ids=["engine", "reference"])
    def test_header_only_csv_fails_with_one_line(self, dataset, capsys, options):
        dataset.write_csv([])
        assert main([*options, *dataset.argv()]) == 1
        err = capsys.readouterr().err
        assert _error_lines(err) == [f"{PROG}: error: no record stored: the dataset CSV selects "
                                     "no row (train_only True or False)"]

    @pytest.mark.parametrize("options", CONVERTERS[:2], ids=["engine", "reference"])
    def test_every_row_dropped_fails_with_one_line(self, dataset, capsys, options):
        for image_name, name, _ in dataset.rows:
            (dataset.images / name / image_name).write_bytes(b"not an image")
        assert main(["--allow-dropped", "100", *options, *dataset.argv()]) == 1
        err = capsys.readouterr().err
        assert _error_lines(err) == [f"{PROG}: error: no record stored: every one of the 5 rows "
                                     "read was dropped"]


class TestClassNames:
    def test_case_mismatched_meta_fails_before_any_image_is_read(self, dataset, capsys,
                                                                 monkeypatch):
        from tavro.data_feeder import engine

        dataset.write_meta({**dataset.meta, "class_names": ["Moss", "brick"]})

        def read_images(*args, **kwargs):
            raise AssertionError("the conversion started")

        monkeypatch.setattr(engine, "convert", read_images)
        out = dataset.out / "new"
        assert main(["convert", *dataset.argv()[:2], str(out)]) == 1
        captured = capsys.readouterr()
        [line] = _error_lines(captured.err, f"{PROG} convert")
        assert line == (f"{PROG} convert: error: dataset CSV {dataset.dataset_csv} has classes not "
                        f"in \"class_names\" of {dataset.meta_json}: 'moss' (3 rows; the meta "
                        "file names 'Moss'); in \"class_names\" without a row: 'Moss'")
        assert captured.out == ""
        assert not out.exists()

    def test_class_without_rows_is_named_and_labelled(self, dataset, capsys):
        dataset.write_meta({**dataset.meta, "class_names": ["moss", "brick", "amber"]})
        assert main(dataset.argv()) == 0
        err = capsys.readouterr().err
        assert (f"{PROG}: warning: 1 class of \"class_names\" without a row in "
                f"{dataset.dataset_csv} (labelled all the same): 'amber'") in err
        record = json.loads((dataset.out / "conversion.json").read_text())
        assert record["class_names"] == ["amber", "brick", "moss"]

    @pytest.mark.parametrize("missing_word", ["NA", "null", "nan"])
    def test_names_and_flags_pandas_reads_as_missing(self, dataset, capsys, missing_word):
        # a class called "NA" is a name, as the converters read it; train_only "NA" is
        # missing, so that row is in neither pass and its unknown class is no error
        (dataset.images / "moss").rename(dataset.images / missing_word)
        dataset.write_meta({**dataset.meta, "class_names": [missing_word, "brick"]})
        rows = [(image, missing_word if name == "moss" else name, flag)
                for image, name, flag in dataset.rows]
        dataset.write_csv([*rows, ("s1.jpg", "slate", missing_word)])
        assert main(dataset.argv()) == EXIT_DROPPED
        err = capsys.readouterr().err
        assert "error" not in err and "warning" not in err
        record = json.loads((dataset.out / "conversion.json").read_text())
        assert (record["class_names"], record["rows_converted"]) == (
            sorted([missing_word, "brick"]), 5)
        # without it in "class_names", its rows are named before any image is read
        dataset.write_meta({**dataset.meta, "class_names": ["brick"]})
        assert main(dataset.argv()) == 1
        [line] = _error_lines(capsys.readouterr().err)
        assert f"has classes not in \"class_names\" of {dataset.meta_json}: " \
               f"'{missing_word}' (3 rows)" in line

    def test_rows_in_neither_pass_do_not_count(self, dataset, capsys):
        # a class whose rows are in neither pass has nothing to store
        dataset.write_csv([*dataset.rows, ("s1.jpg", "slate", "")])
        assert main(dataset.argv()) == EXIT_DROPPED
        assert "error" not in capsys.readouterr().err


class TestReferenceShardCounts:
    def test_module_setting_is_restored(self, dataset, capsys):
        from tavro.data_feeder import shardsmith

        assert main(["--reference", "--shards", "3", *dataset.argv()]) == 0
        assert shardsmith._NUM_SHARDS == 4
        dataset.meta_json.unlink()
        assert main(["--reference", "--shards", "5", *dataset.argv()]) == 1
        assert shardsmith._NUM_SHARDS == 4

    def test_rerun_with_another_shard_count_replaces_the_earlier_shards(self, dataset, capsys):
        assert main(["--reference", "--shards", "3", *dataset.argv()]) == 0
        assert main(["--reference", *dataset.argv()]) == 0
        assert sorted(name for name in os.listdir(dataset.out) if name.endswith(".tfrecord")) \
            == sorted(SHARDS)
        assert main(["inspect", str(dataset.out)]) == 0


# --- image options -----------------------------------------------------------------

def _stored_images(out):
    import tensorflow as tf

    stored = set()
    for name in SHARDS:
        for record in tf.data.TFRecordDataset(str(out / name)).as_numpy_iterator():
            example = tf.train.Example.FromString(record)
            stored.add(example.features.feature["image_raw"].bytes_list.value[0])
    return stored


class TestImageOptions:
    def test_jpeg_quality_changes_png_rows_only(self, dataset, capsys):
        assert main(dataset.argv()) == 0
        default = _stored_images(dataset.out)
        finer = dataset.out.parent / "finer"
        finer.mkdir()
        assert main(["--jpeg-quality", "95", *dataset.argv()[:2], str(finer)]) == 0
        changed = _stored_images(finer)
        jpegs = {(dataset.images / name / image).read_bytes()
                 for image, name, _ in dataset.rows if not image.endswith(".png")}
        assert default & changed == jpegs
        assert len(changed - default) == 2

    def test_pixel_limit_drops_larger_images_with_words(self, dataset, capsys):
        assert main(["--max-image-pixels", "100", *dataset.argv()]) == 1
        err = capsys.readouterr().err
        assert "image over the pixel limit (ValueError): 5 rows" in err
        assert err.count("12x10 pixels, over the limit of 100") == 5
        assert main(["--max-image-pixels", "0", "--memory-budget", "1K", *dataset.argv()]) == 0

    @pytest.mark.parametrize("argv", [
        ["--jpeg-quality", "0"], ["--jpeg-quality", "101"], ["--memory-budget", "12Q"],
        ["--memory-budget", "0"], ["--max-image-pixels", "-1"],
        ["--jpeg-quality", "90", "--reference"], ["--max-image-pixels", "9", "--reference"],
    ])
    def test_bad_or_misplaced_values_are_usage_errors(self, dataset, capsys, argv):
        assert main([*argv, *dataset.argv()]) == 2
        assert "usage:" in capsys.readouterr().err
        assert os.listdir(dataset.out) == []


# --- from the checkout ---------------------------------------------------------------

CHECKOUT = Path(__file__).resolve().parents[1]


def _readme_snippet(dataset):
    """The README's Python block that converts and reads, on the tiny dataset."""
    readme = (CHECKOUT / "README.md").read_text()
    [block] = [block.partition("\n")[2] for block in readme.split("```python")[1:]
               if "engine.convert(" in block.partition("```")[0]]
    code = block.partition("```")[0]
    # every folder it names goes under the test's own (it runs in the checkout)
    for name, path in (("meta.json", dataset.meta_json), ("dataset.csv", dataset.dataset_csv),
                       ("out", dataset.out), ("reference", dataset.out.parent / "reference")):
        code = code.replace(f'"{name}"', repr(str(path)))
    # no model here: the lines before the fit, then a look at what they made
    code = code.partition("model.fit(")[0]
    return code + "print(sum(1 for _ in read_split(" + repr(str(dataset.out)) + ", 'test')))\n"


class TestFromTheCheckoutRoot:
    """The source tree holds no importable package, so the installed one is taken
    even where the checkout's root is the first folder on the path."""

    def test_module_entry_point(self, dataset):
        result = _run_in_subprocess(["-m", "tavro.data_feeder", *dataset.argv()], CHECKOUT)
        assert result.returncode == 0, result.stderr
        assert json.loads(result.stdout)["num_training_images"] == 3

    def test_readme_python_snippet(self, dataset):
        result = _run_in_subprocess(["-c", _readme_snippet(dataset)], CHECKOUT)
        assert result.returncode == 0, result.stderr
        assert result.stdout.splitlines()[-1] == "2"


# --- example tools ---------------------------------------------------------------

def _tree(root):
    return {path.relative_to(root).as_posix(): path.read_bytes()
            for path in sorted(root.rglob("*")) if path.is_file()}


class TestExampleTools:
    def _make(self, out, *options):
        result = _run_in_subprocess([str(TOOLS / "make_example.py"), str(out), *options],
                                    out.parent)
        assert result.returncode == 0, result.stderr
        return _tree(out)

    def test_generator_is_deterministic(self, tmp_path):
        first = self._make(tmp_path / "a", "--seed", "5")
        assert self._make(tmp_path / "a", "--seed", "5") == first
        # elsewhere only the image root in meta.json differs
        elsewhere = self._make(tmp_path / "b", "--seed", "5")
        meta = json.loads(elsewhere.pop("meta.json"))
        assert meta.pop("dataset_path") == str(tmp_path / "b" / "images")
        expected_meta = json.loads(first.pop("meta.json"))
        expected_meta.pop("dataset_path")
        assert meta == expected_meta
        assert elsewhere == first

    def test_other_seed_and_rerun_with_fewer_images(self, tmp_path):
        first = self._make(tmp_path / "a", "--seed", "1")
        again = self._make(tmp_path / "a", "--seed", "2", "--train-per-class", "2",
                           "--test-per-class", "1")
        # no image of the earlier, larger run is left behind
        images = [name for name in again if name.startswith("images/")]
        assert len(images) == 4 * 3
        assert all(again[name] != first.get(name) for name in images)
        rows = list(csv.DictReader(again["dataset.csv"].decode().splitlines()))
        assert sorted(f"images/{row['annotation_name']}/{row['image_name']}" for row in rows) == \
            sorted(images)
        assert sorted(row["train_only"] for row in rows) == ["False"] * 4 + ["True"] * 8

    def test_example_has_jpeg_and_png_images_of_several_sizes(self, tmp_path):
        tree = self._make(tmp_path / "a")
        meta = json.loads(tree["meta.json"])
        assert len(meta["class_names"]) in (3, 4) and meta["name"]
        names = [name for name in tree if name.startswith("images/")]
        assert {name.rsplit(".", 1)[1] for name in names} == {"jpg", "png"}
        sizes = {Image.open(tmp_path / "a" / name).size for name in names}
        assert len(sizes) > 4 and all(40 <= side <= 100 for size in sizes for side in size)
