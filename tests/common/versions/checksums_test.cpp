/*
 * Checks file digests against published test vectors, then the two kinds of failure: an
 * unsupported algorithm name and a missing file. Files are written to a temporary folder and
 * hashed through the functions for one algorithm or the one that takes its name.
 */
#include "common/utils/checksums.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "common/utils/files.h"
#include "platform/files.h"
#include "common/files/temp_folder.h"

namespace tolvar::utils {
namespace {

TEST(ComputeFileChecksum, KnownDigests) {
  TempFolder dir;
  const std::string empty = dir.Path("empty");
  const std::string abc = dir.Path("abc");
  ASSERT_TRUE(Write(empty, std::string_view("")).has_value());
  ASSERT_TRUE(Write(abc, std::string_view("abc")).has_value());
  CancellationToken token;

  // value_or turns a failure into "?", which matches no digest, so an error shows as a mismatch
  // and the remaining checks still run.
  EXPECT_EQ(ComputeFileMD5Checksum(token, empty).value_or("?"), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(ComputeFileSHA256Checksum(token, empty).value_or("?"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(ComputeFileChecksum(token, abc, "md5").value_or("?"),
            "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(ComputeFileChecksum(token, abc, "sha256").value_or("?"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ComputeFileChecksum, SpansChunksLikeOneRead) {
  // A million 'a' is a standard test vector and crosses several read chunks.
  TempFolder dir;
  const std::string path = dir.Path("million");
  ASSERT_TRUE(Write(path, std::string(1000000, 'a')).has_value());
  EXPECT_EQ(ComputeFileSHA256Checksum(CancellationToken(), path).value_or("?"),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(ComputeFileChecksum, Errors) {
  TempFolder dir;
  const std::string path = dir.Path("f");
  ASSERT_TRUE(Write(path, std::string_view("x")).has_value());
  CancellationToken token;
  // Names are matched exactly: "md5" and "sha256" work above, while the same names with capitals
  // are refused, as is an empty one.
  for (const char* algorithm : {"SHA256", "sha1", "", "Md5"}) {
    auto got = ComputeFileChecksum(token, path, algorithm);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), fmt::format("checksum algorithm {} is unsupported", algorithm));
  }
  // A missing file is not waited for.
  ScopedFakeClock clock;
  auto missing = ComputeFileMD5Checksum(token, dir.Path("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsOSErrorCode(missing.error(), platform::kErrorFileNotFound));
  // The fake clock adds up requested sleeps; zero means that the error came back without a retry
  // delay.
  EXPECT_EQ(clock.clock().Slept().count(), 0);
}

}  // namespace
}  // namespace tolvar::utils
