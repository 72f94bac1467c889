"""The same object-store cases on both stores the pipeline knows: the local
S3-compatible server and a local GCS emulator, both on 127.0.0.1. The GCS
emulator is reached anonymously through ``STORAGE_EMULATOR_HOST``, with the
metadata server's address on a closed loopback port, so that no call leaves
the machine."""

import json
import os
import subprocess
import sys
import time
import uuid

import pytest

pytest.importorskip("apache_beam")
pytest.importorskip("boto3")
pytest.importorskip("moto.server")
try:  # the GCS cases need it, the S3 ones run without
    from google.cloud import storage
except ImportError:
    storage = None

from apache_beam.options.pipeline_options import PipelineOptions  # noqa: E402

from tavro.data_feeder import beam, layout, objectstore  # noqa: E402
from tavro.data_feeder.__main__ import main  # noqa: E402

from test_beam_s3 import (  # noqa: E402, F401
    Proxy, Store as S3Store, _free_port, _wait_gone, _workers_of, engine_output, s3_endpoint,
    stored)
from test_beam import THREADS  # noqa: E402
from test_shardsmith import data  # noqa: E402, F401

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture(scope="module")
def gcs_environment(tmp_path_factory):
    """A local GCS emulator, and this process's environment pointing every GCS
    client at it: (its URL, the MonkeyPatch that set the environment)."""
    for module in ("gcp_storage_emulator", "apache_beam.io.gcp.gcsio", "google.cloud.storage"):
        pytest.importorskip(module)
    log = tmp_path_factory.mktemp("gcs") / "server.log"
    port = _free_port()
    with open(log, "wb") as output:
        server = subprocess.Popen([sys.executable, os.path.join(HERE, "gcs_emulator.py"),
                                   str(port)], stdout=output, stderr=subprocess.STDOUT)
    endpoint = f"http://127.0.0.1:{port}"
    patch = pytest.MonkeyPatch()
    patch.setenv("STORAGE_EMULATOR_HOST", endpoint)
    # no credentials to find, and none looked for past the machine
    patch.delenv("GOOGLE_APPLICATION_CREDENTIALS", raising=False)
    patch.setenv("CLOUDSDK_CONFIG", str(tmp_path_factory.mktemp("gcloud")))
    closed = f"127.0.0.1:{_free_port()}"
    patch.setenv("GCE_METADATA_HOST", closed)
    patch.setenv("GCE_METADATA_IP", closed)
    patch.setenv("NO_GCE_CHECK", "True")
    deadline = time.monotonic() + 60
    try:
        while True:
            try:
                list(storage.Client(project="tavro").list_buckets(timeout=2))
                break
            except Exception:
                if server.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError(f"the GCS emulator did not start: {log.read_text()}")
                time.sleep(0.1)
        yield endpoint, patch
    finally:
        patch.undo()
        server.terminate()
        try:
            server.wait(10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


class GcsStore:
    """A bucket of its own on the emulator, as S3Store is on the S3 server."""

    scheme = "gs"
    image_request = b"data%2Fimages%2F"  # object names travel quoted

    def __init__(self, endpoint, environment):
        self.endpoint, self.environment = endpoint, environment
        self.client = storage.Client(project="tavro")
        self.bucket = f"tavro-{uuid.uuid4().hex[:12]}"
        self.client.create_bucket(self.bucket)
        self.beam_args = []

    def url(self, key):
        return f"gs://{self.bucket}/{key}"

    def put(self, key, body):
        self.client.bucket(self.bucket).blob(key).upload_from_string(body)

    def delete(self, key):
        self.client.bucket(self.bucket).blob(key).delete()

    def keys(self, prefix="out/"):
        return {blob.name for blob in self.client.list_blobs(self.bucket, prefix=prefix)}

    def tree(self, prefix):
        found = {blob.name[len(prefix) + 1:]: blob.download_as_bytes()
                 for blob in self.client.list_blobs(self.bucket, prefix=prefix + "/")}
        if "conversion.json" in found:
            record = json.loads(found["conversion.json"])
            assert record["arguments"].pop("converter") == "beam"
            found["conversion.json"] = record
        return found

    def through(self, proxy):
        """Beam options reaching the store through ``proxy`` instead."""
        self.environment.setenv("STORAGE_EMULATOR_HOST", proxy.endpoint)
        return self.beam_args


class S3(S3Store):
    scheme = "s3"
    image_request = b"/data/images/"

    def __init__(self, endpoint):
        super().__init__(endpoint)
        self.endpoint = endpoint

    def delete(self, key):
        self.client.delete_object(Bucket=self.bucket, Key=key)

    def keys(self, prefix="out/"):
        return {item["Key"] for page in self.client.get_paginator("list_objects_v2").paginate(
            Bucket=self.bucket, Prefix=prefix) for item in page.get("Contents", [])}

    def through(self, proxy):
        return [arg.replace(self.endpoint, proxy.endpoint) for arg in self.beam_args]


@pytest.fixture(params=["s3", "gcs"])
def store(request):
    if request.param == "s3":
        yield S3(request.getfixturevalue("s3_endpoint"))
        return
    endpoint, environment = request.getfixturevalue("gcs_environment")
    yield GcsStore(endpoint, environment)
    environment.setenv("STORAGE_EMULATOR_HOST", endpoint)  # a test may have pointed it away


def client_of(store, timeout=objectstore.DEFAULT_STORE_TIMEOUT):
    return objectstore.client(store.url(""), PipelineOptions(store.beam_args), timeout)


class TestBothStores:
    def test_the_output_is_the_engines_empty_objects_included(self, stored):
        expected, expected_files = engine_output(stored, 7, None)
        result = beam.convert(*stored.urls, num_shards=7, block_size=4, workers=2,
                              beam_args=stored.store.beam_args)
        assert result == expected
        written = stored.store.tree("out")
        assert sorted(written) == sorted(expected_files)  # no work, lock or temporary files
        for name, content in expected_files.items():
            assert written[name] == content, name
        assert written["statistics/reed.tfrecord"] == b""
        assert sum(content == b"" for name, content in written.items()
                   if name.startswith("test-")) >= 4
        assert {(cause["reason"], cause["cause"])
                for cause in written["conversion.json"]["rows_dropped"]["by_cause"]} >= {
            ("read", "FileNotFoundError"), ("undecodable", "ValueError"),
            ("class_missing", "KeyError")}
        record = beam.read_store_completion(stored.urls[2])
        assert beam.check_store_output(stored.urls[2], record) == {"train": 12, "test": 2}

    def test_an_object_changed_after_the_run_fails_the_check(self, stored):
        beam.convert(*stored.urls, num_shards=2, workers=1,
                     beam_args=[*stored.store.beam_args, *THREADS])
        record = beam.read_store_completion(stored.urls[2])
        entry = max(record["files"], key=lambda entry: entry["bytes"])
        key = f"out/{entry['name']}"
        changed = bytes(byte ^ 0x5A for byte in stored.store.tree("out")[entry["name"]])
        stored.store.put(key, changed)  # same size
        with pytest.raises(ValueError, match=f"{entry['name']} has CRC-32C [0-9a-f]{{8}}, "
                                             f"not the {entry['crc32c']} "):
            beam.check_store_output(stored.urls[2], record)
        status = main([*stored.urls, "--runner", "local", "--workers", "1", "--shards", "2",
                       "--", *stored.store.beam_args])
        assert status == 3  # a run puts it right
        record = beam.read_store_completion(stored.urls[2])
        assert beam.check_store_output(stored.urls[2], record) == {"train": 12, "test": 2}

    @pytest.mark.parametrize("missing", ["meta", "csv"])
    def test_a_missing_input_leaves_the_earlier_record(self, stored, missing, capsys):
        beam.convert(*stored.urls, num_shards=2, workers=1,
                     beam_args=[*stored.store.beam_args, *THREADS])
        earlier = stored.store.tree("out")
        urls = list(stored.urls)
        urls[0 if missing == "meta" else 1] = stored.store.url("data/NO_SUCH")
        status = main([*urls, "--runner", "local", "--workers", "1", "--",
                       *stored.store.beam_args])
        assert status == 1
        assert "NO_SUCH" in capsys.readouterr().err
        assert stored.store.tree("out") == earlier
        assert not any(".beam-" in key for key in stored.store.keys())

    def test_a_failed_run_leaves_no_staging_and_removes_a_crashed_ones(self, stored):
        stored.store.put("out/.beam-0123abcd/rows.staged", b"a crashed run's rows")
        stored.store.put("out/.beam-0123abcd/part-00000000-0123", b"its part")
        stored.store.put("out/train-00001-of-00002.tfrecord.tmp-0123", b"its unfinished join")
        stored.store.put("out/statistics/fern.tfrecord.tmp-0123", b"another")
        # a class name the output cannot hold, refused once the rows are staged
        stored.store.put("data/meta.json", json.dumps({"dataset_path": stored.store.url("data/images"),
                                                       "class_names": ["fern", "two\nlines"]}))
        with pytest.raises(ValueError, match="holds a control character"):
            beam.convert(*stored.urls, workers=2, block_size=1,
                         beam_args=stored.store.beam_args)
        left = stored.store.keys()
        assert not any(".beam-" in key or ".tmp-" in key or key.endswith(".lock")
                       for key in left), left

    def test_a_second_run_is_refused_while_the_lock_is_held(self, stored, capsys):
        first = objectstore.Lock(client_of(stored.store), stored.urls[2], 60)
        first.take()
        status = main([*stored.urls, "--runner", "local", "--workers", "1", "--",
                       *stored.store.beam_args])
        err = capsys.readouterr().err
        assert status == 1
        assert f"another conversion is writing into {stored.urls[2]}" in err
        assert len(err.strip().splitlines()) == 1
        assert stored.store.keys() == {"out/.conversion.lock"}
        with pytest.raises(layout.OutputBusyError):
            beam.convert(*stored.urls, workers=1, beam_args=stored.store.beam_args)
        assert first.renew()  # still the first run's
        first.release()
        beam.convert(*stored.urls, workers=1, beam_args=[*stored.store.beam_args, *THREADS])
        assert "conversion.json" in stored.store.tree("out")
        assert "out/.conversion.lock" not in stored.store.keys()

    def test_an_expired_lock_is_taken_over_once(self, stored):
        store = client_of(stored.store)
        crashed = objectstore.Lock(store, stored.urls[2], 1)
        crashed.take()
        stale = crashed.etag
        time.sleep(2.5)  # the store's clock counts whole seconds
        second = objectstore.Lock(store, stored.urls[2], 60)
        second.take()
        assert not crashed.renew()  # the crashed run learns it lost the lock
        # a third that read the expired lock before the second took it cannot take it
        assert store.replace(second.path, b"third", stale) is None
        with pytest.raises(layout.OutputBusyError):
            objectstore.Lock(store, stored.urls[2], 60).take()
        crashed.release()  # not its lock any more: left alone
        assert second.renew()
        second.release()
        objectstore.Lock(store, stored.urls[2], 1).take()  # left to expire
        time.sleep(2.5)
        beam.convert(*stored.urls, workers=1, beam_args=[*stored.store.beam_args, *THREADS])
        assert "conversion.json" in stored.store.tree("out")
        assert "out/.conversion.lock" not in stored.store.keys()

    def test_a_store_that_stops_answering_fails_the_run_in_time(self, stored):
        proxy = Proxy(stored.store.endpoint, stored.store.image_request)
        try:
            args = stored.store.through(proxy)
            start = time.monotonic()
            with pytest.raises(objectstore.StoreLostError) as raised:
                beam.convert(*stored.urls, workers=2, block_size=4,
                             beam_args=[*args, "--store_timeout", "4"])
            seconds = time.monotonic() - start
        finally:
            proxy.close()
        assert proxy.stopped.is_set()
        message = str(raised.value)
        assert f"the object store of {stored.urls[2]} did not answer for 4 s" in message
        assert "\n" not in message
        assert seconds < 4 + 20, seconds
        assert _wait_gone(_workers_of(os.getpid()), 5) == set()


def test_gcs_checks_an_object_by_its_own_crc32c_without_reading_it(gcs_environment,
                                                                   monkeypatch):
    from tavro.data_feeder import engine

    store = GcsStore(*gcs_environment)
    client = client_of(store)
    for key, body in (("empty", b""), ("some", b"framed records " * 1000)):
        store.put(key, body)
        monkeypatch.setattr(storage.Blob, "download_as_bytes",
                            lambda *_, **__: pytest.fail("downloaded"))
        assert client.crc32c(store.url(key)) == f"{engine.crc32c(body, 0):08x}"
        monkeypatch.undo()


@pytest.mark.parametrize("how", ["SIGINT", "SIGKILL"])
def test_the_launcher_ends_at_once_on_a_lost_store_and_leaves_no_worker(stored, tmp_path,
                                                                        how):
    import signal

    proxy = Proxy(stored.store.endpoint, stored.store.image_request)
    args = stored.store.through(proxy)
    log = open(tmp_path / "launcher.log", "wb")
    launcher = subprocess.Popen(
        [sys.executable, "-m", "tavro.data_feeder", *stored.urls, "--runner", "local",
         "--workers", "2", "--", *args, "--block_size", "4", "--store_timeout", "600"],
        stdout=log, stderr=subprocess.STDOUT, cwd=tmp_path)
    try:
        assert proxy.stopped.wait(120), (tmp_path / "launcher.log").read_text()
        time.sleep(1)
        workers = _workers_of(launcher.pid)
        assert workers
        start = time.monotonic()
        launcher.send_signal(getattr(signal, how))
        status = launcher.wait(30)
        seconds = time.monotonic() - start
        assert _wait_gone(workers, 5) == set()
    finally:
        if launcher.poll() is None:
            launcher.kill()
            launcher.wait()
        log.close()
        proxy.close()
    if how == "SIGINT":
        assert status == 130, (tmp_path / "launcher.log").read_text()
        assert seconds < 8, seconds
        assert "interrupted" in (tmp_path / "launcher.log").read_text()
