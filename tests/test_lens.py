"""Tests of the experiment view filter `Lens`."""

import types

import pytest

from fresh_interpreter import run_fresh, public_names, assert_import_fails

from tavro.tracking.entities import lens as lens_module
from tavro.tracking.entities.lens import Lens
from tavro.tracking.protos import service_lite_pb2

NOT_A_STRING = "Could not get valid lens corresponding to string "
VALID_ARE = ". Valid lenses are "
STRING_KEYS = "['active_only', 'deleted_only', 'all']"
INT_KEYS = "[1, 2, 3]"

CONSTANTS = [("ACTIVE_ONLY", 1, "active_only"), ("DELETED_ONLY", 2, "deleted_only"), ("ALL", 3, "all")]


class Shown:
    """Hashable value whose str(), repr() and format() all differ."""

    def __str__(self):
        return "by-str"

    def __repr__(self):
        return "by-repr"

    def __format__(self, format_spec):
        return "by-format"


class EqRecorder:
    """Argument that records what it is compared with and matches one value."""

    def __init__(self, match=None, result=True):
        self.seen = []
        self.match = match
        self.result = result

    def __eq__(self, other):
        self.seen.append(other)
        matched = self.match is not None and other == self.match
        return self.result if matched else False

    __hash__ = None


class Truthy:
    def __bool__(self):
        return True


# ---------------------------------------------------------------------------
# Module and class shape


class TestClass:
    def test_class_is_an_ordinary_class(self):
        assert type(Lens) is type
        assert Lens.__bases__ == (object,)
        assert Lens.__mro__ == (Lens, object)
        assert Lens.__module__ == "tavro.tracking.entities.lens"
        assert Lens.__name__ == "Lens"
        assert Lens.__qualname__ == "Lens"
        assert Lens.__doc__ == "Enum to filter requested experiment types."

    def test_class_attributes_in_order(self):
        assert public_names(Lens) == [
            "ACTIVE_ONLY", "DELETED_ONLY", "ALL", "_VIEW_TO_STRING", "_STRING_TO_VIEW",
            "from_string", "to_string", "to_proto", "from_proto",
        ]

    @pytest.mark.parametrize("name, value, _", CONSTANTS)
    def test_constants_are_plain_ints(self, name, value, _):
        constant = getattr(Lens, name)
        assert type(constant) is int
        assert constant == value

    def test_maps_are_inverse_and_ordered(self):
        assert list(Lens._VIEW_TO_STRING.items()) == [(1, "active_only"), (2, "deleted_only"), (3, "all")]
        assert list(Lens._STRING_TO_VIEW.items()) == [("active_only", 1), ("deleted_only", 2), ("all", 3)]
        assert type(Lens._VIEW_TO_STRING) is dict
        assert type(Lens._STRING_TO_VIEW) is dict

    @pytest.mark.parametrize("name", ["from_string", "to_string", "to_proto", "from_proto"])
    def test_classmethods(self, name):
        assert isinstance(vars(Lens)[name], classmethod)
        assert getattr(Lens, name).__self__ is Lens


# ---------------------------------------------------------------------------
# String conversions


class TestStringConversions:
    @pytest.mark.parametrize("name, value, text", CONSTANTS)
    def test_valid_values_round_trip(self, name, value, text):
        assert Lens.to_string(getattr(Lens, name)) == text
        assert Lens.from_string(text) == value
        assert Lens.from_string(Lens.to_string(value)) == value

    @pytest.mark.parametrize("arg, expected", [(True, "active_only"), (2.0, "deleted_only"), (3 + 0j, "all")])
    def test_to_string_goes_by_dict_equality(self, arg, expected):
        assert Lens.to_string(arg) == expected

    def test_from_string_accepts_equal_str_subclass(self):
        class Name(str):
            pass

        assert Lens.from_string(Name("deleted_only")) == 2

    def test_keywords(self):
        assert Lens.from_string(view_str="all") == 3
        assert Lens.to_string(lens=1) == "active_only"

    @pytest.mark.parametrize("arg", ["ACTIVE_ONLY", "Active_only", "", None, 1, " all", "all\n"])
    def test_from_string_rejects(self, arg):
        with pytest.raises(Exception) as info:
            Lens.from_string(arg)
        message = NOT_A_STRING + str(arg) + VALID_ARE + STRING_KEYS
        assert type(info.value) is Exception
        assert info.value.args == (message,)

    @pytest.mark.parametrize("arg", [7, 0, -1, None, "active_only", 1.5])
    def test_to_string_rejects(self, arg):
        with pytest.raises(Exception) as info:
            Lens.to_string(arg)
        assert type(info.value) is Exception
        assert info.value.args == (NOT_A_STRING + str(arg) + VALID_ARE + INT_KEYS,)

    def test_to_string_message_for_seven(self):
        with pytest.raises(Exception) as info:
            Lens.to_string(7)
        assert str(info.value) == (
            "Could not get valid lens corresponding to string 7. Valid lenses are [1, 2, 3]"
        )

    def test_none_message_names_none(self):
        with pytest.raises(Exception) as info:
            Lens.from_string(None)
        assert str(info.value) == (
            "Could not get valid lens corresponding to string None."
            " Valid lenses are ['active_only', 'deleted_only', 'all']"
        )

    @pytest.mark.parametrize("method", ["from_string", "to_string"])
    def test_message_uses_str_of_argument(self, method):
        with pytest.raises(Exception) as info:
            getattr(Lens, method)(Shown())
        assert str(info.value).startswith(NOT_A_STRING + "by-str" + VALID_ARE)

    @pytest.mark.parametrize("method, attribute, keys", [
        ("from_string", "_STRING_TO_VIEW", "['patched']"),
        ("to_string", "_VIEW_TO_STRING", "[7]"),
    ])
    def test_message_lists_the_keys_after_str_of_argument(self, monkeypatch, method, attribute, keys):
        # As in the Python statement: str() of the argument comes first, then
        # the map is read again for the list of valid names.
        monkeypatch.setattr(Lens, attribute, dict(getattr(Lens, attribute)))

        class Rebinds:
            def __str__(self):
                monkeypatch.setattr(Lens, attribute, {eval(keys)[0]: "new"})
                return "rebinds"

        with pytest.raises(Exception) as info:
            getattr(Lens, method)(Rebinds())
        assert str(info.value) == NOT_A_STRING + "rebinds" + VALID_ARE + keys

    @pytest.mark.parametrize("method, arg", [
        ("from_string", []), ("from_string", {"all": 3}), ("to_string", [1]), ("to_string", set()),
    ])
    def test_unhashable_argument_raises_type_error(self, method, arg):
        with pytest.raises(TypeError) as info:
            getattr(Lens, method)(arg)
        assert type(info.value) is TypeError
        assert "unhashable type" in str(info.value)

    def test_failed_calls_change_nothing(self):
        before = (list(Lens._VIEW_TO_STRING.items()), list(Lens._STRING_TO_VIEW.items()),
                  Lens.ACTIVE_ONLY, Lens.DELETED_ONLY, Lens.ALL)
        for call, arg in [(Lens.from_string, "x"), (Lens.to_string, 9), (Lens.from_string, []),
                          (Lens.to_proto, 0), (Lens.from_proto, None)]:
            with pytest.raises(Exception):
                call(arg)
        after = (list(Lens._VIEW_TO_STRING.items()), list(Lens._STRING_TO_VIEW.items()),
                 Lens.ACTIVE_ONLY, Lens.DELETED_ONLY, Lens.ALL)
        assert after == before


# ---------------------------------------------------------------------------
# Protocol conversions


@pytest.fixture
def distinct_protocol(monkeypatch):
    """Protocol constants unlike the class constants, installed on the module."""
    fake = types.SimpleNamespace(ACTIVE_ONLY="proto-active", DELETED_ONLY="proto-deleted", ALL="proto-all")
    monkeypatch.setattr(lens_module, "service_lite_pb2", fake)
    return fake


class TestProtocolConversions:
    @pytest.mark.parametrize("name, value, _", CONSTANTS)
    def test_real_protocol_round_trip(self, name, value, _):
        proto = Lens.to_proto(value)
        assert proto == getattr(service_lite_pb2, name)
        assert Lens.from_proto(proto) == value

    @pytest.mark.parametrize("name, value, _", CONSTANTS)
    def test_protocol_module_looked_up_at_call_time(self, distinct_protocol, name, value, _):
        proto = Lens.to_proto(value)
        assert proto is getattr(distinct_protocol, name)
        assert Lens.from_proto(proto) is getattr(Lens, name)

    def test_class_constants_are_not_protocol_values(self, distinct_protocol):
        with pytest.raises(ValueError) as info:
            Lens.from_proto(1)
        assert str(info.value) == "Unexpected proto_lens: 1"

    def test_keywords(self, distinct_protocol):
        assert Lens.to_proto(lens=2) == "proto-deleted"
        assert Lens.from_proto(proto_lens="proto-all") == 3

    @pytest.mark.parametrize("arg, expected", [(True, "proto-active"), (2.0, "proto-deleted"), (3 + 0j, "proto-all")])
    def test_to_proto_accepts_equal_values(self, distinct_protocol, arg, expected):
        assert Lens.to_proto(arg) == expected

    @pytest.mark.parametrize("method, arg, message", [
        ("to_proto", 0, "Unexpected lens: 0"),
        ("to_proto", 4, "Unexpected lens: 4"),
        ("to_proto", "all", "Unexpected lens: all"),
        ("to_proto", "ACTIVE_ONLY", "Unexpected lens: ACTIVE_ONLY"),
        ("to_proto", None, "Unexpected lens: None"),
        ("to_proto", Shown(), "Unexpected lens: by-format"),
        ("from_proto", None, "Unexpected proto_lens: None"),
        ("from_proto", 0, "Unexpected proto_lens: 0"),
        ("from_proto", "ALL", "Unexpected proto_lens: ALL"),
        ("from_proto", Shown(), "Unexpected proto_lens: by-format"),
    ])
    def test_protocol_conversions_reject(self, method, arg, message):
        with pytest.raises(ValueError) as info:
            getattr(Lens, method)(arg)
        assert type(info.value) is ValueError
        assert info.value.args == (message,)

    def test_to_proto_compares_with_argument_on_left_in_order(self):
        arg = EqRecorder()
        with pytest.raises(ValueError):
            Lens.to_proto(arg)
        assert arg.seen == [1, 2, 3]

    def test_from_proto_compares_with_argument_on_left_in_order(self, distinct_protocol):
        arg = EqRecorder()
        with pytest.raises(ValueError):
            Lens.from_proto(arg)
        assert arg.seen == ["proto-active", "proto-deleted", "proto-all"]

    def test_argument_is_left_operand(self, monkeypatch):
        class Refuses:
            """A constant that must never be asked first."""

            def __eq__(self, other):
                raise AssertionError("constant compared as left operand")

            __hash__ = object.__hash__

        constants = {name: Refuses() for name, _, _ in CONSTANTS}
        monkeypatch.setattr(lens_module, "service_lite_pb2", types.SimpleNamespace(**constants))
        refusing = type("Refusing", (Lens,), constants)
        for method in (refusing.to_proto, refusing.from_proto):
            arg = EqRecorder()
            with pytest.raises(ValueError):
                method(arg)
            assert len(arg.seen) == 3

    @pytest.mark.parametrize("method, match, expected", [
        ("to_proto", 2, "proto-deleted"),
        ("from_proto", "proto-all", 3),
    ])
    def test_comparison_taken_by_truth_value(self, distinct_protocol, method, match, expected):
        arg = EqRecorder(match=match, result=Truthy())
        assert getattr(Lens, method)(arg) == expected

    @pytest.mark.parametrize("method", ["to_proto", "from_proto"])
    def test_comparison_errors_propagate(self, method):
        class Boom(Exception):
            pass

        class RaisingEq:
            def __eq__(self, other):
                raise Boom

        class RaisingBool:
            def __bool__(self):
                raise Boom

        with pytest.raises(Boom):
            getattr(Lens, method)(RaisingEq())
        with pytest.raises(Boom):
            getattr(Lens, method)(EqRecorder(match=1 if method == "to_proto" else service_lite_pb2.ACTIVE_ONLY,
                                             result=RaisingBool()))

    def test_constants_read_only_when_reached(self, monkeypatch):
        reads = []

        def recorded(owner, name, value):
            def get(_):
                reads.append(owner + "." + name)
                return value
            return property(get)

        protocol = type("Protocol", (), {
            name: recorded("pb", name, "proto-" + name) for name, _, _ in CONSTANTS
        })()
        meta = type("Meta", (type,), {name: recorded("cls", name, value) for name, value, _ in CONSTANTS})
        spied = meta("Spied", (Lens,), {})
        monkeypatch.setattr(lens_module, "service_lite_pb2", protocol)

        assert spied.to_proto(2) == "proto-DELETED_ONLY"
        assert reads == ["cls.ACTIVE_ONLY", "cls.DELETED_ONLY", "pb.DELETED_ONLY"]

        del reads[:]
        assert spied.from_proto("proto-DELETED_ONLY") == 2
        assert reads == ["pb.ACTIVE_ONLY", "pb.DELETED_ONLY", "cls.DELETED_ONLY"]

        del reads[:]
        assert spied.from_proto("proto-ACTIVE_ONLY") == 1
        assert reads == ["pb.ACTIVE_ONLY", "cls.ACTIVE_ONLY"]


# ---------------------------------------------------------------------------
# Subclasses read their own attributes


class TestSubclass:
    def test_replaced_maps(self):
        class Custom(Lens):
            _STRING_TO_VIEW = {"live": 10, "gone": 20}
            _VIEW_TO_STRING = {10: "live", 20: "gone"}

        assert Custom.from_string("live") == 10
        assert Custom.to_string(20) == "gone"
        with pytest.raises(Exception) as info:
            Custom.from_string("all")
        assert str(info.value) == NOT_A_STRING + "all" + VALID_ARE + "['live', 'gone']"
        with pytest.raises(Exception) as info:
            Custom.to_string(1)
        assert str(info.value) == NOT_A_STRING + "1" + VALID_ARE + "[10, 20]"
        # The base class is untouched.
        assert Lens.from_string("all") == 3

    def test_replaced_constants(self, distinct_protocol):
        class Shifted(Lens):
            ACTIVE_ONLY, DELETED_ONLY, ALL = 10, 20, 30

        assert Shifted.to_proto(20) == "proto-deleted"
        assert Shifted.from_proto("proto-all") == 30
        with pytest.raises(ValueError) as info:
            Shifted.to_proto(1)
        assert str(info.value) == "Unexpected lens: 1"
        assert Lens.to_proto(1) == "proto-active"
        assert Lens.from_proto("proto-all") == 3

    def test_classmethod_binds_subclass(self):
        class Sub(Lens):
            pass

        assert Sub.from_string.__self__ is Sub
        assert Sub.from_string.__qualname__ == "Lens.from_string"


# ---------------------------------------------------------------------------
# Argument checking


class Sub(Lens):
    pass


@pytest.mark.parametrize("call, args, kwargs, message", [
    (Lens.from_string, (), {}, "Lens.from_string() missing 1 required positional argument: 'view_str'"),
    (Lens.from_string, ("all", "x"), {}, "Lens.from_string() takes 2 positional arguments but 3 were given"),
    (Lens.from_string, ("all",), {"view_str": "all"}, "Lens.from_string() got multiple values for argument 'view_str'"),
    (Lens.from_string, (), {"lens": "all"}, "Lens.from_string() got an unexpected keyword argument 'lens'"),
    (Sub.from_string, (), {}, "Lens.from_string() missing 1 required positional argument: 'view_str'"),
    (Lens.to_string, (), {}, "Lens.to_string() missing 1 required positional argument: 'lens'"),
    (Lens.to_string, (1, 2), {}, "Lens.to_string() takes 2 positional arguments but 3 were given"),
    (Lens.to_string, (1,), {"lens": 1}, "Lens.to_string() got multiple values for argument 'lens'"),
    (Lens.to_proto, (), {}, "Lens.to_proto() missing 1 required positional argument: 'lens'"),
    (Lens.to_proto, (1,), {"x": 1}, "Lens.to_proto() got an unexpected keyword argument 'x'"),
    (Lens.from_proto, (), {}, "Lens.from_proto() missing 1 required positional argument: 'proto_lens'"),
    (Lens.from_proto, (1, 2, 3), {}, "Lens.from_proto() takes 2 positional arguments but 4 were given"),
    (Lens.from_proto, (), {"lens": 1}, "Lens.from_proto() got an unexpected keyword argument 'lens'"),
])
def test_argument_errors(call, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        call(*args, **kwargs)
    assert str(info.value) == message


# ---------------------------------------------------------------------------
# Import


@pytest.mark.parametrize("setup", [
    "sys.modules['tavro.tracking.protos.service_lite_pb2'] = None",
    "sys.modules['tavro.tracking.protos'] = None",
    # A package without the protocol module.
    "sys.modules['tavro.tracking.protos'] = types.ModuleType('tavro.tracking.protos')",
])
def test_import_fails_without_protocol_module(setup):
    assert_import_fails('tavro.tracking.entities.lens', setup)


def test_import_in_fresh_interpreter_uses_imported_protocol_module():
    out = run_fresh("""
        import sys, types
        fake = types.ModuleType('tavro.tracking.protos.service_lite_pb2')
        fake.ACTIVE_ONLY, fake.DELETED_ONLY, fake.ALL = 'a', 'd', 'l'
        sys.modules[fake.__name__] = fake
        from tavro.tracking.entities.lens import Lens
        print(Lens.to_proto(3), Lens.from_proto('d'))
    """)
    assert out.split() == ["l", "2"]


class TestCachedProtocolConstants:
    """`service_lite_pb2.<constant>` is cached between calls: every change of
    the module-level name, of the module's attribute or of either dict is seen."""

    def warm(self):
        for _ in range(3):
            assert Lens.to_proto(3) == service_lite_pb2.ALL
            assert Lens.from_proto(service_lite_pb2.DELETED_ONLY) == 2

    def test_constant_patched_on_the_module(self, monkeypatch):
        self.warm()
        monkeypatch.setattr(service_lite_pb2, "ALL", 99)
        assert Lens.to_proto(3) == 99
        assert Lens.from_proto(99) == 3
        monkeypatch.undo()
        self.warm()

    def test_constant_deleted_from_the_module(self, monkeypatch):
        self.warm()
        monkeypatch.delattr(service_lite_pb2, "ALL")
        with pytest.raises(AttributeError, match="ALL"):
            Lens.to_proto(3)

    def test_module_rebound_to_another_module(self, monkeypatch):
        self.warm()
        other = types.ModuleType("other_protocol")
        other.ACTIVE_ONLY, other.DELETED_ONLY, other.ALL = "a", "d", "l"
        monkeypatch.setattr(lens_module, "service_lite_pb2", other)
        assert Lens.to_proto(3) == "l"
        assert Lens.from_proto("d") == 2
        other.ALL = "changed"
        assert Lens.to_proto(3) == "changed"

    def test_module_rebound_during_a_comparison(self, monkeypatch):
        self.warm()
        other = types.ModuleType("other_protocol")
        other.ACTIVE_ONLY, other.DELETED_ONLY, other.ALL = "a", "d", "l"

        class Rebinding:
            def __eq__(self, value):
                # A finalizer or comparison may rebind the global mid-call.
                lens_module.service_lite_pb2 = other
                return value == "d"

            __hash__ = object.__hash__

        monkeypatch.setattr(lens_module, "service_lite_pb2", service_lite_pb2)
        assert Lens.from_proto(Rebinding()) == 2
