#include "core/index/index.hpp"

#include <algorithm>
#include <string>

#include "core/base/error.hpp"
#include "core/base/rng.hpp"
#include "core/index/graph_index.hpp"
#include "core/index/inner_product.hpp"
#include "core/linalg/exact_sample.hpp"

namespace velnor::index {

namespace {

// Rows an inner-product search finds for each it returns (see
// best_inner_products).
constexpr std::uint64_t kFoundPerAnswer = 2;

// The graph index's parameters for `params`, every field set here.
knn::GraphIndexParams graph_params(const IndexParams& params, std::uint64_t seed) {
  knn::GraphIndexParams g;
  knn::KnnGraphParams& c = g.neighbors;
  c.k = params.keep;
  c.runs = params.runs;
  c.c_max = params.leaf_size;
  c.fanout = params.fanout;
  c.leaf_k = params.leaf_k;
  c.keep = params.keep;
  c.joins = params.joins;
  c.join_stop = params.join_stop;
  c.join_sample = params.join_sample;
  c.more_runs = params.more_runs;
  c.more_runs_above = params.more_runs_above;
  c.variance = static_cast<double>(static_cast<float>(params.variance));
  c.partition_dims = params.partition_dims;
  c.max_share = params.max_share;
  c.seed = seed;
  c.rp_trees = params.rp_trees;
  c.rounded_products = params.rounded_products;
  c.rounded_join = params.rounded_join;
  c.rounded_join_from = params.rounded_join_from;
  g.r = params.r;
  g.alpha = static_cast<float>(params.alpha);
  g.connect_beam = params.connect_beam;
  g.refine_every = params.refine_every;
  g.refine_beam = params.refine_beam;
  return g;
}

// The search graph over the dataset's rows; under InnerProduct over the
// lifted rows, as L2.
knn::GraphIndex build_graph(const Dataset& dataset, const IndexParams& params, std::uint64_t seed) {
  if (dataset.metric() != Metric::InnerProduct) {
    return knn::build_graph_index(dataset, graph_params(params, seed));
  }
  const std::vector<float> lifted = lift_rows(dataset);
  const Dataset rows(lifted, dataset.n(), dataset.d() + 1, Metric::L2);
  return knn::build_graph_index(rows, graph_params(params, seed));
}

std::vector<Setting> settings_of(const IndexParams& params) {
  std::vector<Setting> out;
  for (const auto& field : index_settings()) out.push_back({field.name, field.get(params)});
  return out;
}

}  // namespace

Index::Index(const Dataset& dataset, const IndexParams& params, std::uint64_t seed)
    : seed_(seed), settings_(settings_of(params)) {
  if (dataset.n() == 0) throw InvalidArgument("an index needs at least one row");
  auto built = std::make_shared<const knn::GraphIndex>(build_graph(dataset, params, seed));
  SearchIndex::Arrays arrays;
  arrays.n = dataset.n();
  arrays.d = built->rows.size() / dataset.n();
  arrays.metric = dataset.metric();
  arrays.rows = built->rows;
  arrays.norms = built->norms;
  arrays.offsets = built->graph.offsets;
  arrays.neighbors = built->graph.neighbors;
  arrays.order = built->order;
  arrays.medoid = built->graph.medoid;
  search_ = std::make_unique<SearchIndex>(arrays, built);
  prepare_searches(built->rounded);
}

Index::Index(const SearchIndex::Arrays& arrays, std::shared_ptr<const void> owner,
             std::uint64_t seed, std::vector<Setting> settings)
    : seed_(seed), settings_(std::move(settings)) {
  if (arrays.n == 0 || arrays.d == 0) {
    throw InvalidArgument("an index needs at least one row and one feature");
  }
  if (arrays.metric == Metric::InnerProduct && arrays.d < 2) {
    throw InvalidArgument("an inner-product index stores each row with one added value");
  }
  search_ = std::make_unique<SearchIndex>(arrays, std::move(owner));
  prepare_searches({});
}

void Index::prepare_searches(std::span<const std::uint16_t> rounded) {
  search_->route_seeds();
  if (lifted()) {
    // Searches over lifted rows walk the rows themselves: rounding the added
    // value, of the order of M, moves every lifted distance by about M^2 /
    // 256, more than the gaps between the inner products they rank.
    hubs_ = hub_nodes(search_->arrays().rows.data(), n(), search_->d());
  } else if (rounded.empty()) {
    search_->walk_rounded_rows();
  } else {
    search_->walk_rounded_rows(rounded);
  }
}

KnnResult Index::query(std::span<float> queries, std::uint64_t n_q, std::uint64_t k,
                       std::uint64_t beam_l) const {
  if (queries.size() != n_q * d()) throw InvalidArgument("the queries do not hold n_q x d values");
  if (metric() == Metric::Cosine) scale_to_unit_length(queries, n_q, d());
  if (!lifted()) return search_->query(queries, n_q, k, beam_l, kSearchSeeds);
  const std::uint64_t wider = std::min(kFoundPerAnswer * k, n());
  const KnnResult found =
      search_->query(lift_queries(queries, n_q, d()), n_q, wider, beam_l, kMaxSeeds);
  return best_inner_products(found, queries.data(), *search_, d(), std::min(k, n()), hubs_);
}

double Index::estimate_recall(std::uint64_t k, std::uint64_t sample, std::uint64_t seed,
                              std::uint64_t beam_l) const {
  const std::uint64_t n = search_->n(), d = search_->d();
  if (k == 0 || k >= n) {
    throw InvalidArgument("k=" + std::to_string(k) + " must be between 1 and the number of rows less one");
  }
  if (sample == 0) throw InvalidArgument("the sample is empty");
  // Sampled rows by node number.
  std::vector<std::uint32_t> nodes = sample_rows(n, std::min(sample, n), seed);
  for (std::uint32_t& id : nodes) id = search_->node_of(id);
  const Dataset rows(search_->arrays().rows, n, d, lifted() ? Metric::L2 : metric(),
                     Dataset::StoredForm{});
  // Each sampled row queried as stored (under InnerProduct, as a query of
  // its first d values), with one answer more than k: the row itself is
  // dropped from its answers, or their last one when the search did not
  // return it.
  const std::uint64_t width = d - (lifted() ? 1 : 0);
  std::vector<float> queries(nodes.size() * width);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    std::copy_n(rows.row(nodes[i]), width, queries.data() + i * width);
  }
  const KnnResult answers = lifted() ? query(queries, nodes.size(), k + 1, beam_l)
                                     : search_->query(queries, nodes.size(), k + 1, beam_l, kSearchSeeds);
  std::vector<std::uint32_t> found;
  found.reserve(nodes.size() * k);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const std::uint32_t* row = answers.indices.data() + i * answers.stride;
    std::uint64_t kept = 0;
    bool dropped = false;
    for (std::uint64_t j = 0; j < answers.stride && kept < k; ++j) {
      const std::uint32_t node = search_->node_of(row[j]);
      if (node == nodes[i] && !dropped) {
        dropped = true;
        continue;
      }
      found.push_back(node);
      ++kept;
    }
  }
  if (lifted()) {
    const RowsView lifted_rows{search_->arrays().rows.data(), d, width};
    return inner_product_recall(lifted_rows, nodes, found,
                                kth_inner_products(lifted_rows, n, nodes, k), k);
  }
  return sample_recall(rows, nodes, found, exact_sample_neighbors(rows, nodes, k));
}

std::vector<std::uint32_t> sample_rows(std::uint64_t n, std::uint64_t size, std::uint64_t seed) {
  if (size > n) throw InvalidArgument("cannot sample more rows than there are");
  ChaCha8 rng(seed);
  return distinct_below(rng, n, size);
}

}  // namespace velnor::index
