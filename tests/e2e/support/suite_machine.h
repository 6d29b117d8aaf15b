// Whole runs on the sample suite: its packages built once per test program with
// examples/build-repo, each test serving its own copy from its repository (hard links), and
// what a user reads of an installed suite. Fresh machines: the engine installs the suite.
#pragma once

#include <algorithm>
#include <iostream>
#include <set>

#include "e2e/support/e2e_machine.h"

namespace tolvar::e2e {

// Owner message types as the engine sends them.
inline constexpr int kProgress = 0, kStep = 1, kResult = 3, kErrorState = 4, kCancellable = 6;

inline constexpr const char* kSuiteKey = "HKLM\\SOFTWARE\\Norvane\\Tolvar Stratock";

inline std::vector<std::string> Texts(const std::vector<Message>& messages, int type) {
  std::vector<std::string> texts;
  for (const auto& m : messages) {
    if (m.type == type && m.text) texts.push_back(m.payload);
  }
  return texts;
}

inline std::vector<int64_t> Progress(const std::vector<Message>& messages) {
  std::vector<int64_t> values;
  for (const auto& m : messages) {
    if (m.type == kProgress && !m.text) values.push_back(m.value);
  }
  return values;
}

// Index of the first value message of `type` at or after `from` (any value when none is
// given); -1 when none.
inline int Find(const std::vector<Message>& messages, int type, std::optional<int64_t> value,
                size_t from = 0) {
  for (size_t i = from; i < messages.size(); ++i) {
    const Message& m = messages[i];
    if (m.type == type && !m.text && (!value || m.value == *value)) return static_cast<int>(i);
  }
  return -1;
}

// The result the owner received: its value, -1 for a failure text, -2 when none came.
inline int ResultValue(const std::vector<Message>& messages) {
  for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
    if (m->type == kResult) return m->text ? -1 : static_cast<int>(m->value);
  }
  return -2;
}

// Runs a shell command with its output appended to `output`; on failure the output is shown.
inline bool Shell(const std::string& command, const fs::path& output) {
  const std::string full = command + " >> '" + output.string() + "' 2>&1";
  if (std::system(full.c_str()) == 0) return true;
  std::cerr << command << " failed:\n" << ReadText(output);
  return false;
}

// Every shell link below `folder`.
inline std::vector<fs::path> Links(const fs::path& folder) {
  std::vector<fs::path> links;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".lnk") links.push_back(it->path());
  }
  return links;
}

class SuiteMachine : public E2eMachine {
 protected:
  bool installsProduct() const override { return false; }

  // Builds versions 1.0.0 and 2.0.0; a fixture needing others hides this with its own
  // SetUpTestSuite calling BuildPackages.
  static void SetUpTestSuite() { BuildPackages({"1.0.0", "2.0.0"}); }
  static void TearDownTestSuite() {
    std::error_code ignored;
    if (!packages_.empty() && ownsPackages_) fs::remove_all(packages_, ignored);
    packages_.clear();
  }
  // Takes a repository that examples/build-repo made beforehand (shared by the processes of
  // one CTest run); it is left in place.
  static void UsePackages(const fs::path& built) {
    packages_ = built;
    ownsPackages_ = false;
  }
  // `buildRepoArgs` are further options of examples/build-repo, quoted for the shell.
  static void BuildPackages(const std::vector<std::string>& versions,
                            const std::string& buildRepoArgs = "") {
    const char* build = std::getenv("TOLVAR_BUILD_DIR");
    if (build == nullptr) return;
    std::string pattern = (fs::temp_directory_path() / "tolvar-e2e-packages-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    packages_ = pattern;
    ownsPackages_ = true;
    std::string command = std::string(TOLVAR_SOURCE_DIR) + "/examples/build-repo --build '" +
                          build + "' " + buildRepoArgs + " '" + packages_.string() + "'";
    for (const auto& version : versions) command += " " + version;
    command += " > '" + packages_.string() + "/build.out' 2>&1";
    if (std::system(command.c_str()) != 0) {
      std::cerr << ReadText(packages_ / "build.out");
      packages_.clear();
    }
  }
  // The repository that a CTest fixture built into `shared` for the whole run (each test runs
  // in its own process there); a program run directly builds its own of `versions`.
  static void UseSharedPackages(const fs::path& shared, const std::vector<std::string>& versions) {
    if (fs::exists(shared / "catalogue.json")) {
      UsePackages(shared);
    } else {
      BuildPackages(versions);
    }
  }
  // Where the built repository lies: packages/, tools/ and catalogue.json.
  static const fs::path& packages() { return packages_; }
  static fs::path packageFile(const std::string& version) {
    return packages_ / "packages" / ("tolvar-suite-master-public-" + version + ".wim.zst");
  }

  void SetUp() override {
    E2eMachine::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(packages_.empty()) << "the sample packages could not be built";
  }

  // Serves the packages of the given versions (and the image tool) from this test's
  // repository, on a fresh server; returns its URL. With `deltas`, the delta packages between
  // those versions are offered too.
  std::string serve(const std::set<std::string>& versions, bool deltas = false) {
    std::error_code ec;
    for (const char* folder : {"packages", "tools"}) {
      fs::create_directories(repo_ / folder);
      for (const auto& entry : fs::directory_iterator(packages_ / folder)) {
        fs::path target = repo_ / folder / entry.path().filename();
        if (!fs::exists(target)) fs::create_hard_link(entry.path(), target, ec);
      }
    }
    auto catalogue = nlohmann::json::parse(ReadText(packages_ / "catalogue.json"));
    nlohmann::json offered = nlohmann::json::array();
    for (const auto& package : catalogue["Packages"]) {
      if (versions.contains(package["Version"].get<std::string>())) offered.push_back(package);
    }
    std::set<std::string> names;
    for (const auto& package : offered) {
      names.insert(fs::path(package["File"].get<std::string>()).stem().stem().string());
    }
    catalogue["Packages"] = offered;
    nlohmann::json offeredDeltas = nlohmann::json::array();
    for (const auto& delta : catalogue.value("Deltas", nlohmann::json::array())) {
      if (deltas && names.contains(delta["From"]) && names.contains(delta["To"])) {
        offeredDeltas.push_back(delta);
      }
    }
    catalogue["Deltas"] = offeredDeltas;
    std::ofstream(repo_ / "catalogue.json") << catalogue.dump(2);
    return startServer();
  }

  // One install run under the owner, logging to "Install <dateTime>.log", naming no channel
  // (a fresh machine has none stored: the server answers from the public one).
  RunOutcome install(const std::string& url, const std::string& dateTime,
                     std::vector<std::string> args = {}, const std::string& locale = "en-us") {
    std::vector<std::string> all = {"--url", url, "--datetime", dateTime, "--locale", locale};
    all.insert(all.end(), args.begin(), args.end());
    return runOwned(all, 120s);
  }

  // ---- the installed suite

  fs::path stratock() const { return product_ / "stratock"; }
  fs::path latestTarget() const {
    std::error_code ec;
    return fs::read_symlink(product_ / "latest", ec).filename();
  }
  std::set<std::string> series() const {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(product_, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.size() > 1 && name[0] == 'S') names.insert(name);
    }
    return names;
  }
  std::string packageVersionOf(const std::string& serie) const {
    auto manifest = nlohmann::json::parse(
        ReadText(product_ / serie / "stratock" / "meta" / "manifest.json"), nullptr, false);
    return manifest.is_object() ? manifest.value("PackageVersion", "") : "";
  }
  // The files of one source folder ("installed", "pending", ...).
  std::vector<std::string> sourceFiles(const std::string& folder) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(stratock() / "source" / folder, ec)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
  fs::path fontsFolder() const { return root_ / "Windows" / "Fonts"; }
  fs::path desktop() const { return root_ / "Users" / "Public" / "Desktop"; }
  fs::path startMenu() const {
    return root_ / "ProgramData" / "Microsoft" / "Windows" / "Start Menu";
  }

  // ---- the registry

  bool keyExists(const std::string& key, bool use32 = false) {
    std::vector<std::string> args = {"query", key};
    if (use32) args.push_back("/reg:32");
    return runTool("tolvar-reg", args).exitCode == 0;
  }
  // The data of a value ("" names the default value); "<none>" when it does not exist.
  std::string valueOf(const std::string& key, const std::string& name, bool use32 = false) {
    std::vector<std::string> args = {"query", key};
    if (name.empty()) {
      args.push_back("/ve");
    } else {
      args.insert(args.end(), {"/v", name});
    }
    if (use32) args.push_back("/reg:32");
    RunOutcome query = runTool("tolvar-reg", args);
    const std::string shown = name.empty() ? "(Default)" : name;
    for (const auto& line : Lines(query.out)) {
      if (!line.starts_with("    " + shown + " ")) continue;
      std::istringstream fields(line);
      std::string n, type, data;
      fields >> n >> type;
      std::getline(fields >> std::ws, data);
      return data == "(value not set)" ? "<none>" : data;
    }
    return "<none>";
  }

  // ---- the server

  // The package files the server transferred (a HEAD checks a kept file; only a GET
  // transfers one).
  std::vector<std::string> packageTransfers() const {
    std::vector<std::string> paths;
    for (const auto& line : Lines(ReadText(repo_ / "requests.jsonl"))) {
      auto json = nlohmann::json::parse(line, nullptr, false);
      if (json.is_object() && json.value("Method", "") == "GET" &&
          json.value("Path", "").find("/packages/") != std::string::npos) {
        paths.push_back(json.value("Method", "") + " " + json.value("Path", ""));
      }
    }
    return paths;
  }
  // The reports of one kind ("installreport", ...) the server kept.
  std::vector<fs::path> reports(const std::string& kind) const {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(repo_ / "reports", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(kind + "-") && name.ends_with(".json")) found.push_back(entry.path());
    }
    return found;
  }

 private:
  static inline fs::path packages_;
  static inline bool ownsPackages_ = true;
};

}  // namespace tolvar::e2e
