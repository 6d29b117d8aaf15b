#include "common/deployment/delta/delta.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "common/utils/checksums.h"
#include "platform/files.h"
#include "support/machine_test.h"

namespace tolvar::delta {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

std::string RandomBytes(std::mt19937_64& rng, size_t size) {
  std::string bytes(size, '\0');
  for (auto& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A new version of an image as a release makes it: a few bytes changed here and there, a
// new part in the middle, a part moved to the end. Random bytes, so that only the reference
// makes the patch small.
std::string NextVersion(const std::string& old, std::mt19937_64& rng) {
  std::string next = old;
  for (size_t i = 1; i <= 20; ++i) next.replace(i * next.size() / 22, 16, RandomBytes(rng, 16));
  next.insert(next.size() / 2, RandomBytes(rng, 100 * 1024));
  const std::string head = next.substr(0, 256 * 1024);
  next = next.substr(head.size()) + head;
  return next;
}

class Delta : public tolvar::testing::MachineTest {
 public:
  std::string at(const std::string& name) const { return machine_->path(name); }

 protected:
  bool exists(const std::string& name) const { return platform::Lstat(at(name)).has_value(); }

  // Writes both images and the patch between them; returns the target's facts.
  ImageFacts prepare(const std::string& old, const std::string& next) {
    WriteBytes(at("old.wim"), old);
    WriteBytes(at("new.wim"), next);
    auto made = WritePatch(at("old.wim"), at("new.wim"), at("patch.hpatch.zst"), 3);
    EXPECT_TRUE(made) << made.error().message();
    if (!made) return {};
    EXPECT_EQ(made->patchSize, fs::file_size(at("patch.hpatch.zst")));
    EXPECT_EQ(made->source.Size, old.size());
    EXPECT_EQ(made->source.Checksum,
              *utils::ComputeFileSHA256Checksum(NeverCancelled(), at("old.wim")));
    EXPECT_EQ(made->target.Checksum,
              *utils::ComputeFileSHA256Checksum(NeverCancelled(), at("new.wim")));
    fs::remove(at("new.wim"));
    return made->target;
  }

  Status rebuild(const ImageFacts& target, std::vector<float>* reports = nullptr) {
    utils::Progression progress;
    if (reports) progress = [reports](float value) { reports->push_back(value); };
    return RebuildImage(at("old.wim"), at("patch.hpatch.zst"), at("rebuilt.wim"), target, progress,
                        logger_);
  }
};

TEST_F(Delta, RebuildsTheNewImageFromTheOldOneAndASmallPatch) {
  std::mt19937_64 rng(7);
  const std::string old = RandomBytes(rng, 4 << 20);
  const std::string next = NextVersion(old, rng);
  const ImageFacts target = prepare(old, next);
  // Only the new part costs: the rest comes from the reference.
  EXPECT_LT(fs::file_size(at("patch.hpatch.zst")), 140u * 1024) << "the reference was not used";

  // A file that a killed run left at the temporary name is replaced.
  WriteBytes(at("rebuilt.wim.tmp"), "left by a killed run");
  std::vector<float> reports;
  Status rebuilt = rebuild(target, &reports);
  ASSERT_TRUE(rebuilt) << rebuilt.error().message();
  EXPECT_TRUE(ReadBytes(at("rebuilt.wim")) == next) << "the rebuilt image differs";
  EXPECT_FALSE(exists("rebuilt.wim.tmp"));
  ASSERT_FALSE(reports.empty());
  EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
  EXPECT_GT(reports.size(), 2u) << "no progress while rebuilding";
  EXPECT_EQ(reports.back(), 1.0f);
  EXPECT_THAT(LogLines(), ::testing::Contains(HasSubstr("rebuilt (" + std::to_string(next.size()) +
                                                        " bytes) in ")));
}

TEST_F(Delta, ANewImageWithoutReferenceIsOnlyCompressed) {
  std::mt19937_64 rng(3);
  const std::string next = std::string(300 * 1024, 'a') + RandomBytes(rng, 1000);
  const ImageFacts target = prepare("", next);
  ASSERT_TRUE(rebuild(target));
  EXPECT_TRUE(ReadBytes(at("rebuilt.wim")) == next);
}

// An image larger than the decoder's default window (128 MiB): the frame's window covers it.
TEST_F(Delta, RebuildsAnImageLargerThanTheDecodersDefaultWindow) {
  std::mt19937_64 rng(11);
  std::string old(160 << 20, '\0');
  for (size_t at = 0; at < old.size(); at += 1 << 20) old.replace(at, 512, RandomBytes(rng, 512));
  std::string next = old;
  next.replace(next.size() - 1000, 16, RandomBytes(rng, 16));
  const ImageFacts target = prepare(old, next);
  Status rebuilt = rebuild(target);
  ASSERT_TRUE(rebuilt) << rebuilt.error().message();
  EXPECT_EQ(fs::file_size(at("rebuilt.wim")), next.size());
  EXPECT_EQ(*utils::ComputeFileSHA256Checksum(NeverCancelled(), at("rebuilt.wim")),
            target.Checksum);
}

// Whatever goes wrong, the rebuild says why and leaves no image behind for a later run.
TEST_F(Delta, AFailedRebuildLeavesNoImage) {
  struct Case {
    const char* name;
    std::function<void(Delta&, ImageFacts&)> spoil;
    const char* message;
  };
  const Case cases[] = {
      {"another digest", [](Delta&, ImageFacts& t) { t.Checksum.assign(64, '0'); },
       "has the sha256 digest"},
      {"another size", [](Delta&, ImageFacts& t) { ++t.Size; },
       "bytes, the package it stands for has"},
      {"another algorithm", [](Delta&, ImageFacts& t) { t.ChecksumAlgorithm = "crc32"; },
       "checksum algorithm crc32 is unsupported"},
      {"another reference",
       [](Delta& d, ImageFacts&) {
         std::string old = ReadBytes(d.at("old.wim"));
         old[old.size() / 3] ^= 0x55;
         WriteBytes(d.at("old.wim"), old);
       },
       "does not decode"},
      {"a damaged patch",
       [](Delta& d, ImageFacts&) {
         std::string patch = ReadBytes(d.at("patch.hpatch.zst"));
         patch[patch.size() / 2] ^= 0x55;
         WriteBytes(d.at("patch.hpatch.zst"), patch);
       },
       "does not decode"},
      {"a cut patch",
       [](Delta& d, ImageFacts&) {
         std::string patch = ReadBytes(d.at("patch.hpatch.zst"));
         WriteBytes(d.at("patch.hpatch.zst"), patch.substr(0, patch.size() / 2));
       },
       "ends before its image"},
      {"a patch followed by more",
       [](Delta& d, ImageFacts&) {
         WriteBytes(d.at("patch.hpatch.zst"), ReadBytes(d.at("patch.hpatch.zst")) + "more");
       },
       "holds more than its image"},
      {"no patch at all",
       [](Delta& d, ImageFacts&) { WriteBytes(d.at("patch.hpatch.zst"), std::string(100, 'x')); },
       "does not decode"},
  };
  std::mt19937_64 rng(5);
  const std::string old = RandomBytes(rng, 1 << 20);
  const std::string next = NextVersion(old, rng);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageFacts target = prepare(old, next);
    c.spoil(*this, target);
    Status rebuilt = rebuild(target);
    ASSERT_FALSE(rebuilt);
    EXPECT_THAT(rebuilt.error().message(), HasSubstr(c.message));
    EXPECT_FALSE(exists("rebuilt.wim"));
    EXPECT_FALSE(exists("rebuilt.wim.tmp"));
  }
}

TEST_F(Delta, TheProofOfAnImageHoldsOnlyForThatFile) {
  WriteBytes(at("image.wim"), "twelve bytes");
  const ImageFacts facts{12, "sha256", std::string(64, 'a')};
  EXPECT_FALSE(ReadImageProof(at("image.wim"))) << "no proof was written";
  ASSERT_TRUE(WriteImageProof(at("image.wim"), facts));
  EXPECT_EQ(ImageProofPath(at("image.wim")), at("image.wim.digest"));
  EXPECT_EQ(ReadImageProof(at("image.wim")), facts);
  // The image changed since its proof was written, or is gone.
  WriteBytes(at("image.wim"), "thirteen byte");
  EXPECT_FALSE(ReadImageProof(at("image.wim")));
  fs::remove(at("image.wim"));
  EXPECT_FALSE(ReadImageProof(at("image.wim")));
  WriteBytes(at("other.wim"), "x");
  WriteBytes(at("other.wim.digest"), "not a proof");
  EXPECT_FALSE(ReadImageProof(at("other.wim")));
}

}  // namespace
}  // namespace tolvar::delta
