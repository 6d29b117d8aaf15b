// A whole file mapped into the address space. The system reads the file's pages when they
// are touched and writes changed ones back, so a file of any size costs address space and
// page cache, not the process's own memory.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"
#include "platform/files.h"

namespace tolvar::platform {

class MappedFile {
 public:
  // Maps the whole file at `path` for reading (opened as File::Open opens it).
  static Result<MappedFile> OpenForReading(const std::string& path);
  // Creates `path` (replacing a file there; a link at the name is refused) with `size` bytes
  // and maps it for writing. The room is taken on the disk first: a full disk is an error
  // here (112), never a fault when a page is written later. On failure no file is left.
  static Result<MappedFile> Create(const std::string& path, uint64_t size);

  MappedFile() = default;
  MappedFile(MappedFile&&) noexcept;
  MappedFile& operator=(MappedFile&&) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  // Unmaps and closes; changed pages still reach the file, but only Flush makes them durable.
  ~MappedFile();

  const std::string& Path() const { return file_.Path(); }
  uint64_t Size() const { return size_; }
  std::span<const uint8_t> Bytes() const { return {data_, static_cast<size_t>(size_)}; }
  // The view of a created file; empty for a file opened for reading.
  std::span<uint8_t> WritableBytes() {
    return writable_ ? std::span<uint8_t>(data_, static_cast<size_t>(size_)) : std::span<uint8_t>();
  }
  // Writes the changed pages, and the file, to stable storage.
  Status Flush();
  // Unmaps and closes the file. On Windows a mapped file can be neither renamed nor removed,
  // so callers close it before they do either.
  Status Close();

 private:
  void release();

  File file_;
  uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
  bool writable_ = false;
  intptr_t mapping_ = 0;  // the file-mapping object on Windows
};

}  // namespace tolvar::platform
