/*
 * Keeps, per thread, a pointer to the installed control block. ControlScope swaps it in and puts
 * the previous pointer back on destruction, so scopes nest. The free begin_stage forwards to that
 * block only when one is installed, and first throws Cancelled if a stop was requested. The stage
 * fields are written and read under the block's mutex.
 */
#include "core/base/control.hpp"

#include <utility>

namespace velnor {

namespace {

// Thread-local, so current_control on another thread does not see a block installed here.
thread_local Control* installed = nullptr;

}  // namespace

void Control::begin_stage(std::string name, std::uint64_t total) {
  std::lock_guard<std::mutex> lock(mutex_);
  stage_ = std::move(name);
  total_ = total;
  stage_start_ = std::chrono::steady_clock::now();
  // Clearing the counter here drops units that advance added for the previous stage.
  done_.store(0, std::memory_order_relaxed);
}

Control::Progress Control::progress() const {
  Progress p;
  std::lock_guard<std::mutex> lock(mutex_);
  p.stage = stage_;
  p.total = total_;
  p.done = done_.load(std::memory_order_relaxed);
  // Before the first stage, stage_seconds stays 0 rather than being measured from a default start
  // time.
  if (!stage_.empty()) {
    p.stage_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - stage_start_).count();
  }
  return p;
}

// Destroy scopes in reverse order of creation so each one restores the pointer that was current
// before it.
ControlScope::ControlScope(Control* control) : previous_(installed) { installed = control; }

ControlScope::~ControlScope() { installed = previous_; }

Control* current_control() { return installed; }

void begin_stage(std::string name, std::uint64_t total) {
  Control* control = installed;
  if (control == nullptr) return;
  if (control->cancelled()) throw Cancelled();
  control->begin_stage(std::move(name), total);
}

}  // namespace velnor
