// The --extra-args value, and the combination "[version|release date]-[distribution]-[channel]"
// that its combine-install argument carries into the choice of the package.
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fuzz/targets.h"
#include "installer/install/steps.h"
#include "installer/options/options.h"

namespace tolvar::fuzz {
namespace {

std::vector<std::string_view> Pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (;;) {
    size_t dash = text.find('-');
    pieces.push_back(text.substr(0, dash));
    if (dash == std::string_view::npos) return pieces;
    text.remove_prefix(dash + 1);
  }
}

bool IsPiece(const std::vector<std::string_view>& pieces, std::string_view value) {
  for (std::string_view piece : pieces) {
    if (piece == value) return true;
  }
  return false;
}

}  // namespace

int FuzzCombineInstall(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::ostringstream out;
  const auto extra = options::extractExtraArguments(text, out);
  for (const auto& [name, value] : extra) {
    if (name.find_first_of(";:") != std::string::npos || value.find_first_of(";:") != std::string::npos) {
      Fail(fmt::format("extra argument {}:{} holds a separator", name, value));
    }
  }

  install::Function record;
  record.Opts = options::parseExtraArguments(extra, {});
  if (record.Opts.CombineInstall.empty()) return 0;
  const std::string combination = record.Opts.CombineInstall;
  install::handleCombineInstall(record);

  // Each forced value is one piece of the combination, or the day after a release date.
  const auto pieces = Pieces(combination);
  const options::Options& o = record.Opts;
  if (!o.ForcedChannel.empty() && !IsPiece(pieces, o.ForcedChannel)) Fail("channel is no piece");
  if (!o.ForcedDistribution.empty() && !IsPiece(pieces, o.ForcedDistribution)) {
    Fail("distribution is no piece");
  }
  if (!o.ForcedVersion.empty() && !IsPiece(pieces, o.ForcedVersion)) {
    const bool dayAfterDate = o.ForcedVersion.size() == 8 &&
                              o.ForcedVersion.find_first_not_of("0123456789") == std::string::npos;
    if (!dayAfterDate) Fail(fmt::format("version {} is neither a piece nor a date", o.ForcedVersion));
  }

  // A piece read as a date reads the same when written back in its own layout.
  for (std::string_view piece : pieces) {
    auto [isDate, date] = install::tryParseReleaseDate(piece);
    if (!isDate) continue;
    const std::chrono::year_month_day ymd(date);
    const unsigned d = static_cast<unsigned>(ymd.day()), m = static_cast<unsigned>(ymd.month());
    const int y = static_cast<int>(ymd.year());
    const std::string written = piece.size() == 8 ? fmt::format("{:02d}{:02d}{:04d}", d, m, y)
                                                  : fmt::format("{:02d}.{:02d}.{:04d}", d, m, y);
    if (written != piece) Fail(fmt::format("date {} reads as {}", piece, written));
  }
  return 1;
}

}  // namespace tolvar::fuzz
