// What tolvar-owner shows: the state built from the engine's messages, drawn either as a
// block redrawn in place on a terminal or as one plain line per event otherwise.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "installer/interop/owner_messages.h"

namespace tolvar::owner {

struct OwnerState {
  std::optional<int> percent;
  std::string step;
  std::optional<int64_t> network;
  std::string errorState;
  int cancellable = 1;  // the engine may be ended until it says otherwise
  std::string question;
  std::optional<interop::OwnerMessage> result;
};

// Applies one message to the state.
void Apply(OwnerState& state, const interop::OwnerMessage& message);

// "success", "success, a restart is required", "cancelled" or "failed: TEXT".
std::string DescribeResult(const interop::OwnerMessage& result);
// The exit code of tolvar-owner for a result: 0, 1, 2 or 3.
int ResultExitCode(const interop::OwnerMessage& result);

class View {
 public:
  // `live`: redraw a status block in place (a terminal); otherwise print plain lines.
  View(std::FILE* out, bool live, int columns);

  // A message arrived and has been applied to `state`.
  void OnMessage(const OwnerState& state, const interop::OwnerMessage& message);
  // A line that stays (a notice, the result); on a terminal it goes above the block.
  void Notice(const OwnerState& state, const std::string& line);
  // Leaves the block as it stands; later output goes below it.
  void Finish(const OwnerState& state);

 private:
  void Redraw(const OwnerState& state);
  void Erase();
  std::string Fit(const std::string& line) const;

  std::FILE* out_;
  bool live_;
  int columns_;
  int drawnLines_ = 0;
};

}  // namespace tolvar::owner
