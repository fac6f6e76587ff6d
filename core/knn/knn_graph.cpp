#include "core/knn/knn_graph.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <numeric>
#include <span>
#include <string>

#include "core/pipeline/build_params.hpp"
#include "core/kernels/copy_rows.hpp"
#include "core/kernels/distance.hpp"
#include "core/base/error.hpp"
#include "core/knn/leaf_neighbors.hpp"
#include "core/knn/local_join.hpp"
#include "core/base/ordered_rows.hpp"
#include "core/linalg/projection.hpp"
#include "core/knn/rp_tree.hpp"
#include "core/base/parallel.hpp"
#include "core/pipeline/ball_carving.hpp"
#include "core/base/stages.hpp"

namespace velnor::knn {

namespace {

constexpr std::uint64_t kProjectionSample = 4096;
// Most candidates beyond `keep` a row takes from its leaves when the leaves
// search the rows themselves.
constexpr std::uint64_t kUnprojectedSurplus = 2;


partition::LeafList leaves_of_run(const Dataset& search, const KnnGraphParams& params,
                                  std::uint64_t run) {
  BuildParams bp;
  bp.c_max = params.c_max;
  bp.fanout = params.fanout;
  bp.seed = run_seed(params.seed, run);
  if (!params.rp_trees) return partition::partition(search, bp);
  partition::LeafList leaves =
      rp_tree_leaves(search.data(), search.n(), search.d(), params.c_max, bp.seed);
  if (params.fanout >= 2 && leaves.size() >= 2)
    partition::add_halo(search, leaves, params.fanout, bp.seed,
                        params.rounded_products ? partition::HaloMeasure::kRoundedProducts
                                              : partition::HaloMeasure::kProducts);
  return leaves;
}

// Every node once, in the order the leaves first list them.
std::vector<std::uint32_t> first_appearance(const partition::LeafList& leaves, std::uint64_t n) {
  std::vector<std::uint8_t> placed(n, 0);
  std::vector<std::uint32_t> order;
  order.reserve(n);
  for (const auto& leaf : leaves)
    for (const std::uint32_t p : leaf)
      if (!placed[p]) {
        placed[p] = 1;
        order.push_back(p);
      }
  VELNOR_ASSERT(order.size() == n, "leaves must cover every row");
  return order;
}

// The first q of each of the n rows of p values.
std::vector<float> leading_columns(const std::vector<float>& rows, std::uint64_t n, std::uint64_t p,
                                   std::uint64_t q) {
  std::vector<float> out(n * q);
  for (std::uint64_t i = 0; i < n; ++i)
    std::copy_n(rows.data() + i * p, q, out.data() + i * q);
  return out;
}

std::vector<float> gather_rows(const float* rows, std::uint64_t dim,
                               const std::vector<std::uint32_t>& order) {
  constexpr std::size_t kBlock = 1024;
  std::vector<float> out(order.size() * dim);
  parallel_for((order.size() + kBlock - 1) / kBlock, [&](std::size_t b) {
    const std::size_t begin = b * kBlock, count = std::min(kBlock, order.size() - begin);
    copy_rows(rows, dim, std::span<const std::uint32_t>(order).subspan(begin, count),
              out.data() + begin * dim);
  });
  return out;
}

// The workers' leaf buffers, kept from one run to the next: a leaf's Gram
// matrix takes megabytes, whose pages would otherwise be faulted in anew
// every run.
class LeafBufferPool {
 public:
  LeafBufferPool() : buffers_(current_pool_threads()) {}

  void offer_leaves(const RowSet& set, const partition::LeafList& leaves, std::uint64_t k,
                    LeafProduct product, NeighborLists& lists) {
    std::atomic<std::size_t> taken{0};
    parallel_for(
        leaves.size(), [&] { return &buffers_[taken.fetch_add(1)]; },
        [&](LeafBuffers* buf, std::size_t i) {
          offer_leaf_neighbors(set, leaves[i], k, product, lists, *buf);
        },
        {.counted = true});
  }

 private:
  std::vector<LeafBuffers> buffers_;  // one per worker that may take part
};

// Offers each node's candidates, measured by sq_l2 on the rows (or on the
// rounded rows, when given), to its list: all of them, or only those that
// entered since the last measure. Either way the candidates stop being fresh.
void measure_candidates(const OrderedRows& rows, const RoundedJoinRows* rounded,
                        NeighborLists& cands, bool only_fresh, NeighborLists& lists) {
  const std::uint64_t n = cands.size(), d = rows.d();
  struct Buffers {
    std::vector<std::uint32_t> ids;
    std::vector<float> dists;
    std::vector<Candidate> measured;
  };
  parallel_for(
      n, [] { return Buffers(); },
      [&](Buffers& b, std::size_t v) {
        const auto ids = cands.ids(v);
        const auto fresh = cands.fresh(v);
        b.ids.clear();
        for (std::size_t j = 0; j < ids.size(); ++j) {
          if (!only_fresh || fresh[j]) b.ids.push_back(ids[j]);
          fresh[j] = 0;
        }
        b.dists.resize(b.ids.size());
        if (rounded != nullptr) {
          rounded->sq_l2(static_cast<std::uint32_t>(v), b.ids.data(), b.ids.size(), b.dists.data());
        } else {
          sq_l2_each(rows.row(v), b.ids.size(), d, [&](std::size_t j) { return rows.row(b.ids[j]); },
                     b.dists.data());
        }
        b.measured.resize(b.ids.size());
        for (std::size_t j = 0; j < b.ids.size(); ++j) b.measured[j] = {b.ids[j], b.dists[j]};
        lists.offer(static_cast<std::uint32_t>(v), b.measured);
      },
      {.chunk = 256, .counted = true});
}

// The rows the leaves search, as a dataset: rows searched as they are keep
// the dataset's norms (given, in their order); projected rows get their own.
std::unique_ptr<Dataset> searched_dataset(const float* rows, std::uint64_t n, std::uint64_t p,
                                          bool as_they_are, const std::vector<float>& norms) {
  const std::span<const float> values(rows, n * p);
  return as_they_are
             ? std::make_unique<Dataset>(values, n, p, Metric::L2, Dataset::StoredForm{}, norms)
             : std::make_unique<Dataset>(values, n, p, Metric::L2);
}

// Where the stages read the rows once they are renumbered: the rows the
// leaves search, those the partitions cut and those measured exactly. The
// rows are copied in the new order where they are read many times over: by
// exact joins, and by partitions that cut them as they are. Otherwise the
// leaves, the rounded rows and the final exact measure read the dataset's
// rows through the order, unless the caller keeps the copy. Fills out.rows
// and out.norms accordingly.
class LocalRows {
 public:
  LocalRows(const Dataset& dataset, bool as_they_are, std::vector<float> projected,
            std::uint64_t p, std::vector<float> leading, std::uint64_t q, bool cut_on_leading,
            bool rounded_join, bool local_copy, LocalNeighbors& out)
      : dataset_(dataset), order_(out.order), projected_(std::move(projected)),
        leading_(std::move(leading)) {
    const std::uint64_t n = dataset.n(), d = dataset.d();
    const bool copy = local_copy || !rounded_join || (as_they_are && !cut_on_leading);
    const bool through_order = as_they_are && !copy;
    if (copy) out.rows = gather_rows(dataset.data(), d, out.order);
    if (copy || through_order) {
      out.norms.resize(n);
      if (!dataset.norms().empty())
        for (std::uint64_t t = 0; t < n; ++t) out.norms[t] = dataset.norms()[out.order[t]];
    }
    if (!as_they_are) projected_ = gather_rows(projected_.data(), p, out.order);
    const float* searched = !as_they_are ? projected_.data()
                            : through_order ? dataset.data()
                                            : out.rows.data();
    if (!through_order) searched_ = searched_dataset(searched, n, p, as_they_are, out.norms);
    set_ = RowSet{searched, through_order ? out.norms.data() : searched_->norms().data(), n, p,
                  through_order ? out.order.data() : nullptr};
    if (cut_on_leading) {
      leading_ = gather_rows(leading_.data(), q, out.order);
      cut_ = std::make_unique<Dataset>(leading_, n, q, Metric::L2);
    }
    if (copy)
      copied_ = std::make_unique<Dataset>(out.rows, n, d, Metric::L2, Dataset::StoredForm{}, out.norms);
  }

  const RowSet& searched() const { return set_; }
  const Dataset& cut() const { return cut_ ? *cut_ : *searched_; }
  OrderedRows measured() const {
    return copied_ ? OrderedRows(*copied_) : OrderedRows(dataset_, order_.data());
  }

 private:
  const Dataset& dataset_;
  const std::vector<std::uint32_t>& order_;
  std::vector<float> projected_, leading_;  // in the new order
  std::unique_ptr<Dataset> searched_, cut_, copied_;
  RowSet set_{};
};

}  // namespace

LocalNeighbors local_neighbors(const Dataset& dataset, const KnnGraphParams& params) {
  const std::uint64_t n = dataset.n(), d = dataset.d();
  VELNOR_ASSERT(n <= UINT32_MAX, "too many rows: ids are 32-bit");
  if (params.c_max == 0) throw InvalidArgument("c_max must be >= 1");
  if (d == 0) throw InvalidArgument("rows must have at least one column");
  dataset.require_finite_norms();  // distances between such rows overflow: before any work
  const std::uint64_t keep = std::max(params.keep, params.k);

  StageLines stages;
  stages.begin("projection");

  const bool rounded_join = params.rounded_join && params.joins > 0 &&
                            d >= params.rounded_join_from && RoundedJoinRows::available(d);
  // Leaves that can take 8-bit products of the rows as they are search them
  // so: those cost less than float products on a projection that keeps what
  // ranks neighbours (at least a quarter of the dimensions here: the 8-bit
  // products run four times the float ones, or twice the tile unit's
  // bfloat16 ones), and rank candidates as the joins measure them. Otherwise
  // candidates are searched for among projected rows when that saves work.
  const bool leaves_on_bytes = rounded_join && params.rounded_products && byte_products_available();
  const ProjectionPair axes = principal_and_leading_axes(
      dataset.data(), n, d, params.projection_share, params.max_share, params.partition_dims,
      kProjectionSample, leaves_on_bytes ? KeptShare::kNone : params.projection_keeps);
  const Projection& projection = axes.principal;
  std::vector<float> projected;
  if (!projection.identity()) projected = project(dataset, projection);
  const std::uint64_t p = projection.p;
  // Partitions cut the rows along their leading axes only, where those are
  // fewer than the searched rows' dimensions: a cut needs the directions the
  // rows spread along most, and each level of a tree reads every row.
  const bool cut_on_leading = !axes.leading.identity();
  const std::uint64_t q = cut_on_leading ? axes.leading.p : p;
  std::vector<float> leading_rows;
  if (cut_on_leading) {
    leading_rows = projection.identity() ? project(dataset, axes.leading)
                                         : leading_columns(projected, n, p, q);
  }
  // Candidates beyond `keep` make up for the projection's errors in ranking.
  // Rows searched as they are (up to the rounding of their products) rank
  // their candidates as the exact measure will: then a little over `keep`
  // is enough.
  const std::uint64_t leaf_k =
      projection.identity() ? std::min(std::max(params.leaf_k, keep), keep + kUnprojectedSurplus)
                            : std::max(params.leaf_k, keep);
  const float* search_rows = projection.identity() ? dataset.data() : projected.data();

  // The first partition fixes the locality order; later ones run on the
  // renumbered rows directly.
  partition::LeafList leaves;
  stages.begin("partition", 0, params.runs > 1 ? ", run 1/" + std::to_string(params.runs) : "");
  leaves = leaves_of_run(
      *(cut_on_leading ? std::make_unique<Dataset>(leading_rows, n, q, Metric::L2)
                       : searched_dataset(search_rows, n, p, projection.identity(), dataset.norms())),
      params, 0);
  stages.begin("local copy");
  LocalNeighbors out{first_appearance(leaves, n), {}, {}, NeighborLists(0, 0)};
  std::vector<std::uint32_t> rank(n);
  for (std::uint64_t t = 0; t < n; ++t) rank[out.order[t]] = static_cast<std::uint32_t>(t);
  for (auto& leaf : leaves)
    for (std::uint32_t& id : leaf) id = rank[id];
  const LocalRows rows(dataset, projection.identity(), std::move(projected), p,
                       std::move(leading_rows), q, cut_on_leading, rounded_join,
                       params.local_copy, out);
  RowSet set = rows.searched();
  const Dataset& cut = rows.cut();
  const OrderedRows local = rows.measured();

  // With rounded rows, the candidates and the joins are measured on them, and
  // what the lists keep is measured exactly at the end. Where the leaves
  // search the rows as they are, they take their products on them too.
  std::unique_ptr<RoundedJoinRows> rounded;
  const auto round_rows = [&] {
    stages.begin("rounded rows", n);
    rounded = std::make_unique<RoundedJoinRows>(local);
  };
  if (leaves_on_bytes) {
    round_rows();
    set.bytes = rounded.get();
  }
  // Leaves whose products are taken on the rounded rows find the distances
  // a measure on them would: they offer straight to the lists the joins
  // refine, as many as those keep. Others offer candidates to measure.
  out.lists = NeighborLists(n, keep);
  NeighborLists cands(leaves_on_bytes ? 0 : n, leaf_k);
  NeighborLists& offered = leaves_on_bytes ? out.lists : cands;
  const std::uint64_t offers = leaves_on_bytes ? keep : leaf_k;
  const LeafProduct product = leaves_on_bytes           ? LeafProduct::kBytes
                              : params.rounded_products ? LeafProduct::kRounded
                                                        : LeafProduct::kFloat32;
  const std::uint64_t runs = std::max<std::uint64_t>(params.runs, 1);
  const auto of_run = [&](std::uint64_t run) {
    return runs > 1 ? ", run " + std::to_string(run + 1) + "/" + std::to_string(runs) : std::string();
  };
  LeafBufferPool buffers;
  stages.begin("leaves", leaves.size(), of_run(0));
  buffers.offer_leaves(set, leaves, offers, product, offered);
  // A further partition of the renumbered rows, whose leaves offer candidates.
  const auto partition_again = [&](std::uint64_t run, const std::string& label) {
    stages.begin("partition", 0, label);
    leaves = leaves_of_run(cut, params, run);
    stages.begin("leaves", leaves.size(), label);
    buffers.offer_leaves(set, leaves, offers, product, offered);
  };
  for (std::uint64_t run = 1; run < runs; ++run) partition_again(run, of_run(run));
  partition::LeafList().swap(leaves);

  if (rounded_join && !rounded) round_rows();
  // The leaves' candidates enter the lists measured, all of them or those
  // new since the last measure (leaves on the rounded rows offered theirs
  // there already).
  const auto measure_offered = [&](bool only_fresh) {
    if (leaves_on_bytes) return;
    stages.begin(rounded ? "measure" : "exact", n);
    measure_candidates(local, rounded.get(), cands, only_fresh, out.lists);
  };
  measure_offered(false);
  const double stop = params.join_stop * static_cast<double>(n * keep);
  const double more_above = params.more_runs_above * static_cast<double>(n * keep);
  for (std::uint64_t pass = 0; pass < params.joins; ++pass) {
    stages.begin("local join", n, params.joins > 1 ? ", pass " + std::to_string(pass + 1) : "");
    const std::uint64_t fresh = local_join(local, out.lists, params.join_sample, rounded.get());
    if (pass == 0 && params.more_runs > 0 && static_cast<double>(fresh) > more_above) {
      // The first join changed the lists a lot: the partitions' candidates
      // were far from the neighbours, and more partitions pay. Their new
      // candidates join the exact lists as fresh entries.
      for (std::uint64_t run = runs; run < runs + params.more_runs; ++run)
        partition_again(run, ", added run " + std::to_string(run + 1 - runs) + "/" +
                                 std::to_string(params.more_runs));
      partition::LeafList().swap(leaves);
      measure_offered(true);
      continue;
    }
    if (static_cast<double>(fresh) < stop) break;
  }
  if (rounded) {
    rounded.reset();
    stages.begin("exact", n);
    NeighborLists exact(n, keep);
    measure_candidates(local, nullptr, out.lists, false, exact);
    out.lists = std::move(exact);
  }
  stages.end();
  return out;
}

std::span<const SettingField<KnnGraphParams>> knn_graph_settings() {
  static const SettingField<KnnGraphParams> fields[] = {
      VELNOR_SETTING(KnnGraphParams, "runs", runs),
      VELNOR_SETTING(KnnGraphParams, "leaf_size", c_max),
      VELNOR_SETTING(KnnGraphParams, "fanout", fanout),
      VELNOR_SETTING(KnnGraphParams, "leaf_k", leaf_k),
      VELNOR_SETTING(KnnGraphParams, "keep", keep),
      VELNOR_SETTING(KnnGraphParams, "joins", joins),
      VELNOR_SETTING(KnnGraphParams, "join_sample", join_sample),
      VELNOR_SETTING(KnnGraphParams, "projection_share", projection_share),
      VELNOR_SETTING(KnnGraphParams, "more_runs", more_runs),
      VELNOR_SETTING(KnnGraphParams, "more_above", more_runs_above),
      VELNOR_SETTING(KnnGraphParams, "partition_dims", partition_dims),
      VELNOR_SETTING(KnnGraphParams, "join_stop", join_stop),
  };
  return fields;
}

KnnResult knn_graph(const Dataset& dataset, const KnnGraphParams& params) {
  const std::uint64_t n = dataset.n();
  KnnResult result;
  result.stride = self_stride(n, params.k);
  result.indices.assign(n * result.stride, 0);
  result.distances.assign(n * result.stride, 0.0f);
  if (n == 0) return result;
  const LocalNeighbors found = local_neighbors(dataset, params);
  const Metric metric = dataset.metric();
  const std::uint64_t stride = result.stride;
  parallel_for(
      n,
      [&](std::size_t v) {
        const std::uint32_t self = found.order[v];
        std::uint32_t* ids = result.indices.data() + std::uint64_t{self} * stride;
        float* dists = result.distances.data() + std::uint64_t{self} * stride;
        ids[0] = self;
        dists[0] = 0.0f;
        const auto near = found.lists.ids(v);
        const auto near_dists = found.lists.dists(v);
        for (std::uint64_t j = 1; j < stride; ++j) {
          if (j - 1 < near.size()) {
            ids[j] = found.order[near[j - 1]];
            dists[j] = metric.reported(near_dists[j - 1]);
          } else {
            ids[j] = self;
            dists[j] = 0.0f;
          }
        }
      },
      {.chunk = 1024});
  return result;
}

}  // namespace velnor::knn
