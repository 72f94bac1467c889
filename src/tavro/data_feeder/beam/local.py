"""Beam's local runner, supervised: its worker processes on this machine, a
lost one failing the run, none outliving the launcher."""

import contextlib
import fcntl
import importlib.util
import logging
import os
import signal
import sys
import tempfile
import threading
import time

_LOGGER = logging.getLogger("tavro.data_feeder.beam")
# the local runner's worker processes, by their command line
_WORKER_MODULE = b"apache_beam.runners.worker.sdk_worker_main"
_WATCH_INTERVAL = 0.2
# Workers also end, one after another, when a finished pipeline shuts them
# down; a run still going this long after the last one ended lost it.
_LOST_WORKER_GRACE = 3.0
# Stopping the workers at the end takes well under a second each; one that has
# not ended by then never will (seen after a failed bundle), and is killed.
_SHUTDOWN_GRACE = 10.0
_WORKER_LOG_OPTIONS = ("default_sdk_harness_log_level", "sdk_harness_log_level_overrides")


class WorkerLostError(RuntimeError):
    """A worker process of the local runner ended while the pipeline ran."""


def default_workers():
    """Worker processes of a run on this machine: half the usable cores, at least one.

    Each converts a block on one thread beside the thread that feeds it, so it
    keeps about two cores busy (benchmarks/bench_beam.py: on 8 cores, 4 ran as
    fast as 8 at half the start-up cost).
    """
    return max(1, len(os.sched_getaffinity(0)) // 2)


def runner(workers, beam_args):
    """Beam's local runner with ``workers`` SDK worker processes of this machine,
    and the pipeline's options."""
    from apache_beam.options.pipeline_options import PipelineOptions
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


def is_local_runner(pipeline_runner):
    from apache_beam.runners.portability.fn_api_runner import FnApiRunner

    return isinstance(pipeline_runner, FnApiRunner)


# --- the launcher's end --------------------------------------------------------------

class LauncherLock:
    """A lock on a local file that the launcher holds while its pipeline runs.

    A worker process given its path (``end_with_launcher``) ends once it is
    free: the run is over, or the launcher ended, however it ended (the
    system lets go of a dead process's locks), where a killed launcher would
    otherwise leave its workers waiting on a store. The file goes in ``folder``
    (a killed launcher leaves it there; default: the temporary folder).
    """

    def __init__(self, folder=None):
        fd, self.path = tempfile.mkstemp(prefix="tavro-launcher-", suffix=".lock", dir=folder)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
        except BaseException:
            os.close(fd)
            os.remove(self.path)
            raise
        self._fd = fd
        self.pid = os.getpid()

    def watched_as(self):
        """What a step hands ``end_with_launcher``: the lock's path and holder."""
        return self.path, self.pid

    def close(self):
        if self._fd is not None:
            os.close(self._fd)  # lets go of the lock
            self._fd = None
            with contextlib.suppress(OSError):
                os.remove(self.path)


_WATCHED_LOCKS = set()


def end_with_launcher(launcher):
    """End this worker process once the launcher's lock is free. ``launcher``
    is ``LauncherLock.watched_as()``, or None: not a local runner's worker. A
    step run in the launcher itself (the in-process modes) watches nothing:
    the launcher's own end would otherwise kill it."""
    if launcher is None:
        return
    lock_path, holder = launcher
    if holder == os.getpid() or lock_path in _WATCHED_LOCKS:
        return
    _WATCHED_LOCKS.add(lock_path)

    def watch():
        try:
            with open(lock_path, "rb") as handle:
                fcntl.flock(handle, fcntl.LOCK_SH)  # waits while the launcher holds it
        except OSError:
            pass  # gone: the run is over
        os.kill(os.getpid(), signal.SIGKILL)

    threading.Thread(target=watch, name="tavro-launcher-watch", daemon=True).start()


# --- the worker processes ---------------------------------------------------------------

@contextlib.contextmanager
def workers_import_installed_package():
    """Keep the working directory off the import path of the worker processes
    started here (the local runner's, a local Dask cluster's).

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


# Beam's local runner starts each worker through a shell and gives no handle on
# the process, so the workers are found among this process's descendants by
# their command line, from /proc (Linux only, as the package is).

def descendants(pid):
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


def is_live_worker(pid):
    """Whether ``pid`` is a live SDK worker process (not a zombie, not its shell)."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as handle:
            command = handle.read()
        with open(f"/proc/{pid}/stat", "rb") as handle:
            state = handle.read().rpartition(b")")[2].split()[0]
    except OSError:
        return False
    return _WORKER_MODULE in command and state not in (b"Z", b"X")


def local_workers():
    """The live SDK worker processes this process started, by process id."""
    return {pid for pid in descendants(os.getpid()) if is_live_worker(pid)}


def _kill(pids):
    for pid in pids:
        with contextlib.suppress(OSError):
            os.kill(pid, signal.SIGKILL)


def _stopping_workers(thread):
    """Whether the pipeline's thread is stopping the runner's workers.

    The local runner stops them (``close_all`` of its worker handlers) once
    every stage has run or one has failed, and they end one after another;
    it gives no other sign of that than the call itself, read from the
    thread's stack.
    """
    frame = sys._current_frames().get(thread.ident)
    while frame is not None:
        if frame.f_code.co_name == "close_all" and "worker_handlers" in frame.f_code.co_filename:
            return True
        frame = frame.f_back
    return False


def _quiet_lost_worker_threads(previous=threading.excepthook):
    """The local runner's threads that waited on or read from a lost worker raise
    as they end; the run reports the loss in one line instead. They are known
    by the names the runner gives them (it offers no other handle on them):
    the one that waited on the worker's process, and those that read its
    streams, which end with a gRPC error."""
    def hook(args):
        name = args.thread.name if args.thread is not None else None
        if name == "run_worker" and isinstance(args.exc_value, RuntimeError):
            return
        if name in ("beam_control_read", "read_grpc_client_inputs") and \
                type(args.exc_value).__module__.startswith("grpc"):
            return
        previous(args)

    hook.quiets_lost_workers = True
    return hook


def _lost(pid):
    return WorkerLostError(f"worker process {pid} of the local runner ended while the "
                           "pipeline ran; the conversion was stopped")


def run_and_wait(pipeline, check=None):
    """Run the pipeline on the local runner to its end: (result, state).

    The pipeline runs on a daemon thread while this one watches the worker
    processes (and calls ``check``, which may raise): Beam's local runner waits
    forever on a worker that died, so one that ends before the pipeline does
    fails the run (WorkerLostError) and the others are stopped, to write
    nothing more; and workers still there ``_SHUTDOWN_GRACE`` seconds after
    the runner began to stop them are killed, where the runner would wait for
    them forever.
    """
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
    # a loss seen while the pipeline went on: not the last workers ending
    # with a thread that was about to end
    confirmed = False
    try:
        while True:
            thread.join(_WATCH_INTERVAL)
            if not thread.is_alive():
                break
            confirmed = lost is not None
            if check is not None:
                check()
            live = local_workers()
            if _stopping_workers(thread):
                shutdown_at = shutdown_at or time.monotonic()
                if live and time.monotonic() - shutdown_at > _SHUTDOWN_GRACE:
                    # the pipeline is over, its workers will not end
                    _LOGGER.warning("stopping %d worker process(es) of the local runner that "
                                    "did not end with the pipeline", len(live))
                    _kill(live)
                    shutdown_at = float("inf")  # once
            gone = seen - live
            seen |= live
            if gone:
                seen -= gone
                if shutdown_at is None:  # not one the runner stopped
                    lost, lost_at = min(gone), time.monotonic()
            elif (lost_at is not None and shutdown_at is None
                  and time.monotonic() - lost_at > _LOST_WORKER_GRACE):
                raise _lost(lost)
    except BaseException:
        # stopped here (a lost worker, Ctrl-C): no worker may write on into the
        # files the caller is about to remove
        _kill(local_workers())
        raise
    error = outcome.get("error")
    if error is not None and confirmed:
        # the runner noticed the lost worker itself, and failed
        raise _lost(lost) from error
    if error is not None:
        raise error
    return outcome["result"]


# --- the workers' log lines ---------------------------------------------------------------

class _WorkerRelayFilter(logging.Filter):
    """Drops the local job service's copies (protobuf text) of the worker
    processes' log lines, which those processes write to this process's
    standard error themselves."""

    def filter(self, record):
        return not (isinstance(record.msg, str) and record.msg.startswith("Worker: "))


def workers_write_their_logs():
    """Whether the local runner's workers write their log lines to standard error.

    Their runner gives them only a handler that sends the lines to it; the one
    that writes them comes from Beam's BigQuery client module, which every worker
    imports, logging a warning through the root logger when apitools is missing
    (and so giving the root logger a standard-error handler).
    """
    return importlib.util.find_spec("apitools") is None


@contextlib.contextmanager
def quiet_worker_relay():
    # the relayed copy is the only one where the workers write none themselves
    if not workers_write_their_logs():
        yield
        return
    relay = logging.getLogger("apache_beam.runners.portability.local_job_service")
    quiet = _WorkerRelayFilter()
    relay.addFilter(quiet)
    try:
        yield
    finally:
        relay.removeFilter(quiet)
