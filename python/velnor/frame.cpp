/*
 * Bridges Python calls and the core. Arguments binds a call's positional and keyword values to the
 * named slots of a signature, then converts slots one at a time on request; a slot the call left
 * out keeps the caller's default. Matrix holds a buffer view of a 2-D float32 ndarray and hands it
 * out flat, copying it when it is not C-contiguous. Results go back as NumPy arrays over a
 * _ResultBuffer, which either owns a moved-in vector or keeps the owner of borrowed memory alive,
 * and which NumPy reads through __array_interface__. set_python_error maps core exceptions to
 * Python exception types.
 */
#include "python/velnor/frame.hpp"

#include <bit>
#include <cstring>
#include <new>
#include <stdexcept>

#include "core/base/error.hpp"

namespace velnor::py {

// The state is the block module_def asks Python to allocate, so the cast holds only for modules
// made from that definition.
ModuleState& module_state(PyObject* module) {
  return *static_cast<ModuleState*>(PyModule_GetState(module));
}

// ---------------------------------------------------------------- errors

namespace {

// Re-raises a pending TypeError or OverflowError as the same type with the
// message "argument '<name>': <reason>"; other exceptions pass through
// unchanged.
void prefix_conversion_error(const char* name) {
  // Only these two types get the argument name; a ValueError, for instance, keeps its own message.
  if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_OverflowError)) {
    return;
  }
  PyObject *type, *value, *traceback;
  // Fetch takes owned references and clears the indicator. Normalising turns the value into an
  // exception instance, so its str() is the original message. The original traceback is dropped.
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref kind(type);
  Ref reason(value ? PyObject_Str(value) : nullptr);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  if (!reason) return;  // PyObject_Str failed: its own error is pending
  // For a reason R on argument k, the re-raised error reads "argument 'k': R" with the original
  // type, and kind releases that type reference afterwards.
  PyErr_Format(kind.get(), "argument '%s': %U", name, reason.get());
}

}  // namespace

// Catch clauses are tried in order, so each core type is matched before std::exception and the
// catch-all. If building the OSError or its filename fails, that failure's error is left pending
// instead.
void set_python_error(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const FileError& e) {
    Ref name(PyUnicode_DecodeFSDefaultAndSize(e.path.data(), static_cast<Py_ssize_t>(e.path.size())));
    if (!name) return;
    // Calling OSError with (errno, strerror, filename) yields the subclass matching the errno,
    // such as FileNotFoundError for ENOENT. Raising it with its own type keeps that subclass.
    Ref raised(PyObject_CallFunction(PyExc_OSError, "isO", e.number, std::strerror(e.number), name.get()));
    if (!raised) return;
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(raised.get())), raised.get());
  } catch (const MalformedFile& e) {
    Ref name(PyUnicode_DecodeFSDefaultAndSize(e.path.data(), static_cast<Py_ssize_t>(e.path.size())));
    if (!name) return;
    PyErr_Format(PyExc_ValueError, "%U: %s", name.get(), e.problem.c_str());
  } catch (const InvalidArgument& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::length_error& e) {
    // A length_error still reports as MemoryError, with the core's message.
    PyErr_SetString(PyExc_MemoryError, e.what());  // a vector beyond max_size
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown failure in the velnor core");
  }
}

// ---------------------------------------------------------------- binding

bool Arguments::bind(PyObject* args, PyObject* kwargs) {
  // Gives values_ one slot per signature name, each a borrowed reference or null when the call
  // gave nothing. The converters below treat null as absent, and the references live only as long
  // as the call's tuple and dict.
  const std::size_t count = sig_.names.size();
  values_.assign(count, nullptr);
  const Py_ssize_t given = PyTuple_Size(args);
  if (given < 0) return false;
  if (static_cast<std::size_t>(given) > count) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zu arguments (%zd given)", sig_.function,
                 count, given);
    return false;
  }
  // Positional values fill the first slots in order.
  for (Py_ssize_t i = 0; i < given; ++i) values_[i] = PyTuple_GetItem(args, i);
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      // count marks a key that is not found, and a non-str key lands there too, so it is reported
      // as an unexpected keyword.
      std::size_t slot = count;
      if (PyUnicode_Check(key)) {
        for (std::size_t i = 0; i < count; ++i) {
          if (PyUnicode_CompareWithASCIIString(key, sig_.names[i]) == 0) {
            slot = i;
            break;
          }
        }
      }
      if (slot == count) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'",
                     sig_.function, key);
        return false;
      }
      // Dict keys are unique, so a clash can only come from a keyword naming a slot already filled
      // positionally. For example, with names (a, b), the call f(1, a=2) fails here.
      if (values_[slot] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'",
                     sig_.function, sig_.names[slot]);
        return false;
      }
      values_[slot] = value;
    }
  }
  // Only the first `required` names are checked, so every signature lists its required arguments
  // first.
  for (std::size_t i = 0; i < sig_.required; ++i) {
    if (values_[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)",
                   sig_.function, sig_.names[i], i + 1);
      return false;
    }
  }
  return true;
}

bool Arguments::matrix(std::size_t i, const ModuleState& state, Matrix& out) {
  // An absent argument leaves `out` untouched and succeeds.
  return values_[i] == nullptr || out.acquire(state, values_[i], sig_.names[i]);
}

bool Arguments::u64(std::size_t i, std::uint64_t& out) {
  if (values_[i] == nullptr) return true;
  // PyNumber_Index accepts int and any object with __index__, and rejects float with a TypeError.
  // A negative value then raises OverflowError, and both errors get the argument name.
  Ref index(PyNumber_Index(values_[i]));
  if (!index) {
    prefix_conversion_error(sig_.names[i]);
    return false;
  }
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // -1 converts to 2^64 - 1, a legal result, so only a pending error marks a failure.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    prefix_conversion_error(sig_.names[i]);
    return false;
  }
  out = value;
  return true;
}

bool Arguments::f32(std::size_t i, float& out) {
  if (values_[i] == nullptr) return true;
  // Accepts anything PyFloat_AsDouble does, such as int or objects with __float__. The double is
  // then narrowed to float precision.
  const double value = PyFloat_AsDouble(values_[i]);
  if (value == -1.0 && PyErr_Occurred()) {
    prefix_conversion_error(sig_.names[i]);
    return false;
  }
  out = static_cast<float>(value);
  return true;
}

bool Arguments::f64(std::size_t i, std::optional<double>& out) {
  // None counts as absent here, so `out` stays empty or keeps its default.
  if (values_[i] == nullptr || values_[i] == Py_None) return true;
  const double value = PyFloat_AsDouble(values_[i]);
  if (value == -1.0 && PyErr_Occurred()) {
    prefix_conversion_error(sig_.names[i]);
    return false;
  }
  out = value;
  return true;
}

namespace {

// Whether a buffer format names an unsigned integer in native byte order.
bool native_unsigned(const char* format) {
  // The buffer protocol reads a missing format as unsigned bytes ("B").
  if (format == nullptr) return true;  // plain bytes
  char order = '@';
  // An optional leading byte-order character is taken off first; '@' is the native default.
  if (std::strchr("@=<>!", *format) != nullptr && *format != '\0') order = *format++;
  const bool native_order = order == '@' || order == '=' ||
                            (order == '<' && std::endian::native == std::endian::little) ||
                            ((order == '>' || order == '!') && std::endian::native == std::endian::big);
  // Exactly one type character from the unsigned set must follow. For example, "<I" passes on a
  // little-endian machine, while "i" (signed) and "2I" fail. The width is checked separately,
  // through itemsize.
  return native_order && format[0] != '\0' && format[1] == '\0' &&
         std::strchr("BHILQN", format[0]) != nullptr;
}

}  // namespace

template <class T>
bool Arguments::unsigned_values(std::size_t i, std::vector<T>& out) {
  if (values_[i] == nullptr) return true;
  Py_buffer view;
  // Asks for a C-contiguous buffer with its format, so a strided NumPy view fails here with a
  // prefixed error.
  if (PyObject_GetBuffer(values_[i], &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
    prefix_conversion_error(sig_.names[i]);
    return false;
  }
  // For example, a uint32 array passes for T = uint32_t, while a uint64 array has itemsize 8 and
  // gets the TypeError below.
  const bool ok = view.itemsize == static_cast<Py_ssize_t>(sizeof(T)) && native_unsigned(view.format);
  if (ok) {
    try {
      // view.len counts bytes and itemsize equals sizeof(T), so the division is exact.
      out.resize(static_cast<std::size_t>(view.len) / sizeof(T));
      std::memcpy(out.data(), view.buf, out.size() * sizeof(T));
    } catch (const std::bad_alloc&) {
      // The view is released before the MemoryError is set, so no buffer stays exported.
      PyBuffer_Release(&view);
      PyErr_NoMemory();
      return false;
    }
  }
  PyBuffer_Release(&view);
  if (!ok) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected a contiguous array of %zu-byte unsigned integers",
                 sig_.names[i], sizeof(T));
  }
  return ok;
}

template bool Arguments::unsigned_values(std::size_t, std::vector<std::uint32_t>&);
template bool Arguments::unsigned_values(std::size_t, std::vector<std::uint64_t>&);

bool Arguments::str(std::size_t i, PyObject*& out) {
  if (values_[i] == nullptr) return true;
  if (!PyUnicode_Check(values_[i])) {
    Ref type_name(PyType_GetName(Py_TYPE(values_[i])));
    PyErr_Format(PyExc_TypeError, "argument '%s': expected str, got %S", sig_.names[i],
                 type_name.get());
    return false;
  }
  // The str is borrowed from the call and is valid only while the call's arguments live.
  out = values_[i];
  return true;
}

bool Arguments::flag(std::size_t i, bool& out) {
  if (values_[i] == nullptr) return true;
  // Takes any object's truth value. A __bool__ that raises returns false with its own error.
  const int truth = PyObject_IsTrue(values_[i]);
  if (truth < 0) return false;
  out = truth != 0;
  return true;
}

bool Arguments::path(std::size_t i, std::string& out) {
  if (values_[i] == nullptr) return true;
  PyObject* encoded = nullptr;
  // PyUnicode_FSConverter accepts str, bytes and os.PathLike, encodes with the filesystem
  // encoding, and rejects embedded null bytes. The new bytes reference it returns is released by
  // `held`.
  if (PyUnicode_FSConverter(values_[i], &encoded) == 0) return false;
  Ref held(encoded);
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(encoded, &data, &size) != 0) return false;
  out.assign(data, static_cast<std::size_t>(size));
  return true;
}

bool Arguments::bytes(std::size_t i, std::span<const std::byte>& out) {
  if (values_[i] == nullptr) return true;
  char* data = nullptr;
  Py_ssize_t size = 0;
  // PyBytes_Check admits bytes and its subclasses, so bytearray and memoryview are refused.
  if (!PyBytes_Check(values_[i])) {
    Ref type_name(PyType_GetName(Py_TYPE(values_[i])));
    PyErr_Format(PyExc_TypeError, "argument '%s': expected bytes, got %S", sig_.names[i],
                 type_name.get());
    return false;
  }
  if (PyBytes_AsStringAndSize(values_[i], &data, &size) != 0) return false;
  // The span points into the bytes object's own storage, valid while the call's argument lives.
  out = {reinterpret_cast<const std::byte*>(data), static_cast<std::size_t>(size)};
  return true;
}

namespace {

// The (name, value) pairs of a dict of settings, in the dict's order; a
// TypeError naming the argument when it is not a dict.
bool dict_setting_items(PyObject* dict, const Signature& sig, std::size_t i,
                        std::vector<std::pair<std::string, double>>& out) {
  if (!PyDict_Check(dict)) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be a dict of settings", sig.function,
                 sig.names[i]);
    return false;
  }
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &position, &key, &value)) {
    Py_ssize_t size = 0;
    // A non-str key gets a TypeError. A str that will not encode to UTF-8, such as one with lone
    // surrogates, leaves its encoding error instead.
    const char* name = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &size) : nullptr;
    if (name == nullptr) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "setting names must be str");
      return false;
    }
    const double number = PyFloat_AsDouble(value);
    // A value that will not convert leaves its own error without the argument name, and pairs
    // already added stay in `out`.
    if (number == -1.0 && PyErr_Occurred()) return false;
    out.emplace_back(std::string(name, static_cast<std::size_t>(size)), number);
  }
  return true;
}

}  // namespace

bool Arguments::setting_items(std::size_t i, std::vector<std::pair<std::string, double>>& out) {
  PyObject* dict = values_[i];
  // An absent or None argument leaves `out` unchanged.
  return dict == nullptr || dict == Py_None || dict_setting_items(dict, sig_, i, out);
}

bool Arguments::setting_lists(std::size_t i,
                              std::vector<std::vector<std::pair<std::string, double>>>& out) {
  PyObject* list = values_[i];
  if (list == nullptr || list == Py_None) return true;
  if (!PyList_Check(list)) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be a list of dicts of settings",
                 sig_.function, sig_.names[i]);
    return false;
  }
  // Builds into a local and assigns only when every dict converts, so a failure leaves `out`
  // unchanged.
  std::vector<std::vector<std::pair<std::string, double>>> lists(
      static_cast<std::size_t>(PyList_Size(list)));
  for (std::size_t j = 0; j < lists.size(); ++j) {
    PyObject* item = PyList_GetItem(list, static_cast<Py_ssize_t>(j));
    if (item == nullptr) return false;
    // The new reference keeps the dict alive even if converting a value runs Python code that
    // empties the list.
    const Ref dict(Py_NewRef(item));  // held while its values convert
    if (!dict_setting_items(dict.get(), sig_, i, lists[j])) return false;
  }
  out = std::move(lists);
  return true;
}

std::optional<std::string> lowered_ascii(PyObject* text) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
  if (utf8 == nullptr) {
    // Returns nullopt with no error pending, so the caller raises its own.
    PyErr_Clear();  // a str with lone surrogates names nothing we know
    return std::nullopt;
  }
  std::string lowered(utf8, static_cast<std::size_t>(size));
  // Only ASCII A–Z are lowered, and other bytes pass unchanged; for example "Cosine" becomes
  // "cosine".
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

bool parse_metric(PyObject* text, Metric& out, bool inner_product) {
  // An absent metric keeps the caller's default in `out`.
  if (text == nullptr) return true;
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
  std::optional<Metric> metric;
  if (utf8 != nullptr) {
    metric = Metric::parse(std::string_view(utf8, static_cast<std::size_t>(size)), inner_product);
  } else {
    PyErr_Clear();  // a str with lone surrogates names nothing we know
  }
  if (!metric) {
    // %U quotes the caller's own text, including text that could not be encoded.
    PyErr_Format(PyExc_ValueError, "unsupported metric: %U", text);
    return false;
  }
  out = *metric;
  return true;
}

bool check_row_count(const Matrix& matrix) {
  // Rows are numbered with 32-bit ids, so 2^32 rows or more are refused; for example, 4294967296
  // rows gives this ValueError.
  if (matrix.rows() <= 0xFFFFFFFFull) return true;
  PyErr_Format(PyExc_ValueError, "argument '%s' has %llu rows; at most 4294967295 are supported",
               matrix.name(), static_cast<unsigned long long>(matrix.rows()));
  return false;
}

void check_finite(std::span<const float> values, const char* name) {
  // Exponent bits all set means NaN or infinity; an integer OR-reduction of
  // that test vectorises, a floating-point one would not.
  std::uint32_t bad = 0;
  for (const float v : values) {
    const auto bits = std::bit_cast<std::uint32_t>(v);
    bad |= static_cast<std::uint32_t>((bits & 0x7F800000u) == 0x7F800000u);
  }
  // Throws instead of setting a Python error, so the caller must translate the exception, for
  // example through set_python_error. The message does not say which value is bad.
  if (bad != 0) {
    throw InvalidArgument(std::string("argument '") + name +
                          "' contains NaN or infinite values");
  }
}

// ---------------------------------------------------------------- matrices

Matrix::~Matrix() {
  // held_ is set only once GetBuffer succeeds. A failed acquire therefore releases nothing, while
  // one that fails later on shape or dtype still releases its view.
  if (held_) PyBuffer_Release(&view_);
}

bool Matrix::acquire(const ModuleState& state, PyObject* obj, const char* name) {
  name_ = name;
  // Subclasses of ndarray pass. Other buffer objects, such as memoryview, are refused before any
  // buffer is taken.
  const int is_array = PyObject_IsInstance(obj, state.ndarray_type);
  if (is_array < 0) return false;
  if (is_array == 0) {
    Ref type_name(PyType_GetName(Py_TYPE(obj)));
    PyErr_Format(PyExc_TypeError, "argument '%s': expected a 2-D numpy.ndarray of float32, got %S",
                 name, type_name.get());
    return false;
  }
  // PyBUF_RECORDS_RO asks for strides and format and allows read-only memory, so any strided
  // layout is accepted here.
  if (PyObject_GetBuffer(obj, &view_, PyBUF_RECORDS_RO) != 0) {
    prefix_conversion_error(name);
    return false;
  }
  held_ = true;
  if (view_.ndim != 2) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected a 2-D array, got %d-D", name,
                 view_.ndim);
    return false;
  }
  // A missing format means unsigned bytes; putting "B" in its place keeps strcmp off a null and
  // fails the float test below.
  const char* format = view_.format != nullptr ? view_.format : "B";
  // For example, "f", "=f" and "<f" pass on a little-endian machine, while ">f" and float64's "d"
  // fail.
  const bool native_f32 = std::strcmp(format, "f") == 0 || std::strcmp(format, "=f") == 0 ||
                          std::strcmp(format, "@f") == 0 ||
                          (std::endian::native == std::endian::little &&
                           std::strcmp(format, "<f") == 0) ||
                          (std::endian::native == std::endian::big &&
                           (std::strcmp(format, ">f") == 0 || std::strcmp(format, "!f") == 0));
  if (!native_f32 || view_.itemsize != 4) {
    // The message shows the array's dtype. If that lookup or its str() fails, that error is left
    // instead.
    Ref dtype(PyObject_GetAttrString(obj, "dtype"));
    Ref dtype_name(dtype ? PyObject_Str(dtype.get()) : nullptr);
    if (!dtype_name) return false;
    PyErr_Format(PyExc_TypeError,
                 "argument '%s': expected dtype float32 in native byte order, got %U", name,
                 dtype_name.get());
    return false;
  }
  // NumPy shapes are non-negative, so the casts are exact.
  rows_ = static_cast<std::uint64_t>(view_.shape[0]);
  cols_ = static_cast<std::uint64_t>(view_.shape[1]);
  return true;
}

std::optional<std::span<const float>> Matrix::contiguous() const {
  // The span points into the view's own memory and is valid only while this Matrix holds the view.
  if (!PyBuffer_IsContiguous(&view_, 'C')) return std::nullopt;
  return std::span<const float>(static_cast<const float*>(view_.buf), rows_ * cols_);
}

std::optional<std::span<const float>> Matrix::row_major(std::vector<float>& storage) const {
  // A contiguous matrix is handed out without a copy; otherwise `storage` receives one. nullopt
  // means a MemoryError is set.
  if (auto flat = contiguous()) return *flat;
  if (!copy(storage)) return std::nullopt;
  return std::span<const float>(storage);
}

bool Matrix::copy(std::vector<float>& out) const {
  // NumPy keeps every array's size in bytes below 2^63, so rows * cols
  // cannot wrap; a zero-stride view may still be far larger than memory.
  try {
    out.resize(rows_ * cols_);
  } catch (const std::exception&) {  // bad_alloc, or length_error beyond max_size
    PyErr_NoMemory();
    return false;
  }
  if (auto flat = contiguous()) {
    std::memcpy(out.data(), flat->data(), flat->size_bytes());
    return true;
  }
  const auto* base = static_cast<const char*>(view_.buf);
  // Strides can be negative or zero, as in reversed or broadcast arrays. Byte offsets per element
  // cover both cases.
  const Py_ssize_t row_step = view_.strides[0], col_step = view_.strides[1];
  for (std::uint64_t i = 0; i < rows_; ++i) {
    const char* row = base + static_cast<Py_ssize_t>(i) * row_step;
    float* dst = out.data() + i * cols_;
    for (std::uint64_t j = 0; j < cols_; ++j) {
      // Each element is copied with memcpy because a strided address need not be aligned for
      // float.
      std::memcpy(dst + j, row + static_cast<Py_ssize_t>(j) * col_step, sizeof(float));
    }
  }
  return true;
}

// ---------------------------------------------------------------- results

namespace {

// The memory behind an array the module hands out, which NumPy reads
// through __array_interface__ and keeps alive as the array's base: a result
// vector it owns (writeable), or memory another object owns, kept alive by a
// reference to that object (read-only).
struct ResultBuffer {
  PyObject_HEAD
  std::vector<std::uint32_t>* u32;  // an owned result vector, or nullptr
  std::vector<float>* f32;          // an owned result vector, or nullptr
  std::vector<std::int64_t>* i64;   // an owned result vector, or nullptr
  PyObject* owner;                  // the owner of borrowed memory, or nullptr
  const void* data;
  std::size_t count;
  const char* code;                 // "u4", "u8", "i8" or "f4"
};

void result_buffer_dealloc(PyObject* self) {
  auto* buffer = reinterpret_cast<ResultBuffer*>(self);
  // Deleting a null pointer does nothing, so only the owned vector is freed. A heap type's
  // instances hold a reference to the type, which is dropped only after the memory is freed.
  delete buffer->u32;
  delete buffer->f32;
  delete buffer->i64;
  Py_XDECREF(buffer->owner);
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

PyObject* result_buffer_interface(PyObject* self, void*) {
  static float empty_storage[1];
  auto* buffer = reinterpret_cast<ResultBuffer*>(self);
  // A zero-length array still needs a non-null address, and the static array provides one.
  const void* data = buffer->count == 0 ? empty_storage : buffer->data;  // NumPy wants a real address
  const std::string typestr =
      std::string(std::endian::native == std::endian::little ? "<" : ">") + buffer->code;
  // Builds a version-3 interface: a 1-D shape of count and a typestr with its byte order (for
  // example "<f4" on little-endian). data is the address plus a read-only flag, set exactly when
  // the memory is borrowed. "N" takes over the new int, and "O" adds a reference to the flag.
  return Py_BuildValue("{s:(n),s:s,s:(N,O),s:i}", "shape", static_cast<Py_ssize_t>(buffer->count),
                       "typestr", typestr.c_str(), "data",
                       PyLong_FromVoidPtr(const_cast<void*>(data)),
                       buffer->owner != nullptr ? Py_True : Py_False, "version", 3);
}

PyGetSetDef result_buffer_getset[] = {
    {"__array_interface__", result_buffer_interface, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot result_buffer_slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(result_buffer_dealloc)},
                                     {Py_tp_getset, result_buffer_getset},
                                     {0, nullptr}};

// Instantiation from Python is disallowed, so only new_buffer makes these objects.
PyType_Spec result_buffer_spec = {"velnor._velnor._ResultBuffer", sizeof(ResultBuffer), 0,
                                  Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, result_buffer_slots};

template <class T>
constexpr const char* type_code() {
  // Only these four element types have a code, and each vector or span type used below is one of
  // them.
  if constexpr (std::is_same_v<T, float>) return "f4";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u4";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "u8";
  if constexpr (std::is_same_v<T, std::int64_t>) return "i8";
}

// A new, empty buffer object (every pointer null).
Ref new_buffer(const ModuleState& state) {
  auto* type = reinterpret_cast<PyTypeObject*>(state.result_buffer);
  // Memory comes from the type's own tp_alloc. Every field is set before the object is used, so a
  // dealloc after a failed wrap sees only nulls.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  Ref holder(alloc(type, 0));
  if (holder) {
    auto* buffer = reinterpret_cast<ResultBuffer*>(holder.get());
    buffer->u32 = nullptr;
    buffer->f32 = nullptr;
    buffer->i64 = nullptr;
    buffer->owner = nullptr;
    buffer->data = nullptr;
    buffer->count = 0;
    buffer->code = "u4";
  }
  return holder;
}

template <class T>
PyObject* wrap_vector(const ModuleState& state, std::vector<T>&& values) {
  Ref holder = new_buffer(state);
  if (!holder) return nullptr;
  auto* buffer = reinterpret_cast<ResultBuffer*>(holder.get());
  try {
    // The vector is moved into a heap copy, so its storage stays put for the array. If new throws,
    // the empty holder is freed through its Ref.
    auto* owned = new std::vector<T>(std::move(values));
    if constexpr (std::is_same_v<T, std::uint32_t>) {
      buffer->u32 = owned;
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      buffer->i64 = owned;
    } else {
      buffer->f32 = owned;
    }
    buffer->data = owned->data();
    buffer->count = owned->size();
    buffer->code = type_code<T>();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  // asarray keeps the holder as the array's base, so the vector lives as long as the array. The
  // holder's own reference is dropped when the function returns.
  return PyObject_CallFunctionObjArgs(state.asarray, holder.get(), nullptr);
}

}  // namespace

template <class T>
PyObject* borrowed_array(const ModuleState& state, PyObject* owner, std::span<const T> values) {
  Ref holder = new_buffer(state);
  if (!holder) return nullptr;
  auto* buffer = reinterpret_cast<ResultBuffer*>(holder.get());
  // The new reference keeps `owner` alive until dealloc. `values` must point into memory that
  // owner keeps valid and unchanged.
  Py_INCREF(owner);
  buffer->owner = owner;
  buffer->data = values.data();
  buffer->count = values.size();
  buffer->code = type_code<T>();
  return PyObject_CallFunctionObjArgs(state.asarray, holder.get(), nullptr);
}

template PyObject* borrowed_array(const ModuleState&, PyObject*, std::span<const float>);
template PyObject* borrowed_array(const ModuleState&, PyObject*, std::span<const std::uint32_t>);
template PyObject* borrowed_array(const ModuleState&, PyObject*, std::span<const std::uint64_t>);

PyObject* owned_array(const ModuleState& state, std::vector<std::int64_t>&& values) {
  return wrap_vector(state, std::move(values));
}

PyObject* owned_array(const ModuleState& state, std::vector<float>&& values) {
  return wrap_vector(state, std::move(values));
}

PyObject* make_result_buffer_type(PyObject* module) {
  return PyType_FromModuleAndSpec(module, &result_buffer_spec, nullptr);
}

PyObject* result_tuple(const ModuleState& state, KnnResult&& result) {
  // If a later step fails, arrays already made are released by their Refs and the pending error is
  // returned.
  Ref indices(wrap_vector(state, std::move(result.indices)));
  if (!indices) return nullptr;
  Ref distances(wrap_vector(state, std::move(result.distances)));
  if (!distances) return nullptr;
  Ref stride(PyLong_FromUnsignedLongLong(result.stride));
  if (!stride) return nullptr;
  // The tuple takes its own references, and the Refs drop theirs on return.
  return PyTuple_Pack(3, indices.get(), distances.get(), stride.get());
}

}  // namespace velnor::py
