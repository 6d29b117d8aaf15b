// A stand-in for a package's custom script. Usage: script_probe <report file> <exit code>
// [arguments...]. Writes "ARG <argument>" for each argument after the first two and
// "ENV <NAME=value>" for each variable it received to the report file (renamed into place
// when complete, so that a watcher never reads half a report), prints a line to standard
// output and one to standard error, and exits with the given code.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char** argv, char** envp) {
  if (argc < 3) return 64;
  const std::string report = argv[1];
  {
    std::ofstream out(report + ".part", std::ios::binary);
    for (int i = 3; i < argc; ++i) out << "ARG " << argv[i] << '\n';
    for (char** e = envp; *e != nullptr; ++e) out << "ENV " << *e << '\n';
  }
  std::filesystem::rename(report + ".part", report);
  std::puts("probe standard output");
  std::fputs("probe standard error\n", stderr);
  return std::atoi(argv[2]);
}
