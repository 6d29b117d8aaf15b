// What the mapped file is on every backend: moving it and closing it; the backends map,
// flush and unmap.
#include "platform/mapped_file.h"

#include <utility>

namespace tolvar::platform {

MappedFile::MappedFile(MappedFile&& other) noexcept
    : file_(std::move(other.file_)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      writable_(std::exchange(other.writable_, false)),
      mapping_(std::exchange(other.mapping_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    release();
    file_ = std::move(other.file_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    writable_ = std::exchange(other.writable_, false);
    mapping_ = std::exchange(other.mapping_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() { release(); }

Status MappedFile::Close() {
  release();
  return file_.IsOpen() ? file_.Close() : Ok();
}

}  // namespace tolvar::platform
