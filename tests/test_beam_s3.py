"""The Beam pipeline with its meta file, CSV, images and output on an S3-compatible
object store: a local server, started here and bound to 127.0.0.1."""

import errno
import json
import os
import socket
import subprocess
import sys
import time
import uuid

import pytest

pytest.importorskip("apache_beam")
boto3 = pytest.importorskip("boto3")
pytest.importorskip("moto.server")

from tavro.data_feeder import beam, engine, layout  # noqa: E402
from tavro.data_feeder.__main__ import main  # noqa: E402

from test_beam import THREADS, files  # noqa: E402
from test_shardsmith import data, jpeg_bytes, png_bytes  # noqa: E402, F401

CREDENTIALS = {"aws_access_key_id": "tavro", "aws_secret_access_key": "tavro-secret",
               "region_name": "us-east-1"}


def _free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.fixture(scope="module")
def s3_endpoint(tmp_path_factory):
    """The URL of a local S3-compatible server, running while the module's tests do."""
    log = tmp_path_factory.mktemp("s3") / "server.log"
    port = _free_port()
    with open(log, "wb") as output:
        server = subprocess.Popen([sys.executable, "-m", "moto.server", "-H", "127.0.0.1",
                                   "-p", str(port)], stdout=output, stderr=subprocess.STDOUT)
    endpoint = f"http://127.0.0.1:{port}"
    client = boto3.client("s3", endpoint_url=endpoint, **CREDENTIALS)
    deadline = time.monotonic() + 60
    try:
        while True:
            try:
                client.list_buckets()
                break
            except Exception:
                if server.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError(f"the S3 server did not start: {log.read_text()}")
                time.sleep(0.1)
        yield endpoint
    finally:
        server.terminate()
        try:
            server.wait(10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


class Store:
    """A bucket of its own on the server, with the Beam options that reach it."""

    def __init__(self, endpoint):
        self.client = boto3.client("s3", endpoint_url=endpoint, **CREDENTIALS)
        self.bucket = f"tavro-{uuid.uuid4().hex[:12]}"
        self.client.create_bucket(Bucket=self.bucket)
        self.beam_args = [f"--s3_endpoint_url={endpoint}",
                          f"--s3_access_key_id={CREDENTIALS['aws_access_key_id']}",
                          f"--s3_secret_access_key={CREDENTIALS['aws_secret_access_key']}",
                          f"--s3_region_name={CREDENTIALS['region_name']}"]

    def url(self, key):
        return f"s3://{self.bucket}/{key}"

    def put(self, key, body):
        self.client.put_object(Bucket=self.bucket, Key=key, Body=body)

    def put_summed(self, key, body):
        """Put with the CRC-32C of the whole object, which the store then keeps."""
        import base64

        crc = base64.b64encode(engine.crc32c(body, 0).to_bytes(4, "big")).decode()

        def name_the_algorithm(request, **_):
            # as a client that computes the checksum itself sends it
            request.headers["x-amz-sdk-checksum-algorithm"] = "CRC32C"

        events = self.client.meta.events
        events.register("before-sign.s3.PutObject", name_the_algorithm)
        try:
            self.client.put_object(Bucket=self.bucket, Key=key, Body=body, ChecksumCRC32C=crc)
        finally:
            events.unregister("before-sign.s3.PutObject", name_the_algorithm)

    def tree(self, prefix):
        """{key under prefix: bytes}, the completion record parsed as files() parses it."""
        found = {}
        for page in self.client.get_paginator("list_objects_v2").paginate(
                Bucket=self.bucket, Prefix=prefix + "/"):
            for item in page.get("Contents", []):
                body = self.client.get_object(Bucket=self.bucket, Key=item["Key"])["Body"]
                found[item["Key"][len(prefix) + 1:]] = body.read()
        if "conversion.json" in found:
            record = json.loads(found["conversion.json"])
            assert record["arguments"].pop("converter") == "beam"
            found["conversion.json"] = record
        return found


@pytest.fixture
def store(s3_endpoint):
    return Store(s3_endpoint)


@pytest.fixture
def stored(data, store):
    """A dataset on the store (meta, CSV, images) and the same files here, for
    the engine. Failing rows; few test rows, so that some shards stay empty;
    and a class whose one training row fails, so that its statistics file is
    empty too."""
    data.add("fern", "a.jpg", True, jpeg_bytes(9, 7, seed=1))
    data.add("moss", "b.png", True, png_bytes(8, 6, seed=2, mode="P+transparency"))
    data.add("fern", "c.jpg", False, jpeg_bytes(6, 9, seed=3, mode="L"))
    data.add("reed", "d.JPG", True, b"not an image")  # reed's only training row
    data.add("moss", "gone.jpg", True)  # no such object
    data.add("fern", "e.png", True, png_bytes(5, 5, seed=5, mode="RGBA"))
    data.add("reed", "f.jpeg", False, jpeg_bytes(8, 8, seed=6, orientation=6))
    data.add("moss", "g.jpg", None, jpeg_bytes(4, 4, seed=7))  # in neither set
    for label in range(10, 19):
        data.add(("fern", "moss")[label % 2], f"r{label}.jpg", True,
                 jpeg_bytes(6 + label % 5, 5 + label % 3, seed=label))
    data.add("lost", "x.jpg", True, jpeg_bytes(4, 4, seed=99))  # class not in class_names
    class_names = ["reed", "moss", "fern"]
    data.meta_json, data.dataset_csv = data.files(class_names=class_names)
    for folder, _, names in os.walk(data.images):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as image:
                store.put("data/images/" + os.path.relpath(path, data.images), image.read())
    store.put("data/meta.json", json.dumps({"dataset_path": store.url("data/images"),
                                            "class_names": class_names}))
    with open(data.dataset_csv, "rb") as csv_file:
        store.put("data/dataset.csv", csv_file.read())
    data.store = store
    data.urls = [store.url("data/meta.json"), store.url("data/dataset.csv"), store.url("out")]
    data.reference = data.root / "reference"
    data.reference.mkdir()
    return data


def engine_output(data, num_shards, shuffle_seed):
    """What the engine returns and writes from the local copies, as the store
    holds it: the arguments naming the inputs aside."""
    result = engine.convert(data.meta_json, data.dataset_csv, str(data.reference),
                            num_shards=num_shards, shuffle_seed=shuffle_seed)
    written = {name: content for name, content in files(data.reference).items()
               if content is not None and name != ".conversion.lock"}
    record = written["conversion.json"]
    record["arguments"].update(meta_json=data.urls[0], dataset_csv=data.urls[1])
    # the dropped rows name the image where it lies
    where = (str(data.images), data.store.url("data/images"))
    for cause in record["rows_dropped"]["by_cause"]:
        for row in cause["first"]:
            if row["image"] is not None:
                row["image"] = row["image"].replace(*where)
            row["detail"] = row["detail"].replace(*where)
    rows = [json.loads(line) for line in written[layout.DROPPED_ROWS_FILE].splitlines()]
    for row in rows:
        row["image"] = row["image"] and row["image"].replace(*where)
        row["detail"] = row["detail"].replace(*where)
    written[layout.DROPPED_ROWS_FILE] = b"".join(
        json.dumps(row, ensure_ascii=False).encode() + b"\n" for row in rows)
    entry = next(entry for entry in record["files"] if entry["name"] == layout.DROPPED_ROWS_FILE)
    entry["bytes"] = len(written[layout.DROPPED_ROWS_FILE])
    entry["crc32c"] = f"{engine.crc32c(written[layout.DROPPED_ROWS_FILE]):08x}"
    result["dataset_path"] = data.store.url("data/images")
    result["tfrecord_path"] = data.urls[2]
    return result, written


class TestObjectStore:
    def test_command_line_replaces_an_earlier_run_and_checks_what_it_wrote(self, stored,
                                                                          capsys):
        # the earlier run (in worker threads: what it wrote is what counts here)
        beam.convert(*stored.urls, num_shards=7, workers=2,
                     beam_args=[*stored.store.beam_args, *THREADS])
        stored.store.put("out/statistics/gone.tfrecord", b"from an earlier run")
        expected, expected_files = engine_output(stored, 3, 0)
        status = main([*stored.urls, "--runner", "local", "--workers", "2", "--shards", "3",
                       "--", *stored.store.beam_args, "--block_size", "3"])
        captured = capsys.readouterr()
        assert status == 3, captured.err  # rows dropped, the output complete
        assert json.loads(captured.out) == expected
        assert stored.store.tree("out") == expected_files
        assert f"4 rows dropped, by reason (all listed in {stored.urls[2]}/dropped_rows.jsonl)" \
            in captured.err
        gone = stored.store.url('data/images/moss/gone.jpg')
        assert "cannot read image (FileNotFoundError): 1 row" in captured.err
        assert f"{gone}: [Errno 2] No such file or directory: '{gone}'" in captured.err
        assert "14 records stored (12 training, 2 test), 4 rows dropped" in captured.err

    def test_images_on_the_store_into_a_local_output(self, stored, capsys):
        # the command refuses a class of a local CSV missing from class_names
        meta = json.loads((stored.root / "meta.json").read_text())
        (stored.root / "meta.json").write_text(json.dumps(
            {**meta, "class_names": [*meta["class_names"], "lost"]}))
        _, expected_files = engine_output(stored, 4, 0)
        record = expected_files["conversion.json"]
        record["arguments"].update(meta_json=str(stored.root / "meta.json"),
                                   dataset_csv=stored.dataset_csv)
        meta = json.loads((stored.root / "meta.json").read_text())
        meta["dataset_path"] = stored.store.url("data/images")
        (stored.root / "meta.json").write_text(json.dumps(meta))
        status = main([str(stored.root / "meta.json"), stored.dataset_csv, str(stored.out),
                       "--runner", "local", "--workers", "2", "--", *stored.store.beam_args])
        captured = capsys.readouterr()
        assert status == 3, captured.err
        assert {name: content for name, content in files(stored.out).items()
                if content is not None and name != ".conversion.lock"} == expected_files

    def test_a_run_refused_for_its_input_leaves_the_earlier_record(self, stored):
        earlier = b"an earlier run's"
        stored.store.put("out/conversion.json", earlier)
        # a class name the output cannot hold, refused once the rows are staged
        stored.store.put("data/meta.json", json.dumps({"dataset_path": stored.store.url("data/images"),
                                                       "class_names": ["fern", "two\nlines"]}))
        with pytest.raises(ValueError, match="holds a control character"):
            beam.convert(*stored.urls, workers=2, beam_args=stored.store.beam_args)
        body = stored.store.client.get_object(Bucket=stored.store.bucket, Key="out/conversion.json")
        assert body["Body"].read() == earlier

    @pytest.mark.parametrize("damage, message", [
        (None, None),
        (lambda store: store.put("out/train-00001-of-00001.tfrecord", b"short"),
         "train-00001-of-00001.tfrecord holds 5 bytes, not the 20"),
        (lambda store: store.client.delete_object(Bucket=store.bucket,
                                                  Key="out/statistics/b.tfrecord"),
         "statistics/b.tfrecord is missing"),
        # as another run's file of the same size: found by its content
        (lambda store: store.put("out/train-00001-of-00001.tfrecord", b"u" * 20),
         "train-00001-of-00001.tfrecord has CRC-32C [0-9a-f]{8}, not the "),
        (lambda store: store.put_summed("out/statistics/b.tfrecord", b"z" * 7),
         "statistics/b.tfrecord has CRC-32C "),
    ], ids=["intact", "shrunk", "missing", "same-size-other-bytes",
            "other-bytes-with-the-stores-checksum"])
    def test_the_check_of_the_output_finds_a_file_that_differs(self, store, damage, message):
        from apache_beam.options.pipeline_options import PipelineOptions

        from tavro.data_feeder import layout

        beam.files.set_file_options(PipelineOptions(store.beam_args))
        contents = {"train-00001-of-00001.tfrecord": b"t" * 20, "test-00001-of-00001.tfrecord": b"",
                    "statistics/b.tfrecord": b"s" * 7}
        for name, content in contents.items():
            store.put(f"out/{name}", content)
        record = layout.completion_record(
            [{"name": name, "records": len(content) // 5, "bytes": len(content),
              "crc32c": f"{engine.crc32c(content, 0):08x}"} for name, content in contents.items()],
            arguments={}, label_map={"b": 0}, dropped_rows=[])
        store.put("out/conversion.json", layout.record_bytes(record))
        out = store.url("out")
        assert beam.read_store_completion(out) == record
        if damage is None:
            assert beam.check_store_output(out, record) == {"train": 4, "test": 0}
            return
        damage(store)
        with pytest.raises(ValueError, match=message):
            beam.check_store_output(out, record)


class TestObjectReads:
    """Reads of a block's images from the store, one failing as a flaky network may."""

    @pytest.fixture
    def images(self, stored, monkeypatch):
        from apache_beam.options.pipeline_options import PipelineOptions

        monkeypatch.setattr(beam.transforms, "READ_BACKOFF", 0)
        reader = beam.transforms.StoreImages(PipelineOptions(stored.store.beam_args))
        meta_info, rows, _ = engine.read_rows(stored.meta_json, stored.dataset_csv)
        meta_info["dataset_path"] = stored.store.url("data/images")
        stored.meta_info, stored.rows = meta_info, rows
        yield reader
        reader.close()

    def flaky(self, images, monkeypatch, path, failures):
        opens = []
        real_open = images._open

        def open_(target):
            if target == path:
                opens.append(target)
                if len(opens) <= failures:
                    raise ConnectionResetError("connection reset by peer")
            return real_open(target)

        monkeypatch.setattr(images, "_open", open_)
        return opens

    @pytest.mark.parametrize("failures, opens, kept", [
        (0, 1, True), (2, 3, True), (9, 3, False),
    ], ids=["clean", "two-transient-errors", "persistent-error"])
    def test_a_transient_read_error_is_retried_before_the_row_is_dropped(
            self, stored, images, monkeypatch, failures, opens, kept):
        path = stored.store.url("data/images/fern/a.jpg")
        tried = self.flaky(images, monkeypatch, path, failures)
        read = images.read_rows(stored.meta_info["dataset_path"], stored.rows)
        assert len(tried) == opens
        assert read[stored.store.url("data/images/moss/gone.jpg")] == errno.ENOENT
        outputs, dropped = engine.convert_block_bytes(stored.meta_info, stored.rows, read)
        reasons = {outcome[0]: layout.dropped_row_line(outcome) for outcome in dropped}
        if kept:
            assert read[path] == (stored.images / "fern" / "a.jpg").read_bytes()
            assert 0 not in reasons
        else:
            assert read[path] == errno.EIO
            assert reasons[0].endswith(f"cannot read image: OSError: [Errno 5] "
                                       f"Input/output error: '{path}'")

    def test_a_missing_object_is_not_read_again(self, stored, images, monkeypatch):
        path = stored.store.url("data/images/moss/gone.jpg")
        tried = self.flaky(images, monkeypatch, path, 0)
        assert images.read_rows(stored.meta_info["dataset_path"], stored.rows)[path] \
            == errno.ENOENT
        assert len(tried) == 1


class TestFromMemory:
    """convert_block_bytes stores the records that the same files give."""

    def test_bytes_and_errors_as_files_give_them(self, stored):
        meta_info, rows, _ = engine.read_rows(stored.meta_json, stored.dataset_csv)
        from_files = engine.convert_block(dict(meta_info), rows, num_shards=3)
        images = {}
        for _, annotation, image, *_ in rows:
            path = os.path.join(meta_info["dataset_path"], annotation, image)
            images[path] = open(path, "rb").read() if os.path.exists(path) else errno.ENOENT
        assert engine.convert_block_bytes(dict(meta_info), rows, images, num_shards=3) \
            == from_files
        del images[os.path.join(meta_info["dataset_path"], "moss", "gone.jpg")]
        assert engine.convert_block_bytes(dict(meta_info), rows, images, num_shards=3) \
            == from_files  # not given: missing

    @pytest.mark.parametrize("images, error", [
        ([], TypeError), ({"a": "text"}, TypeError), ({"a": 0}, ValueError),
        ({"a": True}, TypeError),
    ])
    def test_bad_images_are_refused(self, images, error):
        with pytest.raises(error):
            engine.convert_block_bytes({"dataset_path": "s3://b", "class_names": []}, [],
                                       images)


def test_an_object_store_dataset_needs_a_runner(data, capsys):
    data.add("fern", "a.jpg", True, jpeg_bytes())
    meta_json, dataset_csv = data.files(dataset_path="s3://bucket/images")
    assert main([meta_json, dataset_csv, str(data.out)]) == 1
    assert "is on an object store ('s3://bucket/images'): convert it with --runner" \
        in capsys.readouterr().err


class Proxy:
    """A relay on 127.0.0.1 to the store that stops answering, keeping its
    connections open, once a request names ``stop_on`` (or ``stop()`` is called)."""

    def __init__(self, endpoint, stop_on=None):
        import threading

        self._target = ("127.0.0.1", int(endpoint.rsplit(":", 1)[1]))
        self._stop_on = stop_on
        self.stopped = threading.Event()
        self._listener = socket.socket()
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(64)
        self.endpoint = f"http://127.0.0.1:{self._listener.getsockname()[1]}"
        self._sockets = [self._listener]
        threading.Thread(target=self._accept, daemon=True).start()

    def stop(self):
        self.stopped.set()

    def close(self):
        self.stopped.set()
        for sock in self._sockets:
            try:
                sock.close()
            except OSError:
                pass

    def _accept(self):
        import threading

        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            self._sockets.append(client)
            if self.stopped.is_set():
                continue  # connected, never answered
            server = socket.create_connection(self._target)
            self._sockets.append(server)
            for source, target in ((client, server), (server, client)):
                threading.Thread(target=self._pump, args=(source, target), daemon=True).start()

    def _pump(self, source, target):
        while True:
            try:
                data = source.recv(1 << 16)
            except OSError:
                return
            if self._stop_on is not None and self._stop_on in data:
                self.stopped.set()
            if not data or self.stopped.is_set():
                return  # what arrives from here on goes nowhere
            try:
                target.sendall(data)
            except OSError:
                return


def _workers_of(pid):
    """The SDK worker processes below ``pid``."""
    return {child for child in beam.local.descendants(pid) if _is_worker(child)}


_is_worker = beam.local.is_live_worker


def _wait_gone(pids, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        pids = {pid for pid in pids if _is_worker(pid)}
        if not pids:
            return set()
        time.sleep(0.2)
    return pids


class TestStoreChecksum:
    """An object checked by the CRC-32C the store keeps (the failure cases of a
    run on a store are in test_beam_stores, on both stores)."""

    def test_the_stores_own_checksum_is_used_without_reading_the_object(self, store,
                                                                         monkeypatch):
        from apache_beam.options.pipeline_options import PipelineOptions

        from tavro.data_feeder import objectstore

        body = b"framed records " * 1000
        s3 = objectstore.S3(PipelineOptions(store.beam_args))
        store.put("plain", body)
        assert s3.crc32c(store.url("plain")) == f"{engine.crc32c(body, 0):08x}"
        store.put_summed("summed", body)

        def no_download(**_):
            raise AssertionError("downloaded")

        monkeypatch.setattr(s3.client, "get_object", no_download)
        assert s3.crc32c(store.url("summed")) == f"{engine.crc32c(body, 0):08x}"
