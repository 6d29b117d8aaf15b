#include "support/test_support.h"

#include <windows.h>
#include <shellapi.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>

#include <cstdio>
#include <random>
#include <vector>
#include <stdexcept>

#include <fmt/format.h>

#include "base/utf16.h"

#include "platform/files.h"
#include "platform/machine.h"

namespace tolvar::testing {

std::string MakeTempFolder(std::string_view prefix) {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // A failed attempt draws a new number, padded to eight hex digits: prefix "t-" and 42 give
    // "t-0000002a".
    std::string folder =
        platform::JoinPath(platform::GetTempPathW(), fmt::format("{}{:08x}", prefix, random()));
    if (platform::CreateDirectoryW(folder)) return folder;
  }
  throw std::runtime_error("cannot make a temporary folder");
}

// Attributes are cleared before deleting because Windows refuses to delete a read-only file. A
// folder that cannot be listed still goes to RemoveAll, and failures are ignored.
void RemoveTree(const std::string& path) {
  auto entries = platform::ReadDirectory(path);
  if (entries) {
    for (const auto& entry : *entries) {
      const std::string child = platform::JoinPath(path, entry.name);
      if (entry.isDirectory) {
        RemoveTree(child);
      } else {
        (void)platform::SetFileAttributesW(child, 0);
      }
    }
  }
  (void)platform::SetFileAttributesW(path, 0);
  (void)platform::RemoveAll(path);
}

namespace {

std::wstring WideOf(std::string_view text) {
  std::u16string wide = Utf8ToUtf16(text);
  return std::wstring(wide.begin(), wide.end());
}

}  // namespace

// The C library keeps its own copy of the environment: _wputenv_s changes both it and the
// process's (an empty value removes the variable there, as Windows knows no empty ones).
void SetEnv(const std::string& name, const std::string& value) {
  ::_wputenv_s(WideOf(name).c_str(), WideOf(value).c_str());
}

void UnsetEnv(const std::string& name) { ::_wputenv_s(WideOf(name).c_str(), L""); }

void SetDebugOutputFile(const std::string& path) {
  (void)platform::SetMachineSetting(platform::MachineRoot(), "debug-output", path);
}

void BinaryStandardStreams() {
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
}

std::string CaptureStandardOutput(const std::function<void()>& work) {
  std::fflush(stdout);
  const std::string folder = MakeTempFolder("tolvar-stdout-");
  const std::string path = platform::JoinPath(folder, "stdout");
  const int saved = ::_dup(1);
  const int file = ::_wopen(reinterpret_cast<const wchar_t*>(Utf8ToUtf16(path).c_str()),
                            _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, 0600);
  // Moving the C runtime's descriptor 1 moves the process's standard output handle too.
  ::_dup2(file, 1);
  ::_close(file);
  work();
  std::fflush(stdout);
  ::_dup2(saved, 1);
  ::_close(saved);
  std::string written;
  if (auto opened = platform::File::Open(path, platform::kOpenReadOnly)) {
    std::vector<uint8_t> buffer(65536);
    while (auto read = opened->Read(buffer)) {
      if (*read == 0) break;
      written.append(reinterpret_cast<const char*>(buffer.data()), *read);
    }
  }
  RemoveTree(folder);
  return written;
}

std::vector<std::string> ProcessArguments() {
  int count = 0;
  wchar_t** words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  for (int i = 1; words != nullptr && i < count; ++i) {
    // The length -1 makes the size count the closing zero: "é" gives 3, so the string gets 2
    // characters.
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, words[i], -1, nullptr, 0, nullptr, nullptr);
    std::string text(size > 0 ? size - 1 : 0, '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, words[i], -1, text.data(), size, nullptr, nullptr);
    arguments.push_back(std::move(text));
  }
  ::LocalFree(words);
  return arguments;
}

bool MachineFactsFollowSetup() { return false; }

// Codes above INT_MAX turn negative: 0xC0000005 becomes -1073741819.
int TerminatedExitCode(platform::UINT code) { return static_cast<int>(code); }

std::string ServiceImagePath(const std::string& binary) { return "\"" + binary + "\" service"; }

platform::DWORD SecondServiceInstanceError() { return platform::kErrorFailedServiceControllerConnect; }

std::optional<std::string> OtherVolumeFolder() {
  // Wine shows the host's root as drive Z:, whose /dev/shm is a file system of its own.
  if (RunningUnderWine() && platform::Stat("Z:\\dev\\shm")) return std::string("Z:\\dev\\shm");
  return std::nullopt;
}

platform::DWORD ReplaceInUseError() { return platform::kErrorAccessDenied; }

// Wine's ntdll exports this function and Windows's does not. GetModuleHandleW adds no reference,
// so nothing has to be released.
bool RunningUnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace tolvar::testing
