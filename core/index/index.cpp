#include "core/index/index.hpp"

#include <algorithm>
#include <mutex>
#include <numeric>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <string>

#include "core/base/error.hpp"
#include "core/base/rng.hpp"
#include "core/index/graph_edits.hpp"
#include "core/index/graph_index.hpp"
#include "core/index/filter.hpp"
#include "core/index/inner_product.hpp"
#include "core/kernels/rounded_rows.hpp"
#include "core/linalg/exact_sample.hpp"

namespace velnor::index {

namespace {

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
  c.projection_keeps = knn::KeptShare::kVariance;
  c.projection_share = static_cast<double>(static_cast<float>(params.variance));
  c.partition_dims = params.partition_dims;
  c.max_share = params.max_share;
  c.seed = seed;
  c.rp_trees = params.rp_trees;
  c.rounded_products = params.rounded_products;
  c.rounded_join = params.rounded_join;
  c.rounded_join_from = params.rounded_join_from;
  c.local_copy = true;  // the index keeps and searches the rows in local order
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

// Rows an inner-product search finds for each it returns (see
// best_inner_products).
constexpr std::uint64_t kFoundPerAnswer = 2;

std::vector<Setting> settings_of(const IndexParams& params) {
  std::vector<Setting> out;
  for (const auto& field : index_settings()) out.push_back({field.name, field.get(params)});
  return out;
}

}  // namespace

// A reader-writer lock on the index's state: queries share it, changes
// hold it alone. A change waiting for it stops new queries from taking it
// (they wait at the gate), so a stream of queries cannot starve a change.
class Index::Lock {
 public:
  std::shared_lock<std::shared_mutex> reading() {
    { const std::lock_guard pass(gate_); }
    return std::shared_lock(state_);
  }

  // Holds the gate and then the state until it goes out of scope.
  struct Changing {
    std::unique_lock<std::mutex> gate;
    std::unique_lock<std::shared_mutex> state;
  };
  Changing changing() {
    std::unique_lock gate(gate_);
    return {std::move(gate), std::unique_lock(state_)};
  }

 private:
  std::mutex gate_;
  std::shared_mutex state_;
};

// What changes as rows come and go, guarded by the index's lock.
struct Index::State {
  std::unique_ptr<EditableArrays> owned;  // the arrays, once changed (null before)
  std::unique_ptr<SearchIndex> search;    // over `owned`, or the build's or file's arrays
  std::vector<std::int64_t> ids;          // by original row; empty: each row's number
  std::unordered_map<std::int64_t, std::uint32_t> row_of;  // id -> original row, with `ids`
  std::vector<std::uint8_t> removed;      // by original row; empty: none removed
  std::uint64_t removed_count = 0;
  std::vector<std::uint32_t> hubs;        // under InnerProduct: see hub_nodes
  std::uint64_t pivot_rows = 0;           // see IndexIds::pivot_rows

  std::uint64_t rows() const { return search->n(); }
  std::uint64_t live() const { return rows() - removed_count; }
  std::int64_t id_of(std::uint32_t row) const { return ids.empty() ? std::int64_t{row} : ids[row]; }
  // The original row of `id` when it is held and not removed.
  std::optional<std::uint32_t> live_row(std::int64_t id) const {
    std::optional<std::uint32_t> row;
    if (ids.empty()) {
      if (id >= 0 && static_cast<std::uint64_t>(id) < rows()) row = static_cast<std::uint32_t>(id);
    } else if (const auto it = row_of.find(id); it != row_of.end()) {
      row = it->second;
    }
    if (row && !removed.empty() && removed[*row]) row.reset();
    return row;
  }
  bool is_removed(std::uint32_t row) const { return !removed.empty() && removed[row]; }
  // The id an added row gets when none is given: one past the largest.
  std::int64_t next_id() const {
    if (ids.empty()) return static_cast<std::int64_t>(rows());
    const std::int64_t top = *std::max_element(ids.begin(), ids.end());
    if (top == INT64_MAX) throw InvalidArgument("no id follows the largest one, 9223372036854775807: give the ids");
    return top + 1;
  }
  void index_ids() {
    row_of.clear();
    row_of.reserve(ids.size());
    for (std::size_t row = 0; row < ids.size(); ++row) row_of.emplace(ids[row], static_cast<std::uint32_t>(row));
  }
};

namespace {

// "<what>: a, b, c" naming a few of `ids` and how many more there are.
std::string naming(const std::string& what, const std::vector<std::int64_t>& ids) {
  constexpr std::size_t kNamed = 5;
  std::string out = what + ": ";
  for (std::size_t i = 0; i < std::min(ids.size(), kNamed); ++i) {
    out += (i ? ", " : "") + std::to_string(ids[i]);
  }
  if (ids.size() > kNamed) out += " (and " + std::to_string(ids.size() - kNamed) + " more)";
  return out;
}

// The ids that `ids` holds more than once, each named once, ascending.
std::vector<std::int64_t> repeated(std::span<const std::int64_t> ids) {
  std::vector<std::int64_t> sorted(ids.begin(), ids.end());
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::int64_t> out;
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i] == sorted[i - 1] && (out.empty() || out.back() != sorted[i])) out.push_back(sorted[i]);
  }
  return out;
}

void require_distinct(std::span<const std::int64_t> ids) {
  const std::vector<std::int64_t> twice = repeated(ids);
  if (!twice.empty()) throw InvalidArgument(naming("repeated ids", twice));
}

// The graph edits' settings, from the build's.
EditParams edit_params(const std::vector<Setting>& settings) {
  EditParams params;
  IndexParams shipped;
  params.r = shipped.r;
  params.alpha = static_cast<float>(shipped.alpha);
  for (const Setting& s : settings) {
    if (s.name == "r") params.r = static_cast<std::uint64_t>(s.value);
    if (s.name == "alpha") params.alpha = static_cast<float>(s.value);
  }
  return params;
}

// An index that grows keeps its pivots until it holds this many times the
// rows they were spaced for.
constexpr std::uint64_t kPivotGrowth = 2;

// Removed rows, a quarter of all rows held, start a compaction.
constexpr std::uint64_t kCompactShareDenominator = 4;

}  // namespace

Index::Index(const Dataset& dataset, const IndexParams& params, std::uint64_t seed,
             std::vector<std::int64_t> ids)
    : lock_(std::make_unique<Lock>()),
      state_(std::make_unique<State>()),
      d_(dataset.d()),
      metric_(dataset.metric()),
      seed_(seed),
      settings_(settings_of(params)) {
  if (dataset.n() == 0) throw InvalidArgument("an index needs at least one row");
  if (!ids.empty() && ids.size() != dataset.n()) {
    throw InvalidArgument("ids: " + std::to_string(ids.size()) + " ids for " +
                          std::to_string(dataset.n()) + " rows");
  }
  require_distinct(ids);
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
  state_->search = std::make_unique<SearchIndex>(arrays, built);
  prepare_search(built->rounded);
  state_->ids = std::move(ids);
  state_->index_ids();
}

Index::Index(const SearchIndex::Arrays& arrays, std::shared_ptr<const void> owner,
             std::uint64_t seed, std::vector<Setting> settings, IndexIds ids)
    : lock_(std::make_unique<Lock>()),
      state_(std::make_unique<State>()),
      d_(arrays.d - (arrays.metric == Metric::InnerProduct ? 1 : 0)),
      metric_(arrays.metric),
      seed_(seed),
      settings_(std::move(settings)) {
  if (arrays.n == 0 || arrays.d == 0) {
    throw InvalidArgument("an index needs at least one row and one feature");
  }
  if (lifted() && arrays.d < 2) {
    throw InvalidArgument("an inner-product index stores each row with one added value");
  }
  if (!ids.ids.empty() && ids.ids.size() != arrays.n) throw InvalidArgument("index ids must hold n values");
  require_distinct(ids.ids);
  State& st = *state_;
  if (!ids.removed.empty()) {
    st.removed.assign(arrays.n, 0);
    for (std::size_t i = 0; i < ids.removed.size(); ++i) {
      const std::uint32_t row = ids.removed[i];
      if (row >= arrays.n || (i > 0 && row <= ids.removed[i - 1])) {
        throw InvalidArgument("index removed rows must be ascending row numbers below n");
      }
      st.removed[row] = 1;
    }
    st.removed_count = ids.removed.size();
    if (st.removed_count == arrays.n) throw InvalidArgument("an index keeps at least one row");
  }
  st.search = std::make_unique<SearchIndex>(arrays, std::move(owner));
  st.pivot_rows = ids.pivot_rows;
  prepare_search();
  st.ids = std::move(ids.ids);
  st.index_ids();
}

void Index::prepare_search(std::span<const std::uint16_t> rounded) {
  SearchIndex& search = *state_->search;
  search.route_seeds();
  search.space_pivots_for(state_->pivot_rows);
  if (lifted()) {
    // Searches over lifted rows walk the rows themselves: rounding the added
    // value, of the order of M, moves every lifted distance by about M^2 /
    // 256, more than the gaps between the inner products they rank.
    state_->hubs = hub_nodes(search.arrays().rows.data(), search.n(), search.d());
  } else if (rounded.empty()) {
    search.walk_rounded_rows();
  } else {
    search.walk_rounded_rows(rounded);
  }
}

Index::Index(Index&&) noexcept = default;
Index& Index::operator=(Index&&) noexcept = default;
Index::~Index() = default;

std::uint64_t Index::n() const {
  const auto lock = lock_->reading();
  return state_->live();
}

void Index::read(const std::function<void(const SearchIndex::Arrays&, const IndexIds&)>& read) const {
  const auto lock = lock_->reading();
  const State& st = *state_;
  IndexIds ids;
  ids.ids = st.ids;
  for (std::uint32_t row = 0; row < st.removed.size(); ++row) {
    if (st.removed[row]) ids.removed.push_back(row);
  }
  ids.pivot_rows = st.pivot_rows;
  read(st.search->arrays(), ids);
}

SearchIndex::Arrays Index::arrays() const {
  const auto lock = lock_->reading();
  return state_->search->arrays();
}

KnnResult Index::search_rows(std::span<const float> queries, std::uint64_t n_q, std::uint64_t k,
                             std::uint64_t beam_l, const RowPredicate& allowed,
                             std::uint64_t allowed_count) const {
  const SearchIndex& search = *state_->search;
  if (!lifted()) return search.query(queries, n_q, k, beam_l, kSearchSeeds, allowed);
  const std::uint64_t wider = std::min(kFoundPerAnswer * k, allowed_count);
  // From every pivot seed: a lifted query lies apart from the rows, and
  // its search settles more often where it starts (clustered rows of
  // log-normal norms: recall@10 at width 128 0.983 from 4 seeds, 0.998
  // from 16).
  const KnnResult found =
      search.query(lift_queries(queries, n_q, d()), n_q, wider, beam_l, kMaxSeeds, allowed);
  return best_inner_products(found, queries.data(), search, d(), std::min(k, allowed_count),
                             state_->hubs, allowed);
}

IdResult Index::query(std::span<float> queries, std::uint64_t n_q, std::uint64_t k,
                      std::uint64_t beam_l,
                      std::optional<std::span<const std::int64_t>> allowed_ids) const {
  if (queries.size() != n_q * d()) throw InvalidArgument("the queries do not hold n_q x d values");
  if (metric() == Metric::Cosine) scale_to_unit_length(queries, n_q, d());
  const auto lock = lock_->reading();
  const State& st = *state_;
  if (k > st.live()) {
    throw InvalidArgument("k=" + std::to_string(k) + " is larger than the number of indexed rows (" +
                          std::to_string(st.live()) + ")");
  }
  // The rows a filter allows, by original row.
  std::vector<std::uint8_t> in_filter;
  std::uint64_t allowed_count = st.live();
  if (allowed_ids) {
    in_filter.assign(st.rows(), 0);
    allowed_count = 0;
    std::vector<std::int64_t> unknown;
    for (const std::int64_t id : *allowed_ids) {
      const auto row = st.live_row(id);
      if (!row) {
        unknown.push_back(id);
      } else if (!in_filter[*row]) {
        in_filter[*row] = 1;
        ++allowed_count;
      }
    }
    if (!unknown.empty()) throw InvalidArgument(naming("filter ids not in the index", unknown));
    if (k > allowed_count) {
      throw InvalidArgument("k=" + std::to_string(k) + " is larger than the number of allowed rows (" +
                            std::to_string(allowed_count) + ")");
    }
  }
  const auto kept = [&st, &in_filter](std::uint32_t row) {
    return in_filter.empty() ? !st.removed[row] : in_filter[row] != 0;
  };
  const RowPredicate allowed =
      !in_filter.empty() || st.removed_count > 0 ? RowPredicate(kept) : RowPredicate();
  KnnResult found;
  // Removed rows stay in the graph until a compaction and take places in
  // the searches' lists: the width grows by the share of the rows they are,
  // so that the live rows keep as many places as the width gives.
  const std::uint64_t width =
      st.removed_count == 0 || beam_l >= st.rows() ? beam_l
                                                   : (beam_l * st.rows() + st.live() - 1) / st.live();
  const FilterPlan plan = allowed_ids ? plan_filter(allowed_count, st.live(), k, beam_l)
                                      : FilterPlan{false, width};
  if (plan.scan) {
    std::vector<std::uint32_t> rows;
    for (std::uint32_t row = 0; row < in_filter.size(); ++row) {
      if (in_filter[row]) rows.push_back(row);
    }
    found = scan_rows(*st.search, metric(), queries, n_q, d(), rows, k);
  } else {
    found = search_rows(queries, n_q, k, plan.beam, allowed, allowed_count);
  }
  IdResult out;
  out.ids.resize(found.indices.size());
  for (std::size_t i = 0; i < found.indices.size(); ++i) out.ids[i] = st.id_of(found.indices[i]);
  out.distances = std::move(found.distances);
  out.stride = found.stride;
  return out;
}

double Index::estimate_recall(std::uint64_t k, std::uint64_t sample, std::uint64_t seed,
                              std::uint64_t beam_l) const {
  const auto lock = lock_->reading();
  const State& st = *state_;
  const SearchIndex& search = *st.search;
  const std::uint64_t n = st.live(), d = search.d();
  if (k == 0 || k >= n) {
    throw InvalidArgument("k=" + std::to_string(k) + " must be between 1 and the number of rows less one");
  }
  if (sample == 0) throw InvalidArgument("the sample is empty");
  // The rows taking part, as slots: every node (slot = node), or with rows
  // removed the live nodes in node order, copied.
  std::vector<std::uint32_t> slot_of;   // node -> slot, with rows removed
  std::vector<std::uint32_t> live_rows;  // live original rows, ascending
  std::vector<float> live_values;
  if (st.removed_count > 0) {
    slot_of.assign(search.n(), kDropped);
    live_values.reserve(n * d);
    for (std::uint32_t t = 0; t < search.n(); ++t) {
      if (st.is_removed(search.original(t))) continue;
      slot_of[t] = static_cast<std::uint32_t>(live_values.size() / d);
      live_values.insert(live_values.end(), search.arrays().rows.begin() + t * d,
                         search.arrays().rows.begin() + (t + 1) * d);
    }
    for (std::uint32_t row = 0; row < search.n(); ++row) {
      if (!st.is_removed(row)) live_rows.push_back(row);
    }
  }
  const auto slot = [&](std::uint32_t node) { return slot_of.empty() ? node : slot_of[node]; };
  // Sampled rows by slot; exact neighbours among the live rows.
  std::vector<std::uint32_t> nodes = sample_rows(n, std::min(sample, n), seed);
  for (std::uint32_t& id : nodes) id = slot(search.node_of(live_rows.empty() ? id : live_rows[id]));
  const std::span<const float> values =
      slot_of.empty() ? search.arrays().rows : std::span<const float>(live_values);
  const Dataset rows(values, n, d, lifted() ? Metric::L2 : metric(), Dataset::StoredForm{});
  // Each sampled row queried as stored (under InnerProduct, as a query of
  // its first d() values), with one answer more than k: the row itself is
  // dropped from its answers, or their last one when the search did not
  // return it.
  const std::uint64_t width = d_;
  std::vector<float> queries(nodes.size() * width);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    std::copy_n(rows.row(nodes[i]), width, queries.data() + i * width);
  }
  const auto kept = [&st](std::uint32_t row) { return !st.removed[row]; };
  const RowPredicate allowed = st.removed_count > 0 ? RowPredicate(kept) : RowPredicate();
  const KnnResult answers = search_rows(queries, nodes.size(), k + 1, beam_l, allowed, n);
  std::vector<std::uint32_t> found;
  found.reserve(nodes.size() * k);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const std::uint32_t* row = answers.indices.data() + i * answers.stride;
    std::uint64_t kept_answers = 0;
    bool dropped = false;
    for (std::uint64_t j = 0; j < answers.stride && kept_answers < k; ++j) {
      const std::uint32_t node = slot(search.node_of(row[j]));
      if (node == nodes[i] && !dropped) {
        dropped = true;
        continue;
      }
      found.push_back(node);
      ++kept_answers;
    }
  }
  if (lifted()) {
    const RowsView lifted_rows{values.data(), d, width};
    return inner_product_recall(lifted_rows, nodes, found,
                                kth_inner_products(lifted_rows, n, nodes, k), k);
  }
  return sample_recall(rows, nodes, found, exact_sample_neighbors(rows, nodes, k));
}

void Index::add(std::span<float> rows, std::uint64_t m, std::span<const std::int64_t> ids) {
  if (rows.size() != m * d()) throw InvalidArgument("the added rows do not hold m x d values");
  if (!ids.empty() && ids.size() != m) {
    throw InvalidArgument("ids: " + std::to_string(ids.size()) + " ids for " + std::to_string(m) + " rows");
  }
  require_distinct(ids);
  if (m == 0) return;
  if (metric() == Metric::Cosine) scale_to_unit_length(rows, m, d());
  Dataset(rows, m, d(), metric(), Dataset::StoredForm{}).require_finite_norms();

  const auto lock = lock_->changing();
  State& st = *state_;
  if (st.rows() + m >= (std::uint64_t{1} << 32)) throw InvalidArgument("an index holds fewer than 2^32 rows");
  std::vector<std::int64_t> given(ids.begin(), ids.end());
  bool frees_removed = false;
  if (given.empty()) {
    const std::int64_t first = st.next_id();
    // first <= 0 leaves more than 2^63 ids above it, and m < 2^32.
    if (first > 0 && static_cast<std::uint64_t>(INT64_MAX - first) < m - 1) {
      throw InvalidArgument("no ids follow the largest one for every added row: give the ids");
    }
    for (std::uint64_t i = 0; i < m; ++i) given.push_back(first + static_cast<std::int64_t>(i));
  } else {
    std::vector<std::int64_t> taken;
    for (const std::int64_t id : given) {
      if (st.live_row(id)) {
        taken.push_back(id);
      } else if (st.ids.empty() ? (id >= 0 && static_cast<std::uint64_t>(id) < st.rows())
                                : st.row_of.contains(id)) {
        frees_removed = true;  // the id of a removed row, free once it is dropped
      }
    }
    if (!taken.empty()) throw InvalidArgument(naming("ids already in the index", taken));
  }
  if (frees_removed) compact_locked();

  // Default ids stay row numbers while every row's id is its number.
  const bool row_numbers =
      st.ids.empty() && given.front() == static_cast<std::int64_t>(st.rows()) &&
      std::adjacent_find(given.begin(), given.end(),
                         [](std::int64_t a, std::int64_t b) { return b != a + 1; }) == given.end();
  if (!st.owned) st.owned = std::make_unique<EditableArrays>(EditableArrays::copy_of(*st.search));
  st.search.reset();
  EditableArrays& a = *st.owned;
  const std::uint64_t before = a.n();
  // The graph was built, and has grown, around the pivots of its build's
  // size: they stay (with as many more as the added rows bring) until the
  // index outgrows that size kPivotGrowth times. Pivots spaced anew from
  // the rows alone would leave regions of the graph without one that had
  // one, whose queries then start in another region and may not find the
  // way back.
  const std::uint64_t pivot_rows_before = st.pivot_rows;
  if (st.pivot_rows == 0) st.pivot_rows = before;
  if (before + m > kPivotGrowth * st.pivot_rows) st.pivot_rows = before + m;
  EditParams params = edit_params(settings_);
  params.pivot_rows = st.pivot_rows;
  // Under InnerProduct the rows are added lifted to the length of the
  // stored ones; a longer row lengthens them all first (their added values
  // set anew, the graph kept: the lifted distances between rows change by
  // less than the lengths do, and the added rows' links are found on the
  // lengthened rows).
  std::vector<float> lifted_rows;
  if (lifted()) {
    const double top = lifted_length(a.rows, d());
    const double longer = lift_more_rows(rows, d(), top, lifted_rows);
    if (longer > top) {
      relift_rows(a.rows, d(), longer);
      a.norms = squared_norms(a.rows.data(), before, d() + 1);
      a.rounded = round_rows(a.rows.data(), before, d() + 1);
    }
  }
  const std::span<const float> stored = lifted() ? std::span<const float>(lifted_rows) : rows;
  const Graph graph = a.graph;  // to undo a change that fails half-way
  try {
    const auto kept = [&st](std::uint32_t row) { return st.removed.empty() || row >= st.removed.size() || !st.removed[row]; };
    insert_rows(a, stored, m, st.removed_count > 0 ? RowPredicate(kept) : RowPredicate(), params);
  } catch (...) {
    st.pivot_rows = pivot_rows_before;
    a.rows.resize(before * a.d);
    a.norms.resize(before);
    a.rounded.resize(before * a.d);
    a.order.resize(before);
    a.graph = graph;
    search_owned();
    throw;
  }
  search_owned();
  if (!row_numbers) {
    if (st.ids.empty()) {
      st.ids.resize(before);
      std::iota(st.ids.begin(), st.ids.end(), std::int64_t{0});
    }
    st.ids.insert(st.ids.end(), given.begin(), given.end());
    st.index_ids();
  }
  if (!st.removed.empty()) st.removed.resize(st.rows(), 0);
}

void Index::remove(std::span<const std::int64_t> ids) {
  require_distinct(ids);
  const auto lock = lock_->changing();
  State& st = *state_;
  std::vector<std::int64_t> unknown;
  std::vector<std::uint32_t> rows;
  for (const std::int64_t id : ids) {
    const auto row = st.live_row(id);
    if (row) {
      rows.push_back(*row);
    } else {
      unknown.push_back(id);
    }
  }
  if (!unknown.empty()) throw InvalidArgument(naming("ids not in the index", unknown));
  if (rows.size() >= st.live() && !rows.empty()) {
    throw InvalidArgument("cannot remove every row of an index");
  }
  if (rows.empty()) return;
  if (st.removed.empty()) st.removed.assign(st.rows(), 0);
  for (const std::uint32_t row : rows) st.removed[row] = 1;
  st.removed_count += rows.size();
  if (st.removed_count * kCompactShareDenominator >= st.rows()) compact_locked();
}

void Index::compact() {
  const auto lock = lock_->changing();
  compact_locked();
}

void Index::compact_locked() {
  State& st = *state_;
  if (st.removed_count == 0) return;
  if (!st.owned) st.owned = std::make_unique<EditableArrays>(EditableArrays::copy_of(*st.search));
  // drop_rows changes nothing when it fails, and the search serves the
  // arrays until it succeeds.
  const std::vector<std::uint32_t> new_row = drop_rows(*st.owned, st.removed, edit_params(settings_));
  std::vector<std::int64_t> ids(st.owned->n());
  for (std::uint32_t row = 0; row < new_row.size(); ++row) {
    if (new_row[row] != kDropped) ids[new_row[row]] = st.id_of(row);
  }
  st.ids = std::move(ids);
  st.index_ids();
  st.removed.clear();
  st.removed_count = 0;
  st.pivot_rows = 0;  // the rows are renumbered: the pivots are others
  search_owned();
}

void Index::search_owned() {
  State& st = *state_;
  if (lifted()) {
    st.search = std::make_unique<SearchIndex>(st.owned->view(), nullptr);
    prepare_search();
  } else {
    st.search = search_over(*st.owned, st.pivot_rows);
  }
}

std::vector<std::uint32_t> sample_rows(std::uint64_t n, std::uint64_t size, std::uint64_t seed) {
  if (size > n) throw InvalidArgument("cannot sample more rows than there are");
  ChaCha8 rng(seed);
  return distinct_below(rng, n, size);
}

}  // namespace velnor::index
