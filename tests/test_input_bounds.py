"""What a conversion reads and which names it takes: images only from inside
dataset_path, one bad row never ending a run, a fresh output that passes its
own inspect, and class names that labels.txt and the file system can hold."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from tavro.data_feeder import engine, layout, shardsmith
from tavro.data_feeder import index as index_command
from tavro.data_feeder.__main__ import EXIT_DROPPED, main
from test_shardsmith import Dataset, dropped_line, jpeg_bytes, read_examples, reports, shard_names

OUTSIDE_WORDS = "image outside dataset_path"
SECRET = jpeg_bytes(5, 3, seed=99)


def stored_images(out):
    """The image bytes of every record of both splits."""
    return [example.features.feature["image_raw"].bytes_list.value[0]
            for split in ("train", "test") for name in shard_names(split, 4)
            for example in read_examples(out / name)]


@pytest.fixture
def tree(tmp_path):
    """An image root beside a folder no row may read, with links both ways."""
    data = Dataset(tmp_path)
    data.add("cat", "a.jpg", True, jpeg_bytes(seed=1))
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "secret.jpg").write_bytes(SECRET)
    cat = data.images / "cat"
    (cat / "absolute_out.jpg").symlink_to(outside / "secret.jpg")
    (cat / "relative_out.jpg").symlink_to("../../outside/secret.jpg")
    (cat / "absolute_in.jpg").symlink_to(cat / "a.jpg")
    (data.images / "linked").symlink_to(outside)
    return data


# (class, image name) of a row whose image lies outside the root, the image name
# made absolute where it starts with "/"
WAYS_OUT = {
    "absolute image name": ("cat", "/outside/secret.jpg"),
    "'..' in the image name": ("cat", "../../outside/secret.jpg"),
    "'..' inside the image name": ("cat", "../cat/../../outside/secret.jpg"),
    "'..' as the class": ("..", "outside/secret.jpg"),
    "'..' in the class": ("cat/../..", "outside/secret.jpg"),
    "class folder linked outside": ("linked", "secret.jpg"),
    "absolute link out": ("cat", "absolute_out.jpg"),
    "relative link out": ("cat", "relative_out.jpg"),
}


def add_way_out(data, case, train):
    class_name, image_name = WAYS_OUT[case]
    if image_name.startswith("/"):
        image_name = str(data.root) + image_name
    return data.add(class_name, image_name, train)


def convert_with(which, data, class_names, follow=False):
    meta_json, dataset_csv = data.files(class_names)
    if which == "create_tfrecords":
        shardsmith.create_tfrecords(meta_json, dataset_csv, str(data.out))
        return None
    if which == "engine":
        engine.convert(meta_json, dataset_csv, str(data.out), workers=2, follow_outside_links=follow)
        return None
    # the Beam path converts its blocks through the same core
    meta_info, rows, _ = engine.read_rows(meta_json, dataset_csv)
    outputs, dropped = engine.convert_block(meta_info, rows, follow_outside_links=follow)
    return outputs, [layout.dropped_row_line(outcome) for outcome in dropped]


class TestNothingOutsideIsRead:
    @pytest.mark.parametrize("which", ["create_tfrecords", "engine", "block"])
    @pytest.mark.parametrize("case", list(WAYS_OUT))
    def test_each_way_out_is_dropped(self, tree, capsys, which, case):
        label = add_way_out(tree, case, train=False)
        inside = tree.add("cat", "absolute_in.jpg", False)  # a link that stays inside is followed
        result = convert_with(which, tree, sorted({"cat", "linked", WAYS_OUT[case][0]}))
        lines = result[1] if result else reports(capsys.readouterr().err)
        [line] = [line for line in lines if "dropped row" in line]
        assert line.startswith(dropped_line(label, tree.path(label), OUTSIDE_WORDS, "ValueError: "))
        if result:
            stored = [bytes(result[0][name]) for name in result[0]]
            assert not any(SECRET in content for content in stored)
            assert any(tree.content(inside) in content for content in stored)
        else:
            assert stored_images(tree.out) == [tree.content(0), tree.content(inside)]

    @pytest.mark.parametrize("which", ["engine", "block"])
    @pytest.mark.parametrize("case", list(WAYS_OUT))
    def test_opting_in_reads_it(self, tree, capsys, which, case):
        add_way_out(tree, case, train=False)
        result = convert_with(which, tree, sorted({"cat", "linked", WAYS_OUT[case][0]}), follow=True)
        if result:
            assert result[1] == []
            assert any(SECRET in bytes(content) for content in result[0].values())
        else:
            assert sorted(stored_images(tree.out)) == sorted([tree.content(0), SECRET])
            record = json.loads((tree.out / "conversion.json").read_text())
            assert record["arguments"]["follow_outside_links"] is True

    def test_a_device_behind_a_followed_link_is_still_refused(self, tree, capsys):
        (tree.images / "cat" / "zero.jpg").symlink_to("/dev/zero")
        label = tree.add("cat", "zero.jpg", False)
        convert_with("engine", tree, ["cat"], follow=True)
        [line] = [line for line in reports(capsys.readouterr().err) if "dropped row" in line]
        assert line == dropped_line(label, tree.path(label), "not a regular file",
                                    "OSError: a character device: " + repr(tree.path(label)))

    def test_object_store_rows_that_leave_the_root_are_not_fetched(self, tree):
        beam = pytest.importorskip("tavro.data_feeder.beam")
        rows = [(0, "cat", "a.jpg", True), (1, "cat", "../x.jpg", True), (2, "..", "x.jpg", True),
                (3, "cat", "/etc/x.jpg", True)]
        store = beam.transforms.StoreImages(None)
        store.read = lambda path: path.encode()
        try:
            assert sorted(store.read_rows("s3://bucket/root", rows)) == ["s3://bucket/root/cat/a.jpg"]
            assert len(store.read_rows("s3://bucket/root", rows, True)) == 4
        finally:
            store.close()
        meta = {"dataset_path": "s3://bucket/root", "class_names": ["cat"]}
        images = {"s3://bucket/root/cat/a.jpg": tree.content(0), "/etc/x.jpg": SECRET}
        outputs, dropped = engine.convert_block_bytes(meta, rows, images)
        assert [outcome[2] for outcome in dropped] == ["outside"] * 3
        assert [layout.dropped_row_line(outcome).split(": ")[2] for outcome in dropped] \
            == [OUTSIDE_WORDS] * 3
        assert not any(SECRET in content for content in outputs.values())

    def test_command_line_drops_and_opts_in(self, tree, capsys):
        label = add_way_out(tree, "absolute link out", train=True)
        meta_json, dataset_csv = tree.files(["cat"])
        assert main([meta_json, dataset_csv, str(tree.out)]) == EXIT_DROPPED
        assert f"{OUTSIDE_WORDS} (ValueError): 1 row" in capsys.readouterr().err
        assert stored_images(tree.out) == [tree.content(0)]
        assert main([meta_json, dataset_csv, str(tree.out), "--follow-outside-links"]) == 0
        assert sorted(stored_images(tree.out)) == sorted([tree.content(0), SECRET])
        assert main([meta_json, dataset_csv, str(tree.out), "--reference",
                     "--follow-outside-links"]) == 2
        assert "--follow-outside-links applies to the engine" in capsys.readouterr().err
        assert label == 1


OPTIMIZED = textwrap.dedent(
    """
    import json, sys
    sys.path[:] = json.loads(sys.argv[4])
    import importlib
    assert sys.flags.optimize == 1
    # the engine's run leaves TensorFlow, which create_tfrecords imports, unloaded
    module, name = {"engine": ("engine", "convert"),
                    "create_tfrecords": ("shardsmith", "create_tfrecords")}[sys.argv[5]]
    convert = getattr(importlib.import_module("tavro.data_feeder." + module), name)
    convert(sys.argv[1], sys.argv[2], sys.argv[3])
    """
)


@pytest.mark.parametrize("which", ["create_tfrecords", "engine"])
def test_with_assertions_switched_off_nothing_else_is_read(tree, tmp_path, which, optimized_env):
    passwd = tmp_path / "passwd"
    passwd.write_text("root:x:0:0:secret-line\n")
    tree.add("cat", str(passwd), True)
    (tree.images / "cat" / "jpeg.txt").write_bytes(SECRET)
    tree.add("cat", "jpeg.txt", True)
    meta_json, dataset_csv = tree.files(["cat"])
    result = subprocess.run(
        [sys.executable, "-O", "-c", OPTIMIZED, meta_json, dataset_csv, str(tree.out),
         json.dumps(sys.path), which],
        env=dict(optimized_env, TMPDIR=str(tmp_path)), capture_output=True, text=True, timeout=300,
    )  # fmt: skip
    assert result.returncode == 0, result.stderr
    assert "secret-line" not in result.stderr
    lines = [line for line in reports(result.stderr) if "dropped row" in line]
    assert lines == [
        dropped_line(1, str(passwd), OUTSIDE_WORDS, "ValueError: a name leads out of dataset_path"),
        dropped_line(2, tree.path(2), "not a .jpg, .jpeg or .png image",
                     "AssertionError: required `.jpg or .jpeg or .png ` image got instead "
                     + tree.path(2)),
    ]
    assert stored_images(tree.out) == [tree.content(0)]


# --------------------------------------------------------------------------
# One bad row never ends a run
# --------------------------------------------------------------------------

BAD_CLASSES = {
    "empty": ("", "cannot locate image", "TypeError"),
    "slash": ("a/b", None, None),
    "too long": ("x" * 300, None, None),
}


@pytest.mark.parametrize("which", ["create_tfrecords", "engine"])
def test_bad_class_names_of_training_rows_drop_their_rows(data, capsys, which):
    data.add("cat", "a.jpg", True, jpeg_bytes(seed=1))
    for class_name, _, _ in BAD_CLASSES.values():
        data.add(class_name, "b.jpg", True)
    data.add("cat", "c.jpg", True, jpeg_bytes(seed=2))
    convert_with(which, data, ["cat"])
    lines = [line for line in reports(capsys.readouterr().err) if "dropped row" in line]
    assert [line.split()[3] for line in lines] == ["1", "2", "3"]
    assert lines[0].startswith("shardsmith: dropped row 1 (?): cannot locate image: TypeError: ")
    if which == "create_tfrecords":
        # the reference opens a statistics file for every class it meets
        assert "class name gives no statistics file name: ValueError: " in lines[1]
        assert "class name gives no statistics file name: OSError: [Errno 36]" in lines[2]
    else:
        assert all("cannot read image: " in line for line in lines[1:])
    assert stored_images(data.out) == [data.content(0), data.content(4)]


@pytest.fixture
def data(tmp_path):
    return Dataset(tmp_path)


class TestClassNamesAnOutputCannotHold:
    @pytest.mark.parametrize("name, words", [
        ("c" * 247, "is too long: its statistics file name (.tfrecord appended) would be 256 bytes, "
                    "over the limit of 255"),
        ("\u00e9" * 124, "would be 257 bytes"),
        ("a\nb", "holds a control character"),
        ("tab\there", "holds a control character"),
        ("line\u2028break", "holds a control character"),
    ], ids=["ascii-too-long", "utf8-too-long", "newline", "tab", "line-separator"])
    def test_refused_at_the_start(self, data, capsys, name, words):
        data.add(name, "a.jpg", True, jpeg_bytes())
        meta_json, dataset_csv = data.files(["cat", name])
        with pytest.raises(ValueError) as info:
            engine.convert(meta_json, dataset_csv, str(data.out))
        message = str(info.value)
        assert "\n" not in message and repr(name) in message and words in message
        assert os.listdir(data.out) == []
        assert main([meta_json, dataset_csv, str(data.out)]) == 1
        [line] = capsys.readouterr().err.strip().splitlines()
        assert repr(name) in line and words in line

    def test_longest_name_converts(self, data):
        name = "c" * 246
        data.add(name, "a.jpg", True, jpeg_bytes())
        meta_json, dataset_csv = data.files([name])
        engine.convert(meta_json, dataset_csv, str(data.out))
        assert os.listdir(data.out / "statistics") == [name + ".tfrecord"]
        assert (data.out / "labels.txt").read_text() == name + "\n"

    @pytest.mark.parametrize("name", ["a\nb", "c" * 250])
    def test_index_refuses_the_folder(self, tmp_path, capsys, name):
        for folder in ("cat", name):
            (tmp_path / "root" / folder).mkdir(parents=True)
            (tmp_path / "root" / folder / "a.jpg").write_bytes(jpeg_bytes())
        assert index_command.main([str(tmp_path / "root"), str(tmp_path / "index")]) == 1
        [line] = capsys.readouterr().err.strip().splitlines()
        assert repr(name) in line
        assert not (tmp_path / "index").exists()


def test_unknown_class_leaves_no_statistics_file_and_passes_inspect(data, capsys):
    data.add("cat", "a.jpg", True, jpeg_bytes(seed=1))
    data.add("zebra", "b.jpg", True, jpeg_bytes(seed=2))
    meta_json, dataset_csv = data.files(["cat"])
    engine.convert(meta_json, dataset_csv, str(data.out))
    assert os.listdir(data.out / "statistics") == ["cat.tfrecord"]
    record = json.loads((data.out / "conversion.json").read_text())
    assert "statistics/zebra.tfrecord" not in [entry["name"] for entry in record["files"]]
    assert main(["inspect", str(data.out), "--meta", meta_json]) == 0
    # create_tfrecords keeps its own way: the file is there, empty
    reference = data.root / "reference"
    reference.mkdir()
    shardsmith.create_tfrecords(meta_json, dataset_csv, str(reference))
    assert (reference / "statistics" / "zebra.tfrecord").read_bytes() == b""
