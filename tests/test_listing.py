"""Tests of the file metadata entity `Listing`."""

import json
import types

import pytest

from fresh_interpreter import run_fresh, assert_import_fails

from tavro.tracking.entities import listing as listing_module
from tavro.tracking.entities._runlog_object import _RunlogObject
from tavro.tracking.entities.listing import Listing
from tavro.tracking.protos import service_lite_pb2

MODULE = "tavro.tracking.entities.listing"


def fields(message):
    return [(field.name, value) for field, value in message.ListFields()]


class SubListing(Listing):
    pass


class Boom(Exception):
    pass


class RecordingMessage:
    """Stands in for the message class and records how it is filled."""

    created = []

    def __init__(self, *args, **kwargs):
        RecordingMessage.created.append((args, kwargs))
        object.__setattr__(self, "assigned", [])

    def __setattr__(self, name, value):
        self.assigned.append((name, value))
        object.__setattr__(self, name, value)


# ---------------------------------------------------------------------------
# Module and class shape


class TestClass:
    def test_class_metadata(self):
        assert Listing.__bases__ == (_RunlogObject,)
        assert type(Listing) is type(_RunlogObject)
        assert Listing.__module__ == MODULE
        assert Listing.__name__ == "Listing"
        assert Listing.__qualname__ == "Listing"
        assert Listing.__doc__ == "\n    Metadata about a file or directory.\n    "

    def test_members_in_order(self):
        added_by_type = {"__module__", "__qualname__", "__doc__", "__dict__", "__weakref__", "__hash__"}
        assert [name for name in vars(Listing) if name not in added_by_type] == [
            "__init__", "__eq__", "path", "is_dir", "file_size", "to_proto", "from_proto",
        ]

    @pytest.mark.parametrize("name", ["path", "is_dir", "file_size"])
    def test_properties_are_getter_only(self, name):
        prop = vars(Listing)[name]
        assert type(prop) is property
        assert prop.fset is None and prop.fdel is None
        assert prop.__doc__ == prop.fget.__doc__

    def test_from_proto_is_classmethod(self):
        assert isinstance(vars(Listing)["from_proto"], classmethod)
        assert Listing.from_proto.__self__ is Listing

    def test_base_sees_the_properties(self):
        # The entity base lists an entity's properties; Listing's must be real ones.
        assert dict(Listing("a", False, 3)) == {"file_size": 3, "is_dir": False, "path": "a"}

    def test_created_through_base_metaclass(self):
        out = run_fresh("""
            import json, sys, types
            calls = []

            class Meta(type):
                @classmethod
                def __prepare__(mcls, name, bases, **kwargs):
                    calls.append(["prepare", name, len(bases), sorted(kwargs)])
                    return {}

                def __new__(mcls, name, bases, namespace, **kwargs):
                    calls.append(["new", name, [b.__name__ for b in bases], list(namespace), sorted(kwargs)])
                    return super().__new__(mcls, name, bases, namespace)

            Base = Meta("_RunlogObject", (), {})
            del calls[:]
            stub = types.ModuleType("tavro.tracking.entities._runlog_object")
            stub._RunlogObject = Base
            sys.modules[stub.__name__] = stub
            from tavro.tracking.entities.listing import Listing
            print(json.dumps([calls, type(Listing) is Meta, Listing.__bases__ == (Base,)]))
        """)
        calls, is_meta, bases_ok = json.loads(out)
        assert is_meta and bases_ok
        assert calls[0] == ["prepare", "Listing", 1, []]
        new = calls[1]
        assert new[:3] == ["new", "Listing", ["_RunlogObject"]] and new[4] == []
        members = [name for name in new[3] if name not in ("__module__", "__qualname__", "__doc__")]
        assert members == ["__init__", "__eq__", "path", "is_dir", "file_size", "to_proto", "from_proto"]
        assert {"__module__", "__doc__"} <= set(new[3])
        assert len(calls) == 2


# ---------------------------------------------------------------------------
# Construction and stored state


class TestConstruction:
    def test_stores_values_unchanged_in_order(self):
        path, flag, size = object(), object(), object()
        entity = Listing(path, flag, size)
        assert list(vars(entity)) == ["_path", "_is_dir", "_bytes"]
        assert entity._path is path and entity._is_dir is flag and entity._bytes is size

    def test_keywords_in_any_order(self):
        entity = Listing(file_size=5, path="f", is_dir=False)
        assert vars(entity) == {"_path": "f", "_is_dir": False, "_bytes": 5}

    def test_init_returns_none_and_restores(self):
        entity = Listing("a", False, 1)
        assert Listing.__init__(entity, "b", True, None) is None
        assert vars(entity) == {"_path": "b", "_is_dir": True, "_bytes": None}

    def test_no_check_between_flag_and_size(self):
        entity = Listing("d", True, 42)
        assert entity.is_dir is True and entity.file_size == 42

    @pytest.mark.parametrize("args, kwargs, message", [
        ((), {}, "Listing.__init__() missing 3 required positional arguments: 'path', 'is_dir', and 'file_size'"),
        (("p", False), {}, "Listing.__init__() missing 1 required positional argument: 'file_size'"),
        (("p",), {"file_size": 1}, "Listing.__init__() missing 1 required positional argument: 'is_dir'"),
        (("p", False, 1, 2), {}, "Listing.__init__() takes 4 positional arguments but 5 were given"),
        (("p", False, 1), {"path": "q"}, "Listing.__init__() got multiple values for argument 'path'"),
        (("p", False, 1), {"size": 1}, "Listing.__init__() got an unexpected keyword argument 'size'"),
    ])
    def test_argument_errors(self, args, kwargs, message):
        with pytest.raises(TypeError) as info:
            Listing(*args, **kwargs)
        assert str(info.value) == message

    @pytest.mark.parametrize("call, message", [
        (lambda e: e.to_proto(1), "Listing.to_proto() takes 1 positional argument but 2 were given"),
        (lambda e: e.to_proto(x=1), "Listing.to_proto() got an unexpected keyword argument 'x'"),
        (lambda e: e.__eq__(), "Listing.__eq__() missing 1 required positional argument: 'other'"),
        (lambda e: e.__eq__(e, e), "Listing.__eq__() takes 2 positional arguments but 3 were given"),
        (lambda e: Listing.from_proto(), "Listing.from_proto() missing 1 required positional argument: 'proto'"),
        (lambda e: Listing.from_proto(e, e), "Listing.from_proto() takes 2 positional arguments but 3 were given"),
        (lambda e: Listing.from_proto(e, proto=e), "Listing.from_proto() got multiple values for argument 'proto'"),
        (lambda e: SubListing.from_proto(), "Listing.from_proto() missing 1 required positional argument: 'proto'"),
        (lambda e: Listing.path.fget(), "Listing.path() missing 1 required positional argument: 'self'"),
        (lambda e: Listing.file_size.fget(e, 1), "Listing.file_size() takes 1 positional argument but 2 were given"),
    ])
    def test_method_argument_errors(self, call, message):
        with pytest.raises(TypeError) as info:
            call(Listing("p", False, 1))
        assert str(info.value) == message


# ---------------------------------------------------------------------------
# Properties


class TestProperties:
    def test_return_stored_objects(self):
        path, size = ["not", "a", "str"], 3.5
        entity = Listing(path, 0, size)
        assert entity.path is path
        assert entity.is_dir == 0 and type(entity.is_dir) is int
        assert entity.file_size is size

    def test_directory_size_is_what_was_stored(self):
        assert Listing("d", True, None).file_size is None

    @pytest.mark.parametrize("name", ["path", "is_dir", "file_size"])
    def test_read_only(self, name):
        entity = Listing("p", False, 1)
        with pytest.raises(AttributeError):
            setattr(entity, name, "changed")
        with pytest.raises(AttributeError):
            delattr(entity, name)
        assert vars(entity) == {"_path": "p", "_is_dir": False, "_bytes": 1}

    @pytest.mark.parametrize("attribute, prop, value, field", [
        ("_path", "path", "moved", "path"),
        ("_is_dir", "is_dir", True, "is_dir"),
        ("_bytes", "file_size", 99, "file_size"),
    ])
    def test_underscore_attributes_are_writable(self, attribute, prop, value, field):
        entity = Listing("p", False, 1)
        setattr(entity, attribute, value)
        assert getattr(entity, prop) == value
        assert getattr(entity.to_proto(), field) == value


# ---------------------------------------------------------------------------
# Equality and hashing


class TestEquality:
    def test_equal_content(self):
        assert Listing("a", False, 3) == Listing("a", False, 3)
        assert not (Listing("a", False, 3) != Listing("a", False, 3))

    @pytest.mark.parametrize("other", [("b", False, 3), ("a", True, 3), ("a", False, 4), ("a", False, None)])
    def test_different_content(self, other):
        assert Listing("a", False, 3) != Listing(*other)
        assert Listing("a", False, 3).__eq__(Listing(*other)) is False

    def test_values_compare_with_their_own_eq(self):
        assert Listing("a", 1, 3) == Listing("a", True, 3.0)

    def test_extra_attribute_breaks_equality(self):
        first, second = Listing("a", False, 3), Listing("a", False, 3)
        second.note = "x"
        assert first != second and second != first
        first.note = "x"
        assert first == second

    @pytest.mark.parametrize("other", ["a", None, 3, ("a", False, 3), object(),
                                       {"_path": "a", "_is_dir": False, "_bytes": 3},
                                       types.SimpleNamespace(_path="a", _is_dir=False, _bytes=3)])
    def test_foreign_types_are_unequal(self, other):
        entity = Listing("a", False, 3)
        assert entity.__eq__(other) is False
        assert (entity == other) is False and (other == entity) is False
        assert entity != other and other != entity

    def test_subclass_instance_is_unequal_both_ways(self):
        base, sub = Listing("a", False, 3), SubListing("a", False, 3)
        assert base.__eq__(sub) is False and sub.__eq__(base) is False
        assert base != sub and sub != base
        assert sub == SubListing("a", False, 3)

    def test_value_comparison_errors_propagate(self):
        class Touchy:
            def __eq__(self, other):
                raise Boom

        with pytest.raises(Boom):
            Listing(Touchy(), False, 1) == Listing(Touchy(), False, 1)

    def test_unhashable(self):
        entity = Listing("a", False, 3)
        assert Listing.__hash__ is None
        assert vars(Listing)["__hash__"] is None
        with pytest.raises(TypeError):
            hash(entity)
        with pytest.raises(TypeError):
            {entity}
        with pytest.raises(TypeError):
            {entity: 1}


# ---------------------------------------------------------------------------
# Conversion to the message


class TestToProto:
    @pytest.mark.parametrize("values, expected", [
        (("a/b.txt", False, 10), [("path", "a/b.txt"), ("is_dir", False), ("file_size", 10)]),
        (("a/b.txt", False, 0), [("path", "a/b.txt"), ("is_dir", False)]),
        (("a/b.txt", False, None), [("path", "a/b.txt"), ("is_dir", False)]),
        (("dir", True, None), [("path", "dir"), ("is_dir", True)]),
        (("dir", True, 7), [("path", "dir"), ("is_dir", True), ("file_size", 7)]),
        (("neg", False, -1), [("path", "neg"), ("is_dir", False), ("file_size", -1)]),
        (("", False, 2 ** 63 - 1), [("path", ""), ("is_dir", False), ("file_size", 2 ** 63 - 1)]),
    ])
    def test_message_fields(self, values, expected):
        message = Listing(*values).to_proto()
        assert type(message) is service_lite_pb2.Listing
        assert fields(message) == expected

    def test_size_zero_and_none_give_identical_messages(self):
        zero, none = Listing("f", False, 0).to_proto(), Listing("f", False, None).to_proto()
        assert not zero.HasField("file_size") and not none.HasField("file_size")
        assert zero.SerializeToString() == none.SerializeToString()

    def test_new_message_each_call(self):
        entity = Listing("f", False, 1)
        first, second = entity.to_proto(), entity.to_proto()
        assert first is not second and first == second

    def test_message_class_looked_up_at_call_time(self, monkeypatch):
        monkeypatch.setattr(listing_module, "ProtoListing", RecordingMessage)
        RecordingMessage.created = []
        message = Listing("f", False, 12).to_proto()
        assert type(message) is RecordingMessage
        assert RecordingMessage.created == [((), {})]
        assert message.assigned == [("path", "f"), ("is_dir", False), ("file_size", 12)]
        assert Listing("f", True, 0).to_proto().assigned == [("path", "f"), ("is_dir", True)]

    def test_values_assigned_unchanged(self, monkeypatch):
        monkeypatch.setattr(listing_module, "ProtoListing", RecordingMessage)
        path, flag, size = object(), object(), object()
        message = Listing(path, flag, size).to_proto()
        assert [value for _, value in message.assigned] == [path, flag, size]
        assert all(a is b for (_, a), b in zip(message.assigned, (path, flag, size)))

    def test_reads_through_properties(self, monkeypatch):
        reads = []

        class Overriding(Listing):
            @property
            def path(self):
                reads.append("path")
                return "from-property"

            @property
            def is_dir(self):
                reads.append("is_dir")
                return True

            @property
            def file_size(self):
                reads.append("file_size")
                return self._bytes

        assert fields(Overriding("stored", False, 5).to_proto()) == [
            ("path", "from-property"), ("is_dir", True), ("file_size", 5)]
        assert reads == ["path", "is_dir", "file_size", "file_size"]
        del reads[:]
        assert fields(Overriding("stored", False, 0).to_proto()) == [("path", "from-property"), ("is_dir", True)]
        assert reads == ["path", "is_dir", "file_size"]

    def test_reads_a_getter_set_on_the_property_in_place(self):
        # Re-initialising a property changes its getter without changing the class.
        prop = Listing.__dict__["path"]
        original, doc = prop.fget, prop.__doc__
        entity = Listing("stored", False, 5)
        assert entity.to_proto().path == "stored"
        try:
            prop.__init__(lambda self: "re-initialised", None, None, doc)
            assert entity.to_proto().path == "re-initialised"
        finally:
            prop.__init__(original, None, None, doc)
        assert entity.to_proto().path == "stored"

    def test_size_truth_value_errors_propagate(self, monkeypatch):
        class BadSize:
            def __bool__(self):
                raise Boom

        monkeypatch.setattr(listing_module, "ProtoListing", RecordingMessage)
        with pytest.raises(Boom):
            Listing("p", False, BadSize()).to_proto()

    @pytest.mark.parametrize("values", [(None, False, 1), (b"\xff", False, 1), ("p", False, "big"), ("p", False, 2 ** 64)])
    def test_message_errors_propagate_and_leave_entity(self, values):
        entity = Listing(*values)
        before = dict(vars(entity))
        with pytest.raises((TypeError, ValueError)):
            entity.to_proto()
        assert vars(entity) == before

    def test_creation_error_propagates(self, monkeypatch):
        def broken():
            raise Boom

        monkeypatch.setattr(listing_module, "ProtoListing", broken)
        with pytest.raises(Boom):
            Listing("p", False, 1).to_proto()


# ---------------------------------------------------------------------------
# Conversion from the message


class TestFromProto:
    def test_from_message(self):
        message = service_lite_pb2.Listing(path="x/y", is_dir=False, file_size=77)
        entity = Listing.from_proto(message)
        assert type(entity) is Listing
        assert vars(entity) == {"_path": "x/y", "_is_dir": False, "_bytes": 77}

    def test_unset_fields_read_as_defaults(self):
        entity = Listing.from_proto(service_lite_pb2.Listing())
        assert vars(entity) == {"_path": "", "_is_dir": False, "_bytes": 0}

    def test_keyword(self):
        assert Listing.from_proto(proto=types.SimpleNamespace(path="p", is_dir=True, file_size=None)) == \
            Listing("p", True, None)

    def test_any_object_values_unchanged(self):
        path, flag, size = object(), object(), object()
        entity = Listing.from_proto(types.SimpleNamespace(file_size=size, is_dir=flag, path=path))
        assert entity.path is path and entity.is_dir is flag and entity.file_size is size

    def test_reads_in_order_then_calls_cls_positionally(self):
        events = []

        class Source:
            def __getattr__(self, name):
                events.append("read " + name)
                return name.upper()

        class Recording(Listing):
            def __init__(self, *args, **kwargs):
                events.append(("init", args, kwargs))
                super().__init__(*args, **kwargs)

        entity = Recording.from_proto(Source())
        assert type(entity) is Recording
        assert events == ["read path", "read is_dir", "read file_size",
                          ("init", ("PATH", "IS_DIR", "FILE_SIZE"), {})]

    @pytest.mark.parametrize("missing", ["path", "is_dir", "file_size"])
    def test_missing_attribute_raises_before_construction(self, missing):
        built = []

        class Counting(Listing):
            def __init__(self, *args):
                built.append(args)

        values = {"path": "p", "is_dir": False, "file_size": 1}
        del values[missing]
        with pytest.raises(AttributeError):
            Counting.from_proto(types.SimpleNamespace(**values))
        assert built == []

    def test_subclass_gets_subclass_instance(self):
        entity = SubListing.from_proto(service_lite_pb2.Listing(path="s", is_dir=True))
        assert type(entity) is SubListing
        assert entity == SubListing("s", True, 0)


# ---------------------------------------------------------------------------
# Round trips


class TestRoundTrip:
    @pytest.mark.parametrize("values", [("a/b.txt", False, 10), ("z", False, 0), ("d", True, 0), ("", False, 1)])
    def test_round_trip_is_equal(self, values):
        entity = Listing(*values)
        assert Listing.from_proto(entity.to_proto()) == entity

    def test_round_trip_through_bytes(self):
        entity = Listing("runs/1/model.bin", False, 123456789)
        wire = entity.to_proto().SerializeToString()
        assert Listing.from_proto(service_lite_pb2.Listing.FromString(wire)) == entity

    def test_directory_size_does_not_survive(self):
        directory = Listing("runs/1", True, None)
        back = Listing.from_proto(directory.to_proto())
        assert back.file_size == service_lite_pb2.Listing().file_size == 0
        assert back != directory
        assert (back.path, back.is_dir) == ("runs/1", True)


# ---------------------------------------------------------------------------
# Import


@pytest.mark.parametrize("setup", [
    "sys.modules['tavro.tracking.entities._runlog_object'] = None",
    "sys.modules['tavro.tracking.protos.service_lite_pb2'] = None",
    "sys.modules['tavro.tracking.protos'] = None",
    # Modules that lack the imported name.
    "sys.modules['tavro.tracking.entities._runlog_object'] = types.ModuleType('tavro.tracking.entities._runlog_object')",
    "sys.modules['tavro.tracking.protos.service_lite_pb2'] = types.ModuleType('tavro.tracking.protos.service_lite_pb2')",
])
def test_import_fails_without_outside_module(setup):
    assert_import_fails('tavro.tracking.entities.listing', setup)


class TestPropertyShortcuts:
    """`self.path` and the fields behind it are answered from the class's
    cached members: every change of the class, of its properties and of the
    instance is seen."""

    def test_property_reinitialised_in_place(self):
        entity = Listing("runs/1", False, 7)
        assert fields(entity.to_proto())[0] == ("path", "runs/1")
        prop = vars(Listing)["path"]
        getter, doc = prop.fget, prop.__doc__
        try:
            # Re-initialising a property changes no class version.
            prop.__init__(lambda self: "re-initialised", None, None, doc)
            assert entity.path == "re-initialised"
            assert fields(entity.to_proto())[0] == ("path", "re-initialised")
        finally:
            prop.__init__(getter, None, None, doc)
        assert fields(entity.to_proto())[0] == ("path", "runs/1")

    def test_property_replaced_on_the_class(self, monkeypatch):
        entity = Listing("runs/1", True, None)
        assert entity.to_proto().is_dir
        monkeypatch.setattr(Listing, "is_dir", property(lambda self: False))
        assert not entity.is_dir
        assert not entity.to_proto().is_dir

    def test_field_becomes_a_data_descriptor_of_the_class(self, monkeypatch):
        entity = Listing("runs/1", False, 7)
        for _ in range(3):
            assert entity.path == "runs/1"
        monkeypatch.setattr(Listing, "_path", property(lambda self: "from the class"), raising=False)
        assert entity.path == "from the class"
        assert fields(entity.to_proto())[0] == ("path", "from the class")
        monkeypatch.undo()
        assert entity.path == "runs/1"

    def test_field_reassigned_on_the_instance(self):
        entity = Listing("runs/1", False, 7)
        assert entity.to_proto().file_size == 7
        entity._bytes = 0
        assert fields(entity.to_proto()) == [("path", "runs/1"), ("is_dir", False)]

    def test_getter_that_rebinds_its_property(self, monkeypatch):
        entity = Listing("runs/1", False, 7)

        def rebinding(self):
            monkeypatch.setattr(Listing, "path", property(lambda self: "second"))
            return "first"

        monkeypatch.setattr(Listing, "path", property(rebinding))
        assert fields(entity.to_proto())[0] == ("path", "first")
        assert fields(entity.to_proto())[0] == ("path", "second")
