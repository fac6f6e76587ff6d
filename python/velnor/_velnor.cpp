// The extension module velnor._velnor: registers the entry points and keeps
// the NumPy handles and type objects they need in the module state.
#include "core/base/cpu.hpp"
#include "python/velnor/entries.hpp"

namespace velnor::py {
namespace {

// Builds a new str from the name cpu_level_name gives for the level the core reports. Both
// arguments go unused, because METH_NOARGS calls pass only the module and a null.
PyObject* cpu_level(PyObject*, PyObject*) { return PyUnicode_FromString(cpu_level_name(velnor::cpu_level())); }

constexpr char cpu_level_doc[] =
    "cpu_level() -> str\n\nThe instruction-set level the core uses: 'generic', 'neon', 'avx2', 'avx512' or "
    "'amx', the best this processor has at or below the cap VELNOR_CPU names.";

// Each entry takes (module, args, kwargs), so it is cast through a plain function pointer to
// PyCFunction. The METH_VARARGS | METH_KEYWORDS flag makes Python call it with all three
// arguments. The all-null entry ends the table.
PyMethodDef methods[] = {
    {"build_and_self_knn", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(build_and_self_knn)),
     METH_VARARGS | METH_KEYWORDS, build_and_self_knn_doc},
    {"build_and_query", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(build_and_query)),
     METH_VARARGS | METH_KEYWORDS, build_and_query_doc},
    {"hnsw_self_knn", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(hnsw_self_knn)),
     METH_VARARGS | METH_KEYWORDS, hnsw_self_knn_doc},
    {"_build_and_self_knn_verbose",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(build_and_self_knn_verbose)),
     METH_VARARGS | METH_KEYWORDS, build_and_self_knn_verbose_doc},
    {nullptr, nullptr, 0, nullptr}};

// These are not listed in module_def. exec_module adds them last, after the public types and
// constants are in place.
PyMethodDef package_methods[] = {
    {"_knn_graph", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(package_knn_graph)),
     METH_VARARGS | METH_KEYWORDS, package_knn_graph_doc},
    {"cpu_level", cpu_level, METH_NOARGS, cpu_level_doc},
    {nullptr, nullptr, 0, nullptr}};

// Runs once for each module object created from module_def. It fills the state in a fixed order,
// and each failure returns -1 with a Python error set. References stored before a failure are left
// for clear_module to drop.
int exec_module(PyObject* module) {
  ModuleState& state = module_state(module);
  state = ModuleState{};
  // A misspelt VELNOR_CPU fails the import rather than quietly capping the
  // core at the generic paths.
  try {
    check_cpu_cap();
  } catch (const InvalidArgument& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
    return -1;
  }
  stop_calls_at_exit();
  // The state keeps ndarray, against which matrix arguments are checked, and asarray, which turns
  // result buffers into arrays.
  Ref numpy(PyImport_ImportModule("numpy"));
  if (!numpy) return -1;
  state.ndarray_type = PyObject_GetAttrString(numpy.get(), "ndarray");
  state.asarray = PyObject_GetAttrString(numpy.get(), "asarray");
  if (state.ndarray_type == nullptr || state.asarray == nullptr) return -1;
  state.result_buffer = make_result_buffer_type(module);
  if (state.result_buffer == nullptr) return -1;
  state.index_type = make_index_type(module);
  if (state.index_type == nullptr || PyModule_AddObjectRef(module, "VelnorIndex", state.index_type) < 0) {
    return -1;
  }
  if (PyModule_AddStringConstant(module, "__version__", VELNOR_VERSION) < 0) return -1;
  // The package's own routes come after the public names.
  Ref package_index(make_package_index_type(module));
  if (!package_index || PyModule_AddObjectRef(module, "_Index", package_index.get()) < 0) return -1;
  return PyModule_AddFunctions(module, package_methods);
}

// Reports the four references the state holds to the cycle collector, so type objects and NumPy
// handles reachable from the module can be collected.
int traverse_module(PyObject* module, visitproc visit, void* arg) {
  ModuleState& state = module_state(module);
  Py_VISIT(state.ndarray_type);
  Py_VISIT(state.asarray);
  Py_VISIT(state.result_buffer);
  Py_VISIT(state.index_type);
  return 0;
}

int clear_module(PyObject* module) {
  ModuleState& state = module_state(module);
  Py_CLEAR(state.ndarray_type);
  Py_CLEAR(state.asarray);
  Py_CLEAR(state.result_buffer);
  Py_CLEAR(state.index_type);
  return 0;
}

// m_free receives the module object as a void pointer and drops the same references clear_module
// does.
void free_module(void* module) { clear_module(static_cast<PyObject*>(module)); }

PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_module)},
                            {0, nullptr}};

// Python allocates sizeof(ModuleState) bytes per module object, and module_state returns them. The
// Py_mod_exec slot makes import run exec_module on each new module.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT,
                          "_velnor",
                          "",
                          sizeof(ModuleState),
                          methods,
                          slots,
                          traverse_module,
                          clear_module,
                          free_module};

}  // namespace
}  // namespace velnor::py

// PyModuleDef_Init hands back the definition itself, so importing the module goes through the
// multi-phase path and its exec slot.
PyMODINIT_FUNC PyInit__velnor(void) { return PyModuleDef_Init(&velnor::py::module_def); }
