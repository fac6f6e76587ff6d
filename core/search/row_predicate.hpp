#pragma once
// Which rows a search may return. A search walks through every node of the
// graph as it always does, the rows that are not allowed included (they
// still lead it to the allowed rows behind them), and leaves those rows out
// only of what it returns. Removed rows, and the rows a filter rejects,
// both take this form.
//
// A predicate borrows the function it calls: whoever makes one keeps that
// function alive, unchanged, while searches use it. The function may be
// called from several threads at once.
#include <cstdint>

namespace velnor {

class RowPredicate {
 public:
  // Every row allowed.
  RowPredicate() = default;

  // Calls `allowed(row)`, which answers whether `row` may be returned.
  template <class F>
  explicit RowPredicate(const F& allowed)
      : context_(&allowed), call_([](const void* context, std::uint32_t row) {
          return (*static_cast<const F*>(context))(row);
        }) {}

  // False when every row is allowed.
  bool filters() const { return call_ != nullptr; }

  bool operator()(std::uint32_t row) const { return call_ == nullptr || call_(context_, row); }

 private:
  const void* context_ = nullptr;
  bool (*call_)(const void*, std::uint32_t) = nullptr;
};

}  // namespace velnor
