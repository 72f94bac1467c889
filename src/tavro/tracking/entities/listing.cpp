// Metadata of one file or directory, as a value object and as a message.
#include "tavro/_native/support.hpp"

namespace {

using namespace tavro::native;

// Holds the path, directory flag and size of one entry in three underscore fields and converts
// them to and from a ProtoListing message. The constructor fills the fields, the read-only
// properties expose them, and to_proto reads through those properties so that a subclass override
// still counts. from_proto goes the other way by calling the class with the message's values.
// Equality compares the whole instance dictionaries.
Object init(Frame& f) {
  Handle self = f.arg(0);
  if (self.setattr("_path"_id, f.arg(1)) < 0 || self.setattr("_is_dir"_id, f.arg(2)) < 0 ||
      self.setattr("_bytes"_id, f.arg(3)) < 0) {
    return {};
  }
  return none();
}

Object equal(Frame& f) {
  Handle self = f.arg(0), other = f.arg(1);
  // The types must be identical: an instance of a subclass compares unequal even when its fields
  // match, and the answer is False rather than NotImplemented.
  if (!other.type().is(self.type())) return value_of(false);
  Object mine = self.getattr("__dict__"_id), theirs = other.getattr("__dict__"_id);
  if (!mine || !theirs) return {};
  // Any extra attribute set on one instance takes part too, since the dictionaries are compared
  // whole.
  return own(PyObject_RichCompare(mine.ptr(), theirs.ptr(), Py_EQ));
}

Object path(Frame& f) { return f.arg(0).getattr("_path"_id); }

Object is_dir(Frame& f) { return f.arg(0).getattr("_is_dir"_id); }

Object file_size(Frame& f) { return f.arg(0).getattr("_bytes"_id); }

// `self.<name>` for one of the properties above: while the class still has
// that property with its own getter, the field it returns is read in place.
Object property(Handle self, Name name, Body getter, Name field) {
  return property_body(self, name) == getter ? self.getattr(field) : self.getattr(name);
}

Object to_proto(Frame& f) {
  Handle self = f.arg(0);
  Object proto = f.lookup("ProtoListing"_id).invoke();
  if (!proto || proto.setattr("path"_id, property(self, "path"_id, path, "_path"_id)) < 0 ||
      proto.setattr("is_dir"_id, property(self, "is_dir"_id, is_dir, "_is_dir"_id)) < 0) {
    return {};
  }
  // Directories carry no size; a size of 0 is left out the same way.
  const int sized = property(self, "file_size"_id, file_size, "_bytes"_id).is_true();
  // The -1 case has to be tested first, because it would also pass as true in the second
  // condition. A size of 1024 gives 1 and is written; None gives 0 and the message field is left
  // untouched.
  if (sized < 0 ||
      (sized && proto.setattr("file_size"_id,
                              property(self, "file_size"_id, file_size, "_bytes"_id)) < 0))
    return {};
  return proto;
}

Object from_proto(Frame& f) {
  Handle cls = f.arg(0), proto = f.arg(1);
  Object path = proto.getattr("path"_id);
  if (!path) return {};
  Object is_dir = proto.getattr("is_dir"_id);
  if (!is_dir) return {};
  Object file_size = proto.getattr("file_size"_id);
  // The arguments are positional, so their order must match the constructor's path, is_dir,
  // file_size. Calling cls makes a subclass produce its own instances.
  return cls.invoke(path, is_dir, file_size);
}

bool body(Module& m) {
  if (!m.import_names("tavro.tracking.entities._runlog_object", {"_RunlogObject"}) ||
      !m.import_names_as("tavro.tracking.protos.service_lite_pb2", {{"Listing", "ProtoListing"}})) {
    return false;
  }

  ClassBody listing(m, "Listing", {m.lookup("_RunlogObject")},
                    "\n    Metadata about a file or directory.\n    ", std::nothrow);
  if (!listing ||
      !listing.define("__init__", nullptr, {"self", "path", "is_dir", "file_size"}, init) ||
      !listing.define("__eq__", nullptr, {"self", "other"}, equal)) {
    return false;
  }
  // Within this function the name means Python's builtin and hides the C++ helper above. The
  // getters bound below must stay the same C++ functions that to_proto passes to that helper, or
  // its direct field read no longer applies.
  Object property = lookup_builtin("property");
  if (!property ||
      !listing.bind("path", property.invoke(listing.new_function(
                                "path", "String path of the file or directory.", {"self"}, path))) ||
      !listing.bind("is_dir", property.invoke(listing.new_function(
                                  "is_dir", "Whether the Listing corresponds to a directory.",
                                  {"self"}, is_dir))) ||
      !listing.bind(
          "file_size",
          property.invoke(listing.new_function(
              "file_size",
              "Size of the file or directory. If the Listing is a directory, returns None.",
              {"self"}, file_size))) ||
      !listing.define("to_proto", nullptr, {"self"}, to_proto)) {
    return false;
  }
  Object classmethod = lookup_builtin("classmethod");
  return classmethod &&
         listing.bind("from_proto", classmethod.invoke(listing.new_function(
                                        "from_proto", nullptr, {"cls", "proto"}, from_proto))) &&
         m.bind("Listing", listing.finish());
}

}  // namespace

TAVRO_MODULE(listing, body)
