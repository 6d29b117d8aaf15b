// Progress handlers and their mapping onto sub-ranges; mappings nest.
#pragma once

#include <functional>

namespace tolvar::utils {

// Takes a fraction from 0 to 1.
using Progression = std::function<void(float)>;

// Reports `value` when there is a handler.
inline void Report(const Progression& progress, float value) {
  if (progress) progress(value);
}

// Reports start + x * (end - start) to `progress` for each x.
Progression PartialProgress(Progression progress, float start, float end);
// The sub-range of step `index` out of `count`.
Progression LoopPartialProgress(Progression progress, int index, int count);

}  // namespace tolvar::utils
