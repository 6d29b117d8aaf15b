// Mapped files on the emulated machine: mmap over a file opened with the machine's rules
// (attributes, running programs), its room taken with posix_fallocate before any page is
// written.
#include "platform/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/posix/files_internal.h"

namespace tolvar::platform {

using posix::PathErrno;

void MappedFile::release() {
  if (data_ != nullptr) ::munmap(data_, static_cast<size_t>(size_));
  data_ = nullptr;
  size_ = 0;
  writable_ = false;
}

Result<MappedFile> MappedFile::OpenForReading(const std::string& path) {
  ASSIGN_OR_RETURN(File file, File::Open(path, kOpenReadOnly));
  const int fd = static_cast<int>(file.handle_);
  struct stat st;
  if (::fstat(fd, &st) != 0) return PathErrno("stat", path, errno);
  MappedFile mapped;
  mapped.size_ = static_cast<uint64_t>(st.st_size);
  if (mapped.size_ > 0) {
    void* data = ::mmap(nullptr, static_cast<size_t>(mapped.size_), PROT_READ, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) return PathErrno("mmap", path, errno);
    mapped.data_ = static_cast<uint8_t*>(data);
  }
  mapped.file_ = std::move(file);
  return mapped;
}

Result<MappedFile> MappedFile::Create(const std::string& path, uint64_t size) {
  ASSIGN_OR_RETURN(
      File file,
      File::Open(path, kOpenReadWrite | kOpenCreate | kOpenTruncate | kOpenNoLink, 0644));
  const int fd = static_cast<int>(file.handle_);
  auto fail = [&](const char* op, int err) -> Error {
    (void)file.Close();
    ::unlink(path.c_str());
    return PathErrno(op, path, err);
  };
  MappedFile mapped;
  mapped.size_ = size;
  mapped.writable_ = true;
  if (size > 0) {
    // A page written through the mapping onto a full disk would end the process (SIGBUS):
    // the blocks are taken now, while a full disk is still an error.
    if (int err = ::posix_fallocate(fd, 0, static_cast<off_t>(size)); err != 0) {
      return fail("fallocate", err);
    }
    void* data =
        ::mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) return fail("mmap", errno);
    mapped.data_ = static_cast<uint8_t*>(data);
  }
  mapped.file_ = std::move(file);
  return mapped;
}

Status MappedFile::Flush() {
  if (data_ != nullptr && writable_ && ::msync(data_, static_cast<size_t>(size_), MS_SYNC) != 0) {
    return PathErrno("msync", Path(), errno);
  }
  return file_.IsOpen() && writable_ ? file_.Sync() : Ok();
}

}  // namespace tolvar::platform
