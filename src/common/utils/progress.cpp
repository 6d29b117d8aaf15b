/*
 * Maps progress fractions linearly into sub-ranges of an outer handler.
 */
#include "common/utils/progress.h"

namespace tolvar::utils {

Progression PartialProgress(Progression progress, float start, float end) {
  return [progress = std::move(progress), start, end](float x) {
    if (progress) progress(start + x * (end - start));
  };
}

Progression LoopPartialProgress(Progression progress, int index, int count) {
  const float n = static_cast<float>(count);
  // Step 1 of 4 covers 0.25 to 0.5, so x = 0.5 reports 0.375.
  return PartialProgress(std::move(progress), static_cast<float>(index) / n,
                         static_cast<float>(index + 1) / n);
}

}  // namespace tolvar::utils
