"""The test session's temporary files go into a private folder, removed at the end:
Beam and Dask leave work folders (beam-pipeline-temp*, dask-scratch-space) in
the temporary directory of every process, the tests' subprocesses too."""

import os
import shutil
import signal
import tempfile

import pytest

_saved = {}


@pytest.hookimpl(trylast=True)
def pytest_configure(config):
    # pytest's own folders (tmp_path) stay where they were, kept as pytest keeps them
    factory = getattr(config, "_tmp_path_factory", None)
    if factory is not None:
        factory.getbasetemp()
    private = tempfile.mkdtemp(prefix="tavro-tests-")
    _saved.update(private=private, environ=os.environ.get("TMPDIR"), tempdir=tempfile.tempdir)
    os.environ["TMPDIR"] = private
    tempfile.tempdir = None
    # A shell starts a background job with Ctrl-C ignored, and the commands the
    # interrupt tests start would inherit that: they must get it as a user does.
    if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.fixture(scope="session")
def optimized_env(tmp_path_factory):
    """The environment of an interpreter run with -O. No installed package ships
    bytecode for -O: it is kept for the session in a folder of its own, so that
    only the first such run compiles every module it imports (TensorFlow's too)."""
    env = dict(os.environ, PYTHONPYCACHEPREFIX=str(tmp_path_factory.mktemp("optimized-bytecode")))
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    return env


def pytest_unconfigure(config):
    if "private" not in _saved:
        return
    if _saved["environ"] is None:
        os.environ.pop("TMPDIR", None)
    else:
        os.environ["TMPDIR"] = _saved["environ"]
    tempfile.tempdir = _saved["tempdir"]
    shutil.rmtree(_saved.pop("private"), ignore_errors=True)
