#include <string>
#include <vector>

#include "installer/program.h"

int main(int argc, char** argv) {
  return tolvar::installer::Main(std::vector<std::string>(argv, argv + argc));
}
