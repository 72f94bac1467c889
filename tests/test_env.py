"""Tests of the environment variable helpers."""

import ctypes
import os
import subprocess
import sys
import types
import uuid

import pytest

from fresh_interpreter import assert_import_fails

from tavro.tracking.exceptions import RunlogliteException
from tavro.tracking.protos import quendra_pb2
from tavro.tracking.utils import env

@pytest.fixture
def name(monkeypatch):
    """A variable name of this test's own, absent at the start and removed at the end."""
    variable = "TAVRO_ENV_TEST_" + uuid.uuid4().hex.upper()
    monkeypatch.delenv(variable, raising=False)
    yield variable
    os.environ.pop(variable, None)


class Recorded(Exception):
    """Stands in for the package exception and keeps how it was created."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args)
        self.kwargs = kwargs


class FormatName(str):
    """A name whose format() differs from its text."""

    def __format__(self, format_spec):
        return "formatted"


class RecordingEnviron(dict):
    def __init__(self, *args):
        super().__init__(*args)
        self.calls = []

    def __contains__(self, key):
        self.calls.append(("contains", key))
        return super().__contains__(key)

    def get(self, *args, **kwargs):
        self.calls.append(("get", args, kwargs))
        return super().get(*args, **kwargs)

    def __getitem__(self, key):
        self.calls.append(("getitem", key))
        return super().__getitem__(key)

    def __delitem__(self, key):
        self.calls.append(("delitem", key))
        super().__delitem__(key)


def process_getenv(variable):
    """The C library's view of the environment, below os.environ."""
    libc = ctypes.CDLL(None)
    libc.getenv.restype = ctypes.c_char_p
    libc.getenv.argtypes = [ctypes.c_char_p]
    value = libc.getenv(variable.encode())
    return None if value is None else value.decode()


# ---------------------------------------------------------------------------
# Module shape


class TestArguments:
    @pytest.mark.parametrize("function_name", ["get_env", "unset_variable"])
    @pytest.mark.parametrize("args, kwargs, message", [
        ((), {}, "{}() missing 1 required positional argument: 'variable_name'"),
        (("A", "B"), {}, "{}() takes 1 positional argument but 2 were given"),
        (("A",), {"variable_name": "A"}, "{}() got multiple values for argument 'variable_name'"),
        ((), {"name": "A"}, "{}() got an unexpected keyword argument 'name'"),
    ])
    def test_argument_errors(self, function_name, args, kwargs, message):
        with pytest.raises(TypeError) as info:
            getattr(env, function_name)(*args, **kwargs)
        assert str(info.value) == message.format(function_name)


# ---------------------------------------------------------------------------
# get_env


class TestGetEnv:
    @pytest.mark.parametrize("value", ["plain", "", " spaced value ", "ünïcödé", "a=b;c"])
    def test_returns_value(self, monkeypatch, name, value):
        monkeypatch.setenv(name, value)
        assert env.get_env(name) == value
        assert env.get_env(variable_name=name) == value

    def test_sees_value_set_just_before(self, name):
        os.environ[name] = "first"
        assert env.get_env(name) == "first"
        os.environ[name] = "second"
        assert env.get_env(name) == "second"

    def test_missing_raises_package_exception(self, name):
        with pytest.raises(RunlogliteException) as info:
            env.get_env(name)
        exc = info.value
        assert type(exc) is RunlogliteException
        assert exc.error_code == quendra_pb2.INVALID_PARAMETER_VALUE
        assert exc.message == name + " not set"
        assert str(exc).startswith(name)
        assert name not in os.environ

    def test_exception_created_with_two_positional_arguments(self, monkeypatch, name):
        monkeypatch.setattr(env, "RunlogliteException", Recorded)
        with pytest.raises(Recorded) as info:
            env.get_env(name)
        assert info.value.args == (name + " not set", quendra_pb2.INVALID_PARAMETER_VALUE)
        assert info.value.kwargs == {}

    def test_message_filled_by_format(self, monkeypatch, name):
        monkeypatch.setattr(env, "RunlogliteException", Recorded)
        with pytest.raises(Recorded) as info:
            env.get_env(FormatName(name))
        assert info.value.args[0] == "formatted not set"

    def test_error_code_read_at_call_time(self, monkeypatch, name):
        code = object()
        monkeypatch.setattr(env, "RunlogliteException", Recorded)
        monkeypatch.setattr(env, "INVALID_PARAMETER_VALUE", code)
        with pytest.raises(Recorded) as info:
            env.get_env(name)
        assert info.value.args[1] is code

    def test_os_looked_up_at_call_time(self, monkeypatch, name):
        environ = RecordingEnviron({"ONLY_HERE": "v"})
        monkeypatch.setattr(env, "os", types.SimpleNamespace(environ=environ))
        assert env.get_env("ONLY_HERE") == "v"
        assert environ.calls == [("contains", "ONLY_HERE"), ("get", ("ONLY_HERE",), {})]
        environ.calls.clear()
        os.environ[name] = "real"
        with pytest.raises(RunlogliteException):
            env.get_env(name)
        assert environ.calls == [("contains", name)]

    @pytest.mark.parametrize("bad", [1, None, b"BYTES", ("A",)])
    def test_non_str_name_is_type_error(self, bad):
        with pytest.raises(TypeError):
            env.get_env(bad)


# ---------------------------------------------------------------------------
# unset_variable


class TestUnsetVariable:
    def test_removes_variable_for_the_process(self, monkeypatch, name):
        monkeypatch.setenv(name, "value")
        assert process_getenv(name) == "value"
        assert env.unset_variable(name) is None
        assert name not in os.environ
        assert process_getenv(name) is None
        with pytest.raises(RunlogliteException):
            env.get_env(name)

    def test_child_process_does_not_see_it(self, monkeypatch, name):
        monkeypatch.setenv(name, "value")
        env.unset_variable(name)
        out = subprocess.run([sys.executable, "-c", "import os, sys; print(os.environ.get(sys.argv[1]))", name],
                             capture_output=True, text=True, check=True).stdout
        assert out.strip() == "None"

    def test_twice_and_never_set_are_silent(self, monkeypatch, name):
        monkeypatch.setenv(name, "value")
        before = dict(os.environ)
        assert env.unset_variable(name) is None
        assert env.unset_variable(name) is None
        del before[name]
        assert dict(os.environ) == before
        assert env.unset_variable(name + "_NEVER") is None
        assert dict(os.environ) == before

    def test_empty_value_is_removed(self, monkeypatch, name):
        monkeypatch.setenv(name, "")
        env.unset_variable(name)
        assert name not in os.environ

    def test_os_looked_up_at_call_time(self, monkeypatch, name):
        environ = RecordingEnviron({"ONLY_HERE": "v"})
        monkeypatch.setattr(env, "os", types.SimpleNamespace(environ=environ))
        os.environ[name] = "real"
        env.unset_variable("ONLY_HERE")
        env.unset_variable(name)
        assert environ == {}
        assert environ.calls == [("contains", "ONLY_HERE"), ("delitem", "ONLY_HERE"), ("contains", name)]
        assert os.environ[name] == "real"

    @pytest.mark.parametrize("bad", [1, None, b"BYTES"])
    def test_non_str_name_is_type_error(self, bad):
        with pytest.raises(TypeError):
            env.unset_variable(bad)


# ---------------------------------------------------------------------------
# Import


STUB_QUENDRA_WITHOUT_CODE = """
stub = types.ModuleType('tavro.tracking.protos.quendra_pb2')
stub.INTERNAL_ERROR = 1
sys.modules[stub.__name__] = stub
import tavro.tracking.exceptions
"""


@pytest.mark.parametrize("setup", [
    "sys.modules['tavro.tracking.exceptions'] = None",
    "sys.modules['tavro.tracking.protos.quendra_pb2'] = None",
    # The exception module is there, the error code is not.
    STUB_QUENDRA_WITHOUT_CODE,
    "sys.modules['tavro.tracking.exceptions'] = types.ModuleType('tavro.tracking.exceptions')",
])
def test_import_fails_without_outside_module(setup):
    assert_import_fails('tavro.tracking.utils.env', setup)
