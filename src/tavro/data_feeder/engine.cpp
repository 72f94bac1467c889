// The conversion engine: converts a dataset as create_tfrecords does, with the
// rows pipelined over native threads and every output file byte-reproducible.
// Its parts, each one job: the dataset and its CSV (engine/dataset.hpp), a run
// over the row pipeline (run.hpp), a run into files (file_run.hpp) or into
// buffers (block_run.hpp), the rows staged for a pipeline (staging.hpp) and
// the record-file tools (record_files.hpp). Python.h, through the support
// layer, comes first: it sets feature macros that the system headers read.
#include "tavro/_native/support.hpp"

#include "tavro/_native/arguments.hpp"
#include "tavro/_native/conversion.hpp"
#include "tavro/_native/engine/block_run.hpp"
#include "tavro/_native/engine/file_run.hpp"
#include "tavro/_native/engine/image_options.hpp"
#include "tavro/_native/engine/record_files.hpp"
#include "tavro/_native/engine/staging.hpp"

namespace {

using namespace tavro::native;
using namespace tavro::engine;
namespace core = tavro::core;

// Each function defined here comes in three parts: a doc text, a constexpr parameter table and a
// body that takes a Frame. `body` at the end joins the three under the Python name, next to
// functions that the engine headers supply in the same form. The bodies only turn arguments into
// settings; the work happens in `convert_files` for whole datasets and in `convert_rows` over a
// BlockRun for blocks. This text states defaults in words, such as 500 scans, so a changed default
// has to be changed here too.
constexpr const char* convert_doc =
    "Convert a dataset as create_tfrecords does, on `workers` native threads (default: the\n"
    "machine's cores), into `num_shards` shards per split whose bytes depend only on the\n"
    "input. `progress`, if given, is called with the number of rows finished since its\n"
    "last call, and `on_total`, if given, once with the number of rows to convert, as soon\n"
    "as the CSV is read: it is read once, in chunks (2**20 cells or so each), so in file\n"
    "order the rows of its earlier chunks may be converting by then. PNG images are\n"
    "re-encoded as JPEG at `jpeg_quality` (1 to 100). Images are\n"
    "decoded against a budget of `memory_budget` bytes shared by the workers (file bytes\n"
    "and decoded data), and an image of more than `max_image_pixels` pixels (default: the\n"
    "most TensorFlow decodes, 2**29 - 1; None: no limit) is dropped from its header, an\n"
    "image file of more than `max_image_bytes` bytes (default: 2 GiB less 1 MiB, so that\n"
    "its record reads back) from its size, and a JPEG of more than `max_jpeg_scans` scans\n"
    "(default 500) as the scan past it starts (None: no limit for either).\n"
    "The files appear only when the whole run has succeeded, with the completion record\n"
    "conversion.json and labels.txt written last; a failed run leaves no file of its own,\n"
    "and a run into a folder another run is writing into raises layout.OutputBusyError\n"
    "(see tavro.data_feeder.layout). With `shuffle_seed` (an int from 0 to 2**64 - 1) the\n"
    "selected rows are taken in an order drawn from that seed, and the k-th row of a split\n"
    "in that order goes to shard k modulo num_shards; by default rows keep the file order\n"
    "and go to shard label modulo num_shards. Each dropped row is reported on standard error\n"
    "as it fails, unless `report_rows` is false; the dropped-rows file (layout.DroppedRows)\n"
    "lists them all either way, with the rows in neither pass, and the completion record\n"
    "counts them by reason. Images are read from inside dataset_path only: a row whose\n"
    "names (an absolute name, a '..') or links lead out of it is dropped as \"image outside\n"
    "dataset_path\", unless `follow_outside_links` is true. A class name holding a control\n"
    "character, or too long for its statistics file name, is refused at the start\n"
    "(ValueError). Every output stays open for the whole run: the soft limit on open files\n"
    "is raised for it when needed (layout.reserve_open_files), and OSError is raised before\n"
    "any file is written when the hard limit is too low. A missing `out_path` is made with\n"
    "its parents; a path that is not a folder raises NotADirectoryError. Returns the\n"
    "completed meta dictionary: \"num_training_images\" and \"num_test_images\" are the\n"
    "records the shards hold, \"num_training_rows\" and \"num_test_rows\" the rows of each\n"
    "pass read.";

// The table must stay constexpr at namespace scope, because `image_options` takes it as a template
// argument and `convert` binds a constexpr reference to it. `workers` has nullptr here since the
// number of cores is known only at run time; `convert` supplies it. The defaults that shape the
// output (4 shards, quality 75, the pixel, byte and scan limits) are repeated in the two block
// tables and must agree, or blocks converted with defaults would no longer concatenate to this
// function's files.
constexpr auto convert_parameters = parameters(
    {"meta_json", "dataset_csv", "out_path", "*", {"workers", nullptr}, {"num_shards", 4},
     {"progress", nullptr}, {"jpeg_quality", 75}, {"memory_budget", core::default_memory_budget},
     {"max_image_pixels", core::default_max_pixels}, {"shuffle_seed", nullptr},
     {"report_rows", true}, {"on_total", nullptr}, {"follow_outside_links", false},
     {"max_image_bytes", core::default_max_file_bytes}, {"max_jpeg_scans", core::default_max_scans}});

Object convert(Frame& f) {
  constexpr const auto& p = convert_parameters;
  // Braces evaluate their initialisers from left to right, so arguments are read in the order
  // written, `workers` first. The values are matched to the settings by position, so a new one
  // must go in at its own place. The 4 repeats the table's default for `num_shards`; change both
  // together. `!= 0` turns the truth value into a bool explicitly, as braces refuse a narrowing
  // conversion from int.
  ConvertSettings settings{count_of(f.arg(p["workers"]), "workers", machine_cores()),
                           count_of(f.arg(p["num_shards"]), "num_shards", 4),
                           image_options<convert_parameters>(f),
                           shuffle_seed_of(f.arg(p["shuffle_seed"])),
                           required(f.arg(p["report_rows"]).is_true()) != 0,
                           f.arg(p["progress"]),
                           f.arg(p["on_total"])};
  // Runs only once every setting has been read, so a bad one ends the call before any work on the
  // dataset starts. The three required arguments are handed on as they came.
  return convert_files(f.arg(p["meta_json"]), f.arg(p["dataset_csv"]), f.arg(p["out_path"]),
                       settings);
}

// Concatenation works because a row's shard depends on its label alone: with 4 shards, label 6
// goes to shard 2 in whichever block it comes. A shuffled run picks the shard from the row's place
// in the whole order, which a single block cannot know, so there is no `shuffle_seed` here.
constexpr const char* convert_block_doc =
    "Convert rows (as read_rows gives them, in its order) in this process: returns\n"
    "(outputs, dropped). outputs maps the relative name of every output file the rows\n"
    "touch to its framed records in the rows' order; dropped lists the outcome of each\n"
    "dropped row, (label, image, reason code, cause, detail), ROW_REASONS giving the\n"
    "words of each code.\n"
    "Concatenated over consecutive blocks, the outputs are convert's files. Labels\n"
    "may repeat: a row's label picks its shard and names it in reports.\n"
    "`workers` threads convert the rows (default 1, beside the calling thread, which\n"
    "prepares them): a pipeline runs about one such process per core, and a thread per\n"
    "core each would start cores x cores threads that only compete for the cores.\n"
    "Rows whose images lie outside dataset_path are dropped as convert drops them,\n"
    "unless `follow_outside_links` is true.";

// Converts the rows of a block in their order; returns (outputs, dropped).

constexpr auto convert_block_parameters =
    parameters({"meta_info", "rows", {"num_shards", 4}, "*", {"workers", nullptr},
                {"jpeg_quality", 75},
                {"memory_budget", core::default_memory_budget},
                {"max_image_pixels", core::default_max_pixels}, {"follow_outside_links", false},
                {"max_image_bytes", core::default_max_file_bytes},
                {"max_jpeg_scans", core::default_max_scans}});

Object convert_block(Frame& f) {
  constexpr const auto& p = convert_block_parameters;
  // Unlike braces, a parenthesised argument list has no fixed order of evaluation, so none of
  // these reads may depend on another having run. `workers` falls back to 1 here, not to the
  // machine's cores as in `convert`.
  BlockRun run(f.arg(p["meta_info"]), count_of(f.arg(p["num_shards"]), "num_shards", 4),
               count_of(f.arg(p["workers"]), "workers", 1),
               image_options<convert_block_parameters>(f));
  // `rows` is fetched only after the run has been set up, so a bad setting is reported before any
  // row is looked at.
  return convert_rows(run, f.arg(p["rows"]));
}

constexpr const char* convert_block_bytes_doc =
    "convert_block, with the images' bytes given instead of read from local files (an\n"
    "object store's images, read by the caller). `images` maps the path of a row's image,\n"
    "os.path.join(dataset_path, annotation_name, image_name), to its bytes, or to the errno\n"
    "(an int) of a read that failed, which drops the row as a failed read; a row whose\n"
    "path is not in `images` is dropped as a missing file. Rows, outputs and dropped rows\n"
    "are as convert_block gives them for the same images read from files.";


// `images` stands third, where `convert_block` has `num_shards`: a call that passes the shard
// count as its third positional argument works there but not here.
constexpr auto convert_block_bytes_parameters =
    parameters({"meta_info", "rows", "images", {"num_shards", 4}, "*", {"workers", nullptr},
                {"jpeg_quality", 75},
                {"memory_budget", core::default_memory_budget},
                {"max_image_pixels", core::default_max_pixels}, {"follow_outside_links", false},
                {"max_image_bytes", core::default_max_file_bytes},
                {"max_jpeg_scans", core::default_max_scans}});

// Differs from `convert_block` only in where the images come from. Separate statements fix the
// order in which arguments are read: the counts and image options come first, so a bad one fails
// before `images` is gone through.
Object convert_block_bytes(Frame& f) {
  constexpr const auto& p = convert_block_bytes_parameters;
  const int shards = count_of(f.arg(p["num_shards"]), "num_shards", 4);
  const int threads = count_of(f.arg(p["workers"]), "workers", 1);
  ImageOptions options = image_options<convert_block_bytes_parameters>(f);
  // Declared before `run`, as is `held`, because locals are destroyed in reverse order: the run,
  // whose options point at `source`, is gone before either of them.
  core::MemoryImages source;
  // Fills `source` from the mapping. Nothing reads `held` afterwards, but it must remain a named
  // local so that the returned object lives until the conversion is over.
  Object held = memory_images(f.arg(p["images"]), source);
  // A plain pointer to a local, so neither these options nor a run made from them may outlive this
  // call. It has to be set before `run` is built from the options.
  options.source = &source;
  BlockRun run(f.arg(p["meta_info"]), shards, threads, options);
  return convert_rows(run, f.arg(p["rows"]));
}

// The chain stops at the first step that fails and returns false, leaving later names undefined.
// `crc32c` and `file_crc32c` here are the Python-facing functions; tavro::core has functions of
// the same names, which is why that namespace is only aliased and not opened with a using
// directive.
bool body(Module& m) {
  // why rows are dropped, {code: words}: the one table of them
  return m.bind("ROW_REASONS", row_reason_words()) &&
         define(m, "convert", convert_doc, convert_parameters, convert) &&
         define(m, "read_rows", read_rows_doc, read_rows_parameters, read_rows) &&
         define(m, "stage_rows", stage_rows_doc, stage_rows_parameters, stage_rows) &&
         define(m, "staged_rows", staged_rows_doc, staged_rows_parameters, staged_rows) &&
         define(m, "convert_block", convert_block_doc, convert_block_parameters, convert_block) &&
         define(m, "convert_block_bytes", convert_block_bytes_doc, convert_block_bytes_parameters,
                convert_block_bytes) &&
         define(m, "scan_records", scan_records_doc, scan_records_parameters, scan_records) &&
         define(m, "crc32c", crc32c_doc, crc32c_parameters, crc32c) &&
         define(m, "file_crc32c", file_crc32c_doc, file_crc32c_parameters, file_crc32c);
}

}  // namespace

// Stands outside the unnamed namespace because Python's import finds a module's init function by
// its symbol name, which needs external linkage.
TAVRO_MODULE(engine, body)
