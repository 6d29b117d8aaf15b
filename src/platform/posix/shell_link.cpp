// Shell links in the Shell Link Binary File Format: header, LinkInfo (volume and local base
// path, in the ANSI form and, when the path needs it, the Unicode form too), StringData in
// UTF-16, and the terminal block. No item ID list is written: LinkInfo names the target.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/machine.h"
#include "platform/posix/process_ipc.h"
#include "platform/shell_link.h"

namespace tolvar::platform {
namespace {

using ipc::OsError;

// Turns a WshShortcut into the bytes of a link and back, mapping machine paths to drive C: on the
// way out and back again on the way in. EncodeShellLink settles the flags first, since they stand
// in the header and tell a reader which blocks follow. DecodeShellLink walks the same order and
// checks bounds as it goes. CreateShortcut loads an existing link or yields an empty one, and
// nothing reaches the disk until Save.
constexpr uint8_t kLinkClsid[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                    0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
constexpr uint32_t kHeaderSize = 0x4C;

// The optional blocks follow the header in a fixed order with no tags of their own, so a set bit
// without its block would shift everything read after it.
enum LinkFlags : uint32_t {
  HasLinkTargetIDList = 0x1,
  HasLinkInfo = 0x2,
  HasName = 0x4,
  HasRelativePath = 0x8,
  HasWorkingDir = 0x10,
  HasArguments = 0x20,
  HasIconLocation = 0x40,
  IsUnicode = 0x80,
};
constexpr uint32_t kVolumeIDAndLocalBasePath = 0x1;
constexpr uint32_t kDriveFixed = 3;
constexpr uint32_t kSwShowNormal = 1;
constexpr uint32_t kAttributeDirectory = 0x10;
constexpr uint32_t kAttributeArchive = 0x20;

// Paths of the machine are stored as paths of drive C:, as the machine's own programs see
// them; anything else is stored as given.
std::string ToStored(const std::string& path) {
  const std::string& root = MachineRoot();
  // The added slash keeps siblings out: with root "/srv/m", "/srv/m/Apps/x" becomes "C:\Apps\x",
  // while "/srv/mx" stays as it is. The root itself becomes "C:\".
  if (path == root || path.rfind(root + "/", 0) == 0) {
    std::string rest = path.substr(root.size());
    for (char& c : rest) c = c == '/' ? '\\' : c;
    return "C:" + (rest.empty() ? std::string("\\") : rest);
  }
  return path;
}

// Reverses ToStored. Both "C:" and "C:\" give the root without a trailing slash; "C:x", which is
// relative to the drive's current folder, and paths on other drives come back unchanged.
std::string FromStored(const std::string& path) {
  if (path.size() >= 2 && (path[0] == 'C' || path[0] == 'c') && path[1] == ':' &&
      (path.size() == 2 || path[2] == '\\')) {
    std::string rest = path.substr(2);
    for (char& c : rest) c = c == '\\' ? '/' : c;
    if (rest == "/") rest.clear();
    return MachineRoot() + rest;
  }
  return path;
}

// Numbers are copied in the host's byte order, so the little-endian format relies on a
// little-endian host. Patch32 overwrites four bytes that must already have been written.
class Writer {
 public:
  void U16(uint16_t v) { Bytes(&v, 2); }
  void U32(uint32_t v) { Bytes(&v, 4); }
  void U64(uint64_t v) { Bytes(&v, 8); }
  void Bytes(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    data.insert(data.end(), b, b + n);
  }
  void Patch32(size_t at, uint32_t v) { std::memcpy(data.data() + at, &v, 4); }
  std::vector<uint8_t> data;
};

// Keeps a reference to the bytes, which must outlive it. A read past the end returns zero, clears
// ok and doesn't move, so a caller can read a group of fields and test ok once. Skip and Seek
// report failure by their result and leave ok alone.
class Reader {
 public:
  explicit Reader(const std::vector<uint8_t>& data) : data_(data) {}
  bool Has(size_t n) const { return pos_ + n <= data_.size(); }
  uint16_t U16() { return Read<uint16_t>(); }
  uint32_t U32() { return Read<uint32_t>(); }
  bool Skip(size_t n) {
    if (!Has(n)) return false;
    pos_ += n;
    return true;
  }
  size_t Pos() const { return pos_; }
  bool Seek(size_t pos) {
    if (pos > data_.size()) return false;
    pos_ = pos;
    return true;
  }
  bool ok = true;

 private:
  template <typename T>
  T Read() {
    T v{};
    if (!Has(sizeof v)) {
      ok = false;
      return v;
    }
    std::memcpy(&v, data_.data() + pos_, sizeof v);
    pos_ += sizeof v;
    return v;
  }
  const std::vector<uint8_t>& data_;
  size_t pos_ = 0;
};

bool IsAscii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Works per UTF-16 unit: "é" gives one "?", a character that needs a surrogate pair gives two.
std::string Ansi(std::string_view text) {
  std::string out;
  for (char16_t u : ipc::Utf8ToUtf16(text)) out.push_back(u < 0x80 ? static_cast<char>(u) : '?');
  return out;
}

// FILETIME: 100 ns units since 1601.
uint64_t FileTime(const timespec& t) {
  constexpr uint64_t kEpochDifference = 116444736000000000ULL;
  // One second and 500 ns after the start of 1970 gives 116444736010000005. For times before 1970
  // the unsigned arithmetic wraps and still yields the right sum: -1 second gives
  // 116444735990000000.
  return kEpochDifference + static_cast<uint64_t>(t.tv_sec) * 10000000ULL +
         static_cast<uint64_t>(t.tv_nsec) / 100;
}

void WriteString(Writer& w, std::string_view text) {
  std::u16string units = ipc::Utf8ToUtf16(text);
  // The prefix counts UTF-16 units, not bytes, and no terminator follows. Count and loop stop at
  // the same 65535 units, otherwise the next string would be read from the wrong place.
  w.U16(static_cast<uint16_t>(std::min<size_t>(units.size(), 0xFFFF)));
  for (size_t i = 0; i < units.size() && i < 0xFFFF; ++i) w.U16(units[i]);
}

// Compares the untranslated machine paths. A link "/m/Desktop/a.lnk" to "/m/Apps/x.exe" gives
// "..\Apps\x.exe", and a target beside the link gives ".\x.exe". An empty result leaves the block
// out.
std::string RelativePath(const std::string& linkPath, const std::string& target) {
  namespace fs = std::filesystem;
  if (target.empty() || target[0] != '/' || linkPath.empty() || linkPath[0] != '/') return {};
  fs::path relative = fs::path(target).lexically_relative(fs::path(linkPath).parent_path());
  if (relative.empty()) return {};
  std::string text = relative.string();
  for (char& c : text) c = c == '/' ? '\\' : c;
  return text.rfind("..", 0) == 0 ? text : ".\\" + text;
}

// A NUL-terminated string at `offset` of the block, in single bytes or UTF-16 units.
std::string StringAt(const std::vector<uint8_t>& data, size_t offset, size_t end, bool unicode) {
  if (unicode) {
    std::u16string units;
    // Stops at the end of the block even without a terminator; a single odd byte left over is
    // ignored. The caller must ensure that end lies within the data.
    for (size_t i = offset; i + 1 < end; i += 2) {
      char16_t u = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
      if (u == 0) break;
      units.push_back(u);
    }
    return ipc::Utf16ToUtf8(units);
  }
  std::u16string units;
  for (size_t i = offset; i < end && data[i] != 0; ++i) units.push_back(data[i]);  // Latin-1
  return ipc::Utf16ToUtf8(units);
}

}  // namespace

std::vector<uint8_t> EncodeShellLink(const WshShortcut& s) {
  const std::string target = ToStored(s.TargetPath);
  const std::string relative = RelativePath(s.FullName, s.TargetPath);
  const std::string workingDir = ToStored(s.WorkingDirectory);
  uint32_t flags = IsUnicode;
  if (!target.empty()) flags |= HasLinkInfo;
  if (!s.Description.empty()) flags |= HasName;
  if (!relative.empty()) flags |= HasRelativePath;
  if (!workingDir.empty()) flags |= HasWorkingDir;
  if (!s.Arguments.empty()) flags |= HasArguments;

  struct stat st{};
  // A target that can't be examined is no error: the link is still written, with zero attributes,
  // times and size.
  const bool targetExists = !s.TargetPath.empty() && ::stat(s.TargetPath.c_str(), &st) == 0;

  Writer w;
  w.U32(kHeaderSize);
  w.Bytes(kLinkClsid, sizeof kLinkClsid);
  w.U32(flags);
  w.U32(targetExists ? (S_ISDIR(st.st_mode) ? kAttributeDirectory : kAttributeArchive) : 0);
  w.U64(targetExists ? FileTime(st.st_ctim) : 0);
  w.U64(targetExists ? FileTime(st.st_atim) : 0);
  w.U64(targetExists ? FileTime(st.st_mtim) : 0);
  // The field holds the low 32 bits only, so a 5 GiB file is recorded as 1073741824.
  w.U32(targetExists && !S_ISDIR(st.st_mode) ? static_cast<uint32_t>(st.st_size) : 0);
  w.U32(0);  // icon index
  w.U32(kSwShowNormal);
  w.U16(0);  // hot key
  w.U16(0);
  w.U32(0);
  w.U32(0);

  if (flags & HasLinkInfo) {
    const bool unicode = !IsAscii(target);
    // Three fields and four offsets make 28 bytes; the two Unicode offsets raise that to 36.
    const uint32_t headerSize = unicode ? 0x24 : 0x1C;
    const size_t start = w.data.size();
    w.U32(0);  // size, patched below
    w.U32(headerSize);
    w.U32(kVolumeIDAndLocalBasePath);
    const size_t offsets = w.data.size();
    for (int i = 0; i < (unicode ? 6 : 4); ++i) w.U32(0);
    // Offsets count from the start of LinkInfo, not of the file. For the target "C:\a.exe" the
    // volume block lies at 28, the path at 28 + 17 = 45, the suffix at 45 + 9 = 54, and the total
    // size is 55.
    auto here = [&] { return static_cast<uint32_t>(w.data.size() - start); };
    w.Patch32(offsets, here());  // VolumeID
    w.U32(0x11);                 // VolumeID size: 16 bytes and an empty label
    w.U32(kDriveFixed);
    // Derived from the machine's root, so links written on one machine carry the same serial
    // number.
    w.U32(static_cast<uint32_t>(ipc::Fnv1a(MachineRoot())));  // serial number
    w.U32(0x10);
    w.Bytes("", 1);
    w.Patch32(offsets + 4, here());  // LocalBasePath
    std::string ansi = Ansi(target);
    w.Bytes(ansi.c_str(), ansi.size() + 1);
    // The slot at offsets + 8 belongs to the network link and stays zero, meaning there is none.
    w.Patch32(offsets + 12, here());  // CommonPathSuffix
    w.Bytes("", 1);
    if (unicode) {
      w.Patch32(offsets + 16, here());
      for (char16_t u : ipc::Utf8ToUtf16(target)) w.U16(u);
      w.U16(0);
      w.Patch32(offsets + 20, here());
      w.U16(0);
    }
    w.Patch32(start, here());
  }
  if (flags & HasName) WriteString(w, s.Description);
  if (flags & HasRelativePath) WriteString(w, relative);
  if (flags & HasWorkingDir) WriteString(w, workingDir);
  if (flags & HasArguments) WriteString(w, s.Arguments);
  w.U32(0);  // terminal block
  return w.data;
}

Status DecodeShellLink(const std::vector<uint8_t>& data, WshShortcut& s) {
  const Error invalid = OsError(kErrorInvalidData);
  Reader r(data);
  // Empty or short data reads as zero and fails the first test. The length test must precede the
  // comparison, which reads the bytes directly.
  if (r.U32() != kHeaderSize || !r.Has(16) || std::memcmp(data.data() + 4, kLinkClsid, 16) != 0) {
    return invalid;
  }
  r.Skip(16);
  const uint32_t flags = r.U32();
  // 24 of the header's 76 bytes have been read; the other 52 hold attributes, times and the like,
  // which aren't used.
  if (!r.Skip(kHeaderSize - 24)) return invalid;
  // Links from other programs may carry this list. It is stepped over, so a link without LinkInfo
  // ends up with an empty target.
  if (flags & HasLinkTargetIDList) {
    uint16_t size = r.U16();
    if (!r.ok || !r.Skip(size)) return invalid;
  }
  std::string target;
  if (flags & HasLinkInfo) {
    const size_t start = r.Pos();
    const uint32_t size = r.U32();
    const uint32_t headerSize = r.U32();
    const uint32_t infoFlags = r.U32();
    r.U32();  // VolumeID
    const uint32_t basePath = r.U32();
    r.U32();  // network link
    const uint32_t suffix = r.U32();
    uint32_t basePathUnicode = 0, suffixUnicode = 0;
    // A shorter header has no such fields, and reading them would take the bytes of the next block
    // for offsets.
    if (headerSize >= 0x24) {
      basePathUnicode = r.U32();
      suffixUnicode = r.U32();
    }
    if (!r.ok || size < headerSize || start + size > data.size()) return invalid;
    const size_t end = start + size;
    auto at = [&](uint32_t offset, bool unicode) {
      // An offset of zero or beyond the block yields an empty string instead of failing the whole
      // link.
      return offset == 0 || offset >= size ? std::string() : StringAt(data, start + offset, end, unicode);
    };
    if (infoFlags & kVolumeIDAndLocalBasePath) {
      // The full path is base plus suffix. The Unicode form is preferred, since the ANSI form may
      // have lost characters to "?".
      target = basePathUnicode != 0 ? at(basePathUnicode, true) + at(suffixUnicode, true)
                                    : at(basePath, false) + at(suffix, false);
    }
    // Jumps by the stated size, whatever was read inside, so unknown extra fields do no harm.
    if (!r.Seek(end)) return invalid;
  }
  const bool unicode = (flags & IsUnicode) != 0;
  auto readString = [&](std::string& out) -> bool {
    uint16_t count = r.U16();
    // A count of 3 means 6 bytes in a Unicode link and 3 in a single-byte one.
    size_t bytes = unicode ? count * 2u : count;
    if (!r.ok || !r.Has(bytes)) return false;
    const size_t offset = r.Pos();
    if (unicode) {
      std::u16string units;
      for (size_t i = 0; i < count; ++i) {
        units.push_back(static_cast<char16_t>(data[offset + 2 * i] | (data[offset + 2 * i + 1] << 8)));
      }
      out = ipc::Utf16ToUtf8(units);
    } else {
      out = StringAt(data, offset, offset + bytes, false);
    }
    r.Skip(bytes);
    return true;
  };
  std::string description, relative, workingDir, arguments;
  if ((flags & HasName) && !readString(description)) return invalid;
  if ((flags & HasRelativePath) && !readString(relative)) return invalid;
  if ((flags & HasWorkingDir) && !readString(workingDir)) return invalid;
  if ((flags & HasArguments) && !readString(arguments)) return invalid;
  // The shortcut is filled in only after everything has parsed, so a failure leaves it untouched.
  // An icon location would come after the arguments and isn't read.
  s.TargetPath = FromStored(target);
  s.Description = description;
  s.WorkingDirectory = FromStored(workingDir);
  s.Arguments = arguments;
  return Ok();
}

Status WshShortcut::Save() const {
  // The temporary file sits beside the link, which keeps the rename within one file system, where
  // it replaces an older link in one step.
  std::vector<uint8_t> bytes = EncodeShellLink(*this);
  // Written aside and renamed: a reader never finds half a link.
  const std::string temporary = FullName + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return Error::PathError("open", temporary, OsError(ipc::WinCodeFromErrno(errno)));
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closed before the test, because buffered bytes may fail to be written only now; the rename
    // must not publish a short file.
    out.close();
    if (!out) return Error::PathError("write", temporary, OsError(kErrorAccessDenied));
  }
  if (::rename(temporary.c_str(), FullName.c_str()) != 0) {
    int err = errno;
    ::unlink(temporary.c_str());
    return Error::LinkError("rename", temporary, FullName, OsError(ipc::WinCodeFromErrno(err)));
  }
  return Ok();
}

Result<WshShortcut> CreateShortcut(const std::string& lnkPath) {
  WshShortcut shortcut(lnkPath);
  std::ifstream in(lnkPath, std::ios::binary);
  if (!in) {
    // A missing file is the normal case for a new link: the caller gets a shortcut with only its
    // path set, fills it in and calls Save.
    if (errno == ENOENT) return shortcut;
    return Error::PathError("open", lnkPath, OsError(ipc::WinCodeFromErrno(errno)));
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Status decoded = DecodeShellLink(bytes, shortcut);
  if (!decoded) return Error::PathError("open", lnkPath, decoded.error());
  return shortcut;
}

}  // namespace tolvar::platform
