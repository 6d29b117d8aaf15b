// Delta packages: a new image rebuilt from the installed image and a patch, so that an update
// moves what changed instead of the whole suite.
//
// A patch is one zstd frame whose content is the new image, compressed with the installed
// image as its reference prefix (long-distance matching, a window that covers the reference,
// the content size and a content checksum in the frame). Both images are mapped: the frame is
// decoded straight into the new file with the old one as its reference, so the process's own
// memory stays small whatever the size of the suite.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "common/model/json_fields.h"
#include "common/utils/logger.h"
#include "common/utils/progress.h"

namespace tolvar::delta {

// What is known of an image: its size and digest.
struct ImageFacts {
  uint64_t Size = 0;
  std::string ChecksumAlgorithm;  // "sha256" or "md5"
  std::string Checksum;           // lower-case hexadecimal

  bool operator==(const ImageFacts&) const = default;
};

// Rebuilds the image `target` describes at `targetPath` from `sourceImage` and the patch file
// `patchPath`. The image is written to targetPath + ".tmp", checked against the target's size
// and digest, and only then renamed; on any failure the temporary file is removed and nothing
// is put at `targetPath`, so that a later run cannot take a bad image for the package.
Status RebuildImage(const std::string& sourceImage, const std::string& patchPath,
                    const std::string& targetPath, const ImageFacts& target,
                    const utils::Progression& progress, const Logger& logger);

// The vendor's side: writes at `patchPath` the patch that rebuilds `targetImage` from
// `sourceImage`, at the zstd level `level`.
struct PatchFacts {
  uint64_t patchSize = 0;
  ImageFacts source;  // sha256 digests
  ImageFacts target;
};
Result<PatchFacts> WritePatch(const std::string& sourceImage, const std::string& targetImage,
                              const std::string& patchPath, int level);

// The proof kept beside an image that no compressed file accompanies (a rebuilt one): its
// facts as they were checked, in the file `ImageProofPath(imagePath)`.
std::string ImageProofPath(std::string_view imagePath);
Status WriteImageProof(const std::string& imagePath, const ImageFacts& facts);
// The facts kept beside `imagePath`, when they are there, readable, and of the file's size.
std::optional<ImageFacts> ReadImageProof(const std::string& imagePath);

constexpr auto JsonFields(std::type_identity<ImageFacts>) {
  using R = ImageFacts;
  return json::Fields<R>("ImageFacts", json::Field("Size", &R::Size),
                         json::Field("ChecksumAlgorithm", &R::ChecksumAlgorithm),
                         json::Field("Checksum", &R::Checksum));
}

}  // namespace tolvar::delta
