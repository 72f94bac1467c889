"""Beam's Dask runner, on a scheduler given by address or on a local cluster
that the run starts and closes."""

import logging
import sys

from apache_beam.runners.runner import PipelineResult, PipelineState

from tavro.data_feeder.beam.local import default_workers


def runner(workers):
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


def check_main_guard():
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


def runner_and_options(workers, beam_args):
    """The Dask runner and the pipeline's options (see ``pipeline_options``)."""
    pipeline_runner = runner(workers)
    from apache_beam.options.pipeline_options import PipelineOptions
    from apache_beam.runners.dask.dask_runner import DaskOptions

    options = PipelineOptions(beam_args)
    dask = options.view_as(DaskOptions)
    if workers is not None and (dask.address or dask.scheduler_file):
        raise ValueError("workers starts a local Dask cluster; a scheduler given by "
                         "--dask_client_address or --dask_scheduler_file has its own")
    if not (dask.address or dask.scheduler_file):
        check_main_guard()
    if dask.npartitions is None and dask.partition_size is None:
        # Beam's default packs 128 blocks into one task: one block a task
        # spreads them over the workers, and a lost worker's are retried alone
        dask.partition_size = 1
    return pipeline_runner, options
