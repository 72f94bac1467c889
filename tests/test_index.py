"""A dataset from a folder tree: python -m tavro.data_feeder index (tavro.data_feeder.index)."""

import csv
import ctypes
import json
import os
import subprocess
import sys

import pytest
from PIL import Image

from tavro.data_feeder.__main__ import main as feeder_main
from tavro.data_feeder import index
from tavro.data_feeder.index import main

PROG = "python -m tavro.data_feeder index"
# class -> number of images; "d" has a single image, "empty" none
SIZES = {"a": 10, "b": 5, "c": 2, "d": 1}


def _image(path, colour=(90, 90, 90)):
    path.parent.mkdir(parents=True, exist_ok=True)
    Image.new("RGB", (6, 4), colour).save(path)


@pytest.fixture
def tree(tmp_path):
    """Classes of different sizes, an empty class, and files that are not images."""
    root = tmp_path / "images"
    for name, count in SIZES.items():
        for number in range(count):
            suffix = (".jpg", ".png", ".jpeg")[number % 3]
            _image(root / name / f"{name}{number:02d}{suffix}")
    (root / "empty").mkdir()
    (root / "README.txt").write_text("stray file beside the classes")
    (root / "a" / "notes.txt").write_text("not an image")
    _image(root / "b" / "shout.gif")
    _image(root / "a" / "nested" / "deep.jpg")
    _image(root / "c" / ".hidden.jpg")
    _image(root / ".cache" / "x.jpg")
    return root


def _index(root, out, *options):
    return main([str(root), str(out), *options])


def _rows(out):
    with open(out / "dataset.csv", newline="") as handle:
        return list(csv.reader(handle))


def _test_files(out):
    return {(row[1], row[0]) for row in _rows(out)[1:] if row[2] == "False"}


class TestIndex:
    def test_writes_meta_and_one_row_per_image_in_a_stable_order(self, tree, tmp_path, capsys):
        out = tmp_path / "out"
        assert _index(tree, out) == 0
        captured = capsys.readouterr()
        assert captured.out.splitlines() == [str(out / "meta.json"), str(out / "dataset.csv")]
        meta = json.loads((out / "meta.json").read_text())
        assert meta == {"dataset_path": str(tree), "class_names": ["a", "b", "c", "d"]}
        rows = _rows(out)
        assert rows[0] == ["image_name", "annotation_name", "train_only"]
        expected = sorted((name, f"{name}{number:02d}{('.jpg', '.png', '.jpeg')[number % 3]}")
                          for name, count in SIZES.items() for number in range(count))
        assert [(row[1], row[0]) for row in rows[1:]] == expected
        assert {row[2] for row in rows[1:]} == {"True", "False"}

    def test_says_what_it_skipped(self, tree, tmp_path, capsys):
        assert _index(tree, tmp_path / "out") == 0
        err = capsys.readouterr().err
        for skipped in ("README.txt", "a/notes.txt", "b/shout.gif", "a/nested/", "c/.hidden.jpg",
                        ".cache"):
            assert skipped in err
        assert "1 class folder(s) without images: empty" in err
        assert "18 images in 4 classes: 14 training, 4 test" in err

    @pytest.mark.parametrize("fraction, shares", [
        ("0.2", {"a": 2, "b": 1, "c": 1, "d": 0}),
        # a class of two or more keeps one image on each side
        ("0.05", {"a": 1, "b": 1, "c": 1, "d": 0}),
        ("0.9", {"a": 9, "b": 4, "c": 1, "d": 1}),
        ("0", {"a": 0, "b": 0, "c": 0, "d": 0}),
        ("1", SIZES),
    ])
    def test_every_class_gets_its_share_of_test_rows(self, tree, tmp_path, fraction, shares):
        out = tmp_path / "out"
        assert _index(tree, out, "--test-fraction", fraction) == 0
        test = _test_files(out)
        assert {name: sum(1 for cls, _ in test if cls == name) for name in SIZES} == shares

    def test_same_seed_same_files_other_seed_other_files(self, tree, tmp_path):
        splits = {}
        for run, seed in (("first", "3"), ("again", "3"), ("other", "4")):
            assert _index(tree, tmp_path / run, "--seed", seed, "--test-fraction", "0.5") == 0
            splits[run] = _test_files(tmp_path / run)
        assert splits["first"] == splits["again"]
        assert splits["first"] != splits["other"]
        assert (tmp_path / "first" / "dataset.csv").read_bytes() == \
            (tmp_path / "again" / "dataset.csv").read_bytes()

    def test_an_interrupted_run_leaves_the_earlier_files_whole(self, tree, tmp_path,
                                                                monkeypatch):
        out = tmp_path / "out"
        assert _index(tree, out) == 0
        before = {name: (out / name).read_bytes() for name in ("meta.json", "dataset.csv")}
        _image(tree / "e" / "e0.png")
        real_replace = os.replace

        def interrupted(source, target, *args, **kwargs):
            with open(source, "rb") as handle:
                assert handle.read()  # the new text is written in full first
            raise KeyboardInterrupt

        monkeypatch.setattr(os, "replace", interrupted)
        with pytest.raises(KeyboardInterrupt):
            index.write_index(index.build_index(str(tree)), str(out))
        monkeypatch.setattr(os, "replace", real_replace)
        assert {path.name: path.read_bytes() for path in out.iterdir()} == before

    def test_a_new_class_leaves_the_split_of_the_others(self, tree, tmp_path):
        assert _index(tree, tmp_path / "before") == 0
        for number in range(7):
            _image(tree / "e" / f"e{number}.png")
        assert _index(tree, tmp_path / "after") == 0
        after = _test_files(tmp_path / "after")
        assert {row for row in after if row[0] != "e"} == _test_files(tmp_path / "before")

    def test_class_names_made_of_digits_stay_text(self, tmp_path):
        root = tmp_path / "images"
        for name in ("10", "2", "0"):
            _image(root / name / "x.png")
        assert _index(root, tmp_path / "out") == 0
        meta = json.loads((tmp_path / "out" / "meta.json").read_text())
        assert meta["class_names"] == ["0", "10", "2"]
        assert [row[1] for row in _rows(tmp_path / "out")[1:]] == ["0", "10", "2"]

    def test_names_that_need_quoting_survive_the_csv(self, tmp_path):
        root = tmp_path / "images"
        _image(root / "cat, tabby" / 'say "hi".jpg')
        assert _index(root, tmp_path / "out", "--test-fraction", "0") == 0
        assert _rows(tmp_path / "out")[1] == ['say "hi".jpg', "cat, tabby", "True"]


def test_names_that_are_not_utf8_are_skipped(tmp_path, capsys):
    root = tmp_path / "images"
    _image(root / "ok" / "a.jpg")
    bad = os.fsdecode(b"caf\xe9")
    _image(root / "ok" / f"{bad}.jpg")
    _image(root / bad / "b.jpg")
    assert _index(root, tmp_path / "out") == 0
    assert [row[:2] for row in _rows(tmp_path / "out")[1:]] == [["a.jpg", "ok"]]
    assert "skipped 2 path(s)" in capsys.readouterr().err


class TestCameraSuffixes:
    def test_suffixes_in_any_case_are_images(self, tmp_path, capsys):
        root = tmp_path / "images"
        for name in ("IMG_0001.JPG", "IMG_0002.JPEG", "scan.PNG", "mixed.Jpg"):
            _image(root / "phone" / name)
        _image(root / "phone" / "clip.GIF")
        assert _index(root, tmp_path / "out", "--test-fraction", "0") == 0
        assert [row[0] for row in _rows(tmp_path / "out")[1:]] == [
            "IMG_0001.JPG", "IMG_0002.JPEG", "mixed.Jpg", "scan.PNG"]
        assert "phone/clip.GIF" in capsys.readouterr().err

    def test_lists_exactly_the_names_the_engine_converts(self, tmp_path, capsys):
        from tavro.data_feeder import engine

        # full-width and other non-ASCII letters look like a suffix but are none
        names = ["a.JPG", "b.Jpeg", "c.pNg", "d.JPＧ", "e.ｊｐｇ", "f.ＰＮＧ", "g.jpg\u0307"]
        root = tmp_path / "images"
        (root / "phone").mkdir(parents=True)
        for name in names:
            kind = "PNG" if name.lower().endswith(".png") else "JPEG"
            Image.new("RGB", (6, 4), (90, 90, 90)).save(root / "phone" / name, format=kind)
        assert _index(root, tmp_path / "index", "--test-fraction", "0") == 0
        indexed = [row[0] for row in _rows(tmp_path / "index")[1:]]
        assert indexed == ["a.JPG", "b.Jpeg", "c.pNg"]
        # every name, indexed or not, given to the engine: it stores what was indexed
        with open(tmp_path / "all.csv", "w", encoding="utf-8", newline="") as handle:
            csv.writer(handle).writerows([("image_name", "annotation_name", "train_only"),
                                          *((name, "phone", "True") for name in names)])
        out = tmp_path / "out"
        out.mkdir()
        engine.convert(str(tmp_path / "index" / "meta.json"), str(tmp_path / "all.csv"),
                       str(out), report_rows=False)
        with open(out / "dropped_rows.jsonl", encoding="utf-8") as handle:
            dropped = [json.loads(line)["image"] for line in handle]
        assert sorted(os.path.basename(image) for image in dropped) == sorted(
            set(names) - set(indexed))

    def test_nothing_to_index_still_lists_what_was_skipped(self, tmp_path, capsys):
        root = tmp_path / "images"
        _image(root / "a" / "x.gif")
        _image(root / "a" / "y.bmp")
        assert _index(root, tmp_path / "out") == 1
        err = capsys.readouterr().err.splitlines()
        assert "a/x.gif, a/y.bmp" in err[0]
        assert err[-1].startswith(f"{PROG}: error: no .jpg")


def _skipped_line(err, kind):
    [line] = [line for line in err.splitlines() if kind in line]
    return line


class TestWhatCannotBeRead:
    """The rest of the tree is indexed; what could not be read is listed with its reason."""

    @pytest.mark.parametrize("make, listed", [
        (lambda root: (root / "a" / "loop.jpg").symlink_to("loop.jpg"),
         "a/loop.jpg (Too many levels of symbolic links)"),
        (lambda root: ((root / "a" / "ping.jpg").symlink_to("pong.jpg"),
                       (root / "a" / "pong.jpg").symlink_to("ping.jpg")),
         "a/ping.jpg (Too many levels of symbolic links), a/pong.jpg (Too many"),
        (lambda root: (root / "spin").symlink_to("spin"),
         "spin (Too many levels of symbolic links)"),
        (lambda root: (root / "a" / "gone.jpg").symlink_to("nowhere.jpg"),
         "a/gone.jpg (No such file or directory)"),
    ], ids=["file loop", "two-link loop", "class folder loop", "dangling link"])
    def test_broken_links(self, tmp_path, capsys, make, listed):
        root = tmp_path / "images"
        _image(root / "a" / "ok.jpg")
        _image(root / "b" / "ok.png")
        make(root)
        assert _index(root, tmp_path / "out", "--test-fraction", "0") == 0
        assert [row[:2] for row in _rows(tmp_path / "out")[1:]] == [["ok.jpg", "a"], ["ok.png", "b"]]
        line = _skipped_line(capsys.readouterr().err, "cannot be read")
        assert line.startswith(f"{PROG}: skipped ") and listed in line

    def test_unreadable_class_folder_and_image(self, tmp_path):
        root = tmp_path / "images"
        _image(root / "a" / "ok.jpg")
        _image(root / "locked" / "x.jpg")
        _image(root / "b" / "secret.jpg")
        _image(root / "b" / "open.jpg")
        (root / "locked").chmod(0)
        (root / "b" / "secret.jpg").chmod(0)
        out = tmp_path / "out"
        try:
            result = subprocess.run(
                [sys.executable, "-m", "tavro.data_feeder", "index", str(root), str(out),
                 "--test-fraction", "0"],
                cwd=tmp_path, capture_output=True, text=True, timeout=120,
                preexec_fn=_without_permission_override)
        finally:
            (root / "locked").chmod(0o755)
        assert result.returncode == 0, result.stderr
        assert [row[:2] for row in _rows(out)[1:]] == [["ok.jpg", "a"], ["open.jpg", "b"]]
        line = _skipped_line(result.stderr, "cannot be read")
        assert "locked/ (Permission denied)" in line
        assert "b/secret.jpg (Permission denied)" in line


def _without_permission_override():
    """Runs in the child: as root, permission bits count only without these capabilities."""
    if os.geteuid() != 0:
        return
    libc = ctypes.CDLL(None, use_errno=True)
    for capability in (1, 2):  # CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH
        # dropped from the bounding set, so that the exec does not grant them again
        if libc.prctl(24, capability, 0, 0, 0) != 0:  # PR_CAPBSET_DROP
            raise OSError(ctypes.get_errno(), "cannot drop a capability")


class TestLinksOutsideTheRoot:
    @pytest.fixture
    def linked(self, tmp_path):
        root = tmp_path / "images"
        _image(root / "a" / "a1.jpg")
        _image(tmp_path / "elsewhere" / "far.jpg")
        _image(tmp_path / "elsewhere" / "class" / "c1.png")
        (root / "a" / "passwd.jpg").symlink_to("/etc/passwd")
        (root / "a" / "far.jpg").symlink_to(tmp_path / "elsewhere" / "far.jpg")
        (root / "a" / "up.jpg").symlink_to("../../elsewhere/far.jpg")
        (root / "outside").symlink_to(tmp_path / "elsewhere" / "class")
        # links that stay inside the root are followed
        (root / "a" / "alias.jpg").symlink_to("a1.jpg")
        (root / "again").symlink_to("a")
        return root

    def test_skipped_and_listed_by_default(self, linked, tmp_path, capsys):
        assert _index(linked, tmp_path / "out", "--test-fraction", "0") == 0
        assert [row[:2] for row in _rows(tmp_path / "out")[1:]] == [
            ["a1.jpg", "a"], ["alias.jpg", "a"], ["a1.jpg", "again"], ["alias.jpg", "again"]]
        line = _skipped_line(capsys.readouterr().err, "lead outside")
        # "again" is "a" once more, with the same three links
        assert "skipped 7 link(s)" in line
        for listed in ("a/passwd.jpg -> /etc/passwd", "again/passwd.jpg -> /etc/passwd",
                       f"a/far.jpg -> {tmp_path / 'elsewhere' / 'far.jpg'}",
                       f"a/up.jpg -> {tmp_path / 'elsewhere' / 'far.jpg'}",
                       f"outside -> {tmp_path / 'elsewhere' / 'class'}"):
            assert listed in line

    def test_followed_when_asked(self, linked, tmp_path, capsys):
        assert _index(linked, tmp_path / "out", "--test-fraction", "0", "--follow-outside-links") == 0
        names = [tuple(row[:2]) for row in _rows(tmp_path / "out")[1:]]
        assert {("passwd.jpg", "a"), ("far.jpg", "a"), ("up.jpg", "a"), ("c1.png", "outside")} \
            <= set(names)
        assert "lead outside" not in capsys.readouterr().err

    def test_the_choice_is_in_the_help(self, capsys):
        assert main(["--help"]) == 0
        assert "--follow-outside-links" in capsys.readouterr().out


class TestErrors:
    @pytest.mark.parametrize("make, fragment", [
        (lambda root: None, "image root is not a directory"),
        (lambda root: (root.mkdir(), (root / "a").mkdir(), (root / "a" / "x.txt").write_text("")),
         "no .jpg, .jpeg or .png image in any class folder"),
    ], ids=["missing root", "no images"])
    def test_refused_tree(self, tmp_path, capsys, make, fragment):
        root = tmp_path / "images"
        make(root)
        assert _index(root, tmp_path / "out") == 1
        last = capsys.readouterr().err.splitlines()[-1]
        assert last.startswith(f"{PROG}: error: ") and fragment in last
        assert not (tmp_path / "out").exists()

    @pytest.mark.parametrize("out, shown", [
        ("taken", "output path is not a directory: {out}"),
        ("taken/sub/dir", "output path is not a directory: {out} (its parent {taken} is a file)"),
    ], ids=["file", "under-a-file"])
    def test_output_path_that_a_file_takes_fails_before_the_scan(self, tree, tmp_path, capsys,
                                                                  monkeypatch, out, shown):
        from tavro.data_feeder import index as index_command

        def scanned(*args, **kwargs):
            raise AssertionError("the tree was scanned")

        monkeypatch.setattr(index_command, "build_index", scanned)
        (tmp_path / "taken").write_text("")
        out = tmp_path / out
        assert _index(tree, out) == 1
        assert capsys.readouterr().err == (
            f"{PROG}: error: " + shown.format(out=out, taken=tmp_path / "taken") + "\n")

    @pytest.mark.parametrize("value", ["1.5", "-0.1", "half"])
    def test_bad_fraction_is_a_usage_error(self, tree, tmp_path, capsys, value):
        assert _index(tree, tmp_path / "out", "--test-fraction", value) == 2
        assert "--test-fraction" in capsys.readouterr().err


class TestCommandLine:
    def test_dispatched_from_the_converter_command(self, tree, tmp_path, capsys):
        assert feeder_main(["index", str(tree), str(tmp_path / "out")]) == 0
        assert (tmp_path / "out" / "dataset.csv").is_file()
        assert feeder_main(["index", "--help"]) == 0
        assert f"usage: {PROG} " in capsys.readouterr().out

    def test_indexed_tree_converts(self, tree, tmp_path, capsys):
        out = tmp_path / "out"
        assert _index(tree, out) == 0
        (tmp_path / "shards").mkdir()
        capsys.readouterr()
        assert feeder_main([str(out / "meta.json"), str(out / "dataset.csv"),
                            str(tmp_path / "shards")]) == 0
        result = json.loads(capsys.readouterr().out)
        assert (result["num_training_images"], result["num_test_images"]) == (14, 4)

    def test_module_entry_point_without_tensorflow(self, tree, tmp_path):
        code = ("import sys, runpy; sys.argv = ['x', 'index', sys.argv[1], sys.argv[2]]\n"
                "try:\n    runpy.run_module('tavro.data_feeder', run_name='__main__')\n"
                "except SystemExit as exit_:\n"
                "    print(exit_.code, 'tensorflow' in sys.modules, 'pandas' in sys.modules)")
        result = subprocess.run([sys.executable, "-c", code, str(tree), str(tmp_path / "out")],
                                cwd=tmp_path, capture_output=True, text=True, timeout=120)
        assert result.stdout.splitlines()[-1] == "0 False False", result.stderr
