// The proof beside a rebuilt image. It is read and written without following a link at its
// name, as every file the suite keeps for itself.
#include "common/deployment/delta/delta.h"
#include "platform/files.h"

namespace tolvar::delta {

std::string ImageProofPath(std::string_view imagePath) {
  return std::string(imagePath) + ".digest";
}

Status WriteImageProof(const std::string& imagePath, const ImageFacts& facts) {
  const std::string path = ImageProofPath(imagePath);
  ASSIGN_OR_RETURN(platform::File file,
                   platform::File::Open(path,
                                        platform::kOpenWriteOnly | platform::kOpenCreate |
                                            platform::kOpenTruncate | platform::kOpenNoLink,
                                        0644));
  RETURN_IF_ERROR(file.Write(json::Marshal(facts)));
  RETURN_IF_ERROR(file.Sync());
  return file.Close();
}

std::optional<ImageFacts> ReadImageProof(const std::string& imagePath) {
  auto image = platform::Lstat(imagePath);
  if (!image || image->isSymlink || image->isDirectory) return std::nullopt;
  auto file = platform::File::Open(ImageProofPath(imagePath),
                                   platform::kOpenReadOnly | platform::kOpenNoLink);
  if (!file) return std::nullopt;
  // A proof is a few dozen bytes: anything larger is not one.
  std::string text(4096, '\0');
  auto read = file->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(text.data()), text.size()));
  if (!read) return std::nullopt;
  text.resize(*read);
  auto facts = json::Unmarshal<ImageFacts>(text);
  if (!facts || facts->Size != static_cast<uint64_t>(image->size) || facts->Checksum.empty()) {
    return std::nullopt;
  }
  return *facts;
}

}  // namespace tolvar::delta
