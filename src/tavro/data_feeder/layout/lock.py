"""What a run holds while it writes: the output folder's lock, and room for its
open files."""

import contextlib
import errno
import os

from tavro.data_feeder.layout.names import LOCK_FILE
from tavro.data_feeder.layout.tree import _entry, _naming, _open_out, _refuse_link

# descriptors a run needs beside its outputs: the interpreter's, the libraries', the lock
_SPARE_FILES = 128


def reserve_open_files(outputs):
    """Make room for a run that keeps ``outputs`` files open at once: the soft limit
    on open files is raised as far as the hard one allows. Raises OSError, naming
    the number needed, when even the hard limit leaves too little room."""
    try:
        import resource
    except ImportError:  # no such limit here
        return
    needed = outputs + _SPARE_FILES
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft == resource.RLIM_INFINITY or soft >= needed:
        return
    if hard != resource.RLIM_INFINITY and hard < needed:
        raise OSError(errno.EMFILE, f"the run keeps {outputs} files open and needs a limit of "
                                    f"about {needed} open files, but the hard limit is {hard}: "
                                    f"raise it (ulimit -Hn {needed}) or write fewer shards")
    resource.setrlimit(resource.RLIMIT_NOFILE, (needed, hard))


class OutputBusyError(RuntimeError):
    """Another conversion is writing into the output folder."""


def _take_lock(out_path, out_fd=None):
    """The descriptor of the folder's lock file, locked; OutputBusyError when taken."""
    import fcntl

    lock_path = os.path.join(out_path, LOCK_FILE)
    folder = _open_out(out_path) if out_fd is None else out_fd
    try:
        _refuse_link(_entry(folder, LOCK_FILE), lock_path)
        with _naming(lock_path):
            fd = os.open(LOCK_FILE, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o666,
                         dir_fd=folder)
    finally:
        if out_fd is None:
            os.close(folder)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        os.close(fd)
        raise OutputBusyError(f"another conversion is writing into {out_path} "
                              f"(it holds {lock_path})") from None
    except BaseException:
        os.close(fd)
        raise
    return fd


@contextlib.contextmanager
def locked(out_path):
    """Hold the folder's lock for a block (OutputBusyError when another run has it)."""
    fd = _take_lock(os.fspath(out_path))
    try:
        yield
    finally:
        os.close(fd)


def check_not_busy(out_path):
    """Raise OutputBusyError when a run is writing into ``out_path`` now."""
    out_path = os.fspath(out_path)
    if is_busy(out_path):
        raise OutputBusyError(f"another conversion is writing into {out_path} "
                              f"(it holds {os.path.join(out_path, LOCK_FILE)})")


def is_busy(out_path):
    """Whether a run holds the lock of ``out_path`` now (no lock file: no)."""
    import fcntl

    try:
        fd = os.open(os.path.join(os.fspath(out_path), LOCK_FILE),
                     os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
    except BlockingIOError:
        return True
    finally:
        os.close(fd)
    return False
