// Stays running for at most two minutes, so that a test can see it in the process list;
// the test ends it.
#include <chrono>
#include <thread>

int main() {
  std::this_thread::sleep_for(std::chrono::minutes(2));
  return 0;
}
