// _Index: the index behind velnor.Index (core/index/index.hpp). Private to
// the package; the build's settings are the core's, overridden by name.
#include <memory>
#include <optional>
#include <string>

#include "core/base/dataset.hpp"
#include "core/base/memory.hpp"
#include "core/index/index.hpp"
#include "core/index/index_file.hpp"
#include "python/velnor/entries.hpp"

namespace velnor::py {

namespace {

using velnor::index::Index;

const char index_doc[] =
    "_Index(data, metric, n_jobs, seed, settings=None, verbose=False, ids=None)\n"
    "--\n"
    "\n"
    "A built search graph over the rows of `data`, with the core's build settings\n"
    "overridden by `settings` ({name: number}); row i has id ids[i] (int64 values\n"
    "passed as a uint64 array), or i. Private: velnor.Index is the interface.";

// The first four parameters are required. settings, verbose and ids may be left out, in which case
// the defaults below stand: the core's settings, no progress line and an empty id list.
const Signature kConstructor = {
    "_Index", {"data", "metric", "n_jobs", "seed", "settings", "verbose", "ids"}, 4};

// Ids passed as the bits of a uint64 array, read as the int64 values they are.
std::vector<std::int64_t> as_ids(const std::vector<std::uint64_t>& bits) {
  std::vector<std::int64_t> ids(bits.size());
  // The conversion wraps modulo 2^64, so each value is read back as its two's-complement int64.
  // For example, all bits set becomes -1. An empty input gives an empty vector.
  for (std::size_t i = 0; i < bits.size(); ++i) ids[i] = static_cast<std::int64_t>(bits[i]);
  return ids;
}

// As in VelnorIndex, the object is PyObject_HEAD plus a raw owning pointer. wrap sets it and
// index_dealloc deletes it.
struct IndexObject {
  PyObject_HEAD
  Index* core;
};

Index& core_of(PyObject* self) { return *reinterpret_cast<IndexObject*>(self)->core; }

const ModuleState& state_of(PyObject* self) {
  return *static_cast<ModuleState*>(PyType_GetModuleState(Py_TYPE(self)));
}

// A new _Index object owning `core`.
PyObject* wrap(PyTypeObject* type, std::unique_ptr<Index> core) {
  // The allocator comes through the type's slot, so a subclass passed as `type` gets its own
  // allocation. If allocation fails, the unique_ptr still deletes the core.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;
  reinterpret_cast<IndexObject*>(self)->core = core.release();
  return self;
}

PyObject* index_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const ModuleState& state = *static_cast<ModuleState*>(PyType_GetModuleState(type));
  Arguments a(kConstructor);
  Matrix x;
  PyObject* metric_text = nullptr;
  Metric metric;
  std::uint64_t n_jobs = 0, seed = 0;
  velnor::index::IndexParams params;
  bool verbose = false;
  std::vector<std::uint64_t> id_bits;
  // parse_metric runs last, after every converter has succeeded. inner_product is true, so the
  // inner-product names are accepted here, unlike in the other entry points.
  if (!a.bind(args, kwargs) || !a.matrix(0, state, x) || !a.str(1, metric_text) ||
      !a.u64(2, n_jobs) || !a.u64(3, seed) ||
      !a.settings(4, velnor::index::index_settings(), params) || !a.flag(5, verbose) ||
      !a.unsigned_values(6, id_bits) || !parse_metric(metric_text, metric, /*inner_product=*/true)) {
    return nullptr;
  }
  if (x.rows() == 0) {
    PyErr_SetString(PyExc_ValueError, "empty base matrix");
    return nullptr;
  }
  if (!check_row_count(x)) return nullptr;
  std::vector<float> copied;
  // When x is C-contiguous, `rows` points into the caller's buffer and `copied` stays empty. x
  // keeps that buffer acquired until this function returns, which is after the work has ended.
  const auto row_major = x.row_major(copied);
  if (!row_major) return nullptr;
  const std::span<const float> rows = *row_major;
  std::unique_ptr<Index> core;
  const bool ok = run_released(n_jobs, [&] {
    check_finite(rows, x.name());
    {
      const Dataset dataset(rows, x.rows(), x.cols(), metric);
      // The Dataset lives in this inner block so that it ends before `copied` is freed. ids is
      // converted from id_bits inside the work, without the lock.
      core = std::make_unique<Index>(dataset, params, seed, as_ids(id_bits));
    }
    // `rows` is not read after this point. When a copy was made, this frees it before the build's
    // memory is released.
    std::vector<float>().swap(copied);
    // The build's working memory goes back to the system: a built index
    // holds only its rows, graph and order.
    release_free_memory();
  }, {.verbose = verbose});
  if (!ok) return nullptr;
  return wrap(type, std::move(core));
}

void index_dealloc(PyObject* self) {
  delete reinterpret_cast<IndexObject*>(self)->core;
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// ---------------------------------------------------------------- searches

const char query_doc[] =
    "query($self, queries, k, beam_l, n_jobs, allowed=None)\n"
    "--\n"
    "\n"
    "The ids of the k nearest rows of each query: `(ids, distances, stride)` flat; with\n"
    "`allowed` (the bits of int64 ids, as uint64) only rows of those ids.";

// Only `allowed` is optional. Leaving it out or passing None gives an unfiltered search.
const Signature kQuery = {"query", {"queries", "k", "beam_l", "n_jobs", "allowed"}, 4};

PyObject* index_query(PyObject* self, PyObject* args, PyObject* kwargs) {
  const ModuleState& state = state_of(self);
  const Index& core = core_of(self);
  Arguments a(kQuery);
  Matrix queries;
  std::uint64_t k = 0, beam_l = 0, n_jobs = 0;
  std::vector<std::uint64_t> allowed_bits;
  // unsigned_values is called only when `allowed` was passed and is not None. Otherwise
  // allowed_bits stays empty.
  if (!a.bind(args, kwargs) || !a.matrix(0, state, queries) || !a.u64(1, k) ||
      !a.u64(2, beam_l) || !a.u64(3, n_jobs) || (a.given(4) && !a.unsigned_values(4, allowed_bits)) ||
      !check_query_dim(queries, core.d())) {
    return nullptr;
  }
  // This keeps an absent `allowed` apart from an empty one. An empty array still filters, as an
  // empty span, while absence passes nullopt.
  const bool filtered = a.given(4);
  const std::vector<std::int64_t> allowed = as_ids(allowed_bits);
  std::vector<float> rows;
  // The queries are always copied, even when the caller's buffer is contiguous.
  if (!queries.copy(rows)) return nullptr;
  const std::uint64_t n_q = queries.rows();
  velnor::index::IdResult result;
  // A few rows are searched on this thread: a hand-off to a waiting thread
  // would cost more than the search.
  const bool ok = run_released(n_jobs, [&] {
    check_finite(rows, queries.name());
    result = core.query(rows, n_q, k, beam_l,
                        filtered ? std::optional<std::span<const std::int64_t>>(allowed) : std::nullopt);
  }, {.inline_work = SearchIndex::runs_inline(n_q)});
  if (!ok) return nullptr;
  // Each Ref drops its object if a later step fails. PyTuple_Pack takes references of its own, so
  // the three Refs release theirs on return without freeing the tuple's items.
  Ref ids(owned_array(state, std::move(result.ids)));
  if (!ids) return nullptr;
  Ref distances(owned_array(state, std::move(result.distances)));
  if (!distances) return nullptr;
  Ref stride(PyLong_FromUnsignedLongLong(result.stride));
  if (!stride) return nullptr;
  return PyTuple_Pack(3, ids.get(), distances.get(), stride.get());
}

// ---------------------------------------------------------------- changes

const char add_doc[] =
    "add($self, data, ids, n_jobs)\n"
    "--\n"
    "\n"
    "Adds the rows of `data` with ids `ids` (int64 bits in a uint64 array; None: the\n"
    "ids after the largest).";

// All three parameters are required.
const Signature kAdd = {"add", {"data", "ids", "n_jobs"}, 3};

PyObject* index_add(PyObject* self, PyObject* args, PyObject* kwargs) {
  const ModuleState& state = state_of(self);
  Index& core = core_of(self);
  Arguments a(kAdd);
  Matrix x;
  std::vector<std::uint64_t> id_bits;
  std::uint64_t n_jobs = 0;
  // The added rows are checked against the index's dimension before anything is copied.
  if (!a.bind(args, kwargs) || !a.matrix(0, state, x) || !a.unsigned_values(1, id_bits) ||
      !a.u64(2, n_jobs) || !check_query_dim(x, core.d())) {
    return nullptr;
  }
  std::vector<float> rows;
  if (!x.copy(rows)) return nullptr;
  // The row count is read here with the lock held; the work uses only the copy and m.
  const std::uint64_t m = x.rows();
  const bool ok = run_released(n_jobs, [&] {
    check_finite(rows, x.name());
    core.add(rows, m, as_ids(id_bits));
  });
  if (!ok) return nullptr;
  Py_RETURN_NONE;
}

const char remove_doc[] =
    "remove($self, ids)\n"
    "--\n"
    "\n"
    "Removes the rows of `ids` (int64 bits in a uint64 array) from every later answer.";

// Both ids and n_jobs are required.
const Signature kRemove = {"remove", {"ids", "n_jobs"}, 2};

PyObject* index_remove(PyObject* self, PyObject* args, PyObject* kwargs) {
  Index& core = core_of(self);
  Arguments a(kRemove);
  std::vector<std::uint64_t> id_bits;
  std::uint64_t n_jobs = 0;
  if (!a.bind(args, kwargs) || !a.unsigned_values(0, id_bits) || !a.u64(1, n_jobs)) return nullptr;
  // The id conversion and the removal both run with the lock released.
  if (!run_released(n_jobs, [&] { core.remove(as_ids(id_bits)); })) return nullptr;
  Py_RETURN_NONE;
}

const char compact_doc[] =
    "compact($self, n_jobs)\n"
    "--\n"
    "\n"
    "Drops the removed rows, their neighbours linked anew.";

// compact takes only the worker count.
const Signature kCompact = {"compact", {"n_jobs"}, 1};

PyObject* index_compact(PyObject* self, PyObject* args, PyObject* kwargs) {
  Index& core = core_of(self);
  Arguments a(kCompact);
  std::uint64_t n_jobs = 0;
  if (!a.bind(args, kwargs) || !a.u64(0, n_jobs)) return nullptr;
  if (!run_released(n_jobs, [&] { core.compact(); })) return nullptr;
  Py_RETURN_NONE;
}

const char estimate_recall_doc[] =
    "estimate_recall($self, k, sample, seed, beam_l, n_jobs)\n"
    "--\n"
    "\n"
    "recall@k of the index's answers for `sample` of its own rows drawn from `seed`, each\n"
    "row itself left out, against their exact neighbours.";

// All five parameters are required, and none has a default here.
const Signature kEstimateRecall = {"estimate_recall", {"k", "sample", "seed", "beam_l", "n_jobs"}, 5};

PyObject* index_estimate_recall(PyObject* self, PyObject* args, PyObject* kwargs) {
  const Index& core = core_of(self);
  Arguments a(kEstimateRecall);
  std::uint64_t k = 0, sample = 0, seed = 0, beam_l = 0, n_jobs = 0;
  if (!a.bind(args, kwargs) || !a.u64(0, k) || !a.u64(1, sample) || !a.u64(2, seed) ||
      !a.u64(3, beam_l) || !a.u64(4, n_jobs)) {
    return nullptr;
  }
  // The lambda writes its result into this local; it is read only when run_released reports
  // success.
  double recall = 0.0;
  const bool ok = run_released(n_jobs, [&] { recall = core.estimate_recall(k, sample, seed, beam_l); });
  if (!ok) return nullptr;
  return PyFloat_FromDouble(recall);
}

// ---------------------------------------------------------------- the index file

const char save_doc[] =
    "save($self, path)\n"
    "--\n"
    "\n"
    "Writes the index file `path` atomically.";

// save takes no worker count.
const Signature kSave = {"save", {"path"}, 1};

PyObject* index_save(PyObject* self, PyObject* args, PyObject* kwargs) {
  const Index& core = core_of(self);
  Arguments a(kSave);
  std::string path;
  if (!a.bind(args, kwargs) || !a.path(0, path)) return nullptr;
  // 0 picks the default pool.
  if (!run_released(0, [&] { velnor::index::save(core, path); })) return nullptr;
  Py_RETURN_NONE;
}

const char load_doc[] =
    "_load(path, mmap, n_jobs)\n"
    "--\n"
    "\n"
    "The index saved in `path`, its rows mapped from the file with `mmap`.";

const Signature kLoad = {"_load", {"path", "mmap", "n_jobs"}, 3};

// Registered with METH_CLASS, so the first argument is the class, which may be a subclass.
PyObject* index_load(PyObject* cls, PyObject* args, PyObject* kwargs) {
  Arguments a(kLoad);
  std::string path;
  bool mmap = false;
  std::uint64_t n_jobs = 0;
  if (!a.bind(args, kwargs) || !a.path(0, path) || !a.flag(1, mmap) || !a.u64(2, n_jobs)) {
    return nullptr;
  }
  std::unique_ptr<Index> core;
  const bool ok = run_released(n_jobs, [&] {
    // load returns the index by value, and it is moved into a heap Index for the object to own.
    core = std::make_unique<Index>(velnor::index::load(path, mmap));
  });
  if (!ok) return nullptr;
  // The loaded index is wrapped in an instance of the calling class.
  return wrap(reinterpret_cast<PyTypeObject*>(cls), std::move(core));
}

const char to_bytes_doc[] =
    "_to_bytes($self)\n"
    "--\n"
    "\n"
    "The bytes of the index file.";

// A METH_NOARGS method: the second argument is always null and is unused.
PyObject* index_to_bytes(PyObject* self, PyObject*) {
  const Index& core = core_of(self);
  std::vector<std::byte> bytes;
  if (!run_released(0, [&] { bytes = velnor::index::to_bytes(core); })) return nullptr;
  // PyBytes_FromStringAndSize copies the serialized bytes, and the vector is freed on return.
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                   static_cast<Py_ssize_t>(bytes.size()));
}

const char from_bytes_doc[] =
    "_from_bytes(data, name, n_jobs)\n"
    "--\n"
    "\n"
    "The index held in the bytes `data` of an index file (`name` stands for it in errors).";

const Signature kFromBytes = {"_from_bytes", {"data", "name", "n_jobs"}, 3};

// `data` borrows the bytes argument's contents. run_released waits for the work, so the span stays
// valid for as long as the work reads it.
PyObject* index_from_bytes(PyObject* cls, PyObject* args, PyObject* kwargs) {
  Arguments a(kFromBytes);
  std::span<const std::byte> data;
  std::string name;
  std::uint64_t n_jobs = 0;
  // name goes through the path converter, so str, bytes and os.PathLike are all accepted for it.
  if (!a.bind(args, kwargs) || !a.bytes(0, data) || !a.path(1, name) || !a.u64(2, n_jobs)) {
    return nullptr;
  }
  std::unique_ptr<Index> core;
  const bool ok = run_released(n_jobs, [&] {
    core = std::make_unique<Index>(velnor::index::from_bytes(data, name));
  });
  if (!ok) return nullptr;
  return wrap(reinterpret_cast<PyTypeObject*>(cls), std::move(core));
}

// ---------------------------------------------------------------- attributes

PyObject* get_metric(PyObject* self, void*) {
  // The metric's kind is used directly as the index into this table, so the table's order is tied
  // to the values of that enumeration.
  const char* names[] = {"euclidean", "cosine", "ip"};
  return PyUnicode_FromString(names[core_of(self).metric().kind]);
}

PyObject* get_n(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(core_of(self).n()); }

PyObject* get_dim(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(core_of(self).d()); }

PyObject* get_seed(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(core_of(self).seed()); }

// Each setting becomes a float in the dict. On any failure, `out` frees the partly filled dict.
PyObject* get_settings(PyObject* self, void*) {
  Ref out(PyDict_New());
  if (!out) return nullptr;
  for (const auto& setting : core_of(self).settings()) {
    Ref value(PyFloat_FromDouble(setting.value));
    if (!value || PyDict_SetItemString(out.get(), setting.name.c_str(), value.get()) != 0) {
      return nullptr;
    }
  }
  return out.release();
}

// None of these attributes has a setter, so assigning to one raises AttributeError.
PyGetSetDef index_getset[] = {
    {"metric", get_metric, nullptr, "The metric: 'euclidean', 'cosine' or 'ip'.", nullptr},
    {"n", get_n, nullptr, "Number of indexed rows (removed ones left out).", nullptr},
    {"dim", get_dim, nullptr, "Features per row.", nullptr},
    {"seed", get_seed, nullptr, "Seed of the build.", nullptr},
    {"settings", get_settings, nullptr, "The build's settings by name.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// This casts a function that takes keywords to PyCFunction, through void(*)(), for the method
// table.
template <class F>
PyCFunction method(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// _to_bytes needs no cast because it already has PyCFunction's signature.
PyMethodDef index_methods[] = {
    {"query", method(index_query), METH_VARARGS | METH_KEYWORDS, query_doc},
    {"add", method(index_add), METH_VARARGS | METH_KEYWORDS, add_doc},
    {"remove", method(index_remove), METH_VARARGS | METH_KEYWORDS, remove_doc},
    {"compact", method(index_compact), METH_VARARGS | METH_KEYWORDS, compact_doc},
    {"estimate_recall", method(index_estimate_recall), METH_VARARGS | METH_KEYWORDS,
     estimate_recall_doc},
    {"save", method(index_save), METH_VARARGS | METH_KEYWORDS, save_doc},
    {"_to_bytes", index_to_bytes, METH_NOARGS, to_bytes_doc},
    {"_load", method(index_load), METH_VARARGS | METH_KEYWORDS | METH_CLASS, load_doc},
    {"_from_bytes", method(index_from_bytes), METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     from_bytes_doc},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot index_slots[] = {{Py_tp_new, reinterpret_cast<void*>(index_new)},
                             {Py_tp_dealloc, reinterpret_cast<void*>(index_dealloc)},
                             {Py_tp_methods, index_methods},
                             {Py_tp_getset, index_getset},
                             {Py_tp_doc, const_cast<char*>(index_doc)},
                             {0, nullptr}};

// The basic size holds the header and the core pointer; the item size is 0.
PyType_Spec index_spec = {"velnor._velnor._Index", sizeof(IndexObject), 0, Py_TPFLAGS_DEFAULT,
                          index_slots};

}  // namespace

// Creates the type and then sets the class attribute default_beam from the core's constant. If
// either step fails, `type` drops the new type and null is returned with the exception set.
PyObject* make_package_index_type(PyObject* module) {
  Ref type(PyType_FromModuleAndSpec(module, &index_spec, nullptr));
  if (!type) return nullptr;
  // The search width when the caller gives none, the core's.
  Ref beam(PyLong_FromUnsignedLongLong(velnor::index::kDefaultBeam));
  if (!beam || PyObject_SetAttrString(type.get(), "default_beam", beam.get()) != 0) return nullptr;
  return type.release();
}

}  // namespace velnor::py
