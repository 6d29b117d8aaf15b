// The engine's side of a delta package: the patch decoded into the mapped new image with the
// mapped installed image as its reference, the image checked, then put in place.
#define ZSTD_STATIC_LINKING_ONLY  // the frame header and the stable output buffer
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "base/clock.h"
#include "common/deployment/delta/delta.h"
#include "common/utils/cancellation.h"
#include "common/utils/files.h"
#include "common/utils/files_retry.h"
#include "common/utils/text.h"
#include "platform/digest.h"
#include "platform/machine.h"
#include "platform/mapped_file.h"

namespace tolvar::delta {

namespace {

// The patch goes to the decoder in small pieces, so that progress, and the crash point of the
// tests, come after each stretch of the image however well the patch compresses.
constexpr size_t kPatchPiece = 4096;

using DCtxPtr = std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)>;

Error zstdFailure(std::string_view patchPath, size_t code) {
  return Errorf("the delta package {} does not decode: {}", patchPath, ZSTD_getErrorName(code));
}

// The frame's own description must be the target's: one zstd frame whose content is exactly
// the target's size, in a window the decoder accepts.
Status checkFrameHeader(std::string_view patchPath, std::span<const uint8_t> patch,
                        uint64_t targetSize) {
  ZSTD_frameHeader header{};
  const size_t read = ZSTD_getFrameHeader(&header, patch.data(), patch.size());
  if (ZSTD_isError(read)) return zstdFailure(patchPath, read);
  if (read != 0 || header.frameType != ZSTD_frame) {
    return Errorf("the delta package {} is not a zstd frame", patchPath);
  }
  if (header.frameContentSize != targetSize) {
    return Errorf("the delta package {} rebuilds {} bytes, the package it stands for has {}",
                  patchPath,
                  header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN
                      ? std::string("an unknown number of")
                      : std::to_string(header.frameContentSize),
                  targetSize);
  }
  return Ok();
}

// Decodes the patch into `image`, the digest taken behind the decoder while the bytes are
// still in the cache.
Status decode(std::string_view patchPath, std::span<const uint8_t> reference,
              std::span<const uint8_t> patch, std::span<uint8_t> image, platform::Digest& digest,
              const utils::Progression& progress) {
  DCtxPtr context(ZSTD_createDCtx(), &ZSTD_freeDCtx);
  if (!context) return Error("cannot allocate the zstd decoder");
  // A window that covers the reference is larger than the decoder accepts by default; the
  // stable output buffer is the mapped image itself, so no window is allocated for it.
  for (auto [parameter, value] :
       {std::pair{ZSTD_d_windowLogMax, ZSTD_WINDOWLOG_MAX}, std::pair{ZSTD_d_stableOutBuffer, 1}}) {
    if (size_t rc = ZSTD_DCtx_setParameter(context.get(), parameter, value); ZSTD_isError(rc)) {
      return zstdFailure(patchPath, rc);
    }
  }
  if (size_t rc = ZSTD_DCtx_refPrefix(context.get(), reference.data(), reference.size());
      ZSTD_isError(rc)) {
    return zstdFailure(patchPath, rc);
  }
  ZSTD_outBuffer out{image.data(), image.size(), 0};
  ZSTD_inBuffer in{patch.data(), 0, 0};
  size_t hashed = 0;
  size_t pending = 1;  // 0 once the frame is complete
  while (pending != 0 && in.pos < patch.size()) {
    in.size = std::min(in.pos + kPatchPiece, patch.size());
    pending = ZSTD_decompressStream(context.get(), &out, &in);
    if (ZSTD_isError(pending)) return zstdFailure(patchPath, pending);
    if (out.pos > hashed) {
      digest.Update(std::span<const uint8_t>(image.data() + hashed, out.pos - hashed));
      hashed = out.pos;
      utils::Report(progress, static_cast<float>(static_cast<double>(hashed) /
                                                 static_cast<double>(image.size())));
      platform::CrashPoint("rebuild-written");
    }
  }
  if (pending != 0) return Errorf("the delta package {} ends before its image", patchPath);
  if (in.pos != patch.size()) {
    return Errorf("the delta package {} holds more than its image", patchPath);
  }
  if (out.pos != image.size()) {
    return Errorf("the delta package {} rebuilt {} bytes of {}", patchPath, out.pos, image.size());
  }
  return Ok();
}

// Writes the temporary image and checks it; the caller removes it on an error.
Status rebuildInto(const std::string& temporary, const std::string& sourceImage,
                   const std::string& patchPath, const ImageFacts& target,
                   const utils::Progression& progress) {
  ASSIGN_OR_RETURN(platform::Digest digest, platform::Digest::Create(target.ChecksumAlgorithm));
  ASSIGN_OR_RETURN(platform::MappedFile reference,
                   platform::MappedFile::OpenForReading(sourceImage));
  ASSIGN_OR_RETURN(platform::MappedFile patch, platform::MappedFile::OpenForReading(patchPath));
  RETURN_IF_ERROR(checkFrameHeader(patchPath, patch.Bytes(), target.Size));
  ASSIGN_OR_RETURN(platform::MappedFile image,
                   platform::MappedFile::Create(temporary, target.Size));
  RETURN_IF_ERROR(
      decode(patchPath, reference.Bytes(), patch.Bytes(), image.WritableBytes(), digest, progress));
  const std::string checksum = utils::HexEncode(digest.Final());
  if (checksum != utils::AsciiLower(target.Checksum)) {
    return Errorf("the image rebuilt from {} has the {} digest {}, the package it stands for {}",
                  patchPath, target.ChecksumAlgorithm, checksum, target.Checksum);
  }
  // Not flushed, as a decompressed image is not: the system writes it back, and an image
  // damaged by a power cut is found by the next delta's checks, never taken as good.
  return image.Close();
}

}  // namespace

Status RebuildImage(const std::string& sourceImage, const std::string& patchPath,
                    const std::string& targetPath, const ImageFacts& target,
                    const utils::Progression& progress, const Logger& logger) {
  if (target.Size == 0) return Error("the package a delta package stands for has no size");
  if (target.ChecksumAlgorithm != "sha256" && target.ChecksumAlgorithm != "md5") {
    return Errorf("checksum algorithm {} is unsupported", target.ChecksumAlgorithm);
  }
  const std::string temporary = targetPath + ".tmp";
  // Not followed: a link left at the name goes as a link.
  if (platform::Lstat(temporary)) {
    RETURN_IF_ERROR(utils::RemoveFileRetryWithError(NeverCancelled(), temporary));
  }
  logger.Log("rebuilding image {} from {} and {}", targetPath, sourceImage, patchPath);
  const auto start = GetClock().Now();
  if (Status rebuilt = rebuildInto(temporary, sourceImage, patchPath, target, progress); !rebuilt) {
    // A bad image must not stay for a later run to take as the package.
    if (platform::Lstat(temporary)) {
      if (Status removed = utils::RemoveFile(temporary); !removed) {
        logger.Log("cannot remove the rebuilt file {}: {}", temporary, removed.error());
      }
    }
    return rebuilt.error();
  }
  RETURN_IF_ERROR(utils::MoveRetryWithError(NeverCancelled(), temporary, targetPath));
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(GetClock().Now() - start);
  logger.Log("image {} rebuilt ({} bytes) in {} ms", targetPath, target.Size, elapsed.count());
  utils::Report(progress, 1);
  return Ok();
}

}  // namespace tolvar::delta
