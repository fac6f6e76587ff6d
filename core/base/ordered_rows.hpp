#pragma once
// A dataset's rows read through a renumbering: local row t is the dataset's
// row order[t], or row t itself without an order. Lets the kNN route measure
// its renumbered nodes on the dataset's own rows instead of a permuted copy.
#include <cstdint>

#include "core/base/dataset.hpp"
#include "core/base/prefetch.hpp"

namespace velnor::knn {

class OrderedRows {
 public:
  // Every row as it is (implicit: a dataset is its own identity order).
  OrderedRows(const Dataset& dataset) : dataset_(dataset), order_(nullptr) {}  // NOLINT
  // `order` must hold dataset.n() rows and outlive the view.
  OrderedRows(const Dataset& dataset, const std::uint32_t* order)
      : dataset_(dataset), order_(order) {}

  std::uint64_t n() const { return dataset_.n(); }
  std::uint64_t d() const { return dataset_.d(); }
  const float* row(std::uint64_t t) const {
    return dataset_.row(order_ == nullptr ? t : order_[t]);
  }
  // Asks for the row a loop over t in [0, end) reads a few steps ahead.
  void prefetch_ahead(std::uint64_t t, std::uint64_t end) const {
    if (order_ != nullptr) prefetch_row_ahead(dataset_.data(), d(), order_, t, end);
  }

 private:
  const Dataset& dataset_;
  const std::uint32_t* order_;
};

}  // namespace velnor::knn
