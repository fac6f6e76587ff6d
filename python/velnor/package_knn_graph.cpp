// _knn_graph: the kNN graph route behind velnor.knn_graph, with its
// target-recall ladder. Private to the package; the core's settings are the
// ones that ship, and tests may override them by name.
#include <optional>

#include "core/base/dataset.hpp"
#include "core/index/inner_product_graph.hpp"
#include "core/knn/knn_graph.hpp"
#include "core/knn/recall_ladder.hpp"
#include "python/velnor/entries.hpp"

namespace velnor::py {

// Parses the arguments of _knn_graph, builds a kNN graph over the input rows with the interpreter
// lock released, and returns it as a four-tuple with an optional recall measurement.
// package_knn_graph converts every argument first. It then runs one of four core routes, chosen by
// whether the metric is inner product and whether a target recall was given. graph_tuple reuses
// the first three items of result_tuple's tuple and appends the measurement, or None when there
// was no target.
const char package_knn_graph_doc[] =
    "_knn_graph(data, k, metric='euclidean', n_jobs=0, seed=0, target_recall=None, verbose=False, "
    "settings=None, rungs=None)\n"
    "--\n"
    "\n"
    "Each row's k nearest rows, itself first: `(indices, distances, stride, measured)`, the\n"
    "first three flat as the other entry points return them. With a target_recall the graph\n"
    "climbs the recall ladder and `measured` is `(recall, met, sampled_rows)`, else None.\n"
    "`settings` overrides the route's settings by name, `rungs` (a list of such dicts, each\n"
    "over the route) the ladder; neither applies to metric 'ip', whose graph comes from an\n"
    "index's searches. Private: velnor.knn_graph is the interface.";

namespace {

// Parameter names in binding order; the indices passed to the Arguments accessors below are
// positions in this list (0 is data, 8 is rungs).
const Signature kSignature = {
    "_knn_graph",
    {"data", "k", "metric", "n_jobs", "seed", "target_recall", "verbose", "settings", "rungs"},
    2};

// The route's result, with the recall measurement when there was a target.
PyObject* graph_tuple(const ModuleState& state, KnnResult&& graph,
                      const std::optional<knn::RecallGraph>& measured) {
  // result_tuple yields (indices, distances, stride); PyTuple_Pack takes its own references to the
  // borrowed items, so triple can be released on return.
  Ref triple(result_tuple(state, std::move(graph)));
  if (!triple) return nullptr;
  Ref measure;
  if (measured) {
    // Builds (recall as float, met as bool, sampled row count as int); the O format adds its own
    // reference to Py_True or Py_False.
    measure = Ref(Py_BuildValue("(dOn)", measured->recall, measured->met ? Py_True : Py_False,
                                static_cast<Py_ssize_t>(measured->sample.size())));
  } else {
    // Py_NewRef gives Ref a new reference to own, as Py_BuildValue does in the other branch.
    measure = Ref(Py_NewRef(Py_None));
  }
  if (!measure) return nullptr;
  return PyTuple_Pack(4, PyTuple_GetItem(triple.get(), 0), PyTuple_GetItem(triple.get(), 1),
                      PyTuple_GetItem(triple.get(), 2), measure.get());
}

}  // namespace

PyObject* package_knn_graph(PyObject* module, PyObject* args, PyObject* kwargs) {
  const ModuleState& state = module_state(module);
  Arguments a(kSignature);
  Matrix x;
  PyObject* metric_text = nullptr;
  Metric metric;
  std::uint64_t n_jobs = 0;
  knn::KnnGraphParams p;
  std::optional<double> target;
  bool verbose = false;
  // The core ladder is copied into a mutable vector so setting_lists can replace it from the rungs
  // argument.
  const auto ladder = knn::recall_ladder();
  std::vector<knn::Rung> rungs(ladder.begin(), ladder.end());
  // The inner_product flag lets parse_metric accept 'ip' here; the || chain stops at the first
  // failing conversion, which leaves its Python error set.
  if (!a.bind(args, kwargs) || !a.matrix(0, state, x) || !a.u64(1, p.k) ||
      !a.str(2, metric_text) || !a.u64(3, n_jobs) || !a.u64(4, p.seed) || !a.f64(5, target) ||
      !a.flag(6, verbose) || !a.settings(7, knn::knn_graph_settings(), p) ||
      !a.setting_lists(8, rungs) || !parse_metric(metric_text, metric, /*inner_product=*/true)) {
    return nullptr;
  }
  // Rejected before check_row_count, so an empty matrix gets this specific message.
  if (x.rows() == 0) {
    PyErr_SetString(PyExc_ValueError, "empty input matrix");
    return nullptr;
  }
  if (!check_row_count(x)) return nullptr;
  const std::uint64_t n = x.rows(), d = x.cols();
  std::vector<float> copied;
  // rows may point into copied, which is why copied lives in this frame until the work is done.
  const auto row_major = x.row_major(copied);
  if (!row_major) return nullptr;
  const std::span<const float> rows = *row_major;
  KnnResult graph;
  std::optional<knn::RecallGraph> measured;
  const bool ok = run_released(n_jobs, [&] {
    // Runs inside the released work, so a non-finite value throws and run_released turns it into a
    // Python error and returns false.
    check_finite(rows, x.name());
    const Dataset dataset(rows, n, d, metric);
    // The inner-product routes take only k and seed: settings and rungs do not reach them.
    if (metric == Metric::InnerProduct) {
      if (!target) {
        graph = index::inner_product_knn_graph(dataset, p.k, p.seed);
        return;
      }
      measured = index::inner_product_knn_graph_to_recall(dataset, p.k, p.seed, *target);
      // The graph is moved out, while measured keeps recall, met and sample for graph_tuple.
      graph = std::move(measured->graph);
      return;
    }
    if (!target) {
      graph = knn::knn_graph(dataset, p);
      return;
    }
    measured = knn::knn_graph_to_recall(dataset, p, *target, rungs);
    graph = std::move(measured->graph);
  }, {.verbose = verbose});
  if (!ok) return nullptr;
  return graph_tuple(state, std::move(graph), measured);
}

}  // namespace velnor::py
