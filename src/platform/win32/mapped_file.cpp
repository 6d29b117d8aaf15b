// Mapped files on Windows: a file-mapping object and one view of the whole file. A created
// file is extended to its size before it is mapped, so the disk's room is taken while a full
// disk is still an error.
#include <windows.h>

#include <utility>

#include "platform/mapped_file.h"
#include "platform/win32/win32.h"

namespace tolvar::platform {

using win32::LastPathFailure;
using win32::Wide;

namespace {

HANDLE AsHandle(intptr_t value) { return reinterpret_cast<HANDLE>(value); }

}  // namespace

void MappedFile::release() {
  if (data_ != nullptr) ::UnmapViewOfFile(data_);
  if (mapping_ != 0) ::CloseHandle(AsHandle(mapping_));
  data_ = nullptr;
  mapping_ = 0;
  size_ = 0;
  writable_ = false;
}

Result<MappedFile> MappedFile::OpenForReading(const std::string& path) {
  ASSIGN_OR_RETURN(File file, File::Open(path, kOpenReadOnly));
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(AsHandle(file.handle_), &size)) return LastPathFailure("stat", path);
  MappedFile mapped;
  mapped.size_ = static_cast<uint64_t>(size.QuadPart);
  // An empty file cannot be mapped: it is an empty view.
  if (mapped.size_ > 0) {
    HANDLE mapping =
        ::CreateFileMappingW(AsHandle(file.handle_), nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping == nullptr) return LastPathFailure("CreateFileMapping", path);
    mapped.mapping_ = reinterpret_cast<intptr_t>(mapping);
    void* data = ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    if (data == nullptr) return LastPathFailure("MapViewOfFile", path);
    mapped.data_ = static_cast<uint8_t*>(data);
  }
  mapped.file_ = std::move(file);
  return mapped;
}

Result<MappedFile> MappedFile::Create(const std::string& path, uint64_t size) {
  ASSIGN_OR_RETURN(File file,
                   File::Open(path, kOpenReadWrite | kOpenCreate | kOpenTruncate | kOpenNoLink));
  const HANDLE h = AsHandle(file.handle_);
  MappedFile mapped;
  auto fail = [&](const char* op) -> Error {
    Error error = LastPathFailure(op, path);
    mapped.release();
    (void)file.Close();
    ::DeleteFileW(Wide(path).c_str());
    return error;
  };
  mapped.size_ = size;
  mapped.writable_ = true;
  if (size > 0) {
    // Extending the file allocates its clusters (a file is not sparse unless asked): a full
    // disk fails here rather than as an in-page error of a later write.
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(size);
    if (!::SetFilePointerEx(h, end, nullptr, FILE_BEGIN) || !::SetEndOfFile(h)) {
      return fail("SetEndOfFile");
    }
    HANDLE mapping = ::CreateFileMappingW(h, nullptr, PAGE_READWRITE, 0, 0, nullptr);
    if (mapping == nullptr) return fail("CreateFileMapping");
    mapped.mapping_ = reinterpret_cast<intptr_t>(mapping);
    void* data = ::MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0);
    if (data == nullptr) return fail("MapViewOfFile");
    mapped.data_ = static_cast<uint8_t*>(data);
  }
  mapped.file_ = std::move(file);
  return mapped;
}

Status MappedFile::Flush() {
  if (data_ != nullptr && writable_ && !::FlushViewOfFile(data_, 0)) {
    return LastPathFailure("FlushViewOfFile", Path());
  }
  return file_.IsOpen() && writable_ ? file_.Sync() : Ok();
}

}  // namespace tolvar::platform
