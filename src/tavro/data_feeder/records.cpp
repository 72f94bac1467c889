// Native reading of a conversion's shards, for tavro.data_feeder.reader's
// SplitReader: no TensorFlow. An opened split and a batch iterator are
// capsules that own their C++ objects; images travel as bytearrays that NumPy
// views without a copy. Python.h, through the support layer, comes first.
#include "tavro/_native/support.hpp"

#include <climits>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tavro/_native/arguments.hpp"
#include "tavro/_native/batch_reader.hpp"
#include "tavro/_native/conversion.hpp"
#include "tavro/_native/row_order.hpp"

namespace {

using namespace tavro::native;
namespace core = tavro::core;

// PyCapsule_GetPointer compares this name with the one the capsule was made with, so a batches
// capsule passed where a split is expected raises an exception instead of being cast to the wrong
// type. Creation, lookup and destructor must use the same constant.
constexpr const char* split_capsule = "tavro.data_feeder.records.Split";
constexpr const char* batches_capsule = "tavro.data_feeder.records.Batches";

// The reference is borrowed from the capsule: it stays valid only while something holds that
// capsule, which is why Batches keeps its own reference to the split.
core::RecordSet& split_of(Handle capsule) {
  void* pointer = PyCapsule_GetPointer(capsule.ptr(), split_capsule);
  if (!pointer) throw PythonError();
  return *static_cast<core::RecordSet*>(pointer);
}

// Declared ahead because free_split needs it before BatchMemory is a complete type, and deleting
// through an incomplete type would skip its destructor.
void free_batch_memory(void* memory);

// The capsule owns two objects: the RecordSet as its pointer and, once a batch has been made, the
// BatchMemory as its context. Without a batch the context is null and the delete does nothing.
// Bytearrays that arrays still hold outlive the pool, which gives up only its own references.
void free_split(PyObject* capsule) {
  delete static_cast<core::RecordSet*>(PyCapsule_GetPointer(capsule, split_capsule));
  free_batch_memory(PyCapsule_GetContext(capsule));
}

// A whole number of at least 0, None refused.
unsigned long long whole_number(Handle value, const char* what) {
  return tavro::native::whole_number(value, what, 0, ULLONG_MAX);
}

// Needs the interpreter lock, as it sets a Python exception; callers therefore carry an error text
// out of their GilReleased block before calling it.
[[noreturn]] void raise_value_error(const std::string& message) {
  PyErr_SetString(PyExc_ValueError, message.c_str());
  throw PythonError();
}

// ---------------------------------------------------------------- a split

constexpr const char* open_split_doc =
    "Open the TFRecord files `paths` (a split's shards, in order) for random access: each\n"
    "file's framing is walked once for its records' offsets. Returns a capsule for the\n"
    "other functions. ValueError names the file and byte offset of damaged framing.";

// Paths are copied into C++ strings first, so the walk over the files can run without the
// interpreter lock and touch no Python object. A failure comes back in `failure` and becomes an
// exception only once the lock is held again.
Object open_split(Frame& f) {
  Handle paths = f.arg(0);
  std::vector<std::string> files;
  Object sequence = steal(PySequence_Fast(paths.ptr(), "paths must be a sequence of paths"));
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(sequence.ptr()); ++i) {
    Object raw = filesystem_path(Handle(PySequence_Fast_GET_ITEM(sequence.ptr(), i)));
    files.emplace_back(PyBytes_AS_STRING(raw.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(raw.ptr())));
  }
  auto records = std::make_unique<core::RecordSet>();
  core::RecordSet::OpenError failure;
  bool opened;
  {
    GilReleased released;
    opened = records->open(files, failure);
  }
  if (!opened) {
    // The file system decoding round-trips names that are not valid text, so the message can still
    // name such a file.
    Object name = steal(PyUnicode_DecodeFSDefault(failure.path.c_str()));
    // A nonzero error number means the system refused the file and gives an OSError; otherwise the
    // file was read but its framing is damaged, which gives the ValueError with the offset.
    if (failure.error.error) raise_os_error(failure.error.error, name);
    PyErr_Format(PyExc_ValueError, "%S: %s at byte offset %llu", name.ptr(),
                 failure.error.framing.what.c_str(),
                 static_cast<unsigned long long>(failure.error.framing.offset));
    throw PythonError();
  }
  Object capsule = steal(PyCapsule_New(records.get(), split_capsule, free_split));
  // Ownership passes only after the capsule exists. Until then the unique_ptr still owns the set,
  // so an exception on the way frees it.
  records.release();
  return capsule;
}

constexpr const char* split_size_doc = "The number of records of an opened split.";

Object split_size(Frame& f) {
  return to_python(static_cast<long long>(split_of(f.arg(0)).size()));
}

constexpr const char* read_image_doc =
    "Read record `index` of an opened split, checking its checksums, and decode its image\n"
    "as TensorFlow's decode_jpeg(channels=3) does. Returns (pixels, height, width, label),\n"
    "the pixels a bytearray of height * width * 3 bytes. ValueError names the file and\n"
    "record of a damaged one.";

// Decodes without the interpreter lock into memory of the calling thread, then copies the pixels
// into a new bytearray. The result therefore shares nothing with the scratch, which the thread's
// next call overwrites.
Object read_image(Frame& f) {
  core::RecordSet& records = split_of(f.arg(0));
  const unsigned long long index = whole_number(f.arg(1), "index");
  if (index >= records.size()) {
    PyErr_Format(PyExc_IndexError, "record %llu of a split of %zu", index, records.size());
    throw PythonError();
  }
  // One scratch per thread: calls running at the same time without the interpreter lock do not
  // share buffers, and a thread keeps its buffers from call to call.
  thread_local core::RecordScratch scratch;
  core::DecodedRecord decoded;
  std::string error;
  {
    GilReleased released;
    error = core::decode_record(records, static_cast<std::size_t>(index), scratch, decoded);
  }
  if (!error.empty()) raise_value_error(error);
  // The height is widened before multiplying, so the product is not computed in int. A 2 by 3
  // image copies 2 * 3 * 3 = 18 bytes.
  Object pixels = steal(PyByteArray_FromStringAndSize(
      reinterpret_cast<const char*>(scratch.pixels.data()),
      static_cast<Py_ssize_t>(static_cast<std::size_t>(decoded.height) * decoded.width * 3)));
  return tuple_of({pixels, to_python(static_cast<long long>(decoded.height)),
                   to_python(static_cast<long long>(decoded.width)), to_python(decoded.label)});
}

constexpr const char* permutation_doc =
    "A permutation of 0 .. count-1 drawn from `seed` and `epoch`, the same on every\n"
    "machine: `count` native uint64 values as bytes.";

// The result is allocated before the lock is released and filled before it is returned, so no
// Python code sees the bytes object while it is being written. The shuffle works on a vector of
// its own, copied over at the end.
Object permutation(Frame& f) {
  const unsigned long long count = whole_number(f.arg(0), "count");
  const unsigned long long seed = whole_number(f.arg(1), "seed");
  const unsigned long long epoch = whole_number(f.arg(2), "epoch");
  Object out = steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(count * 8)));
  auto* values = reinterpret_cast<std::uint64_t*>(PyBytes_AS_STRING(out.ptr()));
  {
    GilReleased released;
    // each (seed, epoch) its own stream: the seed's first draw, moved on by the epoch
    const std::uint64_t key = core::SplitMix64(seed).next() ^ core::SplitMix64(~epoch).next();
    std::vector<std::uint64_t> order(count);
    for (std::uint64_t i = 0; i < count; ++i) order[i] = i;
    core::shuffle_in_place(order, key);
    std::memcpy(values, order.data(), count * 8);
  }
  return out;
}

// ---------------------------------------------------------------- batches

// A batch iterator: its pipeline, the split it reads (kept alive), and the
// buffers of the batches handed over and not yet taken.
struct Batches {
  // Declared first and so destroyed last: the pipeline reads the RecordSet that this capsule owns.
  Object split;
  std::unique_ptr<core::BatchPipeline> pipeline;
  // Batch numbers, with taken <= submitted <= batch_count. Until a damaged record ends the
  // iteration, submitted - taken is the number of entries in `buffers` between calls.
  std::size_t batch_count = 0, submitted = 0, taken = 0, ahead = 1;
  struct Buffers {
    Object images, labels;
    std::size_t offset;  // of the images in their bytearray
  };
  // In order of submission, oldest first. The references held here keep the memory alive while
  // pipeline threads write to it, and keep BatchMemory from handing it out again.
  std::deque<Buffers> buffers;

  ~Batches() {
    // Members are destroyed in reverse order of declaration, which would free `buffers` before
    // `pipeline`; hence the explicit reset.
    pipeline.reset();  // its threads stop before the buffers they write go
  }
};

// A bytearray of `size` bytes from the returned offset, which is aligned for
// any vector unit: JAX, for one, takes only aligned memory without a copy.
constexpr std::size_t alignment = 64;

std::pair<Object, std::size_t> aligned_bytearray(std::size_t size) {
  // The 64 spare bytes leave room for `size` bytes after the largest possible offset, 63.
  Object bytes = steal(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size + alignment)));
  const auto address = reinterpret_cast<std::uintptr_t>(PyByteArray_AS_STRING(bytes.ptr()));
  // The outer remainder turns 64 into 0 for an address that is already aligned. With address % 64
  // = 16 the offset is 48; with 0 it is (64 - 0) % 64 = 0. The offset holds only as long as the
  // bytearray is not resized, since that may move its memory.
  return {std::move(bytes), (alignment - address % alignment) % alignment};
}

// The batch memory of a split, kept for its next batches: a bytearray that
// nothing but this holds any more (no array, view or buffer export left) is
// handed out again for a batch of its size. Fresh memory costs a page fault
// a page on first touch, at 224 px in float32 about as much as decoding the
// images that fill it.
struct BatchMemory {
  static constexpr std::size_t kept = 8;  // the newest blocks handed out
  std::deque<Object> blocks;

  // Looks for a free block of exactly the wanted size, else makes one. Either way the pool and the
  // caller each hold a reference afterwards, so the block counts as busy until the caller's side
  // lets go. Needs the interpreter lock, which guards the reference counts and the deque.
  std::pair<Object, std::size_t> take(std::size_t size) {
    if (!size) return aligned_bytearray(0);  // unresized: each batch made later
    const auto wanted = static_cast<Py_ssize_t>(size + alignment);
    for (auto block = blocks.begin(); block != blocks.end(); ++block) {
      PyObject* bytes = block->ptr();
      // A count of 1 is the pool's own reference. Batches still being filled have a second one in
      // Batches::buffers, so they are skipped here. Exports are checked as well, because a live
      // buffer view must not see its memory overwritten.
      if (Py_REFCNT(bytes) != 1 || reinterpret_cast<PyByteArrayObject*>(bytes)->ob_exports ||
          PyByteArray_GET_SIZE(bytes) != wanted)
        continue;
      // The reference moves out before the slot is erased, and a new one goes to the back. The
      // deque thus stays sorted by when a block was last handed out, with the oldest in front.
      Object reused = std::move(*block);
      blocks.erase(block);
      blocks.push_back(borrow(reused));
      const auto address = reinterpret_cast<std::uintptr_t>(PyByteArray_AS_STRING(bytes));
      return {std::move(reused), (alignment - address % alignment) % alignment};
    }
    auto made = aligned_bytearray(size);
    // Dropping the oldest block only gives up the pool's reference; a batch still using it keeps
    // it alive, and it is freed with its last user.
    if (blocks.size() == kept) blocks.pop_front();
    blocks.push_back(borrow(made.first));
    return made;
  }
};

void free_batch_memory(void* memory) { delete static_cast<BatchMemory*>(memory); }

// Made at the first batch and stored as the split capsule's context, so iterators over the same
// split, one after another or side by side, share one pool.
BatchMemory& batch_memory(Handle split) {
  if (void* memory = PyCapsule_GetContext(split.ptr())) return *static_cast<BatchMemory*>(memory);
  // A null context is ambiguous: it means either that none was set yet or that the call failed,
  // and only the error indicator tells them apart.
  if (PyErr_Occurred()) throw PythonError();
  auto memory = std::make_unique<BatchMemory>();
  check(PyCapsule_SetContext(split.ptr(), memory.get()));
  // Released only after the capsule has taken the pointer; from here free_split deletes it.
  return *memory.release();
}

Batches& batches_of(Handle capsule) {
  void* pointer = PyCapsule_GetPointer(capsule.ptr(), batches_capsule);
  if (!pointer) throw PythonError();
  return *static_cast<Batches*>(pointer);
}

void free_batches(PyObject* capsule) {
  delete static_cast<Batches*>(PyCapsule_GetPointer(capsule, batches_capsule));
}

constexpr const char* start_batches_doc =
    "Start making the batches of an opened split: `order` (native uint64 record numbers,\n"
    "as bytes) cut into batches of `batch_size`, images resized to (height, width) with\n"
    "`interpolation` (0 bilinear, 1 area, 2 nearest; height 0: kept as they are), uint8 or\n"
    "float32, on `threads` threads, at most `ahead` batches beyond the one taken.\n"
    "Returns a capsule for next_batch.";

// Checks and copies the arguments and builds the pipeline, but submits nothing: the first
// next_batch call does that, since it allocates the buffers.
Object start_batches(Frame& f) {
  Handle split = f.arg(0);
  core::RecordSet& records = split_of(split);
  Py_buffer view;
  check(PyObject_GetBuffer(f.arg(1).ptr(), &view, PyBUF_SIMPLE));
  std::vector<std::uint64_t> order(static_cast<std::size_t>(view.len) / 8);
  std::memcpy(order.data(), view.buf, order.size() * 8);
  // The numbers are copied, so the caller's buffer is let go before anything below can throw, and
  // later changes to it have no effect on this iterator.
  PyBuffer_Release(&view);
  // Checked once here, so the pipeline receives only record numbers that exist.
  for (std::uint64_t record : order)
    if (record >= records.size()) {
      PyErr_Format(PyExc_IndexError, "record %llu of a split of %zu",
                   static_cast<unsigned long long>(record), records.size());
      throw PythonError();
    }
  core::BatchShape shape;
  // At least 1, because the batch count below divides by it.
  shape.batch_size = std::max<std::size_t>(1, whole_number(f.arg(2), "batch_size"));
  shape.height = static_cast<int>(whole_number(f.arg(3), "height"));
  shape.width = static_cast<int>(whole_number(f.arg(4), "width"));
  shape.interpolation = static_cast<core::Interpolation>(whole_number(f.arg(5), "interpolation"));
  shape.crop = f.arg(6).is_true() == 1;
  shape.bytes = f.arg(7).is_true() == 1;
  const bool drop_remainder = f.arg(8).is_true() == 1;
  const int threads = f.arg(9).is_none() ? machine_cores()
                                          : static_cast<int>(whole_number(f.arg(9), "threads"));
  auto batches = std::make_unique<Batches>();
  batches->split = borrow(split);
  batches->ahead = whole_number(f.arg(10), "ahead");
  // With 10 records in batches of 4, dropping the remainder gives 10 / 4 = 2 batches and keeping
  // it gives (10 + 3) / 4 = 3. This must come before `order` is moved into the pipeline.
  batches->batch_count = drop_remainder
                             ? order.size() / shape.batch_size
                             : (order.size() + shape.batch_size - 1) / shape.batch_size;
  batches->pipeline = std::make_unique<core::BatchPipeline>(
      records, std::move(order), shape, std::min(threads, 256));
  Object capsule = steal(PyCapsule_New(batches.get(), batches_capsule, free_batches));
  batches.release();
  return capsule;
}

constexpr const char* next_batch_doc =
    "The next batch as (images, offset, labels, count, height, width): images a bytearray\n"
    "holding count * height * width * 3 elements from byte `offset` (aligned to 64 bytes),\n"
    "labels one of count int64; None after the last.\n"
    "ValueError names the file and record of a damaged record.";

// Tops up the submitted batches, waits for the oldest one without the interpreter lock, and pairs
// it with the oldest buffers. This relies on the pipeline handing batches back in the order they
// were submitted.
Object next_batch(Frame& f) {
  Batches& batches = batches_of(f.arg(0));
  if (batches.taken == batches.batch_count) return none();
  core::BatchPipeline& pipeline = *batches.pipeline;
  const core::BatchShape& shape = pipeline.shape();
  const std::size_t image_elements = static_cast<std::size_t>(shape.height) * shape.width * 3;
  // With ahead = 1 and nothing taken, batches 0 and 1 are submitted: the one about to be taken and
  // one beyond it. After that, each call submits one more until batch_count is reached.
  while (batches.submitted < batches.batch_count &&
         batches.submitted <= batches.taken + batches.ahead) {
    const std::size_t first = batches.submitted * shape.batch_size;
    // Only the last batch can be short: of 10 records in batches of 4, the third starts at 8 and
    // gets min(4, 10 - 8) = 2.
    const std::size_t count = std::min(shape.batch_size, pipeline.records() - first);
    // For unresized images the height is 0 and so is this size: the buffer is a placeholder,
    // replaced below once the sizes are known.
    auto [images, offset] =
        batch_memory(batches.split).take(count * image_elements * shape.element_size());
    Object labels = steal(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(count * 8)));
    pipeline.submit(first, count,
                    reinterpret_cast<unsigned char*>(PyByteArray_AS_STRING(images.ptr())) + offset,
                    reinterpret_cast<long long*>(PyByteArray_AS_STRING(labels.ptr())));
    batches.buffers.push_back({std::move(images), std::move(labels), offset});
    ++batches.submitted;
  }
  core::Batch batch;
  {
    GilReleased released;
    batch = pipeline.take();
  }
  auto [images, labels, offset] = std::move(batches.buffers.front());
  batches.buffers.pop_front();
  // Counted before the error check, so the counter and the deque agree however the call ends.
  ++batches.taken;
  if (!batch.error.empty()) {
    batches.taken = batches.batch_count;  // nothing after a damaged record
    raise_value_error(batch.error);
  }
  int height = shape.height, width = shape.width;
  if (!height) {
    // unresized: one size for the batch, then the images one after another
    std::tie(height, width) = batch.sizes.front();
    for (const auto& size : batch.sizes)
      if (size != batch.sizes.front())
        raise_value_error("the images of a batch differ in size (" + std::to_string(height) +
                          "x" + std::to_string(width) + " and " + std::to_string(size.first) +
                          "x" + std::to_string(size.second) + "); pass image_size to resize them");
    const std::size_t bytes = static_cast<std::size_t>(height) * width * 3 * shape.element_size();
    std::tie(images, offset) = aligned_bytearray(batch.count * bytes);
    char* out = PyByteArray_AS_STRING(images.ptr()) + offset;
    // The new bytearray is not yet visible to Python code, so it can be filled without the lock.
    // The lock is back at the closing brace, before the tuple is built. Two 4 by 5 images with
    // one-byte elements are 60 bytes each, the second starting at offset + 60.
    GilReleased released;
    for (std::size_t i = 0; i < batch.count; ++i) std::memcpy(out + i * bytes, batch.own[i].data(), bytes);
  }
  return tuple_of({images, to_python(static_cast<long long>(offset)), labels,
                   to_python(static_cast<long long>(batch.count)),
                   to_python(static_cast<long long>(height)), to_python(static_cast<long long>(width))});
}

// The position of each name in a list is the index its function passes to f.arg, so inserting or
// reordering names means renumbering there: "uint8" is argument 7 of start_batches, "ahead"
// argument 10.
bool body(Module& m) {
  return m.define("open_split", open_split_doc, {"paths"}, open_split) &&
         m.define("split_size", split_size_doc, {"split"}, split_size) &&
         m.define("read_image", read_image_doc, {"split", "index"}, read_image) &&
         m.define("permutation", permutation_doc, {"count", "seed", "epoch"}, permutation) &&
         m.define("start_batches", start_batches_doc,
                  {"split", "order", "batch_size", "height", "width", "interpolation", "crop",
                   "uint8", "drop_remainder", "threads", "ahead"},
                  start_batches) &&
         m.define("next_batch", next_batch_doc, {"batches"}, next_batch);
}

}  // namespace

TAVRO_MODULE(records, body)
