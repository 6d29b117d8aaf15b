// A window in a process of its own for the font tests.
//   module_test_window READY_FILE EVENT_FILE
// Creates a window, then writes READY_FILE; appends one line to EVENT_FILE for each
// WM_FONTCHANGE it receives. Runs until it is ended (at most two minutes).
#include <chrono>
#include <fstream>
#include <thread>

#include "platform/messages.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string events = argv[2];
  auto window = tolvar::platform::Window::Create([&](const tolvar::platform::WindowMessage& m) {
    if (m.message == tolvar::platform::kWmFontChange) std::ofstream(events, std::ios::app) << "font change\n";
    return tolvar::platform::LRESULT{0};
  });
  if (!window) return 1;
  std::ofstream(argv[1]) << "ready\n";
  std::this_thread::sleep_for(std::chrono::minutes(2));
  return 0;
}
