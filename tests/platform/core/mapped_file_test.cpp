#include "platform/mapped_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "support/test_support.h"
#include "test_machine.h"

namespace tolvar::platform {
namespace {

using testing::ReadText;
using testing::TempMachine;
using testing::WriteText;

std::string Pattern(size_t size) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return text;
}

TEST(MappedFile, WrittenViewReadsBackAsTheFile) {
  TempMachine m;
  // Sizes around the page: none, less than one, not a multiple of it.
  for (size_t size : {size_t{0}, size_t{100}, size_t{3 * 4096 + 123}}) {
    SCOPED_TRACE(size);
    const std::string path = m.Path("image-" + std::to_string(size));
    WriteText(path, std::string(size + 5000, 'x'));  // replaced, not kept in part
    const std::string content = Pattern(size);
    {
      auto created = MappedFile::Create(path, size);
      ASSERT_TRUE(created) << created.error().message();
      ASSERT_EQ(created->WritableBytes().size(), size);
      std::copy(content.begin(), content.end(), created->WritableBytes().begin());
      ASSERT_TRUE(created->Flush());
      ASSERT_TRUE(created->Close());
    }
    EXPECT_EQ(ReadText(path), content);

    auto read = MappedFile::OpenForReading(path);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->Size(), size);
    EXPECT_TRUE(read->WritableBytes().empty());
    ASSERT_EQ(read->Bytes().size(), size);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(read->Bytes().data()), size), content);
    // Moved, the view stays valid in its new owner.
    MappedFile moved = std::move(*read);
    EXPECT_EQ(moved.Size(), size);
    EXPECT_TRUE(moved.Close());
  }
}

TEST(MappedFile, RefusalsAreTheFileSystemsErrors) {
  TempMachine m;
  auto missing = MappedFile::OpenForReading(m.Path("none.wim"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().OSCode(), kErrorFileNotFound);

  // A read-only file is neither replaced nor changed.
  const std::string locked = m.Path("locked.wim");
  WriteText(locked, "kept");
  ASSERT_TRUE(SetFileAttributesW(locked, kFileAttributeReadonly));
  auto refused = MappedFile::Create(locked, 10);
  if (refused && tolvar::testing::RunningUnderWine()) {
    std::printf(
        "[ WINE     ] a read-only file opens for writing (the test runs as the host's "
        "root): it is replaced\n");
    ASSERT_TRUE(refused->Close());
    ASSERT_TRUE(SetFileAttributesW(locked, kFileAttributeNormal));
    EXPECT_EQ(ReadText(locked), std::string(10, '\0'));
    return;
  }
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().OSCode(), kErrorAccessDenied);
  ASSERT_TRUE(SetFileAttributesW(locked, kFileAttributeNormal));
  EXPECT_EQ(ReadText(locked), "kept");
}

TEST(MappedFile, ASizeTheDiskCannotHoldIsAnErrorAndLeavesNoFile) {
  TempMachine m;
  const std::string path = m.Path("huge.wim");
  auto created = MappedFile::Create(path, uint64_t{1} << 50);  // a pebibyte
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().OSCode().has_value()) << created.error().message();
  EXPECT_FALSE(Lstat(path)) << "the file is left behind";
}

}  // namespace
}  // namespace tolvar::platform
