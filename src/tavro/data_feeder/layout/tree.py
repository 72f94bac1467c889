"""The output folder through descriptors: every file is opened, renamed, removed
and synced relative to its folder, and never through a symbolic link."""

import contextlib
import errno
import os
import stat

from tavro.data_feeder.layout.names import _local


class OutputLinkError(OSError):
    """A symbolic link lies where a file or folder of the output should be."""


_FOLDER_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC


@contextlib.contextmanager
def _naming(path):
    """Let an OSError name ``path``: a call relative to a descriptor names less."""
    try:
        yield
    except OSError as error:
        if error.errno is None or error.filename == path:
            raise
        raise type(error)(error.errno, error.strerror, path) from error


def _entry(dir_fd, name):
    """What ``name`` in the folder ``dir_fd`` is, itself (not what it links to); None
    when there is nothing."""
    try:
        return os.stat(name, dir_fd=dir_fd, follow_symlinks=False)
    except FileNotFoundError:
        return None


def _refuse_link(info, path):
    if info is not None and stat.S_ISLNK(info.st_mode):
        raise OutputLinkError(f"{path} is a symbolic link where a conversion writes its own "
                              "file or folder: remove it (nothing outside the output folder "
                              "is written)")


def _open_out(out_path):
    """A descriptor of the output folder (which may itself be reached through a link)."""
    with _naming(out_path):
        return os.open(out_path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)


class _Tree:
    """A folder of the output and its subfolders, held open: every file is opened,
    renamed and removed relative to them, and no subfolder through a link."""

    def __init__(self, fd, path):
        self.fd, self.path, self._folders = fd, path, {}

    def shown(self, name):
        return _local(self.path, name)

    def folder(self, folder, create=False):
        """The descriptor of the subfolder ``folder`` (made with ``create``)."""
        if folder not in self._folders:
            path = self.shown(folder)
            info = _entry(self.fd, folder)
            _refuse_link(info, path)
            with _naming(path):
                if info is None and create:
                    os.mkdir(folder, dir_fd=self.fd)
                self._folders[folder] = os.open(folder, _FOLDER_FLAGS, dir_fd=self.fd)
        return self._folders[folder]

    def at(self, name, create=False):
        """(descriptor of the folder holding the file ``name``, its last component)."""
        folder, _, base = name.rpartition("/")
        return (self.folder(folder, create) if folder else self.fd), base

    def sync(self, subfolders=True):
        """Sync the folder's entries (and its subfolders')."""
        for folder, fd in [*(self._folders.items() if subfolders else ()), ("", self.fd)]:
            with _naming(self.shown(folder) if folder else self.path):
                os.fsync(fd)

    def forget_folders(self):
        """Close the subfolders: the next use opens them anew, as they are then."""
        for fd in self._folders.values():
            os.close(fd)
        self._folders.clear()

    def close(self):
        self.forget_folders()
        os.close(self.fd)


def _write_file(tree, name, data, shown=None):
    """Write the file ``name`` of ``tree`` (never through a link) and sync it."""
    folder, base = tree.at(name)
    with _naming(shown or tree.shown(name)):
        fd = os.open(base, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW | os.O_CLOEXEC,
                     0o666, dir_fd=folder)
        try:
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
            os.fsync(fd)
        finally:
            os.close(fd)


def _sync_file(folder, base, path, size):
    """Sync a staged file, checking that it is a file of the size the run wrote."""
    with _naming(path):
        fd = os.open(base, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=folder)
        try:
            info = os.fstat(fd)
            if not stat.S_ISREG(info.st_mode):
                raise OSError(errno.EINVAL, "not a file", path)
            if size is not None and info.st_size != size:
                raise OSError(errno.EIO, f"holds {info.st_size} bytes where the run wrote {size}",
                              path)
            os.fsync(fd)
        finally:
            os.close(fd)


def _remove(tree, name):
    """Remove the file ``name`` of ``tree`` (a link itself, not what it names)."""
    try:
        folder, base = tree.at(name)
    except FileNotFoundError:
        return
    with _naming(tree.shown(name)), contextlib.suppress(FileNotFoundError):
        os.unlink(base, dir_fd=folder)


def _close_folder(tree, folder):
    fd = tree._folders.pop(folder, None)
    if fd is not None:
        os.close(fd)
