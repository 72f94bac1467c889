"""Tests of the lite server's authentication hooks."""

import string

import pytest

from tavro.tracking.lite_extensions import authhooks

class TestSettingsAndArguments:
    @pytest.mark.parametrize("name, default, length", [
        ("ACCESS_TOKEN", "pebblecrown", 11),
        ("INVALID_ACCESS_TOKEN", "marigoldstream", 14),
    ])
    def test_shipped_settings(self, name, default, length):
        value = getattr(authhooks, name)
        assert type(value) is str
        assert value == default
        assert len(value) == length and set(value) <= set(string.ascii_lowercase)

    @pytest.mark.parametrize("call, message", [
        (lambda: authhooks.get_username(), "get_username() missing 1 required positional argument: 'self'"),
        (lambda: authhooks.get_username(1, 2), "get_username() takes 1 positional argument but 2 were given"),
        (lambda: authhooks.get_username(x=1), "get_username() got an unexpected keyword argument 'x'"),
        (lambda: authhooks.get_username(1, x=1), "get_username() got an unexpected keyword argument 'x'"),
        (lambda: authhooks.get_username(1, self=1), "get_username() got multiple values for argument 'self'"),
        (lambda: authhooks.get_token(1), "get_token() takes 0 positional arguments but 1 was given"),
        (lambda: authhooks.get_token(1, 2), "get_token() takes 0 positional arguments but 2 were given"),
        (lambda: authhooks.get_token(token="t"), "get_token() got an unexpected keyword argument 'token'"),
        (lambda: authhooks.get_invalid_token(None), "get_invalid_token() takes 0 positional arguments but 1 was given"),
        (lambda: authhooks.get_invalid_token(x=1), "get_invalid_token() got an unexpected keyword argument 'x'"),
    ])
    def test_argument_errors(self, call, message):
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == message


class TestUsername:
    @pytest.mark.parametrize("value", [None, object(), "alice", 0, authhooks])
    def test_always_none(self, value):
        assert authhooks.get_username(value) is None
        assert authhooks.get_username(self=value) is None


class TestTokens:
    def test_defaults(self):
        assert authhooks.get_token() == "pebblecrown"
        assert authhooks.get_invalid_token() == "marigoldstream"

    def test_access_token_read_at_call_time(self, monkeypatch):
        monkeypatch.setattr(authhooks, "ACCESS_TOKEN", "rotated")
        assert authhooks.get_token() == "rotated"
        assert authhooks.get_invalid_token() == "marigoldstream"
        monkeypatch.setattr(authhooks, "ACCESS_TOKEN", "rotated again")
        assert authhooks.get_token() == "rotated again"

    def test_invalid_token_read_at_call_time(self, monkeypatch):
        monkeypatch.setattr(authhooks, "INVALID_ACCESS_TOKEN", "revoked")
        assert authhooks.get_invalid_token() == "revoked"
        assert authhooks.get_token() == "pebblecrown"

    @pytest.mark.parametrize("name, function", [("ACCESS_TOKEN", "get_token"),
                                                ("INVALID_ACCESS_TOKEN", "get_invalid_token")])
    def test_setting_returned_unchanged(self, monkeypatch, name, function):
        setting = object()
        monkeypatch.setattr(authhooks, name, setting)
        assert getattr(authhooks, function)() is setting

    @pytest.mark.parametrize("name, function", [("ACCESS_TOKEN", "get_token"),
                                                ("INVALID_ACCESS_TOKEN", "get_invalid_token")])
    def test_removed_setting_is_name_error(self, monkeypatch, name, function):
        monkeypatch.delattr(authhooks, name)
        with pytest.raises(NameError) as info:
            getattr(authhooks, function)()
        assert str(info.value) == "name '{}' is not defined".format(name)
