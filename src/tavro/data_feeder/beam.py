"""Convert a dataset with an Apache Beam pipeline, to the engine's very files.

    convert(meta_json, dataset_csv, out_path, *, num_shards=4, block_size=None,
            runner="local", workers=None, beam_args=(), shuffle_seed=None)

The launching process reads the meta file and the dataset CSV and stages the
selected rows in one file; the pipeline converts blocks of consecutive rows
with the engine's per-row core, each block into one part file (the records of
every output it touches, one output after another), and then joins each
output from its byte ranges of the part files in block order. A
TFRecord file is a plain sequence of framed records, so each shard and
statistics file comes out byte-identical to what ``engine.convert`` writes for
the same input and ``num_shards``. With ``shuffle_seed`` the launcher stages the
rows in the engine's seeded order (``engine.stage_rows`` computes it), so the
files are those of ``engine.convert`` with the same seed. The launcher streams
the rows from the CSV to the staged file without holding them and never opens
an image.

``runner="local"`` runs the pipeline on this machine with ``workers`` worker
processes (default: half the usable cores) and downloads nothing;
``runner="dask"`` runs it with Beam's Dask runner on the scheduler that
``--dask_client_address`` names among ``beam_args``, or else on a local Dask
cluster of ``workers`` processes started and closed by the run; any other
runner name (DataflowRunner, FlinkRunner, SparkRunner, ...) is handed to Beam
with ``beam_args``, the runner's own options, unchanged. The block size
(default ``DEFAULT_BLOCK_SIZE`` rows) can also come from ``beam_args`` as
``--block_size N``, and the threads converting each block as
``--block_workers N`` (default 1).

The dropped rows of a block, as values, go to a part file of their own that
travels with the block's results to the join, which lists those of the
attempts the runner kept; the launcher then streams them, in block order, into
the dropped-rows file (the engine's, byte for byte), logging each once, and the
engine's summary of each pass, on every runner.

A local output folder gets the engine's commit protocol (``layout.Staging``):
the lock, every file written under ``.incomplete/`` and renamed into place once
the pipeline has succeeded, and the completion record ``conversion.json``
(naming the same files with the same counts and checksums as the engine's)
written last. An object-store output has no lock; its earlier completion
record is removed first, each file appears whole under its final name, and
the same completion record is written last (``read_store_completion`` and
``check_store_output`` read it back).

Paths go through Beam's file systems, so ``gs://`` or ``s3://`` inputs and
outputs work where the matching Beam extra is installed; the file systems take
their options from ``beam_args`` before the launcher's first read, and the
workers from the pipeline. Image files under a local ``dataset_path`` are read
by the engine's core from the local file system of the worker (on a cluster, a
directory every worker sees); under an object-store ``dataset_path`` the
workers read each block's images and the core converts them from memory
(``engine.convert_block_bytes``), to the same records.
"""

import contextlib
import errno
import hashlib
import importlib.util
import io
import inspect
import json
import logging
import os
import shutil
import signal
import sys
import tempfile
import threading
import time
import uuid

import apache_beam as beam
from apache_beam.io.filesystem import CompressionTypes
from apache_beam.io.filesystems import FileSystems
from apache_beam.metrics import Metrics
from apache_beam.options.pipeline_options import PipelineOptions
from apache_beam.runners.runner import PipelineResult, PipelineState

from tavro.data_feeder import layout, naming, objectstore

__all__ = ["DEFAULT_BLOCK_SIZE", "ConversionOptions", "convert", "pipeline_options"]

DEFAULT_BLOCK_SIZE = 1000
METRICS_NAMESPACE = "tavro.data_feeder"

_LOGGER = logging.getLogger(__name__)
_COPY_CHUNK = 8 << 20
# the local runner's worker processes, by their command line
_WORKER_MODULE = b"apache_beam.runners.worker.sdk_worker_main"
_WATCH_INTERVAL = 0.2
# Workers also end, one after another, when a finished pipeline shuts them
# down; a run still going this long after the last one ended lost it.
_LOST_WORKER_GRACE = 3.0
# Stopping the workers at the end takes well under a second each; one that has
# not ended by then never will (seen after a failed bundle), and is killed.
_SHUTDOWN_GRACE = 10.0


class WorkerLostError(RuntimeError):
    """A worker process of the local runner ended while the pipeline ran."""


class ConversionOptions(PipelineOptions):
    """The pipeline's own option, given among the Beam options."""

    @classmethod
    def _add_argparse_args(cls, parser):
        parser.add_argument("--block_size", type=int, default=None,
                            help="rows converted per block (default "
                                 f"{DEFAULT_BLOCK_SIZE})")
        parser.add_argument("--block_workers", type=int, default=1,
                            help="threads converting each block beside the one that "
                                 "feeds them (default 1: the runners here run one block "
                                 "per worker process at a time)")
        parser.add_argument("--store_timeout", type=float, default=None,
                            help="seconds an object store the run uses may go without "
                                 "answering before the run fails (default "
                                 f"{objectstore.DEFAULT_STORE_TIMEOUT:g}); an output's "
                                 "lock there expires after twice that")


# --- paths -----------------------------------------------------------------------

def _is_local(path):
    return FileSystems.get_scheme(path) is None


def _output_path(out_path, name):
    # output names use "/" (statistics/<class>.tfrecord) on every file system
    return FileSystems.join(out_path, *name.split("/"))


# The pipeline's options, for the S3 clients below (None: Beam's own calls).
_FILE_OPTIONS = None
_THREAD = threading.local()


def _set_file_options(file_options):
    """Give this process's file systems the pipeline's options (an object store's
    endpoint and credentials): a local runner's worker process starts without."""
    global _FILE_OPTIONS
    if file_options is not None:
        FileSystems.set_options(file_options)
        _FILE_OPTIONS = file_options
    _anonymous_on_gcs_emulator()


def _anonymous_on_gcs_emulator():
    """With ``STORAGE_EMULATOR_HOST`` set, GCS calls go to that emulator with no
    credentials, as GCS's own client library makes them there. Beam's GCS file
    system would first look for credentials in every process, retrying for
    about 30 s when there are none (an emulator needs none)."""
    if not os.environ.get("STORAGE_EMULATOR_HOST"):
        return
    try:
        from apache_beam.internal.gcp import auth
    except ImportError:
        return
    cache = getattr(auth, "_Credentials", None)
    if cache is None or not hasattr(cache, "_credentials_init"):
        return  # another Beam: it looks for credentials as it does
    with cache._credentials_lock:
        if not cache._credentials_init:
            cache._credentials, cache._credentials_init = None, True


def _s3(file_options):
    """Beam's S3 I/O with a client for this thread. Beam's S3 file system makes a
    client for every call, which takes about 0.1 s (mostly loading the service's
    description): more than reading a small image or a part file."""
    cached = getattr(_THREAD, "s3", None)
    if cached is None or cached[0] is not file_options:
        from apache_beam.io.aws import s3io

        cached = _THREAD.s3 = (file_options, s3io.S3IO(options=file_options))
    return cached[1]


def _on_s3(path, file_options):
    return file_options is not None and FileSystems.get_scheme(path) == "s3"


def _open_raw(path, file_options=None):
    file_options = file_options or _FILE_OPTIONS
    if _on_s3(path, file_options):
        return _s3(file_options).open(path, "rb")
    return FileSystems.open(path, compression_type=CompressionTypes.UNCOMPRESSED)


def _create_raw(path):
    if _on_s3(path, _FILE_OPTIONS):
        return _s3(_FILE_OPTIONS).open(path, "wb")
    return FileSystems.create(path, compression_type=CompressionTypes.UNCOMPRESSED)


def _rename(source, destination):
    if _on_s3(source, _FILE_OPTIONS):
        _s3(_FILE_OPTIONS).rename(source, destination)
    else:
        FileSystems.rename([source], [destination])


# Object stores on which a written object appears whole, or not at all, once
# its upload completes: written under its final name, with no rename (a copy
# of the whole object there).
_WHOLE_OBJECT_SCHEMES = ("s3", "gs")


def _writes_whole(path):
    return FileSystems.get_scheme(path) in _WHOLE_OBJECT_SCHEMES


def _create_empty(path):
    """An empty file at ``path``: Beam's S3 writer cannot create one (a multipart
    upload of no part), so there the object is put in one request."""
    if FileSystems.get_scheme(path) == "s3":
        from apache_beam.io.aws import s3io

        bucket, key = s3io.parse_s3_path(path)
        _s3(_FILE_OPTIONS).client.client.put_object(Bucket=bucket, Key=key, Body=b"")
        return
    with _create_raw(path):
        pass


@contextlib.contextmanager
def _source(source, text=False):
    """An input as a file object: an open one as it is, a path through Beam."""
    if hasattr(source, "read"):
        yield source
        return
    with _open_raw(os.fspath(source)) as raw:
        yield io.TextIOWrapper(raw, "utf-8") if text else raw


def _remove_work_dir(work_dir):
    """Removes the work directory and its part files in bulk: one tree removal on
    a local disk; on an object store, a listing and batched deletes (a list of
    paths would cost a lookup and a delete request each there)."""
    try:
        if _is_local(work_dir):
            if os.path.lexists(work_dir):
                shutil.rmtree(work_dir)
        elif FileSystems.match([FileSystems.join(work_dir, "*")])[0].metadata_list:
            FileSystems.delete([FileSystems.join(work_dir, "")])
    except Exception as error:  # a failed clean-up must not hide the result
        _LOGGER.warning("could not remove the work directory %s: %s", work_dir, error)


# --- staging -----------------------------------------------------------------------

class _LazyFile:
    """A file created at its first write: a run with no row leaves no empty
    object behind (an object store's writer may refuse one)."""

    def __init__(self, path):
        self._path = path
        self._handle = None

    def write(self, data):
        if self._handle is None:
            self._handle = _create_raw(self._path)
        self._handle.write(data)

    def close(self):
        if self._handle is not None:
            self._handle.close()


def _stage_rows(meta_json, dataset_csv, rows_path, block_size, shuffle_seed=None):
    """Stream the selected rows from the CSV into ``rows_path``, a block at a time.

    Returns (meta_info, [(block, start, end), ...], unselected labels); the rows
    are never held here (``engine.stage_rows``), shuffled ones neither (a local
    scratch file and eight bytes a row).
    """
    from tavro.data_feeder import engine

    staged = _LazyFile(rows_path)
    try:
        with _source(meta_json, text=True) as meta_file, _source(dataset_csv) as csv_file:
            return engine.stage_rows(meta_file, csv_file, staged.write, block_size,
                                     shuffle_seed=shuffle_seed)
    finally:
        staged.close()


def _read_block(rows_path, start, end):
    with _open_raw(rows_path) as staged:
        staged.seek(start)
        data = staged.read(end - start)
    if len(data) != end - start:
        raise IOError(f"staged rows in {rows_path} end before byte {end}")
    # a shuffled row carries its place among its split's rows
    from tavro.data_feeder import engine

    return engine.staged_rows(data)


# --- pipeline steps -----------------------------------------------------------------

# A read that failed with one of these may work when tried again (a network
# file system, a busy disk); a missing or forbidden file will not.
_TRANSIENT_READ = frozenset({"OSError", "TimeoutError", "BlockingIOError", "InterruptedError",
                             "ConnectionError", "ConnectionResetError"})
_READ_ATTEMPTS = 3
_READ_BACKOFF = 0.2  # seconds before the first retry, doubled for each next


def _write_committed(path, *chunks):
    """Write the chunks under a name of their own, then rename that to ``path``:
    a reader of ``path`` sees all of it or nothing, whoever wrote it last. On an
    object store that shows an object only once it is whole, they go straight
    to ``path``: a part under a name no other attempt uses, or a small file
    uploaded in one request."""
    if _writes_whole(path):
        if not any(chunks):
            _create_empty(path)
            return
        with _create_raw(path) as handle:
            for chunk in chunks:
                handle.write(chunk)
        return
    temporary = f"{path}.tmp-{uuid.uuid4().hex}"
    with _create_raw(temporary) as handle:
        for chunk in chunks:
            handle.write(chunk)
    try:
        _rename(temporary, path)
    except Exception:
        with contextlib.suppress(Exception):
            FileSystems.delete([temporary])
        raise


# Reads that tell the object is not to be had, and the errno of each; any
# other failure may pass when tried again.
_FINAL_READ_ERRORS = ((FileNotFoundError, errno.ENOENT), (PermissionError, errno.EACCES),
                      (IsADirectoryError, errno.EISDIR))
_FINAL_STATUS = {403: errno.EACCES, 404: errno.ENOENT}
_READING_THREADS = 8


def _read_errno(error):
    """(errno, final) of a failed object read."""
    for kind, number in _FINAL_READ_ERRORS:
        if isinstance(error, kind):
            return number, True
    status = getattr(error, "code", None)  # Beam's S3 client gives the HTTP status
    if status in _FINAL_STATUS:
        return _FINAL_STATUS[status], True
    number = getattr(error, "errno", None)
    return (number if isinstance(number, int) and number > 0 else errno.EIO), False


def _leaves_root(*names):
    """Whether names joined under a root lead out of it by their letters (the
    engine's rule): an absolute name, or a ".." component."""
    return any(name.startswith("/") or ".." in name.split("/") for name in names)


class _StoreImages:
    """Reads a block's images from an object store, several at once, each
    failed read tried again (with back-off) unless it cannot pass."""

    def __init__(self, file_options):
        self._file_options = file_options
        self._pool = None

    def _open(self, path):
        return _open_raw(path, self._file_options)

    def read(self, path):
        """The object's bytes, or the errno of a read that failed."""
        for attempt in range(_READ_ATTEMPTS):
            try:
                with self._open(path) as handle:
                    return handle.read()
            except Exception as error:  # an object store's client raises its own kinds
                number, final = _read_errno(error)
                if final or attempt + 1 == _READ_ATTEMPTS:
                    return number
                _LOGGER.info("retrying the read of %s after: %s", path, error)
                time.sleep(_READ_BACKOFF * 2 ** attempt)

    def read_rows(self, dataset_path, rows, follow_outside_links=False):
        """{image path: bytes or errno} of the rows, by the path the engine joins;
        a row whose names lead out of ``dataset_path`` is the engine's to drop, unread."""
        paths = sorted({os.path.join(dataset_path, annotation, image)
                        for _, annotation, image, *_ in rows
                        if isinstance(annotation, str) and isinstance(image, str)
                        and (follow_outside_links or not _leaves_root(annotation, image))})
        if self._pool is None:
            import concurrent.futures

            self._pool = concurrent.futures.ThreadPoolExecutor(_READING_THREADS)
        return dict(zip(paths, self._pool.map(self.read, paths)))

    def close(self):
        if self._pool is not None:
            self._pool.shutdown()
            self._pool = None


def _on_object_store(meta_info):
    dataset_path = meta_info.get("dataset_path")
    return isinstance(dataset_path, str) and FileSystems.get_scheme(dataset_path) is not None


class _ConvertBlock(beam.DoFn):
    """One block of rows into one part file, its outputs' records one after another.

    Emits (output name, (block, part path or None, offset, records, bytes)) for
    each output the block touches and, for the dropped rows, ("", (block,
    ...)). One file a block, not one an output, keeps
    the files to create and delete to the number of blocks. A block's dropped
    rows go to a part of their own, (row, image, reason, cause, detail) as one
    JSON list a line, emitted as ("", (block, part path, count)). Each attempt at a
    block writes its part under a name of its own, so a retried, speculative
    or zombie attempt never touches the part that another attempt emitted; the
    runner passes on the elements of one attempt only. Images on an object
    store are read here, through Beam's file systems (``file_options`` gives
    their clients), and converted from memory.
    """

    def __init__(self, meta_info, rows_path, work_dir, num_shards, image_options,
                 file_options=None):
        self._meta_info = meta_info
        self._rows_path = rows_path
        self._work_dir = work_dir
        self._num_shards = num_shards
        self._image_options = image_options
        self._file_options = file_options
        self._rows = Metrics.counter(METRICS_NAMESPACE, "rows")
        self._dropped = Metrics.counter(METRICS_NAMESPACE, "dropped_rows")
        self._retried = Metrics.counter(METRICS_NAMESPACE, "retried_reads")

    def setup(self):
        from tavro.data_feeder import engine

        self._engine = engine
        _set_file_options(self._file_options)
        _end_with_launcher()
        self._store = _StoreImages(self._file_options) if _on_object_store(self._meta_info) \
            else None

    def teardown(self):
        if getattr(self, "_store", None) is not None:
            self._store.close()

    def _convert(self, rows):
        """convert_block, again while rows fail with a read error that may pass;
        for an object store's images, convert_block_bytes on what was read."""
        if self._store is not None:
            # each read is tried again by itself
            images = self._store.read_rows(self._meta_info["dataset_path"], rows,
                                           self._image_options.get("follow_outside_links"))
            return self._engine.convert_block_bytes(self._meta_info, rows, images,
                                                    num_shards=self._num_shards,
                                                    **self._image_options)
        for attempt in range(_READ_ATTEMPTS):
            outputs, dropped = self._engine.convert_block(self._meta_info, rows,
                                                          num_shards=self._num_shards,
                                                          **self._image_options)
            transient = [outcome for outcome in dropped
                         if outcome[2] == "read" and outcome[3] in _TRANSIENT_READ]
            if not transient or attempt + 1 == _READ_ATTEMPTS:
                return outputs, dropped
            # the whole block again: its outputs keep the rows' order
            self._retried.inc(len(transient))
            _LOGGER.info("retrying a block after %d read error(s), first: %s",
                         len(transient), layout.dropped_row_line(transient[0]))
            time.sleep(_READ_BACKOFF * 2 ** attempt)

    def process(self, block_range):
        block, start, end = block_range
        rows = _read_block(self._rows_path, start, end)
        outputs, dropped = self._convert(rows)
        self._rows.inc(len(rows))
        # the launcher reports the rows of the attempt that is kept, once each
        for outcome in dropped:
            _LOGGER.info("%s", layout.dropped_row_line(outcome))
        self._dropped.inc(len(dropped))
        names = sorted(outputs)
        part = None
        if any(outputs.values()):
            part = FileSystems.join(self._work_dir,
                                    f"part-{block:08d}-{uuid.uuid4().hex[:16]}")
            _write_committed(part, *(outputs[name] for name in names))
        offset = 0
        for name in names:
            data = outputs[name]
            yield name, (block, part if data else None, offset,
                         self._engine.scan_records(name, data=data), len(data))
            offset += len(data)
        if dropped:
            rows = FileSystems.join(self._work_dir,
                                    f"dropped-{block:08d}-{uuid.uuid4().hex[:16]}.jsonl")
            _write_committed(rows, "".join(json.dumps(list(outcome)) + "\n"
                                           for outcome in dropped).encode())
            yield "", (block, rows, len(dropped))


class _JoinParts(beam.DoFn):
    """Writes one output file: its ranges of the part files in block order, or an empty file.

    Its completion-record entry (records, bytes, CRC-32C) goes to the work
    directory, for the launcher to commit. The parts of the dropped rows (key
    "") are listed there too, in block order.
    """

    def __init__(self, out_path, work_dir, file_options=None):
        self._out_path = out_path
        self._work_dir = work_dir
        self._file_options = file_options

    def setup(self):
        from tavro.data_feeder import engine

        self._engine = engine
        _set_file_options(self._file_options)
        _end_with_launcher()

    def process(self, element):
        name, parts = element
        # one part per block, should a runner ever pass on two attempts' elements
        by_block = {part[0]: part for part in parts if part[1] is not None}
        if name == "":
            dropped = [by_block[block][1] for block in sorted(by_block)]
            _write_committed(FileSystems.join(self._work_dir, "dropped.json"),
                             json.dumps(dropped).encode())
            return
        parts = [by_block[block] for block in sorted(by_block)]
        output = _output_path(self._out_path, name)
        size, crc = 0, 0
        if not parts and _writes_whole(output):
            _create_empty(output)
        else:
            size, crc = self._join(output, parts)
        entry = {"name": name, "records": sum(records for _, _, _, records, _ in parts),
                 "bytes": size, "crc32c": f"{crc:08x}"}
        digest = hashlib.sha256(name.encode()).hexdigest()[:32]
        _write_committed(FileSystems.join(self._work_dir, f"entry-{digest}.json"),
                         json.dumps(entry).encode())
        yield name

    def _join(self, output, parts):
        """Writes the parts' ranges to ``output``; returns (bytes, CRC-32C).

        Under a name of its own first, also on an object store: a writer that
        fails there still completes the object with what it has."""
        temporary = f"{output}.tmp-{uuid.uuid4().hex}"
        size, crc = 0, 0
        try:
            with _create_raw(temporary) as handle:
                for _, part, offset, _, expected in parts:
                    written = 0
                    with _open_raw(part) as piece:
                        piece.seek(offset)
                        while written < expected:
                            chunk = piece.read(min(_COPY_CHUNK, expected - written))
                            if not chunk:
                                raise IOError(f"part file {part} ends before byte "
                                              f"{offset + expected}, which its block wrote")
                            handle.write(chunk)
                            written += len(chunk)
                            crc = self._engine.crc32c(chunk, crc)
                    size += written
            _rename(temporary, output)
        except Exception:
            with contextlib.suppress(Exception):
                FileSystems.delete([temporary])
            raise
        return size, crc


@contextlib.contextmanager
def _workers_import_installed_package():
    """Keep the working directory off the local worker processes' import path.

    They start as `python -m ...`, which would put the working directory first,
    and a source checkout there lacks the compiled modules.
    """
    previous = os.environ.get("PYTHONSAFEPATH")
    os.environ["PYTHONSAFEPATH"] = "1"
    try:
        yield
    finally:
        if previous is None:
            del os.environ["PYTHONSAFEPATH"]
        else:
            os.environ["PYTHONSAFEPATH"] = previous


def _descendants(pid):
    """The process ids below ``pid`` (children, their children, ...)."""
    found, pending = [], [pid]
    while pending:
        parent = pending.pop()
        try:
            tasks = os.listdir(f"/proc/{parent}/task")
        except OSError:
            continue
        for task in tasks:
            try:
                with open(f"/proc/{parent}/task/{task}/children", "rb") as handle:
                    children = [int(child) for child in handle.read().split()]
            except OSError:
                continue
            found += children
            pending += children
    return found


def _is_live_worker(pid):
    """Whether ``pid`` is a live SDK worker process (not a zombie, not its shell)."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as handle:
            command = handle.read()
        with open(f"/proc/{pid}/stat", "rb") as handle:
            state = handle.read().rpartition(b")")[2].split()[0]
    except OSError:
        return False
    return _WORKER_MODULE in command and state not in (b"Z", b"X")


def _local_workers():
    """The live SDK worker processes this process started, by process id."""
    return {pid for pid in _descendants(os.getpid()) if _is_live_worker(pid)}


def _shutting_down(thread):
    """Whether the pipeline's thread is stopping the runner's workers."""
    frame = sys._current_frames().get(thread.ident)
    while frame is not None:
        if frame.f_code.co_name == "close_all" and "worker_handlers" in frame.f_code.co_filename:
            return True
        frame = frame.f_back
    return False


def _quiet_lost_worker_threads(previous=threading.excepthook):
    """Beam's thread that waited on a lost worker raises as it ends; the run
    reports the loss in one line instead."""
    def hook(args):
        name = args.thread.name if args.thread is not None else None
        if name == "run_worker" and "Worker subprocess exited" in str(args.exc_value):
            return
        # the reads of a lost worker's streams end with the stream
        if name in ("beam_control_read", "read_grpc_client_inputs") and \
                type(args.exc_value).__module__.startswith("grpc"):
            return
        previous(args)

    hook.quiets_lost_workers = True
    return hook


def _run_and_wait(pipeline, watch):
    """Run the pipeline to its end: (result, state).

    With ``watch`` (the local runner) the pipeline runs on a daemon thread while
    this one watches the worker processes: Beam's local runner waits forever on
    a worker that died, so one that ends before the pipeline does fails the run
    (WorkerLostError) and the others are stopped, to write nothing more; and
    workers still there ``_SHUTDOWN_GRACE`` seconds after the runner began to
    stop them are killed, where the runner would wait for them forever.
    """
    if not watch:
        result = pipeline.run()
        return result, result.wait_until_finish()
    if not getattr(threading.excepthook, "quiets_lost_workers", False):
        threading.excepthook = _quiet_lost_worker_threads()
    outcome = {}

    def run():
        try:
            result = pipeline.run()
            outcome["result"] = result, result.wait_until_finish()
        except BaseException as error:  # handed to the watching thread
            outcome["error"] = error

    thread = threading.Thread(target=run, name="tavro-pipeline", daemon=True)
    thread.start()
    seen, lost, lost_at, shutdown_at = set(), None, None, None
    try:
        while True:
            thread.join(_WATCH_INTERVAL)
            if not thread.is_alive():
                break
            _check_store()
            live = _local_workers()
            if _shutting_down(thread):
                shutdown_at = shutdown_at or time.monotonic()
                if live and time.monotonic() - shutdown_at > _SHUTDOWN_GRACE:
                    # the pipeline is over, its workers will not end
                    _LOGGER.warning("stopping %d worker process(es) of the local runner that "
                                    "did not end with the pipeline", len(live))
                    for pid in live:
                        with contextlib.suppress(OSError):
                            os.kill(pid, signal.SIGKILL)
                    shutdown_at = float("inf")  # once
            gone = seen - live
            seen |= live
            if gone:
                seen -= gone
                lost, lost_at = min(gone), time.monotonic()
            elif (lost_at is not None and shutdown_at is None
                  and time.monotonic() - lost_at > _LOST_WORKER_GRACE):
                raise WorkerLostError(f"worker process {lost} of the local runner ended "
                                      "while the pipeline ran; the conversion was stopped")
    except BaseException:
        # stopped here (a lost worker, Ctrl-C): no worker may write on into the
        # files the caller is about to remove
        for pid in _local_workers():
            with contextlib.suppress(OSError):
                os.kill(pid, signal.SIGKILL)
        raise
    error = outcome.get("error")
    if error is not None and lost is not None and "Channel closed prematurely" in str(error):
        # Beam noticed the lost worker itself, in its own words
        raise WorkerLostError(f"worker process {lost} of the local runner ended while the "
                              "pipeline ran; the conversion was stopped") from error
    if error is not None:
        raise error
    return outcome["result"]


# --- runners ------------------------------------------------------------------------

def default_workers():
    """Worker processes of a run on this machine: half the usable cores, at least one.

    Each converts a block on one thread beside the thread that feeds it, so it
    keeps about two cores busy (benchmarks/bench_beam.py: on 8 cores, 4 ran as
    fast as 8 at half the start-up cost).
    """
    return max(1, len(os.sched_getaffinity(0)) // 2)


def _check_workers(workers):
    if workers is not None and (isinstance(workers, bool) or not isinstance(workers, int)
                                or workers < 1):
        raise ValueError(f"workers must be a positive int, got {workers!r}")


class _WorkerRelayFilter(logging.Filter):
    """Drops the local job service's copies (protobuf text) of the worker
    processes' log lines, which those processes write to this process's
    standard error themselves."""

    def filter(self, record):
        return not (isinstance(record.msg, str) and record.msg.startswith("Worker: "))


def _workers_write_their_logs():
    """Whether the local runner's workers write their log lines to standard error.

    Their runner gives them only a handler that sends the lines to it; the one
    that writes them comes from Beam's BigQuery client module, which every worker
    imports, logging a warning through the root logger when apitools is missing
    (and so giving the root logger a standard-error handler).
    """
    return importlib.util.find_spec("apitools") is None


@contextlib.contextmanager
def _quiet_worker_relay(active):
    # the relayed copy is the only one where the workers write none themselves
    if not active or not _workers_write_their_logs():
        yield
        return
    relay = logging.getLogger("apache_beam.runners.portability.local_job_service")
    quiet = _WorkerRelayFilter()
    relay.addFilter(quiet)
    try:
        yield
    finally:
        relay.removeFilter(quiet)


def _dask_runner(workers):
    """Beam's Dask runner that starts a local cluster of ``workers`` processes
    when no scheduler is named, and closes its client and that cluster once the
    pipeline has ended (Beam's own leaves its client open)."""
    try:
        import distributed
        from apache_beam.runners.dask.dask_runner import DaskOptions, DaskRunner
    except (ImportError, AttributeError) as error:
        raise ImportError('the dask runner needs Dask: install the dask extra '
                          '(pip install "tavro[dask]")', name="distributed") from error

    class Cluster:
        """A local cluster whose start-up and shut-down lines stay quiet (its
        warnings, such as a restarted worker, still show)."""

        def __init__(self):
            self._logger = logging.getLogger("distributed")
            self._level = self._logger.level
            self._logger.setLevel(max(logging.WARNING, self._logger.getEffectiveLevel()))
            try:
                # one task a process: a block converts on threads of its own; no
                # dashboard, and the scheduler's bare HTTP server on a free port
                self.cluster = distributed.LocalCluster(
                    n_workers=workers or default_workers(), threads_per_worker=1,
                    processes=True, host="127.0.0.1", dashboard_address=None,
                    scheduler_kwargs={"dashboard_address": "127.0.0.1:0"})
            except BaseException:
                self._logger.setLevel(self._level)
                raise

        def close(self):
            try:
                self.cluster.close()
            finally:
                self._logger.setLevel(self._level)

    class Result(PipelineResult):
        def __init__(self, result, cluster):
            super().__init__(result.state)
            self._result, self._cluster = result, cluster

        def wait_until_finish(self, duration=None):
            try:
                self._state = self._result.wait_until_finish(duration)
            finally:
                if duration is None or PipelineState.is_terminal(self._result.state):
                    try:
                        self._result.client.close()
                    finally:
                        if self._cluster is not None:
                            self._cluster.close()
            return self._state

        def cancel(self):
            self._state = self._result.cancel()
            return self._state

        def metrics(self):
            return self._result.metrics()

    class LocalDaskRunner(DaskRunner):
        def run_pipeline(self, pipeline, options):
            dask = options.view_as(DaskOptions)
            cluster = None
            if dask.address is None and dask.scheduler_file is None:
                cluster = Cluster()
                dask.address = cluster.cluster.scheduler_address
            try:
                return Result(super().run_pipeline(pipeline, options), cluster)
            except BaseException:
                if cluster is not None:
                    cluster.close()
                raise

    return LocalDaskRunner()


def _is_main_guard(node):
    """Whether a statement is ``if __name__ == "__main__":``."""
    import ast

    test = getattr(node, "test", None)
    if not isinstance(node, ast.If) or not isinstance(test, ast.Compare) or \
            len(test.ops) != 1 or not isinstance(test.ops[0], ast.Eq):
        return False
    sides = [test.left, test.comparators[0]]
    return any(isinstance(side, ast.Name) and side.id == "__name__" for side in sides) and \
        any(isinstance(side, ast.Constant) and side.value == "__main__" for side in sides)


def _check_main_guard():
    """Refuse a local Dask cluster started from the top level of a script that
    lacks ``if __name__ == "__main__":``: the cluster's processes start by
    running the script again (they are spawned), which starts the run again in
    each of them, and the cluster fails to start."""
    import multiprocessing

    try:
        import dask

        method = dask.config.get("distributed.worker.multiprocessing-method", "spawn")
    except ImportError:
        return
    if method == "fork" or multiprocessing.parent_process() is not None:
        return
    main = sys.modules.get("__main__")
    path = getattr(main, "__file__", None)
    frame = sys._getframe()
    while frame is not None and not (frame.f_globals is getattr(main, "__dict__", None)
                                     and frame.f_code.co_name == "<module>"):
        frame = frame.f_back
    if frame is None or not path:
        return  # not called from a script (an interpreter prompt, a notebook, -c)
    import ast

    try:
        with open(path, "rb") as handle:
            statements = ast.parse(handle.read()).body
    except (OSError, SyntaxError, ValueError):
        return
    line = frame.f_lineno
    for statement in statements:
        if statement.lineno <= line <= (statement.end_lineno or statement.lineno):
            if not _is_main_guard(statement):
                raise RuntimeError(
                    f'{path}, line {line}: runner="dask" starts a local Dask cluster, whose '
                    "processes start by running this script again; call the conversion "
                    'under if __name__ == "__main__":')
            return


def _is_local_runner(pipeline_runner):
    from apache_beam.runners.portability.fn_api_runner import FnApiRunner

    return isinstance(pipeline_runner, FnApiRunner)


_WORKER_LOG_OPTIONS = ("default_sdk_harness_log_level", "sdk_harness_log_level_overrides")


def pipeline_options(runner="local", workers=None, beam_args=()):
    """The runner object (or None) and the PipelineOptions for a conversion.

    ``runner="local"`` runs ``workers`` SDK worker processes on this machine
    (default: ``default_workers()``); ``runner="dask"`` runs on the Dask
    scheduler that ``--dask_client_address`` (or ``--dask_scheduler_file``)
    among ``beam_args`` names, or else on a local Dask cluster of ``workers``
    processes that the run starts and closes. Any other runner is Beam's, with
    its own worker options among ``beam_args``.
    """
    beam_args = list(beam_args)
    _check_workers(workers)
    if runner == "local":
        from apache_beam.portability.api import beam_provision_api_pb2
        from apache_beam.runners.portability.fn_api_runner import FnApiRunner
        from apache_beam.runners.portability.fn_api_runner.fn_runner import ExtendedProvisionInfo

        # Beam's own direct runner first tries to download a runner binary;
        # this one runs the SDK workers as processes of this machine.
        local = ["--direct_running_mode=multi_processing",
                 f"--direct_num_workers={workers or default_workers()}"]
        if not any(arg.startswith("--default_sdk_harness_log_level") for arg in beam_args):
            # the workers' start-up and shut-down chatter; their warnings still show
            local.append("--default_sdk_harness_log_level=WARNING")
        options = PipelineOptions(local + beam_args)
        # The runner hands its workers no options of its own accord; they get
        # their log levels (text options: a number would come back a float).
        logs = {name: value for name, value in options.get_all_options().items()
                if name in _WORKER_LOG_OPTIONS and value is not None}
        provision = beam_provision_api_pb2.ProvisionInfo(
            retrieval_token="unused-retrieval-token",
            pipeline_options=PipelineOptions([], **logs).to_runner_api())
        return FnApiRunner(provision_info=ExtendedProvisionInfo(provision)), options
    if runner in ("dask", "DaskRunner"):
        pipeline_runner = _dask_runner(workers)
        from apache_beam.runners.dask.dask_runner import DaskOptions

        options = PipelineOptions(beam_args)
        dask = options.view_as(DaskOptions)
        if workers is not None and (dask.address or dask.scheduler_file):
            raise ValueError("workers starts a local Dask cluster; a scheduler given by "
                             "--dask_client_address or --dask_scheduler_file has its own")
        if not (dask.address or dask.scheduler_file):
            _check_main_guard()
        if dask.npartitions is None and dask.partition_size is None:
            # Beam's default packs 128 blocks into one task: one block a task
            # spreads them over the workers, and a lost worker's are retried alone
            dask.partition_size = 1
        return pipeline_runner, options
    if workers is not None:
        raise ValueError("workers applies to the local and dask runners; give a cluster "
                         "runner's own worker options among the Beam options")
    return None, PipelineOptions(beam_args, runner=runner)


# --- the conversion -------------------------------------------------------------------

def convert(meta_json, dataset_csv, out_path, *, num_shards=4, block_size=None,
            runner="local", workers=None, beam_args=(), shuffle_seed=None,
            report_rows=True, **image_options):
    """Convert a dataset into TFRecord shards with a Beam pipeline.

    Writes exactly what ``engine.convert(meta_json, dataset_csv, out_path,
    num_shards=num_shards, shuffle_seed=shuffle_seed)`` writes (rows in file
    order by default, in the engine's seeded order with ``shuffle_seed``) and
    returns the same dictionary: the meta information with
    "num_training_images" and "num_test_images" (the records stored),
    "num_training_rows" and "num_test_rows" (the rows read) and "tfrecord_path"
    filled in. A missing local ``out_path`` is made with its parents.
    ``runner`` and ``workers`` are as ``pipeline_options`` takes them.
    Once the pipeline is over, each dropped row of the attempts the runner kept
    is logged once (logger ``tavro.data_feeder.beam``, its report line as the
    engine writes it), followed by the engine's summary lines, unless
    ``report_rows`` is false; the dropped-rows file lists them either way.
    ``block_size`` defaults to ``--block_size`` among ``beam_args``, else
    ``DEFAULT_BLOCK_SIZE``; each block converts on ``--block_workers``
    threads (default 1).
    ``image_options`` (``jpeg_quality``, ``max_image_pixels``, ``max_image_bytes``,
    ``max_jpeg_scans``, ``memory_budget``, the last one per block) are the engine's.
    """
    from tavro.data_feeder import engine

    pipeline_runner, options = pipeline_options(runner, workers, beam_args)
    if block_size is None:
        block_size = options.view_as(ConversionOptions).block_size or DEFAULT_BLOCK_SIZE
    if isinstance(num_shards, bool) or not isinstance(num_shards, int) or num_shards < 1:
        raise ValueError(f"num_shards must be a positive int, got {num_shards!r}")
    if isinstance(block_size, bool) or not isinstance(block_size, int) or block_size < 1:
        raise ValueError(f"block_size must be a positive int, got {block_size!r}")
    block_workers = options.view_as(ConversionOptions).block_workers
    if block_workers < 1:
        raise ValueError(f"--block_workers must be at least 1, got {block_workers}")
    out = os.fspath(out_path)
    if _is_local(out):
        # made with its parents, as the engine makes it; a file stays refused
        if os.path.exists(out) and not os.path.isdir(out):
            raise NotADirectoryError(errno.ENOTDIR, "output path is not a directory", out)
        os.makedirs(out, exist_ok=True)
        # the workers may run elsewhere than here
        out = os.path.abspath(out)

    unknown = sorted(set(image_options) - {"jpeg_quality", "max_image_pixels", "max_image_bytes",
                                           "max_jpeg_scans", "memory_budget",
                                           "follow_outside_links"})
    if unknown:
        raise TypeError(f"convert() got an unexpected keyword argument {unknown[0]!r}")

    # an object store's client comes from the options (credentials, endpoint):
    # set before the launcher's own first read
    _set_file_options(options)
    # a bad image option fails here, not on a worker
    engine.convert_block({"dataset_path": "", "class_names": []}, [], num_shards=num_shards,
                         **image_options)

    # what decides the output, as the engine records it
    block_defaults = inspect.signature(engine.convert_block).parameters
    decided = {name: image_options.get(name, block_defaults[name].default)
               for name in ("jpeg_quality", "max_image_pixels", "max_image_bytes",
                            "max_jpeg_scans")}
    if image_options.get("follow_outside_links"):
        decided["follow_outside_links"] = True  # recorded when set, as the engine does
    arguments = layout.run_arguments(meta_json, dataset_csv, converter="beam",
                                     num_shards=num_shards, shuffle_seed=shuffle_seed,
                                     **decided)
    # as in the engine, the lock is taken before the CSV is read
    with (layout.Staging(out) if _is_local(out) else contextlib.nullcontext()) as staging, \
            _store_watch(out, [meta_json, dataset_csv], options):
        meta_info, files, failed = _run_pipeline(
            out, staging, meta_json, dataset_csv, shuffle_seed, arguments, num_shards,
            block_size, pipeline_runner, options, {**image_options, "workers": block_workers},
            report_rows)
    if report_rows:
        training = meta_info["num_training_images"]
        _report_dropped(files, failed, training, training + meta_info["num_test_images"])

    meta_info["tfrecord_path"] = out_path
    _count_stored(meta_info, files)
    return meta_info


def _run_pipeline(out, staging, meta_json, dataset_csv, shuffle_seed, arguments, num_shards,
                  block_size, pipeline_runner, options, image_options, report_rows=True):
    """Stages the rows, runs the pipeline into ``staging`` (None: straight into
    ``out``) and commits it; returns the meta information with both counts, the
    files written and the number of rows that failed."""
    # the work directory lies among the staged files, so a failed run's goes with them
    work_dir = FileSystems.join(staging.staging if staging else out, f".beam-{uuid.uuid4().hex}")
    if _is_local(work_dir):
        FileSystems.mkdirs(work_dir)
    try:
        rows_path = FileSystems.join(work_dir, "rows.staged")
        meta_info, blocks, unselected = _stage_rows(meta_json, dataset_csv, rows_path,
                                                    block_size, shuffle_seed)
        naming.check_class_names(meta_info["class_names"])
        _watch_dataset_store(meta_info)
        if not staging:
            # files go under their final names from here on: no record may name
            # them (the inputs are read by now: a run refused for one leaves the
            # earlier output whole)
            _forget_store_record(out)
        if report_rows and unselected:
            _LOGGER.warning("%s", layout.unselected_line(unselected))
        shards = [layout.shard_name(split, shard, num_shards)
                  for split in layout.SPLITS for shard in range(1, num_shards + 1)]
        pipeline = beam.Pipeline(runner=pipeline_runner, options=options)
        parts = (pipeline
                 | "Blocks" >> beam.Create(blocks)
                 | "Convert" >> beam.ParDo(_ConvertBlock(meta_info, rows_path, work_dir,
                                                         num_shards, image_options,
                                                         file_options=options)))
        # every shard file exists, also one that no row reaches
        empty = pipeline | "Shards" >> beam.Create([(name, (-1, None, 0, 0, 0))
                                                  for name in shards])
        _ = ((parts, empty)
             | "Outputs" >> beam.Flatten()
             | "ByOutput" >> beam.GroupByKey()
             | "Join" >> beam.ParDo(_JoinParts(staging.staging if staging else out, work_dir,
                                               file_options=options)))
        local = _is_local_runner(pipeline_runner)
        with _workers_import_installed_package(), _quiet_worker_relay(local):
            result, state = _run_and_wait(pipeline, watch=local)
        if state != PipelineState.DONE:
            raise RuntimeError(f"the conversion pipeline ended in state {state}")
        # the dropped rows travel to the work directory, on every runner
        files, dropped_parts = _work_results(work_dir)
        dropped = _gather_dropped(staging, dropped_parts, unselected, report_rows)
        failed = dropped.rows - len(unselected)
        files.append(dropped.close())
    finally:
        _remove_work_dir_bounded(work_dir)
    label_map = {name: label for label, name in enumerate(meta_info["class_names"])}
    if staging:
        staging.commit(files, arguments=arguments, label_map=label_map, dropped_rows=dropped)
    else:
        try:
            _commit_to_store(out, files, arguments=arguments, label_map=label_map,
                             dropped_rows=dropped)
        finally:
            os.remove(dropped.path)
    return meta_info, files, failed


def _gather_dropped(staging, parts, unselected, report_rows):
    """The dropped rows of the parts, in block order, then the rows in neither pass,
    streamed into the dropped-rows file (staged, or a local file for an object
    store); each failed row is logged as it passes, unless ``report_rows`` is false."""
    if staging:
        path = staging.path(layout.DROPPED_ROWS_FILE)
    else:
        handle, path = tempfile.mkstemp(suffix=".jsonl")
        os.close(handle)
    dropped = layout.DroppedRows(path)
    try:
        for part in parts:
            with _open_raw(part) as handle:
                for line in io.TextIOWrapper(handle, encoding="utf-8"):
                    outcome = tuple(json.loads(line))
                    dropped.add(outcome)
                    if report_rows:
                        _LOGGER.warning("%s", layout.dropped_row_line(outcome))
        dropped.add_unselected(unselected)
    except BaseException:
        dropped.abandon()
        if not staging:
            os.remove(path)
        raise
    return dropped


# --- an object store's lock and watch -------------------------------------------------

_WATCH = None  # the run's objectstore.Watch, for the launcher's threads to look at


class _StoreLost(BaseException):
    """Raised in the launcher when a store stopped answering: no Exception, so
    that no store client's retry loop takes it for one of its own."""


def _check_store():
    watch = _WATCH
    if watch is not None and watch.lost:
        raise _StoreLost(watch.lost)


def _store_paths(paths):
    return [os.fspath(path) for path in paths
            if not hasattr(path, "read") and objectstore.scheme(os.fspath(path)) in ("s3", "gs")]


@contextlib.contextmanager
def _store_watch(out, inputs, options):
    """Hold the lock of an output on an object store, and fail the run once a
    store it uses has not answered for ``--store_timeout`` seconds: from the
    launcher's main thread, whatever it waits on, and its workers stopped."""
    global _WATCH
    on_store = _store_paths([out])
    buckets = {_bucket_root(path) for path in _store_paths(inputs)}
    if not on_store and not buckets:
        yield
        return
    timeout = options.view_as(ConversionOptions).store_timeout or \
        objectstore.DEFAULT_STORE_TIMEOUT
    if timeout <= 0:
        raise ValueError(f"--store_timeout must be positive, got {timeout:g}")
    stores = {objectstore.scheme(path): objectstore.client(path, options, timeout)
              for path in _store_paths([out, *inputs])}
    lock = objectstore.Lock(stores[objectstore.scheme(out)], out, 2 * timeout) \
        if on_store else None
    if lock is not None:
        lock.take()
    main = threading.current_thread() is threading.main_thread()

    def lost(message):
        if main:  # wakes the main thread from any wait, where a signal handler runs
            signal.pthread_kill(threading.main_thread().ident, signal.SIGALRM)

    def alarm(signum, frame):
        _check_store()

    watch = objectstore.Watch(stores, timeout, lock, buckets, on_lost=lost)
    watch.options = options
    previous = signal.signal(signal.SIGALRM, alarm) if main else None
    _WATCH = watch.start()
    try:
        if lock is not None:
            _remove_crashed_runs(out)
        yield
        _check_store()
    except _StoreLost as error:
        raise objectstore.StoreLostError(str(error)) from None
    finally:
        watch.stop()
        _WATCH = None
        if main:
            signal.signal(signal.SIGALRM, previous)
        if lock is not None and not watch.lost and not (
                watch.failing and isinstance(sys.exc_info()[1], KeyboardInterrupt)):
            released, error = objectstore.bounded(lock.release, _cleanup_seconds(watch))
            if not released:
                _LOGGER.warning("could not remove the lock %s (it expires %g s after the "
                                "run): %s", lock.path, lock.expiry, error or "no answer")


def _cleanup_seconds(watch):
    # a store that stopped answering, or a user who pressed Ctrl-C, gets a
    # moment: not the run's whole time-out
    interrupted = isinstance(sys.exc_info()[1], KeyboardInterrupt)
    return 2.0 if interrupted or (watch is not None and watch.failing) else 15.0


def _watch_dataset_store(meta_info):
    """The workers read the images from the dataset's store: watch it too."""
    watch = _WATCH
    dataset_path = meta_info.get("dataset_path")
    if watch is not None and isinstance(dataset_path, str) and _store_paths([dataset_path]):
        kind = objectstore.scheme(dataset_path)
        if kind not in watch.stores:
            watch.stores[kind] = objectstore.client(dataset_path, watch.options, watch.timeout)
        watch.buckets.add(_bucket_root(dataset_path))


def _bucket_root(path):
    return f"{objectstore.scheme(path)}://{objectstore.split_path(path)[0]}"


def _remove_crashed_runs(out):
    """Remove what runs that ended without cleaning up left: their work
    directories and unfinished joins (the lock is held: no live run owns any)."""
    left = []
    for pattern in (".beam-*/*", "*.tmp-*", f"{layout.STATISTICS_DIR}/*.tmp-*"):
        matched = FileSystems.match([FileSystems.join(out, *pattern.split("/"))])[0].metadata_list
        left += [metadata.path for metadata in matched]
    if left:
        _LOGGER.info("removing %d file(s) that an ended run left in %s", len(left), out)
        FileSystems.delete(sorted(set(left)))


def _remove_work_dir_bounded(work_dir):
    if _is_local(work_dir) or _WATCH is None:
        _remove_work_dir(work_dir)
        return
    if _WATCH.lost:
        _LOGGER.warning("left the work directory %s on a store that stopped answering (the "
                        "next run into the output removes it)", work_dir)
        return
    done, _ = objectstore.bounded(_remove_work_dir, _cleanup_seconds(_WATCH), work_dir)
    if not done:
        _WATCH.failing = True  # the lock is not waited for either
        _LOGGER.warning("could not remove the work directory %s in time (the next run into "
                        "the output removes it)", work_dir)


_LAUNCHER_WATCHED = False


def _end_with_launcher():
    """A local runner's worker process ends once its launcher has, however that
    ended (a killed launcher leaves its workers waiting on a store otherwise)."""
    global _LAUNCHER_WATCHED
    if _LAUNCHER_WATCHED:
        return
    _LAUNCHER_WATCHED = True
    try:
        with open("/proc/self/cmdline", "rb") as handle:
            if _WORKER_MODULE not in handle.read():
                return
    except OSError:
        return
    def parent_of(pid):
        try:
            with open(f"/proc/{pid}/stat", "rb") as handle:
                return int(handle.read().rpartition(b")")[2].split()[1])
        except (OSError, ValueError, IndexError):
            return None

    # the runner starts each worker through a shell, whose parent is the launcher
    shell = os.getppid()
    launcher = parent_of(shell)

    def watch():
        while os.getppid() == shell and parent_of(shell) == launcher:
            time.sleep(0.5)
        os.kill(os.getpid(), signal.SIGKILL)

    threading.Thread(target=watch, name="tavro-launcher-watch", daemon=True).start()


# --- the completion record on an object store ------------------------------------------

def _forget_store_record(out):
    """Remove an earlier run's completion record before any file is written."""
    record = FileSystems.join(out, layout.COMPLETION_RECORD)
    if FileSystems.exists(record):
        FileSystems.delete([record])


def _store_outputs(out):
    """{relative name: size} of the shard and statistics files under ``out``."""
    found = {}
    for pattern in ("*.tfrecord", f"{layout.STATISTICS_DIR}/*.tfrecord",
                    layout.DROPPED_ROWS_FILE):
        matched = FileSystems.match([FileSystems.join(out, *pattern.split("/"))])[0]
        for metadata in matched.metadata_list:
            name = metadata.path[len(out.rstrip("/")) + 1:]
            if layout.is_output_name(name):
                found[name] = metadata.size_in_bytes
    return found


def _commit_to_store(out, files, **record_parts):
    """Commit a run written under the final names of an object store: the earlier
    run's files that this one did not write go, then labels.txt, and the
    completion record comes last (the same content as ``layout.Staging`` writes)."""
    record = layout.completion_record(files, **record_parts)
    new_names = {entry["name"] for entry in record["files"]}
    # the dropped-rows file was gathered here, beside the launcher
    gathered = record_parts["dropped_rows"].path
    target = FileSystems.join(out, layout.DROPPED_ROWS_FILE)
    if not os.path.getsize(gathered):
        _create_empty(target)
    else:
        with open(gathered, "rb") as source, _create_raw(target) as handle:
            shutil.copyfileobj(source, handle, 1 << 20)
    earlier = [FileSystems.join(out, *name.split("/")) for name in _store_outputs(out)
               if name not in new_names]
    if earlier:
        FileSystems.delete(earlier)
    _write_committed(FileSystems.join(out, layout.LABELS_FILE), layout.labels_bytes(record))
    _write_committed(FileSystems.join(out, layout.COMPLETION_RECORD), layout.record_bytes(record))
    return record


def read_store_completion(out):
    """The completion record of an output on any file system, or None without one."""
    path = FileSystems.join(out, layout.COMPLETION_RECORD)
    if not FileSystems.exists(path):
        return None
    with _open_raw(path) as handle:
        return layout.parse_completion(handle.read(), path)


def _store_crc32c(path):
    """The CRC-32C of an object: the store's own where it keeps one, else read back."""
    store = objectstore.client(path, _FILE_OPTIONS) if _FILE_OPTIONS is not None else None
    if store is not None:
        return store.crc32c(path)
    from tavro.data_feeder import engine

    crc = 0
    with _open_raw(path) as handle:
        for chunk in iter(lambda: handle.read(_COPY_CHUNK), b""):
            crc = engine.crc32c(chunk, crc)
    return f"{crc:08x}"


def check_store_output(out, record):
    """Check that every file the completion record names is on the store at its
    size and CRC-32C (read back where the store keeps no checksum of the whole
    object); returns {split: records}. Raises ValueError otherwise."""
    sizes = _store_outputs(out)
    written = {split: 0 for split in layout.SPLITS}
    for entry in record["files"]:
        size = sizes.get(entry["name"])
        if size is None:
            raise ValueError(f"{FileSystems.join(out, *entry['name'].split('/'))} is missing")
        if size != entry["bytes"]:
            raise ValueError(f"{FileSystems.join(out, *entry['name'].split('/'))} holds {size} "
                             f"bytes, not the {entry['bytes']} the completion record names")
        # the same size may hold other bytes (another run's)
        path = FileSystems.join(out, *entry["name"].split("/"))
        crc = _store_crc32c(path)
        if crc != entry["crc32c"]:
            raise ValueError(f"{path} has CRC-32C {crc}, not the {entry['crc32c']} the "
                             "completion record names")
        if entry["split"] in written:
            written[entry["split"]] += entry["records"]
    return written


def _work_results(work_dir):
    """The file entries and the parts of the dropped rows (in block order) the
    pipeline left."""
    found = FileSystems.match([FileSystems.join(work_dir, "*.json")])[0].metadata_list
    files, dropped = [], []
    for metadata in sorted(found, key=lambda metadata: metadata.path):
        with _open_raw(metadata.path) as handle:
            content = json.loads(handle.read())
        base = os.path.basename(metadata.path)
        if base.startswith("entry-"):
            files.append(content)
        elif base == "dropped.json":
            dropped = content
    return files, dropped


def _count_stored(meta_info, files):
    """Sets the counts to the records the shards hold, as the engine does, the
    rows read beside them."""
    stored = {split: 0 for split in layout.SPLITS}
    for entry in files:
        split = entry["name"].split("-", 1)[0]
        if split in stored and "/" not in entry["name"]:
            stored[split] += entry["records"]
    meta_info["num_training_rows"] = meta_info["num_training_images"]
    meta_info["num_test_rows"] = meta_info["num_test_images"]
    meta_info["num_training_images"] = stored["train"]
    meta_info["num_test_images"] = stored["test"]


def _report_dropped(files, failed, training, total):
    """The engine's summary of each pass that dropped rows.

    The rows come from the work directory, where the join gathered those of the
    attempts the runner kept: a retried or duplicated block's rows count once,
    and runners that keep no metrics (Dask) report them all the same.
    """
    if not failed:
        return
    written = {split: 0 for split in layout.SPLITS}
    for entry in files:
        split = entry["name"].split("-", 1)[0]
        if split in written and "/" not in entry["name"]:
            written[split] += entry["records"]
    if not files:  # nothing recorded the files: one line for both passes
        _LOGGER.warning("shardsmith: dropped %d of %d rows", failed, total)
        return
    for split, rows in (("train", training), ("test", total - training)):
        if rows - written[split]:
            _LOGGER.warning("%s", layout.pass_summary_line(split == "train",
                                                           rows - written[split], rows))
