// VelnorIndex: build once at construction, then answer any number of query
// calls, each with its own search width.
#include <memory>

#include "core/pipeline/build.hpp"
#include "core/base/dataset.hpp"
#include "core/base/memory.hpp"
#include "core/search/search_index.hpp"
#include "python/velnor/build_arguments.hpp"
#include "python/velnor/entries.hpp"

namespace velnor::py {

namespace {

const char index_doc[] =
    "VelnorIndex(x, metric=\"euclidean\", m=12, l_max=64, r=64, alpha=1.2, fanout=2, "
    "c_min=256, c_max=2048, runs=1, n_jobs=0, seed=0)\n"
    "--\n"
    "\n"
    "A persistent Velnor index: build once, query many. The right shape for the\n"
    "ANN-benchmark iso-recall harness, where build cost is amortized and only the\n"
    "per-query `beam_l` sweep is timed (unlike the fused one-shot `build_and_query`).";

const char query_doc[] =
    "query($self, queries, n_neighbors, beam_l=64)\n"
    "--\n"
    "\n"
    "Query an external set. Returns `(indices, distances, stride)` flat arrays\n"
    "(`stride == n_neighbors`, no self edge). `beam_l` is the recall/speed knob.";

// Only x is required. The build settings are converted from index 1 onward by
// convert_build_arguments.
const Signature kConstructor = {
    "VelnorIndex",
    {"x", "metric", "m", "l_max", "r", "alpha", "fanout", "c_min", "c_max", "runs", "n_jobs",
     "seed"},
    1};

const Signature kQuery = {"query", {"queries", "n_neighbors", "beam_l"}, 2};

// The object is PyObject_HEAD plus a raw owning pointer. index_new sets it only after a successful
// build, and index_dealloc deletes it.
struct IndexObject {
  PyObject_HEAD
  SearchIndex* index;
};

// The index is built before the Python object is allocated, so a failed build or a Ctrl-C leaves
// no half-made object behind. The unique_ptr frees the index if allocation fails.
PyObject* index_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const ModuleState& state = *static_cast<ModuleState*>(PyType_GetModuleState(type));
  Arguments a(kConstructor);
  Matrix x;
  BuildArguments b;
  if (!a.bind(args, kwargs) || !a.matrix(0, state, x) ||
      !convert_build_arguments(a, 1, false, b)) {
    return nullptr;
  }
  if (x.rows() == 0) {
    PyErr_SetString(PyExc_ValueError, "empty base matrix");
    return nullptr;
  }
  if (!check_row_count(x)) return nullptr;
  // This copy of x lives only for the build: the index keeps the rows once,
  // in its own order and stored form.
  std::vector<float> rows;
  if (!x.copy(rows)) return nullptr;
  std::unique_ptr<SearchIndex> index;
  const bool ok = run_released(b.n_jobs, [&] {
    check_finite(rows, x.name());
    {
      // This inner block ends the Dataset, which reads `rows`, before `rows` is emptied below.
      const Dataset dataset(rows, x.rows(), x.cols(), b.params.metric);
      const BuildResult built = build_index_with_cands(dataset, b.params, 0);
      index = std::make_unique<SearchIndex>(dataset, built.graph, built.order);
    }
    // Swapping with an empty vector gives its capacity back; clear() would keep the allocation.
    std::vector<float>().swap(rows);
    release_free_memory();
  });
  if (!ok) return nullptr;
  // Under the limited API the allocator is looked up through its slot rather than read from the
  // type struct.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;
  // From here the object owns the index, and only index_dealloc frees it.
  reinterpret_cast<IndexObject*>(self)->index = index.release();
  return self;
}

// Instances of a heap type hold a reference to their type, so the type is released after the
// memory is freed.
void index_dealloc(PyObject* self) {
  delete reinterpret_cast<IndexObject*>(self)->index;
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

PyObject* index_query(PyObject* self, PyObject* args, PyObject* kwargs) {
  const ModuleState& state = *static_cast<ModuleState*>(PyType_GetModuleState(Py_TYPE(self)));
  const SearchIndex& index = *reinterpret_cast<IndexObject*>(self)->index;
  Arguments a(kQuery);
  Matrix queries;
  // beam_l is 64 when the caller does not pass it; k has no default because it is required.
  std::uint64_t k = 0, beam_l = 64;
  if (!a.bind(args, kwargs) || !a.matrix(0, state, queries) || !a.u64(1, k) ||
      !a.u64(2, beam_l)) {
    return nullptr;
  }
  return query_search_index(state, index, queries, k, beam_l, 0, false, kMaxSeeds);
}

// The cast goes through void(*)() because the function takes keywords and so does not match
// PyCFunction's signature.
PyMethodDef index_methods[] = {
    {"query", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(index_query)),
     METH_VARARGS | METH_KEYWORDS, query_doc},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot index_slots[] = {{Py_tp_new, reinterpret_cast<void*>(index_new)},
                             {Py_tp_dealloc, reinterpret_cast<void*>(index_dealloc)},
                             {Py_tp_methods, index_methods},
                             {Py_tp_doc, const_cast<char*>(index_doc)},
                             {0, nullptr}};

PyType_Spec index_spec = {"velnor._velnor.VelnorIndex", sizeof(IndexObject), 0,
                          Py_TPFLAGS_DEFAULT, index_slots};

}  // namespace

// The type is created against the module, so PyType_GetModuleState on it (or on an instance's
// type) returns this module's state.
PyObject* make_index_type(PyObject* module) {
  return PyType_FromModuleAndSpec(module, &index_spec, nullptr);
}

}  // namespace velnor::py
