// Round trips of window messages to a window in another process: the program starts itself
// again as the window's process, then sends to it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "platform/messages.h"
#include "platform/process.h"

namespace tolvar::platform {
namespace {

// Measures messages sent from this process to a window in a second one. StartPeer launches the
// same program with TOLVAR_BENCH_WINDOW_FILE set; in that child the initializer of kServing serves
// the window and exits, so main's benchmarks run only in the parent. The child passes its window
// handle back through the named file. The benchmarks and main share one peer, which main finally
// tells to quit and waits for.
constexpr UINT kMsgEcho = 0x8001;
constexpr UINT kMsgQuit = 0x8003;

// The window's process: writes its handle to the file named by the variable, then serves.
int ServeWindow(const std::string& handleFile) {
  // Set by the window's handler and polled by the loop below; being atomic, it stays valid even if
  // the two run on different threads.
  std::atomic<bool> quit = false;
  auto window = Window::Create([&](const WindowMessage& m) -> LRESULT {
    if (m.message == kMsgQuit) quit = true;
    // Answers with the number of bytes received, which BM_CopyDataRoundTrip compares with what it
    // sent: 45 bytes must give 45.
    if (m.message == kWmCopyData) return static_cast<LRESULT>(m.copyData.size());
    // Adding one proves that the handler saw this very message: BM_SendMessageRoundTrip sends 7
    // and accepts only 8.
    return static_cast<LRESULT>(m.wParam + 1);
  });
  if (!window) return 2;
  {
    // The inner block closes the file before the rename. StartPeer reads as soon as the final name
    // exists, so that name must appear only once the handle is fully written.
    std::ofstream out(handleFile + ".tmp");
    out << FormatWindowHandle((*window)->Handle()) << "\n";
  }
  std::filesystem::rename(handleFile + ".tmp", handleFile);
  // Keeps the window alive until kMsgQuit arrives, but for no more than about 6000 * 50 ms = 5
  // minutes, so a child whose parent died does not stay forever.
  for (int i = 0; i < 6000 && !quit; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return 0;
}

const int kServing = [] {
  const char* file = std::getenv("TOLVAR_BENCH_WINDOW_FILE");
  if (file != nullptr) ExitProcess(static_cast<UINT>(ServeWindow(file)));
  return 0;
}();

struct Peer {
  DWORD pid = 0;
  HWND window = 0;
  // Filled only when StartPeer made the machine folder itself; main deletes the folder only in
  // that case, never one supplied from outside.
  std::string root;
};

// The static local starts the child on the first call, and later calls return the same peer. The
// benchmarks call this before their loops, so process start is not timed.
Peer& StartPeer() {
  static Peer peer = [] {
    Peer p;
    if (std::getenv("TOLVAR_MACHINE_ROOT") == nullptr) {
      p.root = (std::filesystem::temp_directory_path() /
                ("tolvar-bench-" + std::to_string(std::random_device{}()))).string();
      std::filesystem::create_directories(p.root);
      ::setenv("TOLVAR_MACHINE_ROOT", p.root.c_str(), 1);
    }
    // The process id in the name keeps runs that share one machine root from reading each other's
    // handle.
    const std::string file = std::string(std::getenv("TOLVAR_MACHINE_ROOT")) + "/bench-window-" +
                             std::to_string(GetCurrentProcessId());
    ProcessStartInfo info;
    info.executable = *QueryFullProcessImageNameW(*OpenProcess(GetCurrentProcessId()));
    // The child gets an explicit list: the current variables plus the one that makes it serve.
    // That variable is not set in this process, which must go on to run the benchmarks.
    info.environment.emplace();
    for (auto& [k, v] : GetEnvironment()) info.environment->push_back(k + "=" + v);
    info.environment->push_back("TOLVAR_BENCH_WINDOW_FILE=" + file);
    p.pid = *CreateProcessW(info);
    // Waits up to 500 * 10 ms = 5 s for the child to publish its handle.
    for (int i = 0; i < 500 && !std::filesystem::exists(file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(file);
    std::string handle;
    in >> handle;
    p.window = *ParseWindowHandle(handle);
    return p;
  }();
  return peer;
}

void BM_SendMessageRoundTrip(benchmark::State& state) {
  (void)kServing;
  Peer& peer = StartPeer();
  WPARAM i = 0;
  for (auto _ : state) {
    auto result = SendMessageTimeoutW(peer.window, kMsgEcho, i, 0, kSmtoNormal, 5000);
    if (!result || *result != static_cast<LRESULT>(i + 1)) {
      state.SkipWithError("wrong answer");
      break;
    }
    ++i;
  }
}
BENCHMARK(BM_SendMessageRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_CopyDataRoundTrip(benchmark::State& state) {
  Peer& peer = StartPeer();
  std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 0x41);
  // The structure only points at the payload, so the vector must keep its storage for the whole
  // loop.
  COPYDATASTRUCT data{0, static_cast<DWORD>(payload.size()), payload.data()};
  for (auto _ : state) {
    auto result = SendMessageTimeoutW(peer.window, kWmCopyData, 0, reinterpret_cast<LPARAM>(&data),
                                      kSmtoNormal, 5000);
    if (!result || *result != static_cast<LRESULT>(payload.size())) {
      state.SkipWithError("wrong answer");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CopyDataRoundTrip)->Arg(45)->Arg(64 << 10)->Unit(benchmark::kMicrosecond);

// Times the sending alone: a notify message to another process's window returns without waiting
// for the handler, so messages can pile up during the loop.
void BM_SendNotifyMessage(benchmark::State& state) {
  Peer& peer = StartPeer();
  for (auto _ : state) {
    if (!SendNotifyMessageW(peer.window, kMsgEcho, 0, 0)) {
      state.SkipWithError("send failed");
      break;
    }
  }
  // Drain before the next benchmark measures.
  (void)SendMessageTimeoutW(peer.window, kMsgEcho, 0, 0, kSmtoNormal, 30000);
}
BENCHMARK(BM_SendNotifyMessage)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tolvar::platform

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto& peer = tolvar::platform::StartPeer();
  (void)tolvar::platform::SendNotifyMessageW(peer.window, tolvar::platform::kMsgQuit, 0, 0);
  (void)tolvar::platform::WaitForProcess(peer.pid);
  // Runs after the wait for the child, so the folder is not deleted under a process still using
  // it.
  if (!peer.root.empty()) std::filesystem::remove_all(peer.root);
  return 0;
}
