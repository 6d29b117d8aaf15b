#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "common/deployment/paths.h"
#include "common/environment/environment.h"
#include "common/module/fonts.h"
#include "common/module/module_fixture.h"
#include "common/utils/registry.h"
#include "platform/process.h"

namespace tolvar::module {
namespace {

namespace fs = std::filesystem;

// A window of another process of the machine that counts the font-change notifications it
// receives.
class FontChangeWatcher {
 public:
  // The two file names are the whole protocol with the helper: it creates the first once it is
  // ready and appends a line to the second for each message.
  explicit FontChangeWatcher(const std::string& folder)
      : ready_(folder + "/window.ready"), events_(folder + "/window.events") {
    platform::ProcessStartInfo info;
    info.executable = TOLVAR_TEST_WINDOW;
    info.arguments = {ready_, events_};
    auto pid = platform::CreateProcessW(info);
    EXPECT_TRUE(pid) << pid.error().message();
    pid_ = pid.value_or(0);
    // The helper writes this file only after its window exists, so a broadcast sent after the
    // constructor returns cannot be missed.
    EXPECT_TRUE(testing::WaitUntil([&] { return fs::exists(ready_); }));
  }
  // The helper would otherwise sleep on for up to two minutes after the test.
  ~FontChangeWatcher() {
    (void)platform::TerminateProcess(pid_, 1);
    (void)platform::WaitForProcess(pid_);
  }
  // The count once it reached `atLeast`, or after `wait`.
  int Count(int atLeast, std::chrono::milliseconds wait = std::chrono::milliseconds(500)) {
    const auto end = std::chrono::steady_clock::now() + wait;
    int count = 0;
    for (;;) {
      // The file is opened afresh and counted from zero on each pass. Until the first notification
      // it does not exist; the open then fails, no line is read and the count is 0.
      std::ifstream in(events_);
      std::string line;
      count = 0;
      while (std::getline(in, line)) ++count;
      // With an expected count of 0, callers pass 1, so the loop uses up the whole wait and gives
      // a stray notification time to show up. Passing 0 would return at once and prove nothing.
      if (count >= atLeast || std::chrono::steady_clock::now() > end) return count;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  std::string ready_;
  std::string events_;
  platform::DWORD pid_ = 0;
};

class FontsTest : public testing::ModuleTest {
 protected:
  // A missing value and a failed read both give an empty string, so comparing with "" checks that
  // no file name is registered.
  static std::string RegisteredFile(const std::string& name) {
    auto value = utils::GetRegistryStringValue("HKLM", kWindowsFontsKey, name, false);
    return value && *value ? **value : std::string();
  }
  static model::InstallationConfig WithFonts(std::vector<model::Font> fonts) {
    model::InstallationConfig config;
    config.Fonts = std::move(fonts);
    return config;
  }
};

TEST_F(FontsTest, InstallsIntoFontsFolderAndKeyAndTellsTheWindows) {
  fs::copy_file(TOLVAR_TEST_FONT, InLatest("stratock/fonts/DejaVuSans.ttf"));
  // An interrupted earlier run left its temporary copy behind.
  WriteText(InLatest("stratock/fonts/DejaVuSans.ttf.tmp"), "partial");
  FontChangeWatcher watcher(root_);
  std::vector<float> progress;

  // The placeholder has to resolve to the stratock folder below latest, since that is where the
  // font was copied.
  ASSERT_TRUE(InstallFonts([&](float f) { progress.push_back(f); },
                           WithFonts({{"DejaVu Sans (TrueType)", "%STRATOCK_DIR%/fonts/DejaVuSans.ttf"}}),
                           model::Manifest{}, logger_));

  const std::string installed = environment::FontsFolder() + "/DejaVuSans.ttf";
  EXPECT_EQ(ReadAll(installed), ReadAll(TOLVAR_TEST_FONT));
  // The leftover temporary file must be gone while the package's own font stays in place.
  EXPECT_FALSE(fs::exists(InLatest("stratock/fonts/DejaVuSans.ttf.tmp")));
  EXPECT_TRUE(fs::exists(InLatest("stratock/fonts/DejaVuSans.ttf")));
  // The registry holds the bare file name, not the full path in the fonts folder.
  EXPECT_EQ(RegisteredFile("DejaVu Sans (TrueType)"), "DejaVuSans.ttf");
  EXPECT_TRUE(LogHas("Installing font DejaVu Sans (TrueType)"));
  EXPECT_EQ(progress, std::vector<float>{1.0f});
  EXPECT_EQ(watcher.Count(1, std::chrono::seconds(5)), 1);
}

TEST_F(FontsTest, RegisteredNameIsNeitherCopiedNorBroadcast) {
  fs::copy_file(TOLVAR_TEST_FONT, InLatest("fonts/DejaVuSans.ttf"));
  // The name is registered with a different file, so the skip can only come from the name: neither
  // the new file nor the old value may change.
  ASSERT_TRUE(utils::SetRegistryValue("HKLM", kWindowsFontsKey, "DejaVu Sans", "SZ", true,
                                      "older.ttf", false, false, logger_));
  FontChangeWatcher watcher(root_);

  ASSERT_TRUE(installFonts({}, WithFonts({{"DejaVu Sans", "fonts/DejaVuSans.ttf"}}), {}, logger_));

  EXPECT_FALSE(fs::exists(environment::FontsFolder() + "/DejaVuSans.ttf"));
  EXPECT_EQ(RegisteredFile("DejaVu Sans"), "older.ttf");
  EXPECT_TRUE(LogHas("Skipping installation of font DejaVu Sans because it is already installed"));
  EXPECT_EQ(watcher.Count(1), 0);
}

TEST_F(FontsTest, FailingFontDoesNotStopTheNext) {
  WriteText(InLatest("fonts/broken.ttf"), "this is not a font");
  fs::copy_file(TOLVAR_TEST_FONT, InLatest("fonts/DejaVuSans.ttf"));
  FontChangeWatcher watcher(root_);

  ASSERT_TRUE(installFonts({},
                           WithFonts({{"Missing", "fonts/missing.ttf"},
                                      {"Broken", "fonts/broken.ttf"},
                                      {"DejaVu Sans", "fonts/DejaVuSans.ttf"}}),
                           {}, logger_));

  // A file that is not a font never reaches the fonts folder.
  EXPECT_TRUE(LogHas("Skipping installation of font Broken because its file fonts/broken.ttf is "
                     "not a font"));
  EXPECT_FALSE(fs::exists(environment::FontsFolder() + "/broken.ttf"));
  EXPECT_FALSE(fs::exists(InLatest("fonts/broken.ttf.tmp")));
  bool missingLogged = false;
  for (const auto& line : LogLines()) {
    missingLogged = missingLogged || line.starts_with("Could not install font Missing: ");
  }
  EXPECT_TRUE(missingLogged);
  EXPECT_EQ(RegisteredFile("Broken"), "");
  EXPECT_EQ(RegisteredFile("Missing"), "");
  EXPECT_EQ(RegisteredFile("DejaVu Sans"), "DejaVuSans.ttf");
  EXPECT_EQ(watcher.Count(1, std::chrono::seconds(5)), 1);
}

// The fonts folder's files of other fonts, and files it holds that differ from the package's,
// are never replaced; the package's own file found there (a cut run) is registered as it is.
TEST_F(FontsTest, NothingOfAnotherFontIsReplaced) {
  const std::string fonts = environment::FontsFolder();
  const std::string font = ReadAll(TOLVAR_TEST_FONT);
  fs::create_directories(fonts);
  const std::map<std::string, std::string> before = {
      {"arial.ttf", "another font's file"}, {"stray.ttf", "a file of no font"},
      {"elsewhere.ttf", "registered by its full path"}, {"same.ttf", font}};
  for (const auto& [file, content] : before) WriteText(fonts + "/" + file, content);
  for (const auto& [name, value] :
       {std::pair<std::string, std::string>{"Arial (TrueType)", "arial.ttf"},
        {"Elsewhere (TrueType)", "C:\\Windows\\Fonts\\ELSEWHERE.TTF"}}) {
    ASSERT_TRUE(utils::SetRegistryValue("HKLM", kWindowsFontsKey, name, "SZ", true, value, false,
                                        false, logger_));
  }
  for (const char* file : {"ARIAL.ttf", "stray.ttf", "elsewhere.ttf", "same.ttf", "fresh.ttf"}) {
    fs::copy_file(TOLVAR_TEST_FONT, InLatest(std::string("fonts/") + file));
  }

  ASSERT_TRUE(installFonts({},
                           WithFonts({{"Tolvar A", "fonts/ARIAL.ttf"},
                                      {"Tolvar B", "fonts/stray.ttf"},
                                      {"Tolvar C", "fonts/elsewhere.ttf"},
                                      {"Tolvar D", "fonts/same.ttf"},
                                      {"Tolvar E", "fonts/fresh.ttf"}}),
                           {}, logger_));

  for (const auto& [file, content] : before) {
    EXPECT_TRUE(ReadAll(fonts + "/" + file) == content) << file;
  }
  EXPECT_FALSE(fs::exists(fonts + "/ARIAL.ttf"));
  EXPECT_EQ(RegisteredFile("Tolvar A"), "");
  EXPECT_EQ(RegisteredFile("Tolvar B"), "");
  EXPECT_EQ(RegisteredFile("Tolvar C"), "");
  EXPECT_EQ(RegisteredFile("Tolvar D"), "same.ttf");
  EXPECT_EQ(RegisteredFile("Tolvar E"), "fresh.ttf");
  EXPECT_TRUE(ReadAll(fonts + "/fresh.ttf") == font);
  EXPECT_TRUE(LogHas("Skipping installation of font Tolvar A because its file ARIAL.ttf is the "
                     "file of the font Arial (TrueType)"));
  EXPECT_TRUE(LogHas("Skipping installation of font Tolvar B because the fonts folder holds "
                     "another file stray.ttf"));
  EXPECT_TRUE(LogHas("Skipping installation of font Tolvar C because its file elsewhere.ttf is the "
                     "file of the font Elsewhere (TrueType)"));
}

// A font path written with backslashes is the package's font; one that leads out of the
// series would copy a file of the host into the fonts folder: it is refused.
TEST_F(FontsTest, FilePathsAreReadInsideTheSeriesWithEitherSeparator) {
  fs::copy_file(TOLVAR_TEST_FONT, InLatest("stratock/fonts/DejaVuSans.ttf"));
  // The relative path climbs from the latest folder to a font that exists, so the entry cannot
  // fail merely because the file is absent.
  const std::string outside =
      fs::relative(TOLVAR_TEST_FONT, deployment::LatestFolder()).string();

  ASSERT_TRUE(installFonts({},
                           WithFonts({{"Outside", outside},
                                      {"DejaVu Sans", "stratock\\fonts\\DejaVuSans.ttf"}}),
                           {}, logger_));

  EXPECT_EQ(RegisteredFile("DejaVu Sans"), "DejaVuSans.ttf");
  EXPECT_TRUE(ReadAll(environment::FontsFolder() + "/DejaVuSans.ttf") == ReadAll(TOLVAR_TEST_FONT));
  EXPECT_EQ(RegisteredFile("Outside"), "");
  bool refused = false;
  for (const auto& line : LogLines()) {
    // Both parts are needed: the start ties the line to this font, the second text tells a refusal
    // from another failure.
    refused = refused || (line.starts_with("Could not install font Outside: ") &&
                          line.find("leads out of") != std::string::npos);
  }
  EXPECT_TRUE(refused);
}

TEST_F(FontsTest, NoFontsNoBroadcast) {
  FontChangeWatcher watcher(root_);
  ASSERT_TRUE(installFonts({}, model::InstallationConfig{}, {}, logger_));
  EXPECT_EQ(watcher.Count(1), 0);
}

}  // namespace
}  // namespace tolvar::module
