// _sample_recall: how many of a kNN graph's neighbours of sampled rows are
// among their exact neighbours, behind velnor.knn_graph's target_recall.
#include "core/base/dataset.hpp"
#include "core/base/error.hpp"
#include "core/linalg/exact_sample.hpp"
#include "python/velnor/entries.hpp"

namespace velnor::py {

// Scores a caller-supplied neighbour list for sampled rows against those rows' exact neighbours
// and returns the recall as a Python float. package_sample_recall converts the five arguments.
// With the lock released, it checks that found splits evenly across the samples and takes k as
// found.size() / sample.size(). It then computes the exact neighbours of the sampled rows and
// passes both lists to sample_recall.
const char package_sample_recall_doc[] =
    "_sample_recall(data, metric, sample, found, n_jobs)\n"
    "--\n"
    "\n"
    "recall@k of `found` (k uint32 row numbers for each row of `sample`, each row itself\n"
    "left out) against the exact neighbours of the sampled rows of `data`.";

namespace {

const Signature kSignature = {"_sample_recall", {"data", "metric", "sample", "found", "n_jobs"}, 5};

}  // namespace

PyObject* package_sample_recall(PyObject* module, PyObject* args, PyObject* kwargs) {
  const ModuleState& state = module_state(module);
  Arguments a(kSignature);
  Matrix x;
  PyObject* metric_text = nullptr;
  Metric metric;
  std::vector<std::uint32_t> sample, found;
  std::uint64_t n_jobs = 0;
  // parse_metric is called without the inner_product flag, unlike in _knn_graph.
  if (!a.bind(args, kwargs) || !a.matrix(0, state, x) || !a.str(1, metric_text) ||
      !parse_metric(metric_text, metric) || !a.unsigned_values(2, sample) ||
      !a.unsigned_values(3, found) || !a.u64(4, n_jobs)) {
    return nullptr;
  }
  if (!check_row_count(x)) return nullptr;
  std::vector<float> copied;
  const auto row_major = x.row_major(copied);
  if (!row_major) return nullptr;
  const std::span<const float> rows = *row_major;
  double recall = 0.0;
  const bool ok = run_released(n_jobs, [&] {
    // Example: 3 sampled rows and 30 found ids give k = 10, while 31 ids throw. The empty check
    // comes first, so the modulus never divides by zero. The throw becomes a Python error through
    // run_released.
    if (sample.empty() || found.size() % sample.size() != 0) {
      throw InvalidArgument("found must hold the same number of ids for every sampled row");
    }
    check_finite(rows, x.name());
    const Dataset dataset(rows, x.rows(), x.cols(), metric);
    const SampleNeighbors exact =
        exact_sample_neighbors(dataset, sample, found.size() / sample.size());
    recall = sample_recall(dataset, sample, found, exact);
  });
  if (!ok) return nullptr;
  return PyFloat_FromDouble(recall);
}

}  // namespace velnor::py
