// The filter that says which experiments a request asks for.
#include "tavro/_native/support.hpp"

namespace {

using namespace tavro::native;

// Raises `Exception("Could not get valid lens ...")` for a value that is not a
// key of the map cls.<name>, in the order the message is written: the
// value's str() first, then the keys the map has by then.
Object invalid(Frame& f, Handle cls, Name name, Handle value) {
  // An empty Object means that a Python error is already pending, so each step is checked before
  // the next one and the function leaves at the first failure.
  Object exception = f.lookup("Exception"_id);
  if (!exception) return {};
  Object text = value.to_str();
  if (!text) return {};
  Object keys_view = cls.getattr(name).getattr("keys"_id).invoke();
  if (!keys_view) return {};
  // The keys view is copied into a list because its own text would read dict_keys([...]), while
  // the message should show a plain list.
  Object keys_text = own(PySequence_List(keys_view.ptr())).to_str();
  if (!keys_text) return {};
  // Both %U arguments must be str objects, which the to_str() calls ensure. For "foo", from_string
  // reports: Could not get valid lens corresponding to string foo. Valid lenses are
  // ['active_only', 'deleted_only', 'all'].
  Object message = own(PyUnicode_FromFormat(
      "Could not get valid lens corresponding to string %U. Valid lenses are %U", text.ptr(),
      keys_text.ptr()));
  return raised(exception.invoke(message));
}

// Looks value up in the map cls.<name>, or raises the composed Exception.
Object convert(Frame& f, Handle cls, Name name, Handle value) {
  // The membership test has three outcomes: negative for an error such as an unhashable value,
  // zero for a missing key, positive for a hit. The error must leave first, or it would be
  // mistaken for a hit by the test that follows.
  const int found = cls.getattr(name).has(value);
  if (found < 0) return {};
  if (!found) return invalid(f, cls, name, value);
  return cls.getattr(name).getitem(value);
}

// Maps a name to its number, so "deleted_only" gives 2.
Object from_string(Frame& f) { return convert(f, f.arg(0), "_STRING_TO_VIEW"_id, f.arg(1)); }

// Runs the same lookup on the opposite map, so 3 gives "all".
Object to_string(Frame& f) { return convert(f, f.arg(0), "_VIEW_TO_STRING"_id, f.arg(1)); }

// The proto module's constant `name`, read at call time.
Object proto_constant(Frame& f, Name name) { return f.lookup("service_lite_pb2"_id).getattr(name); }

// Translates by constant name, not by number: the lens is compared with the class constants in
// turn, and the proto constant of the same name is returned. Lens 2 misses ACTIVE_ONLY, equals
// DELETED_ONLY and yields service_lite_pb2.DELETED_ONLY, whatever number that has. A lens that
// equals none of them raises ValueError.
Object to_proto(Frame& f) {
  Handle cls = f.arg(0), lens = f.arg(1);
  for (Name constant : {"ACTIVE_ONLY"_id, "DELETED_ONLY"_id, "ALL"_id}) {
    const int equal = lens.eq(cls.getattr(constant));
    if (equal < 0) return {};
    if (equal) return proto_constant(f, constant);
  }
  Object error = f.lookup("ValueError"_id);
  if (!error) return {};
  return raised(error.invoke(value_of("Unexpected lens: {}"_id).call_method("format"_id, lens)));
}

Object from_proto(Frame& f) {
  Handle cls = f.arg(0), proto_lens = f.arg(1);
  // The names have to exist both on the class and in the proto module, and a constant added to one
  // direction must be added to to_proto as well, or a value would convert one way only.
  for (Name constant : {"ACTIVE_ONLY"_id, "DELETED_ONLY"_id, "ALL"_id}) {
    const int equal = proto_lens.eq(proto_constant(f, constant));
    if (equal < 0) return {};
    if (equal) return cls.getattr(constant);
  }
  Object error = f.lookup("ValueError"_id);
  if (!error) return {};
  return raised(
      error.invoke(value_of("Unexpected proto_lens: {}"_id).call_method("format"_id, proto_lens)));
}

void body(Module& m) {
  m.from_import("tavro.tracking.protos", {"service_lite_pb2"});

  ClassBody lens(m, "Lens", {}, "Enum to filter requested experiment types.");
  // range(1, 4) supplies 1, 2 and 3, which become the three constants in that order.
  Object values = steal(PySequence_Tuple(builtin("range")(1, 4).ptr()));
  lens.set("ACTIVE_ONLY", values.item(0));
  lens.set("DELETED_ONLY", values.item(1));
  lens.set("ALL", values.item(2));
  Object view_to_string = dict_of({});
  view_to_string.set_item(lens.get("ACTIVE_ONLY"), to_python("active_only"));
  view_to_string.set_item(lens.get("DELETED_ONLY"), to_python("deleted_only"));
  view_to_string.set_item(lens.get("ALL"), to_python("all"));
  lens.set("_VIEW_TO_STRING", view_to_string);
  Object string_to_view = dict_of({});
  // The reverse map is derived from the forward one, so the two cannot drift apart. This needs
  // distinct strings: if two lenses shared one, the later lens would replace the earlier.
  for (Object item : iterate(lens.get("_VIEW_TO_STRING").attr("items")())) {
    string_to_view.set_item(item.item(1), item.item(0));
  }
  lens.set("_STRING_TO_VIEW", string_to_view);
  // Wrapping the functions as class methods makes argument 0 the class, which is how they reach
  // the maps and constants.
  Object classmethod = builtin("classmethod");
  lens.set("from_string",
           classmethod(lens.function("from_string", nullptr, {"cls", "view_str"}, from_string)));
  lens.set("to_string",
           classmethod(lens.function("to_string", nullptr, {"cls", "lens"}, to_string)));
  lens.set("to_proto", classmethod(lens.function("to_proto", nullptr, {"cls", "lens"}, to_proto)));
  lens.set("from_proto",
           classmethod(lens.function("from_proto", nullptr, {"cls", "proto_lens"}, from_proto)));
  m.set("Lens", lens.create());
}

}  // namespace

TAVRO_MODULE(lens, body)
