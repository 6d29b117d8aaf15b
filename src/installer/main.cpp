/*
 * Hands the platform's argument list to Main and returns its exit code.
 */
#include <string>
#include <vector>

#include "installer/program.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  return tolvar::installer::Main(tolvar::platform::GetCommandLineArguments(argc, argv));
}
