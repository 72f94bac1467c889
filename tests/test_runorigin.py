"""Tests of the default run context."""

import getpass
import sys
import types

import pytest

from fresh_interpreter import assert_import_fails

from tavro.tracking.entities import SourceType
from tavro.tracking.tracking.context import runorigin
from tavro.tracking.tracking.context.abstract_context import RunContextProvider
from tavro.tracking.tracking.context.runorigin import DefaultRunContext
from tavro.tracking.utils import runlog_tags

MODULE = "tavro.tracking.tracking.context.runorigin"
HELPERS = ["_get_user", "_get_main_file", "_get_source_name", "_get_source_type"]


def raiser(exc_type):
    def getuser():
        raise exc_type("no user")
    return getuser


@pytest.fixture
def argv(monkeypatch):
    def set_argv(value):
        monkeypatch.setattr(sys, "argv", value)
    return set_argv


# ---------------------------------------------------------------------------
# Module and class shape


class TestClass:
    def test_class_is_a_real_provider(self):
        assert DefaultRunContext.__bases__ == (RunContextProvider,)
        assert type(DefaultRunContext) is type(RunContextProvider)
        assert DefaultRunContext.__module__ == MODULE
        assert DefaultRunContext.__name__ == DefaultRunContext.__qualname__ == "DefaultRunContext"
        assert DefaultRunContext.__abstractmethods__ == frozenset()
        context = DefaultRunContext()
        assert isinstance(context, RunContextProvider)
        assert vars(context) == {}

    def test_class_body_holds_exactly_the_two_methods(self):
        class Empty(RunContextProvider):
            pass

        # Newer compilers record source facts in every class statement's namespace.
        from_source = {"__firstlineno__", "__static_attributes__"}
        own = [name for name in vars(DefaultRunContext) if name not in vars(Empty)]
        assert own == ["in_context", "tags"]
        assert set(vars(Empty)) - from_source <= set(vars(DefaultRunContext))
        assert "__init__" not in vars(DefaultRunContext)
        assert DefaultRunContext.__doc__ is None

    @pytest.mark.parametrize("call, message", [
        (lambda: runorigin._get_user(1), "_get_user() takes 0 positional arguments but 1 was given"),
        (lambda: runorigin._get_main_file(x=1), "_get_main_file() got an unexpected keyword argument 'x'"),
        (lambda: runorigin._get_source_name(None), "_get_source_name() takes 0 positional arguments but 1 was given"),
        (lambda: runorigin._get_source_type(1, 2), "_get_source_type() takes 0 positional arguments but 2 were given"),
        (lambda: DefaultRunContext.in_context(),
         "DefaultRunContext.in_context() missing 1 required positional argument: 'self'"),
        (lambda: DefaultRunContext().in_context(1),
         "DefaultRunContext.in_context() takes 1 positional argument but 2 were given"),
        (lambda: DefaultRunContext().tags(1), "DefaultRunContext.tags() takes 1 positional argument but 2 were given"),
        (lambda: DefaultRunContext().tags(user="x"), "DefaultRunContext.tags() got an unexpected keyword argument 'user'"),
        (lambda: DefaultRunContext.tags(), "DefaultRunContext.tags() missing 1 required positional argument: 'self'"),
    ])
    def test_argument_errors(self, call, message):
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == message


# ---------------------------------------------------------------------------
# The helpers


class TestUser:
    def test_login_name(self, monkeypatch):
        monkeypatch.setenv("LOGNAME", "ada")
        assert runorigin._get_user() == "ada" == getpass.getuser()

    @pytest.mark.parametrize("exc_type", [ImportError, ModuleNotFoundError])
    def test_import_error_gives_default(self, monkeypatch, exc_type):
        monkeypatch.setattr(getpass, "getuser", raiser(exc_type))
        assert runorigin._get_user() == "unknown"

    def test_default_read_at_call_time(self, monkeypatch):
        monkeypatch.setattr(getpass, "getuser", raiser(ImportError))
        marker = object()
        monkeypatch.setattr(runorigin, "_DEFAULT_USER", marker)
        assert runorigin._get_user() is marker

    @pytest.mark.parametrize("exc_type", [KeyError, OSError, RuntimeError, AttributeError])
    def test_other_errors_propagate(self, monkeypatch, exc_type):
        monkeypatch.setattr(getpass, "getuser", raiser(exc_type))
        with pytest.raises(exc_type):
            runorigin._get_user()

    def test_result_returned_unchanged(self, monkeypatch):
        marker = object()
        monkeypatch.setattr(getpass, "getuser", lambda: marker)
        assert runorigin._get_user() is marker

    def test_getpass_looked_up_at_call_time(self, monkeypatch):
        monkeypatch.setattr(runorigin, "getpass", types.SimpleNamespace(getuser=lambda: "from-stub"))
        assert runorigin._get_user() == "from-stub"


class TestSource:
    @pytest.mark.parametrize("value, main_file, source_name", [
        (["train.py", "--epochs", "3"], "train.py", "train.py"),
        ([], None, "<console>"),
        ([""], "", ""),
        (["-c"], "-c", "-c"),
    ])
    def test_main_file_and_source_name(self, argv, value, main_file, source_name):
        argv(value)
        assert runorigin._get_main_file() == main_file
        assert runorigin._get_source_name() == source_name

    def test_falsy_main_file_is_kept(self, monkeypatch):
        for falsy in (0, False, [], ""):
            monkeypatch.setattr(runorigin, "_get_main_file", lambda: falsy)
            assert runorigin._get_source_name() is falsy

    def test_sys_looked_up_at_call_time(self, monkeypatch):
        monkeypatch.setattr(runorigin, "sys", types.SimpleNamespace(argv=("stubbed.py",)))
        assert runorigin._get_main_file() == "stubbed.py"
        monkeypatch.setattr(runorigin, "sys", types.SimpleNamespace())
        with pytest.raises(AttributeError):
            runorigin._get_main_file()
        with pytest.raises(AttributeError):
            DefaultRunContext().tags()

    def test_missing_argv_is_attribute_error(self, monkeypatch):
        monkeypatch.delattr(sys, "argv")
        with pytest.raises(AttributeError):
            runorigin._get_source_name()

    def test_source_type(self, monkeypatch):
        assert runorigin._get_source_type() == SourceType.LOCAL
        marker = object()
        monkeypatch.setattr(runorigin, "SourceType", types.SimpleNamespace(LOCAL=marker))
        assert runorigin._get_source_type() is marker


# ---------------------------------------------------------------------------
# The provider


class TestDefaultRunContext:
    def test_in_context(self):
        class Sub(DefaultRunContext):
            pass

        for context in (DefaultRunContext(), DefaultRunContext(), Sub()):
            assert context.in_context() is True
            assert context.in_context() is True

    def test_tags(self, monkeypatch, argv):
        monkeypatch.setenv("LOGNAME", "grace")
        argv(["/srv/job/main.py", "--flag"])
        tags = DefaultRunContext().tags()
        assert list(tags.items()) == [
            (runlog_tags.RUNLOG_USER, "grace"),
            (runlog_tags.RUNLOG_SOURCE_NAME, "/srv/job/main.py"),
            (runlog_tags.RUNLOG_SOURCE_TYPE, SourceType.to_string(SourceType.LOCAL)),
        ]
        assert type(tags) is dict

    def test_console_and_unknown_user(self, monkeypatch, argv):
        argv([])
        monkeypatch.setattr(getpass, "getuser", raiser(ImportError))
        tags = DefaultRunContext().tags()
        assert tags[runlog_tags.RUNLOG_USER] == "unknown"
        assert tags[runlog_tags.RUNLOG_SOURCE_NAME] == "<console>"

    def test_user_lookup_error_ends_tags(self, monkeypatch):
        monkeypatch.setattr(getpass, "getuser", raiser(KeyError))
        with pytest.raises(KeyError):
            DefaultRunContext().tags()

    def test_fresh_dict_each_call(self):
        context = DefaultRunContext()
        first, second = context.tags(), context.tags()
        assert first == second and first is not second

    def test_stubbed_user(self, monkeypatch):
        monkeypatch.setattr(runorigin, "_get_user", lambda: "stub-user")
        assert DefaultRunContext().tags()[runlog_tags.RUNLOG_USER] == "stub-user"

    def test_stubbed_source_name(self, monkeypatch):
        monkeypatch.setattr(runorigin, "_get_source_name", lambda: "stub-source")
        assert DefaultRunContext().tags()[runlog_tags.RUNLOG_SOURCE_NAME] == "stub-source"

    def test_source_type_tag_from_to_string(self, monkeypatch):
        received = []
        fake = types.SimpleNamespace(LOCAL="local-value",
                                     to_string=lambda value: received.append(value) or "as-string")
        monkeypatch.setattr(runorigin, "SourceType", fake)
        assert DefaultRunContext().tags()[runlog_tags.RUNLOG_SOURCE_TYPE] == "as-string"
        assert received == ["local-value"]

    def test_keys_read_at_call_time(self, monkeypatch):
        monkeypatch.setattr(runorigin, "RUNLOG_USER", "u")
        monkeypatch.setattr(runorigin, "RUNLOG_SOURCE_NAME", "n")
        monkeypatch.setattr(runorigin, "RUNLOG_SOURCE_TYPE", "t")
        assert list(DefaultRunContext().tags()) == ["u", "n", "t"]

    def test_each_value_computed_right_before_its_entry(self, monkeypatch):
        events = []

        class Key(str):
            def __hash__(self):
                events.append("store " + self)
                return str.__hash__(self)

        class WatchedSourceType:
            LOCAL = "local"

            def __getattribute__(self, attribute):
                events.append("read SourceType." + attribute)
                return object.__getattribute__(self, attribute)

            def to_string(self, value):
                events.append("to_string({})".format(value))
                return "LOCAL!"

        def step(name, result):
            def helper():
                events.append(name)
                return result
            return helper

        for constant, key in [("RUNLOG_USER", "user"), ("RUNLOG_SOURCE_NAME", "name"), ("RUNLOG_SOURCE_TYPE", "type")]:
            monkeypatch.setattr(runorigin, constant, Key(key))
        monkeypatch.setattr(runorigin, "_get_user", step("_get_user", "someone"))
        monkeypatch.setattr(runorigin, "_get_main_file", step("_get_main_file", "main.py"))
        monkeypatch.setattr(runorigin, "_get_source_type", step("_get_source_type", "local"))
        monkeypatch.setattr(runorigin, "SourceType", WatchedSourceType())

        tags = DefaultRunContext().tags()
        assert events == [
            "_get_user", "store user",
            "_get_main_file", "store name",
            "read SourceType.to_string", "_get_source_type", "to_string(local)", "store type",
        ]
        assert tags == {"user": "someone", "name": "main.py", "type": "LOCAL!"}

    def test_error_in_later_step_returns_nothing(self, monkeypatch):
        class Boom(Exception):
            pass

        def broken():
            raise Boom

        monkeypatch.setattr(runorigin, "_get_source_type", broken)
        with pytest.raises(Boom):
            DefaultRunContext().tags()


# ---------------------------------------------------------------------------
# Import


STUB_TAGS_WITHOUT_SOURCE_NAME = """
stub = types.ModuleType('tavro.tracking.utils.runlog_tags')
stub.RUNLOG_USER, stub.RUNLOG_SOURCE_TYPE = 'u', 't'
sys.modules[stub.__name__] = stub
"""


@pytest.mark.parametrize("setup", [
    "sys.modules['tavro.tracking.tracking.context.abstract_context'] = None",
    "sys.modules['tavro.tracking.entities'] = None",
    "sys.modules['tavro.tracking.utils.runlog_tags'] = None",
    "sys.modules['getpass'] = None",
    STUB_TAGS_WITHOUT_SOURCE_NAME,
    "import tavro.tracking.entities as e; del e.SourceType",
])
def test_import_fails_without_outside_module(setup):
    assert_import_fails('tavro.tracking.tracking.context.runorigin', setup)
