// tolvar-machine boot: what the machine runs when it starts.
#pragma once

namespace tolvar::machine_tool {

// Runs the scheduled tasks triggered at start-up or at logon, waiting for each, then starts
// the automatic services that do not run; prints each with its outcome. 0 when every task
// ended with 0 and every automatic service runs, 2 otherwise.
int Boot();

}  // namespace tolvar::machine_tool
