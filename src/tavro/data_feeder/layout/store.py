"""How a run makes its files appear in an output on an object store.

An output on an object store (``StoreStaging``) commits in the same order on
a back end that renames nothing: the earlier completion record goes before any
file is written, each file appears whole under its final name, the earlier
run's other files go, and the completion record is written last.
"""

import contextlib
import logging
import os
import tempfile

from tavro.data_feeder.layout.names import COMPLETION_RECORD, LABELS_FILE
from tavro.data_feeder.layout.record import completion_record, labels_bytes, record_bytes

# one logger for every part of the layout
_LOGGER = logging.getLogger(__package__)


class StoreStaging:
    """One run's writing into an output on an object store: ``Staging``'s commit
    on a back end where an object appears whole under its name once written,
    and nothing renames.

    ``store`` gives the file operations there (``join``, ``exists``,
    ``remove``, ``write`` of a whole object, ``upload`` of a local file,
    ``outputs`` {name: size} and ``leftovers`` of an output). The steps: entered
    with the output's lock held (``objectstore.Lock``), it removes what a run
    that ended without cleaning up left; ``begin()``, once the inputs are read,
    removes the earlier completion record before any file is written under its
    final name (``path(name)``), so that no record names a file being
    rewritten; ``commit(...)`` uploads the files the launcher made itself
    (``local_path(name)``), removes the earlier run's files that this one did
    not write, and writes labels.txt and the completion record last. A run that
    fails leaves no completion record: readers refuse the output. Leaving
    removes the local files.
    """

    def __init__(self, out_path, store):
        self.out_path = os.fspath(out_path)
        self.staging = self.out_path  # files go under their final names
        self._store = store
        self._local = {}  # name -> local file

    def __enter__(self):
        left = self._store.leftovers(self.out_path)
        if left:
            _LOGGER.info("removing %d file(s) that an ended run left in %s", len(left),
                         self.out_path)
            self._store.remove(left)
        return self

    def __exit__(self, *exc_info):
        for path in self._local.values():
            with contextlib.suppress(OSError):
                os.remove(path)
        self._local.clear()
        return False

    def path(self, name):
        return self._store.join(self.out_path, name)

    def local_path(self, name):
        """A file of this machine for ``name``, uploaded by the commit."""
        if name not in self._local:
            handle, self._local[name] = tempfile.mkstemp(suffix=os.path.splitext(name)[1])
            os.close(handle)
        return self._local[name]

    def begin(self):
        record = self.path(COMPLETION_RECORD)
        if self._store.exists(record):
            self._store.remove([record])

    def commit(self, files, *, arguments, label_map, dropped_rows, unselected_rows=()):
        """Put the run's files in place and write the completion record last (as
        ``Staging.commit``, whose record this is)."""
        record = completion_record(files, arguments=arguments, label_map=label_map,
                                   dropped_rows=dropped_rows, unselected_rows=unselected_rows)
        for name, path in self._local.items():
            self._store.upload(path, self.path(name))
        written = {entry["name"] for entry in record["files"]}
        self._store.remove([self.path(name) for name in self._store.outputs(self.out_path)
                            if name not in written])
        self._store.write(self.path(LABELS_FILE), labels_bytes(record))
        self._store.write(self.path(COMPLETION_RECORD), record_bytes(record))
        return record
