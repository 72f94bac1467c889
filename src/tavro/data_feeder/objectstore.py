"""What the Beam pipeline needs of an object store beyond Beam's file systems:
a lock on an output, a watch that ends a run whose store stopped answering,
and a check of each written object by its CRC-32C.

Beam's own store clients retry a call for many minutes; every call made here
goes through a client with short time-outs and few attempts, and a run is
failed once its store has not answered for ``--store_timeout`` seconds.

The lock is the object ``.conversion.lock`` beside the output's files, created
only if absent (S3's ``If-None-Match: *``, GCS's ``ifGenerationMatch=0``). Its
holder rewrites it every few seconds, each time only if it is still the object
it wrote (``If-Match`` on its ETag, ``ifGenerationMatch`` on its generation).
A lock not rewritten for its expiry (twice the store time-out, by the store's
own clock) belonged to a run that crashed or lost its store: the next
run takes it over, again only if it is still that object, so that two runs
taking over one expired lock cannot both win.
"""

import base64
import json
import os
import socket
import threading
import time
import uuid

from tavro.data_feeder import layout

DEFAULT_STORE_TIMEOUT = 60.0
# the holder rewrites its lock this often (at most), which also probes the store
_REFRESH_INTERVAL = 5.0
_READ_CHUNK = 8 << 20


class StoreLostError(OSError):
    """An object store the run uses did not answer within the run's time-out."""


def scheme(path):
    return path.split("://", 1)[0] if "://" in path else None


def split_path(path):
    """(bucket, key) of ``scheme://bucket/key``."""
    bucket, _, key = path.split("://", 1)[1].partition("/")
    return bucket, key


def _status(error):
    response = getattr(error, "response", None) or {}
    return response.get("ResponseMetadata", {}).get("HTTPStatusCode")


class S3:
    """An S3 client from the pipeline's options (endpoint, credentials), each
    call bounded: a connection in ``timeout / 6`` seconds at most, each read
    of its answer in ``timeout / 3`` (10 s at most), two attempts."""

    def __init__(self, options, timeout=DEFAULT_STORE_TIMEOUT):
        import boto3
        from apache_beam.io.aws.clients import client_options
        from apache_beam.options.pipeline_options import S3Options
        from botocore.config import Config

        self.timeout = timeout
        config = Config(connect_timeout=max(1.0, min(10.0, timeout / 6)),
                        read_timeout=max(1.0, min(10.0, timeout / 3)),
                        retries={"total_max_attempts": 2, "mode": "standard"})
        self.client = boto3.session.Session().client(
            "s3", config=config, **client_options.get_client_kwargs(options, S3Options))

    def probe(self, bucket):
        self.client.head_bucket(Bucket=bucket)

    def create(self, path, body):
        """Put the object if none is there: its ETag, or None when one is."""
        bucket, key = split_path(path)
        try:
            return self.client.put_object(Bucket=bucket, Key=key, Body=body,
                                          IfNoneMatch="*")["ETag"]
        except Exception as error:
            if _status(error) in (409, 412):
                return None
            raise

    def replace(self, path, body, etag):
        """Overwrite the object if it is still the one with ``etag``: the new
        ETag, or None when it is not (or is gone)."""
        bucket, key = split_path(path)
        try:
            return self.client.put_object(Bucket=bucket, Key=key, Body=body,
                                          IfMatch=etag)["ETag"]
        except Exception as error:
            if _status(error) in (404, 409, 412):
                return None
            raise

    def read(self, path):
        """(body, ETag, age in seconds by the store's clock), or None without one."""
        bucket, key = split_path(path)
        try:
            response = self.client.get_object(Bucket=bucket, Key=key)
        except Exception as error:
            if _status(error) == 404:
                return None
            raise
        from email.utils import parsedate_to_datetime

        now = parsedate_to_datetime(response["ResponseMetadata"]["HTTPHeaders"]["date"])
        age = (now - response["LastModified"]).total_seconds()
        return response["Body"].read(), response["ETag"], age

    def delete(self, path, etag=None):
        bucket, key = split_path(path)
        extra = {"IfMatch": etag} if etag else {}
        try:
            self.client.delete_object(Bucket=bucket, Key=key, **extra)
        except Exception as error:
            if _status(error) not in (404, 412):
                raise

    def crc32c(self, path):
        """The object's CRC-32C as the record writes it (8 hex digits): the
        store's full-object checksum where it keeps one, else read back."""
        bucket, key = split_path(path)
        head = self.client.head_object(Bucket=bucket, Key=key, ChecksumMode="ENABLED")
        stored = head.get("ChecksumCRC32C")
        if stored and head.get("ChecksumType", "FULL_OBJECT") == "FULL_OBJECT":
            return base64.b64decode(stored).hex()
        from tavro.data_feeder import engine

        crc = 0
        body = self.client.get_object(Bucket=bucket, Key=key)["Body"]
        for chunk in iter(lambda: body.read(_READ_CHUNK), b""):
            crc = engine.crc32c(chunk, crc)
        return f"{crc:08x}"


class GCS:
    """A GCS client (Application Default Credentials; ``STORAGE_EMULATOR_HOST``
    names an emulator, reached anonymously), each call bounded as the S3 one's:
    a connection in ``timeout / 6`` seconds, each read in ``timeout / 3`` (10 s
    at most), no retry of its own (the watch and the lock's expiry are the
    retries). Conditional writes use the object's generation, ``0`` for none."""

    def __init__(self, options=None, timeout=DEFAULT_STORE_TIMEOUT):
        from google.cloud import storage

        project = None
        if options is not None:
            from apache_beam.options.pipeline_options import GoogleCloudOptions

            project = options.view_as(GoogleCloudOptions).project
        self.timeout = timeout
        self._timeouts = (max(1.0, min(10.0, timeout / 6)), max(1.0, min(10.0, timeout / 3)))
        self.client = storage.Client(project=project)

    def _blob(self, path):
        bucket, key = split_path(path)
        return self.client.bucket(bucket).blob(key)

    def _call(self, call, *args, **kwargs):
        return call(*args, timeout=self._timeouts, retry=None, **kwargs)

    def probe(self, bucket):
        self._call(self.client.bucket(bucket).reload)

    def _write(self, path, body, generation):
        from google.api_core import exceptions

        blob = self._blob(path)
        try:
            self._call(blob.upload_from_string, body, if_generation_match=generation)
        except (exceptions.PreconditionFailed, exceptions.NotFound, exceptions.Conflict):
            return None
        return str(blob.generation)

    def create(self, path, body):
        """Put the object if none is there: its generation, or None when one is."""
        return self._write(path, body, 0)

    def replace(self, path, body, generation):
        """Overwrite the object if it is still generation ``generation``: the
        new generation, or None when it is not (or is gone)."""
        return self._write(path, body, int(generation))

    def read(self, path):
        """(body, generation, age in seconds by the store's clock), or None
        without one."""
        from email.utils import parsedate_to_datetime

        from google.api_core import exceptions
        from google.cloud._helpers import _rfc3339_nanos_to_datetime

        bucket, key = split_path(path)
        base = self.client._connection.API_BASE_URL.rstrip("/")
        from urllib.parse import quote

        # the metadata by hand: the answer's Date is the store's clock
        response = self.client._http.get(
            f"{base}/storage/v1/b/{quote(bucket, safe='')}/o/{quote(key, safe='')}",
            timeout=self._timeouts)
        if response.status_code == 404:
            return None
        if response.status_code >= 400:
            raise exceptions.from_http_response(response)
        metadata = response.json()
        age = (parsedate_to_datetime(response.headers["date"]) -
               _rfc3339_nanos_to_datetime(metadata["updated"])).total_seconds()
        try:
            body = self._call(self._blob(path).download_as_bytes,
                              if_generation_match=int(metadata["generation"]))
        except (exceptions.NotFound, exceptions.PreconditionFailed):
            return None  # replaced or removed in between: read as the next look finds it
        return body, str(metadata["generation"]), age

    def delete(self, path, generation=None):
        from google.api_core import exceptions

        extra = {"if_generation_match": int(generation)} if generation else {}
        try:
            self._call(self._blob(path).delete, **extra)
        except (exceptions.NotFound, exceptions.PreconditionFailed):
            pass

    def crc32c(self, path):
        """The object's CRC-32C as the record writes it: GCS keeps one for
        every object, so nothing is downloaded."""
        blob = self._blob(path)
        self._call(blob.reload)
        return base64.b64decode(blob.crc32c).hex()


def client(path, options, timeout=DEFAULT_STORE_TIMEOUT):
    """The bounded client of ``path``'s store, or None where there is none here."""
    kind = {"s3": S3, "gs": GCS}.get(scheme(path))
    return kind(options, timeout) if kind is not None else None


class Lock:
    """The output's lock on its store (see the module's text)."""

    def __init__(self, store, out, expiry):
        self.store, self.expiry = store, expiry
        self.path = f"{out.rstrip('/')}/{layout.LOCK_FILE}"
        self.run = uuid.uuid4().hex
        self.etag = None
        # the watch renews from its own thread: a renew that lands after the
        # release read the ETag would leave the lock behind for its expiry
        self._mutex = threading.Lock()

    def _body(self):
        return json.dumps({"run": self.run, "host": socket.gethostname(), "pid": os.getpid(),
                           "expiry_seconds": self.expiry}).encode()

    def take(self):
        """Take the lock, or raise OutputBusyError naming its holder."""
        self.etag = self.store.create(self.path, self._body())
        if self.etag is not None:
            return
        held = self.store.read(self.path)
        if held is None:  # released in between
            self.etag = self.store.create(self.path, self._body())
            if self.etag is not None:
                return
            held = self.store.read(self.path) or (b"", None, 0.0)
        body, etag, age = held
        try:
            holder = json.loads(body)
            expiry = float(holder.get("expiry_seconds", self.expiry))
        except (ValueError, TypeError, AttributeError):
            holder, expiry = {}, self.expiry
        if etag is not None and age > expiry:
            self.etag = self.store.replace(self.path, self._body(), etag)
            if self.etag is not None:
                return
        who = f" (run on {holder.get('host')}, process {holder.get('pid')})" \
            if isinstance(holder, dict) and holder.get("host") else ""
        raise layout.OutputBusyError(
            f"another conversion is writing into {self.path.rsplit('/', 1)[0]}{who}: it "
            f"holds {self.path}, which expires {max(0, round(expiry - age))} s after its "
            "holder last renewed it")

    def renew(self):
        """Rewrite the lock; False when another run has taken it over. A
        released lock stays released."""
        with self._mutex:
            if self.etag is None:
                return True
            etag = self.store.replace(self.path, self._body(), self.etag)
            if etag is None:
                return False
            self.etag = etag
            return True

    def release(self):
        with self._mutex:
            if self.etag is not None:
                self.store.delete(self.path, self.etag)
                self.etag = None


class Watch:
    """Probes the run's stores from a thread of its own (renewing the lock is
    the output's probe); ``lost`` is set once one has not answered for the
    time-out, or the lock was taken over, and ``on_lost`` is called once.
    ``buckets`` are ``scheme://bucket`` roots, probed with ``stores[scheme]``."""

    def __init__(self, stores, timeout, lock=None, buckets=(), on_lost=None):
        self.stores, self.timeout, self.lock = stores, timeout, lock
        self.buckets = set(buckets)
        self.lost = None
        self.failing = False  # the last probe failed
        self._on_lost = on_lost
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="tavro-store-watch",
                                        daemon=True)

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()

    def _probe(self):
        if self.lock is not None and not self.lock.renew():
            raise layout.OutputBusyError(f"{self.lock.path} was taken over by another run")
        for root in sorted(self.buckets):
            self.stores[scheme(root)].probe(split_path(root)[0])

    def _run(self):
        interval = max(0.2, min(_REFRESH_INTERVAL, self.timeout / 6))
        answered, last_error = time.monotonic(), None
        while not self._stop.wait(interval):
            try:
                self._probe()
                answered, self.failing = time.monotonic(), False
            except layout.OutputBusyError as error:
                self._fail(str(error))
                return
            except Exception as error:  # a client's own kinds: kept for the message
                last_error, self.failing = error, True
            if time.monotonic() - answered > self.timeout and not self._stop.is_set():
                where = self.lock.path.rsplit("/", 1)[0] if self.lock else \
                    ", ".join(sorted(self.buckets))
                detail = " ".join(str(last_error).split()) if last_error else "no answer"
                self._fail(f"the object store of {where} did not answer for "
                           f"{self.timeout:g} s (--store_timeout); last error: {detail}")
                return

    def _fail(self, message):
        self.lost = message
        if self._on_lost is not None:
            self._on_lost(message)


def bounded(function, seconds, *args):
    """Run ``function(*args)`` on a thread of its own for at most ``seconds``:
    (True, result) or (False, the error or None when it took too long). Clean-up
    on a store that stopped answering must not hold the run's end."""
    outcome = {}

    def run():
        try:
            outcome["result"] = function(*args)
        except BaseException as error:  # reported to the caller
            outcome["error"] = error

    thread = threading.Thread(target=run, name="tavro-store-cleanup", daemon=True)
    thread.start()
    thread.join(seconds)
    if "result" in outcome:
        return True, outcome["result"]
    return False, outcome.get("error")
