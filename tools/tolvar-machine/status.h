// tolvar-machine status: the installed suite at a glance.
#pragma once

namespace tolvar::machine_tool {

// Prints the product folder, its series, where `latest` points, the updater service's state,
// the registered tasks and the shortcuts into `latest`; 0.
int Status();

}  // namespace tolvar::machine_tool
