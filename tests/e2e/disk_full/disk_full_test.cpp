// Whole runs of an update on a product folder that lies on a small file system of its own: a
// tmpfs mounted by the test (as root) where the product folder goes, resized once version 1 is
// installed. A package larger than the room left is refused before anything is written; a
// disk that fills while the package is decompressed or its image applied ends the run with
// the full-disk error.
// Either way version 1 stays in use and a later run with room enough installs version 2.
#include <sys/statvfs.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/support/suite_machine.h"

namespace tolvar::e2e {
namespace {

using ::testing::IsEmpty;

// The texts of the run's language (de-ch).
constexpr const char* kNotEnoughSpace =
    "Auf Ihrem Computer ist nicht genügend freier Speicherplatz vorhanden.";
std::string NotEnoughSpaceToFree(uint64_t megabytes) {
  return "Auf Ihrem Computer ist nicht genügend freier Speicherplatz vorhanden. Machen Sie Platz "
         "für mindestens " +
         std::to_string(megabytes) + " MB und versuchen Sie es nocheinmal.";
}

class DiskFullRun : public SuiteMachine {
 protected:
  void SetUp() override {
    SuiteMachine::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    // The sizes follow the packages as built (a sanitizer build packs much larger programs).
    auto catalogue = nlohmann::json::parse(ReadText(packages() / "catalogue.json"));
    for (const auto& package : catalogue["Packages"]) {
      if (package["Version"] != "2.0.0") continue;
      packageSize_ = package["Size"].get<uint64_t>();
      required_ = packageSize_ + 2 * package["Manifest"]["SizeOnDisk"].get<uint64_t>();
    }
    ASSERT_GT(required_, 0u);
    fs::create_directories(product_);
    const std::string command = "mount -t tmpfs -o size=" + std::to_string(4 * required_) +
                                " tmpfs '" + product_.string() + "' > '" +
                                (base_ / "mount.out").string() + "' 2>&1";
    if (std::system(command.c_str()) != 0) {
      GTEST_SKIP() << "a tmpfs cannot be mounted here (root and the right to mount are needed): "
                   << ReadText(base_ / "mount.out");
    }
    mounted_ = true;
  }

  void TearDown() override {
    // The processes running from the small file system end first (they keep it busy).
    SuiteMachine::TearDown();
    if (mounted_) {
      // Killed processes may hold it a moment longer.
      const std::string command = "umount '" + product_.string() + "' 2>/dev/null";
      EXPECT_TRUE(WaitFor([&] { return std::system(command.c_str()) == 0; }, 10s))
          << "the tmpfs stays mounted at " << product_;
      std::error_code ignored;
      fs::remove_all(base_, ignored);
    }
  }

  uint64_t freeBytes() const {
    struct statvfs st {};
    if (::statvfs(product_.c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  }
  uint64_t usedBytes() const {
    struct statvfs st {};
    if (::statvfs(product_.c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.f_blocks - st.f_bfree) * st.f_frsize;
  }
  // Gives the file system `room` bytes more than it holds now.
  void leaveRoom(uint64_t room) {
    const uint64_t size = (usedBytes() + room) / 4096 * 4096;
    const std::string command = "mount -o remount,size=" + std::to_string(size) + " '" +
                                product_.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  // Every file of the product folder with its size.
  std::map<std::string, uintmax_t> productFiles() const {
    std::map<std::string, uintmax_t> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(product_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code sizeError;
      uintmax_t size = it->is_regular_file(sizeError) ? it->file_size(sizeError) : 0;
      files[fs::relative(it->path(), product_).string()] = size;
    }
    return files;
  }


  // Version 1 installed on the small file system; version 2 offered.
  std::string installVersion1() {
    std::string url = serve({"1.0.0"});
    EXPECT_FALSE(url.empty());
    RunOutcome first = install(url, "first", {}, "de-ch");
    EXPECT_EQ(first.exitCode, 0) << first.out << first.err << ReadText(logFile("first"));
    EXPECT_EQ(latestTarget(), "S1");
    EXPECT_TRUE(WaitFor([&] { return updaterRunning(); }, 10s));
    return serve({"1.0.0", "2.0.0"});
  }

  // What a failed update must leave: version 1 in use, nothing of version 2 deployed.
  void expectVersion1InUse(const std::string& dateTime) {
    const std::string log = ReadText(logFile(dateTime));
    EXPECT_EQ(latestTarget(), "S1") << log;
    EXPECT_EQ(series(), (std::set<std::string>{"S1"})) << log;
    EXPECT_EQ(packageVersionOf("S1"), "1.0.0");
    EXPECT_TRUE(fs::exists(product_ / "latest" / "ledger" / "ledger.exe"));
    EXPECT_TRUE(WaitFor([&] { return updaterRunning(); }, 10s)) << log;
  }

  // The size of the image that the version 2 package decompresses to.
  uint64_t imageSize() {
    const fs::path out = base_ / "image-size";
    const std::string command = "zstd -dc '" + packageFile("2.0.0").string() + "' | wc -c > '" +
                                out.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return std::strtoull(ReadText(out).c_str(), nullptr, 10);
  }

  // With room enough again, the next run installs version 2.
  void expectVersion2Afterwards(const std::string& url) {
    leaveRoom(2 * required_);
    RunOutcome again = install(url, "again", {}, "de-ch");
    EXPECT_EQ(again.exitCode, 0) << again.out << again.err << ReadText(logFile("again"));
    EXPECT_EQ(packageVersionOf(latestTarget().string()), "2.0.0") << ReadText(logFile("again"));
  }

  // With `room` left on the product folder's volume and the space check told of room enough
  // (as when something else fills the disk after it), an install of version 2 ends with the
  // full disk at the owner, nothing stored and version 1 in use. Gives the run's log.
  std::string installOntoAFillingDisk(const std::string& url, uint64_t room) {
    leaveRoom(room);
    if (HasFatalFailure()) return {};
    EXPECT_EQ(runTool("tolvar-machine", {"set", "free-space", std::to_string(1ull << 30)}).exitCode,
              0);
    const auto valuesBefore = setupValues();
    fs::remove(record());

    RunOutcome owner = install(url, "full", {}, "de-ch");
    EXPECT_EQ(owner.exitCode, 2) << owner.out << owner.err;
    const std::string log = ReadText(logFile("full"));
    auto texts = Texts(messages(), kResult);
    EXPECT_EQ(texts, std::vector<std::string>{kNotEnoughSpace}) << log;
    EXPECT_EQ(setupValues(), valuesBefore);
    expectVersion1InUse("full");
    return log;
  }

  bool mounted_ = false;
  uint64_t packageSize_ = 0;
  uint64_t required_ = 0;  // what the space check asks for version 2
};

// The space check asks for the package and twice its size on disk: with less room than
// that, nothing is transferred, nothing is written to the product folder, and the owner is
// told how many megabytes to free.
TEST_F(DiskFullRun, SpaceCheckRefusesATooLargePackageBeforeWritingAnything) {
  std::string url = installVersion1();
  ASSERT_FALSE(url.empty());
  ASSERT_NO_FATAL_FAILURE(leaveRoom(required_ / 2));
  const uint64_t required = required_;
  const uint64_t free = freeBytes();
  ASSERT_GT(required, free);
  const auto filesBefore = productFiles();
  const auto valuesBefore = setupValues();
  fs::remove(repo_ / "requests.jsonl");
  fs::remove(record());

  RunOutcome owner = install(url, "full", {}, "de-ch");
  EXPECT_EQ(owner.exitCode, 2) << owner.out << owner.err;
  const std::string log = ReadText(logFile("full"));
  auto texts = Texts(messages(), kResult);
  ASSERT_EQ(texts.size(), 1u) << log;
  EXPECT_EQ(texts.front(), NotEnoughSpaceToFree((required - free) / 1048576)) << log;
  EXPECT_THAT(packageTransfers(), IsEmpty());
  EXPECT_EQ(productFiles(), filesBefore);
  EXPECT_EQ(setupValues(), valuesBefore);
  expectVersion1InUse("full");
  expectVersion2Afterwards(url);
}

// The check passes (the machine reports room enough, as when something else fills the disk
// after it), but the disk fills while the package is decompressed.
TEST_F(DiskFullRun, DiskFillingDuringDecompressionEndsWithNotEnoughSpace) {
  std::string url = installVersion1();
  ASSERT_FALSE(url.empty());
  // Room for the compressed package, not for its decompressed image.
  const uint64_t image = imageSize();
  ASSERT_GT(image, 0u);
  ASSERT_NO_FATAL_FAILURE(installOntoAFillingDisk(url, packageSize_ + image / 2));
  // The half-written image is gone: the disk is not left full, only the downloaded package
  // stays for the next run.
  for (const auto& [file, size] : productFiles()) {
    EXPECT_FALSE(file.ends_with(".tmp")) << file << " (" << size << " bytes) was left behind";
  }
  EXPECT_GT(freeBytes(), image / 4);

  ASSERT_EQ(runTool("tolvar-machine", {"set", "free-space", ""}).exitCode, 0);
  expectVersion2Afterwards(url);
}

// The disk fills while the image is applied: the owner is told of the full disk (not of a
// damaged image, which would be decompressed again onto the full disk), version 1 stays in
// use, and with room again the next run installs version 2.
TEST_F(DiskFullRun, DiskFillingDuringTheApplyEndsWithNotEnoughSpace) {
  std::string url = installVersion1();
  ASSERT_FALSE(url.empty());
  // Room for the package and its image, not for the files the image holds.
  const uint64_t image = imageSize();
  ASSERT_GT(image, 0u);
  const std::string log = installOntoAFillingDisk(url, packageSize_ + image + image / 2);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_THAT(log, ::testing::HasSubstr("No space left on device"));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("Detected corrupted wim image")));

  ASSERT_EQ(runTool("tolvar-machine", {"set", "free-space", ""}).exitCode, 0);
  expectVersion2Afterwards(url);
}

}  // namespace
}  // namespace tolvar::e2e
