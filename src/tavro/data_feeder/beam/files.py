"""Paths through Beam's file systems: the launcher's and the workers' reads and
writes, local or on an object store."""

import contextlib
import io
import logging
import os
import shutil
import threading
import uuid

from apache_beam.io.filesystem import CompressionTypes
from apache_beam.io.filesystems import FileSystems

from tavro.data_feeder import layout

_LOGGER = logging.getLogger("tavro.data_feeder.beam")
COPY_CHUNK = 8 << 20

# The pipeline's options, for the S3 clients below (None: Beam's own calls).
_FILE_OPTIONS = None
_THREAD = threading.local()
# Object stores on which a written object appears whole, or not at all, once
# its upload completes: written under its final name, with no rename (a copy
# of the whole object there).
_WHOLE_OBJECT_SCHEMES = ("s3", "gs")


def is_local(path):
    return FileSystems.get_scheme(path) is None


def output_path(out_path, name):
    # output names use "/" (statistics/<class>.tfrecord) on every file system
    return FileSystems.join(out_path, *name.split("/"))


def set_file_options(file_options):
    """Give this process's file systems the pipeline's options (an object store's
    endpoint and credentials): a local runner's worker process starts without."""
    global _FILE_OPTIONS
    if file_options is not None:
        FileSystems.set_options(file_options)
        _FILE_OPTIONS = file_options
    _anonymous_on_gcs_emulator()


def file_options():
    """The options ``set_file_options`` gave this process, or None."""
    return _FILE_OPTIONS


def _anonymous_on_gcs_emulator():
    """With ``STORAGE_EMULATOR_HOST`` set, GCS calls go to that emulator with no
    credentials, as GCS's own client library makes them there. Beam's GCS file
    system would first look for credentials in every process, retrying for
    about 30 s when there are none (an emulator needs none); Beam has no option
    for that, so its credentials cache is filled with "none" where it has one."""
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


def _s3(options):
    """Beam's S3 I/O with a client for this thread. Beam's S3 file system makes a
    client for every call, which takes about 0.1 s (mostly loading the service's
    description): more than reading a small image or a part file."""
    cached = getattr(_THREAD, "s3", None)
    if cached is None or cached[0] is not options:
        from apache_beam.io.aws import s3io

        cached = _THREAD.s3 = (options, s3io.S3IO(options=options))
    return cached[1]


def _on_s3(path, options):
    return options is not None and FileSystems.get_scheme(path) == "s3"


def open_raw(path, options=None):
    options = options or _FILE_OPTIONS
    if _on_s3(path, options):
        return _s3(options).open(path, "rb")
    return FileSystems.open(path, compression_type=CompressionTypes.UNCOMPRESSED)


def create_raw(path):
    if _on_s3(path, _FILE_OPTIONS):
        return _s3(_FILE_OPTIONS).open(path, "wb")
    return FileSystems.create(path, compression_type=CompressionTypes.UNCOMPRESSED)


def rename(source, destination):
    if _on_s3(source, _FILE_OPTIONS):
        _s3(_FILE_OPTIONS).rename(source, destination)
    else:
        FileSystems.rename([source], [destination])


def writes_whole(path):
    return FileSystems.get_scheme(path) in _WHOLE_OBJECT_SCHEMES


def create_empty(path):
    """An empty file at ``path``: Beam's S3 writer cannot create one (a multipart
    upload of no part), so there the object is put in one request."""
    if FileSystems.get_scheme(path) == "s3":
        from apache_beam.io.aws import s3io

        bucket, key = s3io.parse_s3_path(path)
        _s3(_FILE_OPTIONS).client.client.put_object(Bucket=bucket, Key=key, Body=b"")
        return
    with create_raw(path):
        pass


@contextlib.contextmanager
def source(given, text=False):
    """An input as a file object: an open one as it is, a path through Beam."""
    if hasattr(given, "read"):
        yield given
        return
    with open_raw(os.fspath(given)) as raw:
        yield io.TextIOWrapper(raw, "utf-8") if text else raw


@contextlib.contextmanager
def written_whole(path):
    """A file object whose bytes appear at ``path`` all at once when the block
    ends well, and not at all otherwise: written under a name of its own and
    renamed into place. On an object store that shows an object only once it
    is whole the name of its own is needed too: a writer that fails there
    still completes the object with what it has."""
    temporary = f"{path}.tmp-{uuid.uuid4().hex}"
    try:
        with create_raw(temporary) as handle:
            yield handle
        rename(temporary, path)
    except BaseException:
        with contextlib.suppress(Exception):
            FileSystems.delete([temporary])
        raise


def write_whole(path, *chunks):
    """Write the chunks so that a reader of ``path`` sees all of them or nothing,
    whoever wrote it last. On an object store that shows an object only once it
    is whole they go straight to ``path``: a part under a name no other attempt
    uses, or a small file uploaded in one request."""
    if writes_whole(path):
        if not any(chunks):
            create_empty(path)
            return
        with create_raw(path) as handle:
            for chunk in chunks:
                handle.write(chunk)
        return
    with written_whole(path) as handle:
        for chunk in chunks:
            handle.write(chunk)


def remove_work_dir(work_dir):
    """Removes the work directory and its part files in bulk: one tree removal on
    a local disk; on an object store, a listing and batched deletes (a list of
    paths would cost a lookup and a delete request each there)."""
    try:
        if is_local(work_dir):
            if os.path.lexists(work_dir):
                shutil.rmtree(work_dir)
        elif FileSystems.match([FileSystems.join(work_dir, "*")])[0].metadata_list:
            FileSystems.delete([FileSystems.join(work_dir, "")])
    except Exception as error:  # a failed clean-up must not hide the result
        _LOGGER.warning("could not remove the work directory %s: %s", work_dir, error)


def matched(out, patterns):
    """The paths under ``out`` that match the "/"-separated glob patterns."""
    found = []
    for pattern in patterns:
        result = FileSystems.match([FileSystems.join(out, *pattern.split("/"))])[0]
        found += result.metadata_list
    return found


class LazyFile:
    """A file created at its first write: a run with no row leaves no empty
    object behind (an object store's writer may refuse one)."""

    def __init__(self, path):
        self._path = path
        self._handle = None

    def write(self, data):
        if self._handle is None:
            self._handle = create_raw(self._path)
        self._handle.write(data)

    def close(self):
        if self._handle is not None:
            self._handle.close()


class StoreFiles:
    """The file operations of an output on an object store, for
    ``layout.StoreStaging``, through Beam's file systems."""

    # what a run that ended without cleaning up leaves: its work directory
    # and unfinished joins
    LEFTOVERS = (".beam-*/*", "*.tmp-*", f"{layout.STATISTICS_DIR}/*.tmp-*")

    def join(self, out, name):
        return output_path(out, name)

    def exists(self, path):
        return FileSystems.exists(path)

    def remove(self, paths):
        if paths:
            FileSystems.delete(list(paths))

    def write(self, path, data):
        write_whole(path, data)

    def upload(self, local, path):
        if not os.path.getsize(local):
            create_empty(path)
            return
        with open(local, "rb") as given, create_raw(path) as handle:
            shutil.copyfileobj(given, handle, 1 << 20)

    def outputs(self, out):
        """{relative name: size} of the shard, statistics and dropped-rows files under ``out``."""
        found = {}
        for metadata in matched(out, ("*.tfrecord", f"{layout.STATISTICS_DIR}/*.tfrecord",
                                      layout.DROPPED_ROWS_FILE)):
            name = metadata.path[len(out.rstrip("/")) + 1:]
            if layout.is_output_name(name):
                found[name] = metadata.size_in_bytes
        return found

    def leftovers(self, out):
        return sorted({metadata.path for metadata in matched(out, self.LEFTOVERS)})
