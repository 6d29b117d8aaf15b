// The vendor's side of a delta package: the new image compressed with the old one as its
// reference prefix. Both images are mapped and the new one is handed to the compressor whole
// (a stable input buffer), so the compressor keeps no window copy of its own.
#define ZSTD_STATIC_LINKING_ONLY  // the stable input buffer
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <memory>
#include <vector>

#include "common/deployment/delta/delta.h"
#include "common/utils/files.h"
#include "common/utils/text.h"
#include "platform/digest.h"
#include "platform/mapped_file.h"

namespace tolvar::delta {

namespace {

using CCtxPtr = std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)>;

// A window that reaches the whole reference from anywhere in the new image, within what the
// format allows.
int windowLogFor(uint64_t referenceSize, uint64_t imageSize) {
  const uint64_t span = std::max<uint64_t>(referenceSize + imageSize, 1);
  const int log = static_cast<int>(std::bit_width(span - 1));
  return std::clamp(log, ZSTD_WINDOWLOG_MIN, ZSTD_WINDOWLOG_MAX);
}

Result<ImageFacts> factsOf(std::span<const uint8_t> image) {
  ASSIGN_OR_RETURN(platform::Digest digest, platform::Digest::Create("sha256"));
  constexpr size_t kPiece = 8 << 20;
  for (size_t at = 0; at < image.size(); at += kPiece) {
    digest.Update(image.subspan(at, std::min(kPiece, image.size() - at)));
  }
  return ImageFacts{image.size(), "sha256", utils::HexEncode(digest.Final())};
}

Error zstdFailure(size_t code) { return Errorf("zstd: {}", ZSTD_getErrorName(code)); }

}  // namespace

Result<PatchFacts> WritePatch(const std::string& sourceImage, const std::string& targetImage,
                              const std::string& patchPath, int level) {
  ASSIGN_OR_RETURN(platform::MappedFile reference,
                   platform::MappedFile::OpenForReading(sourceImage));
  ASSIGN_OR_RETURN(platform::MappedFile image, platform::MappedFile::OpenForReading(targetImage));
  PatchFacts facts;
  ASSIGN_OR_RETURN(facts.source, factsOf(reference.Bytes()));
  ASSIGN_OR_RETURN(facts.target, factsOf(image.Bytes()));

  CCtxPtr context(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  if (!context) return Error("cannot allocate the zstd encoder");
  const std::pair<ZSTD_cParameter, int> parameters[] = {
      {ZSTD_c_compressionLevel, level},
      {ZSTD_c_windowLog, windowLogFor(reference.Size(), image.Size())},
      {ZSTD_c_enableLongDistanceMatching, 1},
      {ZSTD_c_checksumFlag, 1},
      {ZSTD_c_stableInBuffer, 1},
  };
  for (auto [parameter, value] : parameters) {
    if (size_t rc = ZSTD_CCtx_setParameter(context.get(), parameter, value); ZSTD_isError(rc)) {
      return zstdFailure(rc);
    }
  }
  if (size_t rc = ZSTD_CCtx_setPledgedSrcSize(context.get(), image.Size()); ZSTD_isError(rc)) {
    return zstdFailure(rc);
  }
  if (size_t rc = ZSTD_CCtx_refPrefix(context.get(), reference.Bytes().data(), reference.Size());
      ZSTD_isError(rc)) {
    return zstdFailure(rc);
  }

  const std::string temporary = patchPath + ".tmp";
  ASSIGN_OR_RETURN(platform::File output, utils::CreateOpenFile(temporary));
  std::vector<uint8_t> buffer(ZSTD_CStreamOutSize());
  ZSTD_inBuffer in{image.Bytes().data(), image.Size(), 0};
  for (size_t remaining = 1; remaining != 0;) {
    ZSTD_outBuffer out{buffer.data(), buffer.size(), 0};
    remaining = ZSTD_compressStream2(context.get(), &out, &in, ZSTD_e_end);
    if (ZSTD_isError(remaining)) return zstdFailure(remaining);
    RETURN_IF_ERROR(output.Write(std::span<const uint8_t>(buffer.data(), out.pos)));
    facts.patchSize += out.pos;
  }
  RETURN_IF_ERROR(output.Sync());
  RETURN_IF_ERROR(output.Close());
  RETURN_IF_ERROR(utils::Move(temporary, patchPath));
  return facts;
}

}  // namespace tolvar::delta
