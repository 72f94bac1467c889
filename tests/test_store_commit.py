"""The commit of a run into an output on an object store (layout.StoreStaging),
on an in-memory store that records the order of its writes and removals."""

import json

import pytest

from tavro.data_feeder import layout

OUT = "s3://bucket/out"


class MemoryStore:
    """A store back end whose objects are a dict; ``log`` lists each write and removal."""

    def __init__(self, objects=()):
        self.objects = dict(objects)
        self.log = []

    def join(self, out, name):
        return f"{out}/{name}"

    def exists(self, path):
        return path in self.objects

    def remove(self, paths):
        for path in paths:
            self.log.append(("remove", path[len(OUT) + 1:]))
            self.objects.pop(path, None)

    def write(self, path, data):
        self.log.append(("write", path[len(OUT) + 1:]))
        self.objects[path] = bytes(data)

    def upload(self, local, path):
        with open(local, "rb") as handle:
            self.write(path, handle.read())

    def outputs(self, out):
        return {path[len(out) + 1:]: len(data) for path, data in self.objects.items()
                if layout.is_output_name(path[len(out) + 1:])}

    def leftovers(self, out):
        return sorted(path for path in self.objects if ".beam-" in path or ".tmp-" in path)


def earlier_run():
    """An earlier complete run's objects: two shards, a statistics file, its record."""
    return {f"{OUT}/{name}": b"earlier" for name in (
        "train-00001-of-00002.tfrecord", "train-00002-of-00002.tfrecord",
        "statistics/cat.tfrecord", "labels.txt", "conversion.json", "dropped_rows.jsonl")} | {
        f"{OUT}/.beam-0123/part-00000000": b"a crashed run's part",
        f"{OUT}/train-00001-of-00001.tfrecord.tmp-0123": b"its unfinished join"}


def run(store, *, fail_at=None):
    """A run of one shard file and a dropped-rows file written by the launcher."""
    with layout.StoreStaging(OUT, store) as staging:
        if fail_at == "inputs":
            raise ValueError("an input is refused")
        staging.begin()
        store.write(staging.path("train-00001-of-00001.tfrecord"), b"records")
        dropped = layout.DroppedRows(staging.local_path(layout.DROPPED_ROWS_FILE))
        dropped.add((3, "cat/b.jpg", "read", "FileNotFoundError", "gone"))
        if fail_at == "pipeline":
            dropped.abandon()
            raise RuntimeError("the pipeline failed")
        entries = [{"name": "train-00001-of-00001.tfrecord", "records": 1, "bytes": 7,
                    "crc32c": "00000000"}, dropped.close()]
        local = dropped.path
        record = staging.commit(entries, arguments={}, label_map={"cat": 0},
                                dropped_rows=dropped)
    return record, local


def test_a_commit_writes_the_record_last_and_removes_what_the_run_did_not_write(tmp_path):
    store = MemoryStore(earlier_run())
    record, local = run(store)
    names = [name for _, name in store.log]
    # what a crashed run left goes first, then the earlier record, before any file
    assert store.log[:3] == [("remove", ".beam-0123/part-00000000"),
                             ("remove", "train-00001-of-00001.tfrecord.tmp-0123"),
                             ("remove", "conversion.json")]
    assert store.log[-2:] == [("write", "labels.txt"), ("write", "conversion.json")]
    assert names.index("dropped_rows.jsonl") < names.index("statistics/cat.tfrecord")
    assert sorted(name[len(OUT) + 1:] for name in store.objects) == [
        "conversion.json", "dropped_rows.jsonl", "labels.txt", "train-00001-of-00001.tfrecord"]
    assert json.loads(store.objects[f"{OUT}/conversion.json"]) == record
    assert store.objects[f"{OUT}/labels.txt"] == b"cat\n"
    assert json.loads(store.objects[f"{OUT}/dropped_rows.jsonl"])["image"] == "cat/b.jpg"
    assert record["rows_dropped"]["rows"] == 1
    assert not (tmp_path / local).exists()


@pytest.mark.parametrize("fail_at, record_left", [("inputs", True), ("pipeline", False)])
def test_a_failed_run_leaves_no_record_naming_a_file_it_rewrote(fail_at, record_left):
    store = MemoryStore(earlier_run())
    with pytest.raises((ValueError, RuntimeError)):
        run(store, fail_at=fail_at)
    # refused before a file was written: the earlier output stays whole
    assert (f"{OUT}/conversion.json" in store.objects) is record_left
    assert ("write", "conversion.json") not in store.log
    assert not store.leftovers(OUT)
