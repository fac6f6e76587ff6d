#pragma once
// A hint for the body of a spin-wait loop: the processor eases off while
// another thread holds what the loop waits for.

namespace velnor {

inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  // An instruction barrier: on most cores `yield` does nothing, while isb
  // waits a few dozen cycles, as x86's pause does.
  __asm__ __volatile__("isb" ::: "memory");
#endif
}

}  // namespace velnor
