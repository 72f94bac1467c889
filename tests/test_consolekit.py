"""Tests of the logger configuration and standard-error printing helpers."""

import io
import json
import logging
import logging.config
import sys
import time
import types
import weakref

import pytest

from fresh_interpreter import run_fresh

from tavro.tracking.utils import consolekit

MODULE = "tavro.tracking.utils.consolekit"


def ordered(value):
    """A dict as nested (key, value) lists, so that comparisons see key order."""
    if isinstance(value, dict):
        return [(key, ordered(item)) for key, item in value.items()]
    return value


class Collector(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)


@pytest.fixture(autouse=True)
def restore_logging(monkeypatch):
    """dictConfig changes process-wide state; put every logger back afterwards."""
    # dictConfig flushes and closes every handler of the process; give it an
    # empty registry so that handlers made by other libraries (TensorFlow's, on
    # a capture stream of the test runner) are left alone.
    monkeypatch.setattr(logging, "_handlerList", [])
    monkeypatch.setattr(logging, "_handlers", weakref.WeakValueDictionary())
    manager = logging.Logger.manager
    root = logging.getLogger()
    known = dict(manager.loggerDict)
    saved = {
        logger: (logger.level, list(logger.handlers), logger.propagate, logger.disabled,
                 getattr(logger, "parent", None))
        for logger in [root] + [item for item in known.values() if isinstance(item, logging.Logger)]
    }
    yield
    for name in list(manager.loggerDict):
        if name not in known:
            added = manager.loggerDict.pop(name)
            for handler in getattr(added, "handlers", []):
                added.removeHandler(handler)
    for logger, (level, handlers, propagate, disabled, parent) in saved.items():
        logger.parent = parent
        logger.setLevel(level)
        logger.handlers[:] = handlers
        logger.propagate = propagate
        logger.disabled = disabled
    manager.loggerDict.update(known)


@pytest.fixture
def redirect_stderr(monkeypatch):
    """Replace sys.stderr from inside a test (the capture plugin resets it between phases)."""
    def redirect():
        stream = io.StringIO()
        monkeypatch.setattr(sys, "stderr", stream)
        return stream
    return redirect


@pytest.fixture
def dict_config_calls(monkeypatch):
    calls = []

    def spy(*args, **kwargs):
        calls.append((args, kwargs))
        return "ignored"

    monkeypatch.setattr(logging.config, "dictConfig", spy)
    return calls


def expected_config(name, stream, line_format=consolekit.LOGGING_LINE_FORMAT,
                    date_format=consolekit.LOGGING_DATETIME_FORMAT):
    return {
        "version": 1,
        "disable_existing_loggers": False,
        "formatters": {"runlog_formatter": {"format": line_format, "datefmt": date_format}},
        "handlers": {
            "runlog_handler": {
                "level": "INFO",
                "formatter": "runlog_formatter",
                "class": "logging.StreamHandler",
                "stream": stream,
            },
        },
        "loggers": {name: {"handlers": ["runlog_handler"], "level": "INFO", "propagate": False}},
    }


# ---------------------------------------------------------------------------
# Module shape


class TestModuleBody:
    def test_constants(self):
        assert consolekit.LOGGING_LINE_FORMAT == "%(asctime)s %(levelname)s %(name)s: %(message)s"
        assert consolekit.LOGGING_DATETIME_FORMAT == "%Y/%m/%d %H:%M:%S"

    def test_import_loads_logging_config(self):
        out = run_fresh("""
            import sys
            for name in [n for n in sys.modules if n == "logging" or n.startswith("logging.")]:
                del sys.modules[name]
            from tavro.tracking.utils import consolekit
            print(consolekit.logging.config is sys.modules["logging.config"])
        """)
        assert out.strip() == "True"

    @pytest.mark.parametrize("call, message", [
        (lambda: consolekit._configure_runlog_loggers(),
         "_configure_runlog_loggers() missing 1 required positional argument: 'root_module_name'"),
        (lambda: consolekit._configure_runlog_loggers("a", "b"),
         "_configure_runlog_loggers() takes 1 positional argument but 2 were given"),
        (lambda: consolekit._configure_runlog_loggers("a", root_module_name="a"),
         "_configure_runlog_loggers() got multiple values for argument 'root_module_name'"),
        (lambda: consolekit._configure_runlog_loggers(name="a"),
         "_configure_runlog_loggers() got an unexpected keyword argument 'name'"),
    ])
    def test_argument_errors(self, call, message, dict_config_calls):
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == message
        assert dict_config_calls == []


# ---------------------------------------------------------------------------
# The configuration handed to dictConfig


class TestConfigurationDict:
    def test_exact_dict_in_key_order(self, redirect_stderr, dict_config_calls):
        stderr = redirect_stderr()
        assert consolekit._configure_runlog_loggers("mypkg") is None
        [(args, kwargs)] = dict_config_calls
        assert kwargs == {} and len(args) == 1
        assert ordered(args[0]) == ordered(expected_config("mypkg", stderr))
        assert args[0]["handlers"]["runlog_handler"]["stream"] is stderr

    @pytest.mark.parametrize("name", ["", "a.b.c", 7, ("t", 1)])
    def test_argument_is_logger_key_unchanged(self, name, dict_config_calls):
        class Name(str):
            pass

        name = Name(name) if isinstance(name, str) else name
        consolekit._configure_runlog_loggers(name)
        [key] = dict_config_calls[0][0][0]["loggers"]
        assert key is name

    def test_fresh_dict_each_call(self, dict_config_calls):
        consolekit._configure_runlog_loggers("a")
        consolekit._configure_runlog_loggers("a")
        first, second = (args[0] for args, _ in dict_config_calls)
        assert first == second and first is not second
        assert first["loggers"]["a"]["handlers"] is not second["loggers"]["a"]["handlers"]

    def test_reads_module_values_at_call_time(self, monkeypatch, redirect_stderr, dict_config_calls):
        stderr = redirect_stderr()
        monkeypatch.setattr(consolekit, "LOGGING_LINE_FORMAT", "%(message)s")
        monkeypatch.setattr(consolekit, "LOGGING_DATETIME_FORMAT", "%H")
        other = io.StringIO()
        monkeypatch.setattr(consolekit, "sys", types.SimpleNamespace(stderr=other))
        consolekit._configure_runlog_loggers("p")
        assert dict_config_calls[0][0][0] == expected_config("p", other, "%(message)s", "%H")

    def test_module_logging_looked_up_at_call_time(self, monkeypatch):
        seen = []
        fake = types.SimpleNamespace(config=types.SimpleNamespace(dictConfig=seen.append))
        monkeypatch.setattr(consolekit, "logging", fake)
        consolekit._configure_runlog_loggers("p")
        assert [config["loggers"] for config in seen] == [{"p": {"handlers": ["runlog_handler"],
                                                                 "level": "INFO", "propagate": False}}]

    @pytest.mark.parametrize("replacement", [types.SimpleNamespace(), types.SimpleNamespace(config=object())])
    def test_unresolvable_configurator_fails_before_anything(self, monkeypatch, replacement):
        reads = []

        class WatchedSys:
            @property
            def stderr(self):
                reads.append("stderr")
                return io.StringIO()

        monkeypatch.setattr(consolekit, "logging", replacement)
        monkeypatch.setattr(consolekit, "sys", WatchedSys())
        with pytest.raises(AttributeError):
            consolekit._configure_runlog_loggers("p")
        assert reads == []

    def test_missing_logging_global_is_name_error(self, monkeypatch):
        monkeypatch.delattr(consolekit, "logging")
        with pytest.raises(NameError) as info:
            consolekit._configure_runlog_loggers("p")
        assert str(info.value) == "name 'logging' is not defined"

    def test_configurator_errors_propagate(self, monkeypatch):
        error = ValueError("cannot build handler")

        def failing(config):
            raise error

        monkeypatch.setattr(logging.config, "dictConfig", failing)
        with pytest.raises(ValueError) as info:
            consolekit._configure_runlog_loggers("p")
        assert info.value is error


# ---------------------------------------------------------------------------
# What the real logging package makes of it


class TestRealLogging:
    def test_single_handler_after_two_configurations(self, redirect_stderr):
        stderr = redirect_stderr()
        consolekit._configure_runlog_loggers("mypkg")
        consolekit._configure_runlog_loggers("mypkg")
        logger = logging.getLogger("mypkg")
        [handler] = logger.handlers
        assert type(handler) is logging.StreamHandler
        assert handler.stream is stderr
        assert handler.level == logging.INFO
        assert logger.level == logging.INFO
        assert logger.propagate is False
        logger.info("once")
        assert stderr.getvalue().count("once") == 1

    def test_levels_and_no_propagation_to_root(self, redirect_stderr):
        stderr = redirect_stderr()
        root_collector = Collector()
        root = logging.getLogger()
        root.addHandler(root_collector)
        root.setLevel(logging.DEBUG)
        consolekit._configure_runlog_loggers("mypkg")
        for name in ("mypkg", "mypkg.sub", "mypkg.sub.deep"):
            logger = logging.getLogger(name)
            logger.debug("quiet %s", name)
            logger.info("info %s", name)
            logger.warning("warn %s", name)
        lines = stderr.getvalue().splitlines()
        assert [line.split(" ", 2)[2] for line in lines] == [
            "INFO mypkg: info mypkg", "WARNING mypkg: warn mypkg",
            "INFO mypkg.sub: info mypkg.sub", "WARNING mypkg.sub: warn mypkg.sub",
            "INFO mypkg.sub.deep: info mypkg.sub.deep", "WARNING mypkg.sub.deep: warn mypkg.sub.deep",
        ]
        assert root_collector.records == []
        # Loggers outside the tree still reach the root.
        logging.getLogger("elsewhere").warning("outside")
        assert [r.getMessage() for r in root_collector.records] == ["outside"]
        assert "outside" not in stderr.getvalue()

    def test_existing_logger_stays_enabled(self, redirect_stderr):
        stderr = redirect_stderr()
        existing = logging.getLogger("already.here")
        collector = Collector()
        existing.addHandler(collector)
        existing.propagate = False
        consolekit._configure_runlog_loggers("mypkg")
        assert existing.disabled is False
        existing.warning("still works")
        assert [r.getMessage() for r in collector.records] == ["still works"]

    def test_stream_captured_at_call_time(self, monkeypatch, redirect_stderr):
        stderr = redirect_stderr()
        consolekit._configure_runlog_loggers("mypkg")
        later = io.StringIO()
        monkeypatch.setattr(sys, "stderr", later)
        logging.getLogger("mypkg").info("where")
        assert "where" in stderr.getvalue()
        assert later.getvalue() == ""

    def test_rebinding_line_format(self, monkeypatch, redirect_stderr):
        stderr = redirect_stderr()
        monkeypatch.setattr(consolekit, "LOGGING_LINE_FORMAT", "%(levelname)s|%(name)s|%(message)s")
        consolekit._configure_runlog_loggers("mypkg")
        logging.getLogger("mypkg.sub").info("hello")
        assert stderr.getvalue() == "INFO|mypkg.sub|hello\n"

    def test_rebinding_date_format(self, monkeypatch, redirect_stderr):
        stderr = redirect_stderr()
        monkeypatch.setattr(consolekit, "LOGGING_DATETIME_FORMAT", "[%Y]")
        consolekit._configure_runlog_loggers("mypkg")
        logger = logging.getLogger("mypkg")
        record = logger.makeRecord("mypkg", logging.INFO, __file__, 1, "hi", (), None)
        record.created = time.mktime((2024, 1, 31, 17, 5, 9, 0, 0, -1))
        logger.handle(record)
        assert stderr.getvalue() == "[2024] INFO mypkg: hi\n"

    def test_exact_line(self, redirect_stderr):
        stderr = redirect_stderr()
        consolekit._configure_runlog_loggers("mypkg")
        logger = logging.getLogger("mypkg.sub")
        record = logger.makeRecord("mypkg.sub", logging.INFO, __file__, 1, "hello", (), None)
        # 17:05:09 local time, with a fraction of a second that must not show.
        record.created = time.mktime((2024, 1, 31, 17, 5, 9, 0, 0, -1)) + 0.75
        record.msecs = 750.0
        logger.handle(record)
        assert stderr.getvalue() == "2024/01/31 17:05:09 INFO mypkg.sub: hello\n"

    def test_real_stderr_by_default(self, capfd):
        consolekit._configure_runlog_loggers("mypkg")
        logging.getLogger("mypkg").error("to the error stream")
        captured = capfd.readouterr()
        assert captured.out == ""
        assert captured.err.endswith(" ERROR mypkg: to the error stream\n")


# ---------------------------------------------------------------------------
# eprint


class FlushCounting(io.StringIO):
    flushes = 0

    def flush(self):
        self.flushes += 1
        super().flush()


class TestEprint:
    @pytest.mark.parametrize("args, kwargs, written", [
        ((), {}, "\n"),
        (("a", "b"), {"sep": "-"}, "a-b\n"),
        (("a", 1, None, 2.5), {}, "a 1 None 2.5\n"),
        (("x",), {"end": ""}, "x"),
        (("a", "b"), {"end": "!", "sep": ""}, "ab!"),
        (("a", "b"), {"sep": None, "end": None}, "a b\n"),
    ])
    def test_writes_like_print(self, capsys, redirect_stderr, args, kwargs, written):
        stderr = redirect_stderr()
        assert consolekit.eprint(*args, **kwargs) is None
        assert stderr.getvalue() == written
        assert capsys.readouterr().out == ""

    @pytest.mark.parametrize("kwargs, flushes", [({}, 0), ({"flush": False}, 0), ({"flush": True}, 1)])
    def test_flush_passes_through(self, monkeypatch, kwargs, flushes):
        stream = FlushCounting()
        monkeypatch.setattr(sys, "stderr", stream)
        consolekit.eprint("x", **kwargs)
        assert stream.flushes == flushes

    @pytest.mark.parametrize("kwargs", [{"file": None}, {"file": sys.__stdout__}, {"sep": "-", "file": io.StringIO()}])
    def test_file_keyword_rejected_before_writing(self, capsys, redirect_stderr, kwargs):
        stderr = redirect_stderr()
        target = kwargs["file"]
        before = target.getvalue() if isinstance(target, io.StringIO) else None
        with pytest.raises(TypeError) as info:
            consolekit.eprint("text", **kwargs)
        assert str(info.value) == "print() got multiple values for keyword argument 'file'"
        assert stderr.getvalue() == ""
        assert capsys.readouterr() == ("", "")
        if before is not None:
            assert target.getvalue() == before

    def test_unknown_keyword_from_print(self, redirect_stderr):
        stderr = redirect_stderr()
        with pytest.raises(TypeError) as expected:
            print("text", colour="red")
        with pytest.raises(TypeError) as info:
            consolekit.eprint("text", colour="red")
        assert str(info.value) == str(expected.value)  # print's own wording
        assert stderr.getvalue() == ""

    def test_stderr_looked_up_at_each_call(self, monkeypatch):
        first, second = io.StringIO(), io.StringIO()
        monkeypatch.setattr(sys, "stderr", first)
        consolekit.eprint("one")
        monkeypatch.setattr(sys, "stderr", second)
        consolekit.eprint("two")
        monkeypatch.setattr(consolekit, "sys", types.SimpleNamespace(stderr=first))
        consolekit.eprint("three")
        assert (first.getvalue(), second.getvalue()) == ("one\nthree\n", "two\n")

    def test_print_errors_propagate(self, monkeypatch):
        closed = io.StringIO()
        closed.close()
        monkeypatch.setattr(sys, "stderr", closed)
        with pytest.raises(ValueError):
            consolekit.eprint("x")

    def test_objects_printed_with_str(self, redirect_stderr):
        stderr = redirect_stderr()
        class Shown:
            def __str__(self):
                return "by-str"

            def __repr__(self):
                return "by-repr"

        consolekit.eprint(Shown(), [Shown()])
        assert stderr.getvalue() == "by-str [by-repr]\n"


# ---------------------------------------------------------------------------
# Import


@pytest.mark.parametrize("blocked", ["logging.config", "logging"])
def test_import_fails_without_logging(blocked):
    out = run_fresh("""
        import json, sys
        for name in [n for n in sys.modules if n == "logging" or n.startswith("logging.")]:
            del sys.modules[name]
        sys.modules[{blocked!r}] = None
        outcome = None
        try:
            import tavro.tracking.utils.consolekit
        except ImportError as exc:
            outcome = type(exc).__name__
        package = sys.modules.get("tavro.tracking.utils")
        print(json.dumps([outcome, {module!r} in sys.modules, hasattr(package, "consolekit")]))
    """.format(blocked=blocked, module=MODULE))
    outcome, in_modules, on_package = json.loads(out)
    assert outcome is not None, "import succeeded"
    assert not in_modules
    assert not on_package
