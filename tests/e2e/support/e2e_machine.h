// Whole-program test support: a fresh emulated machine, unless a fixture says otherwise with an
// installed product (series S1, the `latest` link, the setup values and a running updater
// stand-in), the real tolvar-server on loopback, and runs of the built programs with this
// machine selected and a time limit. Programs are found below TOLVAR_BUILD_DIR. Everything
// started here is ended in TearDown, also the updater processes that the engine left behind.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tools/server/server_process.h"

extern char** environ;

namespace tolvar::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr const char* kSetupKey = "HKLM\\SOFTWARE\\Norvane\\Tolvar Stratock\\Setup";

inline std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Polls `done` every 50 ms until it holds or `limit` passes.
inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

struct RunOutcome {
  int exitCode = -1;  // -1: killed at the time limit or ended by a signal
  std::string out;
  std::string err;
};

// One owner message as tolvar-owner records it.
struct Message {
  int type = -1;
  bool text = false;
  int64_t value = 0;
  std::string payload;
};

inline std::vector<Message> ReadRecord(const fs::path& path) {
  std::vector<Message> messages;
  for (const auto& line : Lines(ReadText(path))) {
    if (line.empty()) continue;
    auto json = nlohmann::json::parse(line, nullptr, false);
    if (json.is_discarded() || !json.contains("type")) continue;
    Message m;
    m.type = json["type"].get<int>();
    m.text = json.value("form", "") == "text";
    if (m.text) {
      m.payload = json.value("text", "");
    } else {
      m.value = json.value("value", int64_t{0});
    }
    messages.push_back(m);
  }
  return messages;
}

class E2eMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* build = std::getenv("TOLVAR_BUILD_DIR");
    ASSERT_NE(build, nullptr) << "TOLVAR_BUILD_DIR is not set";
    build_ = build;
    for (const auto& program : {setup(), tool("tolvar-machine"), tool("tolvar-reg"),
                                tool("tolvar-owner"), tool("tolvar-server"), updaterBuilt()}) {
      ASSERT_TRUE(fs::exists(program)) << program;
    }

    std::string pattern = (fs::temp_directory_path() / "tolvar-e2e-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    root_ = base_ / "machine";
    repo_ = base_ / "repo";
    fs::create_directories(repo_);

    ASSERT_EQ(runTool("tolvar-machine", {"init", root_.string()}).exitCode, 0);

    product_ = root_ / "Program Files" / "Tolvar";
    if (!installsProduct()) return;
    // The installed product: series S1 holding the updater, and `latest` pointing at it.
    fs::create_directories(product_ / "S1" / "stratock");
    fs::copy_file(updaterBuilt(), product_ / "S1" / "stratock" / "tolvar-update.exe");
    fs::create_directory_symlink("S1", product_ / "latest");
    setValue("InstallDir", product_.string());
    setValue("Language", "DE");

    RunOutcome installed = run(updater().string(), {"install", "start"});
    ASSERT_EQ(installed.exitCode, 0) << installed.err;
    journalMark_ = journalWords().size();
  }

  // Whether SetUp installs the product (a fixture of fresh machines says no).
  virtual bool installsProduct() const { return true; }

  void TearDown() override {
    server_.reset();
    std::error_code ignored;
    fs::remove(switchesFile(), ignored);
    for (pid_t pid : started_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    killMachineProcesses();
    fs::remove_all(base_, ignored);
  }

  // ---- programs

  fs::path setup() const { return fs::path(build_) / "src" / "installer" / "tolvar-setup"; }
  fs::path tool(const std::string& name) const { return fs::path(build_) / "tools" / name / name; }
  fs::path updaterBuilt() const {
    return fs::path(build_) / "tools" / "tolvar-update" / "tolvar-update.exe";
  }
  fs::path updater() const { return product_ / "latest" / "stratock" / "tolvar-update.exe"; }

  // The environment of every program started here: this machine, no proxy (loopback only),
  // and the server variable only when a test sets it.
  std::vector<std::string> environment() const {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      std::string name = entry.substr(0, entry.find('='));
      std::string lower = name;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name == "TOLVAR_MACHINE_ROOT" || name == "NORVANE_STRATOCK_SERVER_HOST" ||
          lower == "http_proxy" || lower == "https_proxy" || lower == "all_proxy") {
        continue;
      }
      env.push_back(entry);
    }
    env.push_back("TOLVAR_MACHINE_ROOT=" + root_.string());
    if (serverHost_) env.push_back("NORVANE_STRATOCK_SERVER_HOST=" + *serverHost_);
    return env;
  }

  // Starts a program in the background with its output in files under the test folder.
  pid_t start(const std::string& program, const std::vector<std::string>& args) {
    const std::string stem = (base_ / ("out-" + std::to_string(++runs_))).string();
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = environment();
    auto pointers = [](std::vector<std::string>& items) {
      std::vector<char*> p;
      for (auto& item : items) p.push_back(item.data());
      p.push_back(nullptr);
      return p;
    };
    auto argvp = pointers(argv);
    auto envp = pointers(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (stem + ".out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (stem + ".err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    int spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argvp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      ADD_FAILURE() << "cannot start " << program;
      return -1;
    }
    started_.push_back(pid);
    outputs_[pid] = stem;
    return pid;
  }

  // Waits for a program started with start(); kills it when the limit passes.
  RunOutcome finish(pid_t pid, std::chrono::milliseconds limit = 30s) {
    RunOutcome outcome;
    if (pid <= 0) return outcome;
    int status = 0;
    bool ended = WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "a program did not end within " << limit.count() << " ms";
    }
    std::erase(started_, pid);
    if (ended && WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
    outcome.out = ReadText(outputs_[pid] + ".out");
    outcome.err = ReadText(outputs_[pid] + ".err");
    return outcome;
  }

  // Kills a program started with start() and reaps it, so that its identifier is gone.
  void end(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::erase(started_, pid);
  }

  RunOutcome run(const std::string& program, const std::vector<std::string>& args,
                 std::chrono::milliseconds limit = 30s) {
    return finish(start(program, args), limit);
  }
  RunOutcome runTool(const std::string& name, const std::vector<std::string>& args) {
    return run(tool(name).string(), args);
  }

  // tolvar-owner recording every message, running the engine with `engineArgs`.
  pid_t startOwned(const std::vector<std::string>& engineArgs) {
    std::vector<std::string> args = {"--owner-name", "tolvar-owner", "--record",
                                     record().string(), "--", setup().string()};
    args.insert(args.end(), engineArgs.begin(), engineArgs.end());
    return start(tool("tolvar-owner").string(), args);
  }
  RunOutcome runOwned(const std::vector<std::string>& engineArgs,
                      std::chrono::milliseconds limit = 30s) {
    return finish(startOwned(engineArgs), limit);
  }
  fs::path record() const { return base_ / "record.jsonl"; }
  std::vector<Message> messages() const { return ReadRecord(record()); }

  // ---- the machine

  void setValue(const std::string& name, const std::string& data) {
    RunOutcome added = runTool("tolvar-reg", {"add", kSetupKey, "/v", name, "/d", data, "/f"});
    ASSERT_EQ(added.exitCode, 0) << added.err;
  }

  // The values of the setup key as tolvar-reg lists them: name -> (type, data).
  std::map<std::string, std::pair<std::string, std::string>> setupValues() {
    std::map<std::string, std::pair<std::string, std::string>> values;
    RunOutcome query = runTool("tolvar-reg", {"query", kSetupKey});
    for (const auto& line : Lines(query.out)) {
      if (!line.starts_with("    ")) continue;
      std::istringstream fields(line);
      std::string name, type, data;
      fields >> name >> type;
      std::getline(fields >> std::ws, data);
      values[name] = {type, data};
    }
    return values;
  }

  fs::path programData() const { return root_ / "ProgramData"; }
  fs::path logFile(const std::string& dateTime) const {
    return programData() / "Norvane" / "Installations" / ("Install " + dateTime + ".log");
  }
  fs::path switchesFile() const { return programData() / "tolvar-update.switches"; }
  void setUpdaterSwitches(const std::string& lines) { std::ofstream(switchesFile()) << lines; }

  // The words the updater stand-in journalled ("stop", "start", "service running", ...).
  std::vector<std::string> journalWords() const {
    std::vector<std::string> words;
    for (const auto& line : Lines(ReadText(programData() / "tolvar-update.journal"))) {
      std::istringstream fields(line);
      std::string time, pid, word;
      fields >> time >> pid;
      std::getline(fields >> std::ws, word);
      if (!word.empty()) words.push_back(word);
    }
    return words;
  }
  // Whether the updater stand-in runs: its last service word is "service running".
  bool updaterRunning() const {
    auto words = journalWords();
    for (auto w = words.rbegin(); w != words.rend(); ++w) {
      if (*w == "service running") return true;
      if (*w == "service stopped") return false;
    }
    return false;
  }

  // What was journalled since the fixture installed and started the updater.
  std::vector<std::string> journalSinceSetUp() const {
    auto words = journalWords();
    return {words.begin() + static_cast<ptrdiff_t>(std::min(journalMark_, words.size())), words.end()};
  }

  // ---- the server

  // Starts tolvar-server on the repository (port 0: a free one); its URL, or "" on failure.
  std::string startServer(int port = 0) {
    server_ = std::make_unique<testing::ServerProcess>(repo_.string(), port, 120);
    EXPECT_NE(server_->port(), 0) << server_->firstLine();
    return server_->port() ? server_->url() : "";
  }
  void setServerHost(const std::string& url) { serverHost_ = url; }

  std::vector<fs::path> crashReportLogs() const {
    std::vector<fs::path> logs;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(repo_ / "reports", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("crashreport-") && name.ends_with(".log")) logs.push_back(entry.path());
    }
    return logs;
  }

  fs::path base_;
  fs::path root_;
  fs::path repo_;
  fs::path product_;

 private:
  // Ends every process whose program lies inside this machine (the updater service, an
  // updater run the engine left hanging).
  void killMachineProcesses() const {
    // Without a machine (SetUp failed early) the prefix would be "/": every process.
    if (root_.empty()) return;
    std::error_code ec;
    const std::string prefix = root_.string() + "/";
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code linkError;
      fs::path exe = fs::read_symlink(entry.path() / "exe", linkError);
      if (!linkError && exe.string().starts_with(prefix)) ::kill(std::stoi(name), SIGKILL);
    }
  }

  std::string build_;
  std::unique_ptr<testing::ServerProcess> server_;
  std::optional<std::string> serverHost_;
  std::vector<pid_t> started_;
  std::map<pid_t, std::string> outputs_;
  size_t journalMark_ = 0;
  int runs_ = 0;
};

}  // namespace tolvar::e2e
