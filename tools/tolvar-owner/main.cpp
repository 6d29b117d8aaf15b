// tolvar-owner: an owner window in a terminal. Starts the engine with this window as its
// owner, shows what the engine reports, lets Ctrl-C end the run while the engine says it
// may be cancelled, and exits with a code that tells the outcome.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "installer/interop/owner_messages.h"
#include "owner_view.h"
#include "platform/files.h"
#include "platform/messages.h"
#include "platform/process.h"
#include "terminal.h"

namespace tolvar::owner {
namespace {

// Also what a success with a restart required gives, so a script cannot tell the two apart by the
// code alone; the text on stderr does.
constexpr int kExitUsage = 1;
// The same number ResultExitCode gives for a cancelled result, so a run ended here by Ctrl-C and a
// cancellation reported by the engine look alike to the caller. ResultExitCode writes its numbers
// out, so a change here has to be made there too.
constexpr int kExitCancelled = 3;
// Also returned when the owner message, the window or the program could not be set up.
constexpr int kExitNoResult = 4;

constexpr const char* kUsage =
    "Usage: tolvar-owner [options] -- PROGRAM [ARGS...]\n"
    "\n"
    "Opens an owner window, starts PROGRAM with ARGS followed by --owner HANDLE --pid PID,\n"
    "and shows what the program reports: progress, step, network state, error state,\n"
    "whether the run may be cancelled now, a question, and the result. Ctrl-C ends the\n"
    "program while it may be cancelled.\n"
    "\n"
    "Options:\n"
    "  --owner-name NAME  the name under which the program watches its owner, passed as\n"
    "                     --ownerName NAME (default: tolvar-owner, this program's name;\n"
    "                     an empty NAME passes nothing, and the setup engine then expects\n"
    "                     an owner named like \"setup\")\n"
    "  --record FILE      write every message received as one JSON line to FILE\n"
    "  --help             show this help\n"
    "\n"
    "Exit codes: 0 success, 1 success with a restart required, 2 failure, 3 cancelled,\n"
    "4 the program ended without a result; 1 also for bad arguments.\n";

struct Arguments {
  // The engine ends when its owner's executable name does not contain this name.
  std::string ownerName = "tolvar-owner";
  // Empty means no recording.
  std::string recordPath;
  // The program first, then its own arguments. ParseArguments never hands back an empty list,
  // which Run relies on when it takes front().
  std::vector<std::string> command;
};

// nullopt after printing the usage; `exitCode` says with which code to leave.
std::optional<Arguments> ParseArguments(const std::vector<std::string>& argv, int& exitCode) {
  const size_t argc = argv.size();
  Arguments args;
  // Help goes to stdout with code 0, anything else to stderr. It returns nullopt so that a caller
  // can leave with a single return statement.
  auto usage = [&](int code, const std::string& problem) -> std::optional<Arguments> {
    if (!problem.empty()) fmt::print(stderr, "tolvar-owner: {}\n", problem);
    fmt::print(code == 0 ? stdout : stderr, "{}", kUsage);
    exitCode = code;
    return std::nullopt;
  };
  // Shared by both loops: the first stops at the program's position and the second collects from
  // there. With `--record r.jsonl -- setup -x`, "--" is argument 3, i moves on to 4 and the
  // command becomes {setup, -x}.
  size_t i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "--help" || arg == "-h") return usage(0, "");
    if (arg == "--owner-name" || arg == "--record") {
      if (i + 1 >= argc) return usage(kExitUsage, arg + " needs a value");
      (arg == "--record" ? args.recordPath : args.ownerName) = argv[++i];
      continue;
    }
    // Tested only before the program is found; after "--" even a name that starts with a dash is
    // taken as the program.
    if (arg.starts_with("-")) return usage(kExitUsage, "unknown option " + arg);
    break;  // the program, without "--"
  }
  for (; i < argc; ++i) args.command.emplace_back(argv[i]);
  if (args.command.empty()) return usage(kExitUsage, "no program to start");
  return args;
}

// What the window, the Ctrl-C watcher and the process waiter hand to the main loop.
struct Event {
  // Decides which fields count: `message` for Message, `problem` for Malformed, `exitCode` for
  // EngineEnded, none of them for Interrupt.
  enum class Kind { Message, Malformed, Interrupt, EngineEnded } kind;
  interop::OwnerMessage message;
  std::string problem;
  int exitCode = 0;
  // Taken when the event is made, so a record shows when a message arrived and not when the main
  // loop got round to it.
  std::chrono::system_clock::time_point time = std::chrono::system_clock::now();
};

// Several threads push and the main loop alone pops. Since the events are handled on that one
// thread, the state, the view and the recorder need no locks of their own.
class EventQueue {
 public:
  void Push(Event event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    }
    // Outside the lock, so that the woken thread does not run straight into a mutex that is still
    // held.
    ready_.notify_one();
  }
  Event Pop() {
    std::unique_lock lock(mutex_);
    // The predicate covers both spurious wakeups and events pushed before the wait began.
    ready_.wait(lock, [&] { return !events_.empty(); });
    Event event = std::move(events_.front());
    events_.pop_front();
    return event;
  }
  // Never waits; it serves to empty the queue once the engine has ended.
  std::optional<Event> TryPop() {
    std::lock_guard lock(mutex_);
    if (events_.empty()) return std::nullopt;
    Event event = std::move(events_.front());
    events_.pop_front();
    return event;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Event> events_;
};

// UTC with milliseconds: "2026-12-15T07:44:51.123Z".
std::string IsoTime(std::chrono::system_clock::time_point time) {
  // Whole seconds keep %S free of a fraction, and floor keeps the remainder within 0 to 999. 7 ms
  // past the second is printed as ".007".
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time - seconds).count();
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", seconds, ms);
}

// Until Open has succeeded, Write does nothing, so the main loop calls it whether or not a record
// was asked for.
class Recorder {
 public:
  bool Open(const std::string& path) {
    auto file = platform::File::Open(path, platform::kOpenWriteOnly | platform::kOpenCreate |
                                               platform::kOpenTruncate);
    if (!file) return false;
    file_ = std::move(*file);
    return true;
  }
  void Write(const Event& event) {
    if (!file_.IsOpen()) return;
    // This JSON type sorts its keys by name, so the order of the assignments below does not show
    // in the file.
    nlohmann::json line;
    line["time"] = IsoTime(event.time);
    if (event.kind == Event::Kind::Malformed) {
      line["form"] = "malformed";
      line["error"] = event.problem;
    } else {
      const interop::OwnerMessage& m = event.message;
      line["type"] = m.type;
      line["name"] = interop::MessageTypeName(m.type);
      if (m.form == interop::MessageForm::Value) {
        line["form"] = "value";
        line["value"] = m.value;
      } else {
        line["form"] = "text";
        line["text"] = m.text;
        line["cbData"] = m.cbData;
      }
    }
    // One write per line, unbuffered: people and tests read the file while the run goes on.
    (void)file_.Write(line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  }

 private:
  platform::File file_;
};

// The order matters: Ctrl-C is blocked before threads exist, the window is there before the
// program that gets its handle, and the watchers start once the pid is known. After that the
// events are handled here until the engine's end arrives.
int Run(const Arguments& args) {
  BlockInterrupt();  // before any thread, so that only the watcher below takes Ctrl-C

  Recorder recorder;
  // Opened before the program starts, so a path that cannot be written stops the run before
  // anything has happened.
  if (!args.recordPath.empty() && !recorder.Open(args.recordPath)) {
    fmt::print(stderr, "tolvar-owner: cannot write {}\n", args.recordPath);
    return kExitUsage;
  }
  auto registered = platform::RegisterWindowMessageW(interop::kOwnerMessageName);
  if (!registered) {
    fmt::print(stderr, "tolvar-owner: cannot register the owner message: {}\n",
               registered.error());
    return kExitNoResult;
  }
  const platform::UINT messageId = *registered;

  // Shared with threads that outlive this function (the process leaves with _Exit).
  EventQueue& queue = *new EventQueue;
  // Decodes and queues, and leaves state and view alone, because those belong to the main loop.
  auto window = platform::Window::Create([&queue, messageId](const platform::WindowMessage& m) {
    // System broadcasts (a font change, ...) reach every top-level window; like any window
    // we leave them to the default handling instead of reporting them.
    if (m.message != messageId && m.message != platform::kWmCopyData) return platform::LRESULT{0};
    auto decoded = interop::DecodeOwnerMessage(m, messageId);
    Event event{decoded ? Event::Kind::Message : Event::Kind::Malformed, {}, {}};
    if (decoded) {
      // Moves the message out but leaves `decoded` holding a value, so the return below still
      // answers 1. A malformed message is answered with 0.
      event.message = std::move(*decoded);
    } else {
      event.problem = decoded.error().message();
    }
    queue.Push(std::move(event));
    return platform::LRESULT{decoded ? 1 : 0};
  });
  if (!window) {
    fmt::print(stderr, "tolvar-owner: cannot create the owner window: {}\n", window.error());
    return kExitNoResult;
  }

  platform::ProcessStartInfo start;
  start.executable = args.command.front();
  start.arguments.assign(args.command.begin() + 1, args.command.end());
  // Added after the user's arguments, so the program sees ARGS --owner HANDLE --pid PID and then
  // --ownerName NAME.
  start.arguments.insert(start.arguments.end(),
                         {"--owner", platform::FormatWindowHandle((*window)->Handle()), "--pid",
                          std::to_string(platform::GetCurrentProcessId())});
  if (!args.ownerName.empty()) start.arguments.insert(start.arguments.end(), {"--ownerName", args.ownerName});

  // The lambda limits the guard to the process creation. It must be gone before the watcher waits,
  // or this process would itself go on ignoring Ctrl-C.
  Result<platform::DWORD> started = [&] {
    ChildrenIgnoreInterrupt ignore;
    return platform::CreateProcessW(start);
  }();
  if (!started) {
    fmt::print(stderr, "tolvar-owner: cannot start {}: {}\n", start.executable, started.error());
    return kExitNoResult;
  }
  const platform::DWORD engine = *started;

  // Turns the blocking wait into an event. A failed wait is reported as -1, since the main loop
  // ends only on EngineEnded and would otherwise hang.
  std::thread([&queue, engine] {
    auto code = platform::WaitForProcess(engine);
    queue.Push(Event{Event::Kind::EngineEnded, {}, {}, code ? *code : -1});
  }).detach();
  // Loops because a Ctrl-C may be refused and typed again later.
  std::thread([&queue] {
    for (;;) {
      WaitForInterrupt();
      queue.Push(Event{Event::Kind::Interrupt, {}, {}});
    }
  }).detach();

  // With stdout redirected to a file or pipe the view prints plain lines, and the width is not
  // needed.
  const bool live = IsTerminal(stdout);
  View view(stdout, live, live ? TerminalColumns(stdout) : 0);
  fmt::print("Owner window {}: started {} (pid {})\n",
             platform::FormatWindowHandle((*window)->Handle()), start.executable, engine);
  std::fflush(stdout);
  OwnerState state;
  bool cancelledHere = false;
  std::optional<int> engineExit;

  auto handle = [&](const Event& event) {
    switch (event.kind) {
      case Event::Kind::Message:
        recorder.Write(event);
        Apply(state, event.message);
        view.OnMessage(state, event.message);
        break;
      case Event::Kind::Malformed:
        recorder.Write(event);
        view.Notice(state, "Ignored a malformed message: " + event.problem);
        break;
      case Event::Kind::Interrupt:
        // A second Ctrl-C, or one drained from the queue after the end, must not reach
        // TerminateProcess: the pid may belong to another process by then.
        if (cancelledHere || engineExit) break;
        // The state starts as cancellable, so Ctrl-C also works before the engine has said
        // anything about it.
        if (state.cancellable != 0) {
          auto ended = platform::TerminateProcess(engine, 1);
          if (ended) {
            // Set only on success, so that a failed attempt can be repeated. The loop still runs
            // on until the waiter reports the end.
            cancelledHere = true;
            view.Notice(state, "Ctrl-C: cancelling, the setup engine has been ended.");
          } else {
            view.Notice(state, fmt::format("Ctrl-C: could not end the setup engine: {}",
                                           ended.error()));
          }
        } else {
          view.Notice(state, "Ctrl-C: the run cannot be cancelled now; it goes on.");
        }
        break;
      case Event::Kind::EngineEnded:
        engineExit = event.exitCode;
        break;
    }
  };
  while (!engineExit) handle(queue.Pop());
  // Messages the window took before the engine's end was seen.
  while (auto event = queue.TryPop()) handle(*event);
  view.Finish(state);

  // Comes before the result: once the engine was ended from here, a result that had already
  // arrived no longer decides the exit code.
  if (cancelledHere) {
    fmt::print("Result: cancelled\n");
    return kExitCancelled;
  }
  if (state.result) {
    fmt::print("Result: {}\n", DescribeResult(*state.result));
    return ResultExitCode(*state.result);
  }
  fmt::print("The setup engine ended with exit code {} without a result.\n", *engineExit);
  // This 3 is the engine's own exit code and has nothing to do with kExitCancelled.
  if (*engineExit == 3) {
    // The engine ends so when its owner's process does not carry the expected name
    // ("setup" unless --ownerName says otherwise).
    fmt::print("It ends so when it takes its owner for gone: check --owner-name.\n");
  }
  return kExitNoResult;
}

}  // namespace
}  // namespace tolvar::owner

int main(int argc, char** argv) {
  int exitCode = 0;
  auto args = tolvar::owner::ParseArguments(tolvar::platform::GetCommandLineArguments(argc, argv), exitCode);
  if (!args) return exitCode;
  const int code = tolvar::owner::Run(*args);
  // _Exit does not flush the C streams, so the last lines would be lost when stdout is a file or a
  // pipe.
  std::fflush(stdout);
  // The window thread and the watchers are still running: leave without unwinding them.
  std::_Exit(code);
}
