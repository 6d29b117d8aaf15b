// Whether a file is the executable image of a live process of this machine: Windows refuses
// to delete, replace or overwrite such a file (access denied). Internal to the POSIX layer.
#pragma once

#include <sys/types.h>

namespace tolvar::platform::posix {

// Whether the file with this device and inode number is the image of a live process that
// this machine sees (its own or the host's). Looking at every process for each file would
// make removing a large folder slow: the answer comes from a table of the processes' images
// that is reused for a short while (or for a whole RunningImagesScope). A hit is checked
// again against the live process, so a program that has ended never blocks a file; a program
// started by another process less than a moment ago may be missed.
bool IsRunningImage(dev_t device, ino_t inode);

// Within its lifetime, this thread's checks use one table of the processes' images, taken
// when first needed (the removal of a folder tree).
class RunningImagesScope {
 public:
  RunningImagesScope();
  ~RunningImagesScope();
  RunningImagesScope(const RunningImagesScope&) = delete;
  RunningImagesScope& operator=(const RunningImagesScope&) = delete;

 private:
  bool owner_ = false;
};

// Forgets the table (this process has just started a program).
void ForgetRunningImages();

}  // namespace tolvar::platform::posix
