// COM for the Win32 backend: an apartment for the length of one operation, interface pointers
// and strings released by their owners, and HRESULTs as the platform's errors. Internal.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <string>
#include <string_view>
#include <utility>

#include "platform/win32/win32.h"

namespace tolvar::platform::win32 {

// An HRESULT as a system error code: a Win32 error carried in it (HRESULT_FROM_WIN32) gives
// that code, so that "not found" reads as 2 on both backends; any other keeps its value.
inline DWORD CodeOfHresult(HRESULT hr) {
  const auto value = static_cast<uint32_t>(hr);
  if ((value & 0xFFFF0000u) == 0x80070000u) return value & 0xFFFFu;
  return value;
}

inline Error HresultError(HRESULT hr) { return OsError(CodeOfHresult(hr)); }

// COM initialised on the calling thread for one operation (single-threaded apartment, OLE1
// DDE off) and uninitialised at its end. A thread that already joined another apartment keeps
// it: the objects used here work in either.
class ComApartment {
 public:
  ComApartment() {
    HRESULT hr = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    initialized_ = SUCCEEDED(hr);
    status_ = hr == RPC_E_CHANGED_MODE ? S_OK : hr;
  }
  ~ComApartment() {
    if (initialized_) ::CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;

  // S_OK or S_FALSE when COM can be used on this thread.
  HRESULT status() const { return status_; }

 private:
  bool initialized_ = false;
  HRESULT status_ = S_OK;
};

// An interface pointer released when it goes out of scope.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() { reset(); }

  T* get() const { return pointer_; }
  T* operator->() const { return pointer_; }
  explicit operator bool() const { return pointer_ != nullptr; }
  // For out-parameters: releases what is held and gives the slot.
  T** put() {
    reset();
    return &pointer_;
  }
  void** putVoid() { return reinterpret_cast<void**>(put()); }
  void reset() {
    if (pointer_) pointer_->Release();
    pointer_ = nullptr;
  }

 private:
  T* pointer_ = nullptr;
};

// A BSTR freed when it goes out of scope.
class Bstr {
 public:
  Bstr() = default;
  explicit Bstr(std::string_view utf8) {
    std::wstring wide = Wide(utf8);
    value_ = ::SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
  }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ~Bstr() { ::SysFreeString(value_); }

  BSTR get() const { return value_; }
  BSTR* put() {
    ::SysFreeString(value_);
    value_ = nullptr;
    return &value_;
  }
  std::string text() const {
    return value_ ? Narrow(std::wstring_view(value_, ::SysStringLen(value_))) : std::string();
  }

 private:
  BSTR value_ = nullptr;
};

}  // namespace tolvar::platform::win32
