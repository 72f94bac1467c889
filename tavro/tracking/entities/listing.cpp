// Metadata of one file or directory, as a value object and as a message.
#include "tavro/_native/support.hpp"

namespace {

using namespace tavro::native;

// Stores the three values under underscored names, which the properties read. The chain stops at
// the first assignment that fails and leaves its Python error pending.
Object init(Frame& f) {
  Handle self = f.arg(0);
  if (self.setattr("_path"_id, f.arg(1)) < 0 || self.setattr("_is_dir"_id, f.arg(2)) < 0 ||
      self.setattr("_bytes"_id, f.arg(3)) < 0) {
    return {};
  }
  return none();
}

// Two listings are equal when they have exactly the same type and equal instance dictionaries. An
// object of another type, even a subclass with the same values, gives False, and an extra
// attribute set on one instance makes the two differ.
Object equal(Frame& f) {
  Handle self = f.arg(0), other = f.arg(1);
  if (!other.type().is(self.type())) return value_of(false);
  Object mine = self.getattr("__dict__"_id), theirs = other.getattr("__dict__"_id);
  if (!mine || !theirs) return {};
  // The comparison yields a new reference, or null with an error set, and either is handed on as
  // the result.
  return own(PyObject_RichCompare(mine.ptr(), theirs.ptr(), Py_EQ));
}

Object path(Frame& f) { return f.arg(0).getattr("_path"_id); }

Object is_dir(Frame& f) { return f.arg(0).getattr("_is_dir"_id); }

Object file_size(Frame& f) { return f.arg(0).getattr("_bytes"_id); }

// Reads the values through the public properties rather than the underscored fields, so a subclass
// that overrides a property also changes the message.
Object to_proto(Frame& f) {
  Handle self = f.arg(0);
  Object proto = f.lookup("ProtoListing"_id).invoke();
  if (!proto || proto.setattr("path"_id, self.getattr("path"_id)) < 0 ||
      proto.setattr("is_dir"_id, self.getattr("is_dir"_id)) < 0) {
    return {};
  }
  // Directories carry no size; a size of 0 is left out the same way.
  const int sized = self.getattr("file_size"_id).is_true();
  if (sized < 0 || (sized && proto.setattr("file_size"_id, self.getattr("file_size"_id)) < 0))
    return {};
  return proto;
}

// Calls cls rather than a fixed class, so a subclass gets instances of its own type. Its
// constructor must accept path, is_dir and file_size in this order.
Object from_proto(Frame& f) {
  Handle cls = f.arg(0), proto = f.arg(1);
  Object path = proto.getattr("path"_id);
  if (!path) return {};
  Object is_dir = proto.getattr("is_dir"_id);
  if (!is_dir) return {};
  Object file_size = proto.getattr("file_size"_id);
  return cls.invoke(path, is_dir, file_size);
}

void body(Module& m) {
  m.from_import("tavro.tracking.entities._runlog_object", {"_RunlogObject"});
  // The message class is imported under another name because this module binds Listing to its own
  // class.
  m.from_import_as("tavro.tracking.protos.service_lite_pb2", {{"Listing", "ProtoListing"}});

  ClassBody listing(m, "Listing", {m.get("_RunlogObject")},
                    "\n    Metadata about a file or directory.\n    ");
  listing.def("__init__", nullptr, {"self", "path", "is_dir", "file_size"}, init);
  listing.def("__eq__", nullptr, {"self", "other"}, equal);
  // The properties get a getter but no setter, so assigning to path, is_dir or file_size on an
  // instance fails.
  Object property = builtin("property");
  listing.set("path", property(listing.function("path", "String path of the file or directory.",
                                                {"self"}, path)));
  listing.set("is_dir",
              property(listing.function("is_dir", "Whether the Listing corresponds to a directory.",
                                        {"self"}, is_dir)));
  listing.set("file_size",
              property(listing.function(
                  "file_size",
                  "Size of the file or directory. If the Listing is a directory, returns None.",
                  {"self"}, file_size)));
  listing.def("to_proto", nullptr, {"self"}, to_proto);
  listing.set("from_proto", builtin("classmethod")(listing.function("from_proto", nullptr,
                                                                    {"cls", "proto"}, from_proto)));
  // The class object is created last, once the body holds all its attributes, and is then
  // published under its module name.
  m.set("Listing", listing.create());
}

}  // namespace

TAVRO_MODULE(listing, body)
