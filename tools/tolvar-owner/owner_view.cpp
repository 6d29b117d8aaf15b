/*
 * Turns the engine's messages into a state and shows it in one of two ways. Apply folds a message
 * into OwnerState; View then prints either the message as a plain line or, on a terminal, the
 * whole state as a block. For the block, Block builds the lines, Fit cuts them to one row and
 * Redraw puts them over the previous ones, climbing as many rows as drawnLines_ says. That count
 * holds only while nothing else writes to the terminal in between, so notices go through View, and
 * Finish comes before other output.
 */
#include "owner_view.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace tolvar::owner {

using interop::MessageForm;
using interop::OwnerMessage;

// A later message replaces what an earlier one of its type set, and types not listed leave the
// state as it was.
void Apply(OwnerState& state, const OwnerMessage& message) {
  switch (message.type) {
    // Stored as received; Block limits it to 0..100 when drawing.
    case interop::kProgress: state.percent = static_cast<int>(message.value); break;
    case interop::kStep: state.step = message.text; break;
    case interop::kNetworkState: state.network = message.value; break;
    case interop::kResult: state.result = message; break;
    case interop::kErrorState: state.errorState = message.text; break;
    case interop::kQuestionContinue: state.question = message.text; break;
    case interop::kCancellableState: state.cancellable = message.value != 0 ? 1 : 0; break;
    default: break;
  }
}

std::string DescribeResult(const OwnerMessage& result) {
  // A result that comes as text is a failure, and the text is its reason.
  if (result.form == MessageForm::Text) return "failed: " + result.text;
  switch (result.value) {
    case interop::kResultSuccess: return "success";
    case interop::kResultRestartRequired: return "success, a restart is required";
    case interop::kResultCancelled: return "cancelled";
    default: return fmt::format("failed (result code {})", result.value);
  }
}

// Sorts the cases just as DescribeResult does; a new result value needs a line in both.
int ResultExitCode(const OwnerMessage& result) {
  if (result.form == MessageForm::Text) return 2;
  switch (result.value) {
    case interop::kResultSuccess: return 0;
    case interop::kResultRestartRequired: return 1;
    case interop::kResultCancelled: return 3;
    default: return 2;
  }
}

namespace {

std::string NetworkText(const std::optional<int64_t>& network) {
  // Nothing has been reported yet, which is not the same as the value 0.
  if (!network) return "-";
  if (*network == 0) return "connected";
  if (*network == 1) return "disconnected";
  return fmt::format("state {}", *network);
}

std::string PlainLine(const OwnerMessage& message) {
  switch (message.type) {
    case interop::kProgress: return fmt::format("progress {}%", message.value);
    case interop::kStep: return "step: " + message.text;
    case interop::kNetworkState: return "network: " + NetworkText(message.value);
    case interop::kResult: return "result: " + DescribeResult(message);
    case interop::kErrorState:
      return message.text.empty() ? "error state: cleared" : "error state: " + message.text;
    case interop::kQuestionContinue: return "question: " + message.text;
    case interop::kCancellableState:
      return message.value != 0 ? "cancellable: yes" : "cancellable: no";
    default: return fmt::format("{}: {}", interop::MessageTypeName(message.type), message.value);
  }
}

constexpr int kBarWidth = 40;

std::vector<std::string> Block(const OwnerState& state) {
  // The limits also protect the bar: a negative count turned into a string length would be
  // enormous.
  const int percent = std::clamp(state.percent.value_or(0), 0, 100);
  // Multiplied first, because percent / 100 is 0 in whole numbers below 100. 55% gives 55 * 40 /
  // 100 = 22 '#' and 18 '-'.
  const int filled = percent * kBarWidth / 100;
  std::vector<std::string> lines;
  lines.push_back(fmt::format("[{}{}] {:>3}%", std::string(filled, '#'),
                              std::string(kBarWidth - filled, '-'), percent));
  lines.push_back("Step:     " + (state.step.empty() ? std::string("-") : state.step));
  lines.push_back("Network:  " + NetworkText(state.network));
  lines.push_back("Problem:  " + (state.errorState.empty() ? std::string("none")
                                                           : state.errorState));
  lines.push_back(state.cancellable != 0 ? "Cancel:   possible (Ctrl-C)"
                                         : "Cancel:   not possible now");
  return lines;
}

}  // namespace

View::View(std::FILE* out, bool live, int columns) : out_(out), live_(live), columns_(columns) {}

std::string View::Fit(const std::string& line) const {
  // One terminal row per line, or the cursor moves of the redraw go wrong. Line breaks
  // inside a text are shown as blanks; the width counts code points, close enough here.
  std::string flat = line;
  std::replace_if(flat.begin(), flat.end(), [](char c) { return c == '\n' || c == '\r' || c == '\t'; }, ' ');
  // One column is left free so that the terminal does not wrap: 80 columns allow 79 code points.
  const size_t limit = columns_ > 1 ? static_cast<size_t>(columns_ - 1) : 79;
  size_t points = 0;
  for (size_t i = 0; i < flat.size(); ++i) {
    // UTF-8 continuation bytes (10xxxxxx) do not count, so the cut falls before a lead byte and
    // never inside a character.
    if ((static_cast<unsigned char>(flat[i]) & 0xC0) == 0x80) continue;
    if (++points > limit) return flat.substr(0, i);
  }
  return flat;
}

void View::Erase() {
  // Moves up to the first row of the block and clears from there to the end of the screen. Skipped
  // for 0 rows, since terminals read a count of 0 as 1.
  if (drawnLines_ > 0) fmt::print(out_, "\x1b[{}F\x1b[J", drawnLines_);
  drawnLines_ = 0;
}

void View::Redraw(const OwnerState& state) {
  Erase();
  for (const std::string& line : Block(state)) {
    fmt::print(out_, "\x1b[2K{}\n", Fit(line));
    ++drawnLines_;
  }
  std::fflush(out_);
}

void View::OnMessage(const OwnerState& state, const OwnerMessage& message) {
  if (!live_) {
    fmt::print(out_, "{}\n", PlainLine(message));
    std::fflush(out_);
    return;
  }
  // The block has no line for the question, so it is shown as a notice that stays.
  if (message.type == interop::kQuestionContinue) {
    Notice(state, "Question: " + message.text);
    return;
  }
  Redraw(state);
}

void View::Notice(const OwnerState& state, const std::string& line) {
  if (!live_) {
    fmt::print(out_, "{}\n", line);
    std::fflush(out_);
    return;
  }
  // The block goes first: the notice then takes its top row and the new block follows below.
  Erase();
  fmt::print(out_, "{}\n", line);
  Redraw(state);
}

void View::Finish(const OwnerState& state) {
  if (live_) Redraw(state);
  // Forgets the block, so that a later Erase cannot remove it.
  drawnLines_ = 0;
}

}  // namespace tolvar::owner
