// Step texts and user-facing errors in the language chosen at start.
//
// The catalogue is process-wide: InitializeLocalizedTexts fills it once on the main thread
// before any background task starts; afterwards it is only read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"

namespace tolvar::localization {

// Catalogue entries. Unset is the entry of an error made without one.
enum class Localization {
  Unset,
  ContinueQuestion,             // number, text
  InstallerTooOld,              // package format version, supported version (not shown)
  NotEnoughSpaceToFree,         // megabytes missing
  NotEnoughSpace,               //
  ComponentInterrupted,         // component name
  ComponentSystemTooOld,        // component name
  ComponentOtherInstallation,   // component name
  ComponentMissingPermissions,  // component name
  ComponentWrongDateTime,       // component name
  ComponentFatalError,          // component name
  ComponentFatalErrorCode,      // component name, result code as text
  ProgramsToClose,              // any number of program names
  FirewallBlocking,             // host name
  AntivirusBlocking,            //
  LegacyNetworkInstallation,    //
  DownloadCannotContinue,       //
};

// One argument of an entry: a text or an integer.
using Arg = std::variant<std::string, int64_t>;

// The detail payload of an error of kind ErrorKind::Stratock.
struct StratockErrorDetail {
  Localization Localizazion = Localization::Unset;
  std::vector<Arg> Args;
};

// Text of an unset entry, and of every entry before the catalogue is loaded.
inline constexpr std::string_view kUninitializedText =
    "err: stratock error text has not been initialized";

// Loads the step and error texts: "de-ch" German, "en-us" English, anything else French
// (compared exactly).
void InitializeLocalizedTexts(std::string_view locale);

const std::string& DownloadingText();
const std::string& InstallingText();
const std::string& UninstallingText();
const std::string& WaitingText();

// The text of `entry` with `args` in the loaded language.
std::string RenderLocalization(Localization entry, const std::vector<Arg>& args);

Error MakeStratockError(Localization entry, std::vector<Arg> args);

// A user-facing error; its message is the entry's text in the language loaded now.
template <typename... Args>
Error NewStratockError(Localization entry, Args&&... args) {
  std::vector<Arg> list;
  list.reserve(sizeof...(args));
  [[maybe_unused]] auto add = [&list](auto&& value) {
    using V = std::decay_t<decltype(value)>;
    if constexpr (std::is_integral_v<V>) {
      list.emplace_back(static_cast<int64_t>(value));
    } else {
      list.emplace_back(std::string(value));
    }
  };
  (add(std::forward<Args>(args)), ...);
  return MakeStratockError(entry, std::move(list));
}

// The error's text rendered again in the language loaded now (an error keeps its entry and
// arguments; its message was rendered when it was made). Other errors give their message.
std::string StratockErrorText(const Error& error);

bool IsStratockError(const Error& error);
// True for a StratockError of that entry (arguments ignored); false for anything else,
// wrapped StratockErrors included.
bool IsStratockErrorCode(const Error& error, Localization entry);

}  // namespace tolvar::localization
