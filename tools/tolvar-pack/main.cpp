// tolvar-pack: builds the suite's packages and publishes the external image tool into a
// package repository that tolvar-server serves (see --help).
#include <zstd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/deployment/delta/delta.h"
#include "common/model/json_fields.h"
#include "common/model/model.h"
#include "common/release/release.h"
#include "common/utils/checksums.h"
#include "common/utils/versions.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/unicode.h"
#include "signing.h"

namespace {

namespace fs = std::filesystem;
namespace platform = tolvar::platform;
using Json = nlohmann::ordered_json;
using tolvar::Error;
using tolvar::Result;

// Shown whole by --help and when no command is given, and appended to several messages about wrong
// arguments. The defaults it names (channel public, distribution master, level 3, tool
// wimlib-imagex) are written again as fallbacks in the Options::Get calls of the commands, so a
// changed default has to be changed in both places.
constexpr const char* kUsage = R"(usage:
  tolvar-pack package --source FOLDER --version V (--repo DIR | --output FILE.wim.zst)
                      [--channel public] [--distribution master] [--release-date YYYYMMDD]
                      [--name NAME] [--checksum sha256|md5] [--encrypt] [--level N]
                      [--wimlib PATH] [--no-unix-data] [SIGNING]
  tolvar-pack delta --repo DIR --from A --to B [--channel public] [--distribution master]
                    [--level N] [--checksum sha256|md5] [--encrypt] [SIGNING]
  tolvar-pack tool --repo DIR [--name wimlib-imagex] [--binary PATH] [--version V]
                   [--file-name NAME] [--checksum sha256|md5] [--redirects N] [SIGNING]
  tolvar-pack keygen --output KEYFILE
  tolvar-pack sign --repo DIR --key KEYFILE (--version V [--channel public]
                   [--distribution master] | --tool NAME) [--serial N] [--expires TIME]
  tolvar-pack --help
  SIGNING = --sign KEYFILE [--serial N] [--expires TIME]

package  builds a package from FOLDER, laid out like a series (it must hold
         stratock/meta/install.json, stratock/meta/manifest.json and
         stratock/tolvar-update.exe): the manifest's PackageVersion, ReleaseDate and
         distribution name are set, SizeOnDisk (when 0) and Modules (when absent) filled in;
         the image is captured with wimlib-imagex (uncompressed, program modes kept) and
         compressed with zstd into DIR/packages/NAME.wim.zst (NAME defaults to
         tolvar-suite-DISTRIBUTION-CHANNEL-V). With --encrypt the scrambled copy NAME.wim.zst.enc
         (XOR with the plain digest as key) is written too and the file is offered scrambled.
         With --no-unix-data the image carries no UNIX data (no file modes), as an image
         made on Windows.
         The package is added to DIR/catalogue.json (replacing one of the same version,
         channel and distribution; newest version first). The source folder is not changed.
delta    makes the delta package from package A to package B of DIR (each named by its
         package name or by its version in the channel and distribution): the image of B
         compressed with the image of A as its reference (zstd level N, default 3),
         DIR/packages/A@B@delta.hpatch.zst, entered in the catalogue's "Deltas" with the
         size and sha256 digest of both images (replacing one from A to B). The server
         answers a request naming the installed package A with it instead of B. Signed, its
         statement also names both images, and its serial is B's by default.
tool     publishes a program (default: the host's wimlib-imagex) as the server's tool NAME:
         DIR/tools/NAME-win-x64.exe (or --file-name), with its version (read from its
         --version output when not given; a Windows program needs --version), digest and size
         in the catalogue.
keygen   makes a release signing key pair (ECDSA P-256): the private key goes to KEYFILE,
         created readable by its owner only (an existing file is never replaced); the public
         key, as the engine trusts it (Base64 of the 65-byte uncompressed point), goes to
         KEYFILE.pub and is shown with its key identifier.
sign     signs the catalogue entry of a package (by version, channel and distribution) or
         of a tool again, for example with a later expiry.
--sign   adds the release statement of the file, signed with KEYFILE, to its catalogue
         entry: what the engine checks before it downloads the file (name, version, channel,
         distribution, size, SHA-256), the release serial (--serial; by default the entry's
         own, else one above the highest of its channel or tool) and the expiry (--expires
         YYYY-MM-DD or YYYY-MM-DDTHH:MM:SSZ, UTC; by default a year from now). Signed files
         need --checksum sha256. KEYFILE must lie outside DIR, which the server serves.
)";

// Ends the program with code 1 from wherever it is called. std::exit throws nothing, so the catch
// in main does not see it, and it does not unwind the stack: destructors of locals do not run, and
// a .pack work folder or a .tmp file stays on disk. Being noreturn, it lets functions such as
// ReadCatalogue and FindOnPath end in a call to it without a return statement.
[[noreturn]] void Fail(const std::string& message) {
  std::cerr << "tolvar-pack: " << message << "\n";
  std::exit(1);
}

// Turns a Result into the way errors work in this program, where a failure ends the run: the
// caller gets the bare value and needs no test of its own. `what` opens the message, so it should
// name the step or the file. The value is moved out of the Result, which is a parameter of this
// function and not used again.
template <typename T>
T Check(Result<T> result, const std::string& what) {
  if (!result) Fail(what + ": " + result.error().message());
  return std::move(*result);
}

// Binary mode keeps the bytes as they are. An empty file gives an empty string; a file that cannot
// be opened ends the run.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces a file in one step: the text goes to PATH.tmp beside the target and is then renamed
// over it. A reader of catalogue.json therefore meets the old text or the new one, not a
// half-written one. Missing parent folders are made first.
void WriteText(const fs::path& path, const std::string& text) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  fs::path temporary = path;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    // A short text may still sit in the stream's buffer after the write, so a full disk may show
    // up only at this flush. Failing here leaves the old target file as it was.
    if (!out.flush()) Fail("cannot write " + temporary.string());
  }
  // The stream was closed at the end of the block above. The temporary file lies in the target's
  // own folder, because a rename does not work across file systems.
  fs::rename(temporary, path);
}

// Runs a program to its end; its output is shown when it fails.
std::string Run(const std::string& program, const std::vector<std::string>& arguments) {
  platform::ProcessStartInfo info;
  info.executable = program;
  info.arguments = arguments;
  auto outcome = Check(platform::RunProcess(info), "cannot run " + program);
  // Check above covers a program that could not be run; this covers one that ran and reported a
  // failure. Of the arguments the message shows just the first, which for wimlib is its subcommand
  // (capture or update).
  if (outcome.exitCode != 0) {
    Fail(fmt::format("{} {} exited with code {}:\n{}{}", program, arguments.empty() ? "" : arguments[0],
                     outcome.exitCode, outcome.standardOutput, outcome.standardError));
  }
  return outcome.standardOutput;
}

// Streams `source` through zstd into `target`: memory stays constant whatever the size.
void Compress(const fs::path& source, const fs::path& target, int level) {
  std::ifstream in(source, std::ios::binary);
  // Opening truncates the target, so an earlier file of the same name is gone from this point,
  // even when a later step ends the run.
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!in || !out) Fail("cannot compress " + source.string() + " into " + target.string());
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, level);
  // Both cores when the library has threads; a single-threaded build ignores it.
  (void)ZSTD_CCtx_setParameter(context.get(), ZSTD_c_nbWorkers, 2);
  // The two sizes are the ones zstd recommends for streaming. They also bound the memory used for
  // file data here, since the buffers are reused for the whole file.
  std::vector<char> inBuffer(ZSTD_CStreamInSize());
  std::vector<char> outBuffer(ZSTD_CStreamOutSize());
  bool last = false;
  while (!last) {
    in.read(inBuffer.data(), static_cast<std::streamsize>(inBuffer.size()));
    const size_t read = static_cast<size_t>(in.gcount());
    // A read that does not fill the buffer marks the end of the file. When the size is an exact
    // multiple of the buffer, the last full read does not count as the end; one more round reads 0
    // bytes and closes the frame with empty input. An empty source takes the same path and still
    // gives a valid zstd frame.
    last = read < inBuffer.size();
    const ZSTD_EndDirective mode = last ? ZSTD_e_end : ZSTD_e_continue;
    ZSTD_inBuffer input{inBuffer.data(), read, 0};
    bool finished = false;
    while (!finished) {
      // The output window starts afresh on each call, since what the previous call produced has
      // already been written out.
      ZSTD_outBuffer output{outBuffer.data(), outBuffer.size(), 0};
      const size_t remaining = ZSTD_compressStream2(context.get(), &output, &input, mode);
      if (ZSTD_isError(remaining)) Fail(std::string("zstd: ") + ZSTD_getErrorName(remaining));
      out.write(outBuffer.data(), static_cast<std::streamsize>(output.pos));
      // Before the end it is enough that zstd has taken the whole input; it may hold compressed
      // data back for later calls. With ZSTD_e_end the loop must go on until zstd reports 0 bytes
      // left to flush, or the end of the frame would be missing from the file.
      finished = last ? remaining == 0 : input.pos == input.size;
    }
  }
  if (!out.flush()) Fail("cannot write " + target.string());
}

// Streams the zstd file `source` decompressed into `target`.
void Decompress(const fs::path& source, const fs::path& target) {
  std::ifstream in(source, std::ios::binary);
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!in || !out) Fail("cannot decompress " + source.string() + " into " + target.string());
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context(ZSTD_createDCtx(), &ZSTD_freeDCtx);
  std::vector<char> inBuffer(ZSTD_DStreamInSize());
  std::vector<char> outBuffer(ZSTD_DStreamOutSize());
  // Starts at a value other than 0 so that an empty source, for which the decoder is not called at
  // all, fails the check after the loop instead of passing as a complete image.
  size_t pending = 1;
  while (in) {
    in.read(inBuffer.data(), static_cast<std::streamsize>(inBuffer.size()));
    // The last read usually comes up short and puts the stream in a failed state, yet the bytes it
    // delivered count: gcount gives their number, and `while (in)` is tested only after they are
    // decoded. When gcount is 0 the inner loop is skipped and `pending` keeps its value from the
    // round before.
    ZSTD_inBuffer input{inBuffer.data(), static_cast<size_t>(in.gcount()), 0};
    while (input.pos < input.size) {
      ZSTD_outBuffer output{outBuffer.data(), outBuffer.size(), 0};
      pending = ZSTD_decompressStream(context.get(), &output, &input);
      if (ZSTD_isError(pending)) Fail(source.string() + ": zstd: " + ZSTD_getErrorName(pending));
      out.write(outBuffer.data(), static_cast<std::streamsize>(output.pos));
    }
  }
  // zstd returns 0 once a frame is fully decoded and flushed. Another value after the last input
  // byte means that the file was cut off in the middle of a frame.
  if (pending != 0) Fail(source.string() + " ends before its end");
  if (!out.flush()) Fail("cannot write " + target.string());
}

// Two digits make one byte: "0aff" gives 0x0a and 0xff. The bound i + 1 leaves out a lone last
// digit. A pair that does not start with a hexadecimal digit makes std::stoi throw, which main
// reports.
std::vector<uint8_t> HexBytes(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// The scrambled copy: every byte XOR the plain digest's bytes, repeating.
void Scramble(const fs::path& source, const fs::path& target, const std::string& hexKey) {
  // The key must hold at least one byte, since its size is the divisor below. Both callers pass
  // the digest they have just computed for the plain file: 32 bytes for sha256, 16 for md5.
  const std::vector<uint8_t> key = HexBytes(hexKey);
  std::ifstream in(source, std::ios::binary);
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  std::vector<char> buffer(1 << 20);
  // Counts over the whole file, not within one buffer, so the key runs on across buffer borders
  // and the result does not depend on the buffer size. With a 32-byte key, the byte at offset 33
  // is combined with key byte 1. Applying the same key again restores the plain file.
  uint64_t offset = 0;
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto read = static_cast<size_t>(in.gcount());
    for (size_t i = 0; i < read; ++i, ++offset) buffer[i] = static_cast<char>(buffer[i] ^ key[offset % key.size()]);
    out.write(buffer.data(), static_cast<std::streamsize>(read));
  }
  if (!out.flush()) Fail("cannot write " + target.string());
}

// The digest is hexadecimal text. It goes into the catalogue and the signed statements as it is,
// and Scramble turns it back into bytes for its key.
std::string Digest(const fs::path& path, const std::string& algorithm) {
  return Check(tolvar::utils::ComputeFileChecksum(tolvar::CancellationToken(), path.string(), algorithm),
               "cannot compute the digest of " + path.string());
}

// The sum of the file sizes in bytes, not of the disk blocks they take. Folders count as nothing.
uint64_t ContentSize(const fs::path& folder) {
  uint64_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // is_regular_file follows links, so a link to a file would pass it; the second test leaves
    // links out and keeps their targets from being counted twice. The iterator does not descend
    // into linked folders by default.
    if (entry.is_regular_file() && !entry.is_symlink()) total += entry.file_size();
  }
  return total;
}

// Names the engine refuses (Windows cannot hold them): warned about, the package is made all
// the same.
void WarnAboutWindowsNames(const fs::path& folder, const fs::path& source) {
  // Made anew for each folder, because two names can only clash within the same folder. The key is
  // the form in which names differing in letter case are equal, the value the name as written,
  // kept for the message.
  std::map<std::string, std::string> names;  // by FileNameCaseKey
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    const std::string shown = fs::relative(entry.path(), source).generic_string();
    if (auto checked = tolvar::platform::CheckFileName(name); !checked) {
      std::cerr << fmt::format("tolvar-pack: warning: {}: Windows cannot hold it ({}); the engine "
                               "refuses the package\n",
                               shown, checked.error().message());
    }
    // emplace leaves the first name in place when the key is already there, so `met` then points
    // at the earlier name and the warning can show both.
    auto [met, added] = names.emplace(tolvar::platform::FileNameCaseKey(name), name);
    if (!added) {
      std::cerr << fmt::format("tolvar-pack: warning: {} and {}: their names differ only in letter "
                               "case, and Windows takes them for one file; the engine refuses the "
                               "package\n",
                               fs::relative(folder / met->second, source).generic_string(), shown);
    }
    // Linked folders are not entered, which also keeps a link to a parent folder from causing
    // endless recursion. `source` is passed on unchanged so that names are shown relative to the
    // top.
    if (entry.is_directory() && !entry.is_symlink()) WarnAboutWindowsNames(entry.path(), source);
  }
}

// The date is taken in UTC, so the default release date does not depend on the time zone of the
// machine that packs. The text has 8 digits, for example 20300131, the form --release-date takes.
std::string Today() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[16];
  std::strftime(text, sizeof text, "%Y%m%d", &utc);
  return text;
}

// A repository without a catalogue starts with this skeleton, so the first package or tool needs
// no set-up step. It exists in memory alone until WriteCatalogue. A file that is there but does
// not parse ends the run, so it is not replaced by an empty catalogue.
Json ReadCatalogue(const fs::path& repo) {
  const fs::path path = repo / "catalogue.json";
  if (!fs::exists(path)) {
    return Json{{"WindowsVersions", Json::array({{{"WindowsVersion", "10"}, {"WinApiCompareVersion", "10.0"}}})},
                {"Packages", Json::array()},
                {"Tools", Json::array()}};
  }
  try {
    return Json::parse(ReadText(path));
  } catch (const std::exception& e) {
    Fail(path.string() + ": " + e.what());
  }
}

// The commands read the whole catalogue, change it in memory and write it back whole. Nothing
// locks the file in between, so two runs on the same repository must not overlap, or the later
// write drops the entry of the earlier one.
void WriteCatalogue(const fs::path& repo, const Json& catalogue) {
  WriteText(repo / "catalogue.json", catalogue.dump(2) + "\n");
}

// A missing field and one that is not a string both read as "", so callers can compare entries
// without testing their shape first.
std::string Text(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// ---- signed releases

// The serial of a catalogue entry's signed statement, if it has one that reads.
std::optional<uint64_t> EntrySerial(const Json& entry) {
  // Each way in which the statement can be absent or unreadable gives nullopt, not an error: a
  // caller then falls back to NextSerial. The signature is not checked here; the serial is merely
  // read.
  auto signedStatement = entry.find("SignedStatement");
  if (signedStatement == entry.end() || !signedStatement->is_object()) return std::nullopt;
  auto bytes = tolvar::json::DecodeBase64(Text(*signedStatement, "Statement"));
  if (!bytes) return std::nullopt;
  auto statement = tolvar::release::ParseStatement(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!statement) return std::nullopt;
  return statement->Serial;
}

// One above the highest serial of the signed entries of the same channel (packages) or of
// the same name (tools).
uint64_t NextSerial(const Json& catalogue, bool tool, const std::string& scope) {
  // With no signed entry in scope this stays 0 and the first serial is 1. With serials 3 and 7 in
  // the channel the result is 8. The distribution is not part of the scope, and the entries under
  // "Deltas" are not looked at.
  uint64_t highest = 0;
  const char* list = tool ? "Tools" : "Packages";
  const char* key = tool ? "Name" : "Channel";
  if (catalogue.contains(list) && catalogue[list].is_array()) {
    for (const auto& entry : catalogue[list]) {
      if (Text(entry, key) != scope) continue;
      if (auto serial = EntrySerial(entry)) highest = std::max(highest, *serial);
    }
  }
  return highest + 1;
}

// Returns the expiry in the form YYYY-MM-DDTHH:MM:SSZ. The default counts 365 days from the
// present moment, not a calendar year.
std::string Expiry(const std::string& given) {
  if (given.empty()) {
    return tolvar::release::FormatUtcTime(std::chrono::system_clock::now() +
                                          std::chrono::days(365));
  }
  // Ten characters are taken for a bare date and completed with midnight UTC: 2030-01-31 becomes
  // 2030-01-31T00:00:00Z, so the statement expires as that day begins, not as it ends. The parser
  // below then rejects text of ten characters that is no date.
  const std::string text = given.size() == 10 ? given + "T00:00:00Z" : given;
  if (!tolvar::release::ParseUtcTime(text)) Fail("--expires " + given + " is not YYYY-MM-DD or YYYY-MM-DDTHH:MM:SSZ");
  return text;
}

// The private key never lies in the folder that the server publishes.
void CheckKeyOutsideRepo(const std::string& keyFile, const fs::path& repo) {
  // Both paths are made absolute and their links resolved before they are compared, so a relative
  // path or a link does not hide that the key lies in the repository. weakly_canonical also
  // accepts a path whose last parts do not exist yet, such as a new repository.
  const fs::path key = fs::weakly_canonical(fs::absolute(keyFile));
  const fs::path root = fs::weakly_canonical(fs::absolute(repo));
  // Compares path parts, not characters: for the root /srv/repo, the key /srv/repo/keys/k is
  // inside, while /srv/repo-keys/k is not, as repo and repo-keys are different parts. The key is
  // inside when the whole root was matched.
  auto [rootEnd, keyIt] = std::mismatch(root.begin(), root.end(), key.begin(), key.end());
  if (rootEnd == root.end()) Fail(keyFile + " lies inside " + repo.string() + ", which the server serves");
}

// Called early by Package, Delta and Tool, before they write into the repository, and again when
// an entry is signed. The second call is the one that protects the sign command, which has no
// early check of its own.
void CheckSigningOptions(const std::string& keyFile, const fs::path& repo, const std::string& algorithm) {
  CheckKeyOutsideRepo(keyFile, repo);
  if (algorithm != "sha256") {
    Fail("a signed file needs --checksum sha256: the engine compares the statement's SHA-256 with the server's");
  }
}

// Signs the statement and writes it into the catalogue entry.
void PutSignedStatement(Json& entry, const tolvar::release::Statement& statement,
                        const std::string& keyFile) {
  // The statement is turned into text once, and the entry stores what SignStatement returns. A
  // signature holds for exact bytes, so the stored statement must not be reformatted or built anew
  // from its fields.
  auto signedStatement = Check(tolvar::pack::SignStatement(keyFile, tolvar::json::Marshal(statement)),
                               "cannot sign with " + keyFile);
  entry["SignedStatement"] = {{"Statement", signedStatement.Statement},
                              {"Signature", signedStatement.Signature},
                              {"KeyID", signedStatement.KeyID}};
  std::cout << fmt::format("  signed with key {}: serial {}, expires {}\n", signedStatement.KeyID,
                           statement.Serial, statement.Expires);
}

// Writes the signed statement of a package or tool entry into the entry.
void SignEntry(const fs::path& repo, const Json& catalogue, Json& entry, bool tool,
               const std::string& keyFile, const std::string& serialText,
               const std::string& expires) {
  // `entry` may be an element of `catalogue` itself, as in Sign. What is needed from the catalogue
  // is therefore read before PutSignedStatement changes the entry at the end.
  CheckSigningOptions(keyFile, repo, Text(entry, "ChecksumAlgorithm"));
  tolvar::release::Statement statement;
  statement.Type = std::string(tool ? tolvar::release::kToolStatement : tolvar::release::kPackageStatement);
  statement.Product = "tolvar";
  const std::string file = Text(entry, "File");
  if (tool) {
    statement.Name = Text(entry, "Name");
  } else {
    statement.Channel = Text(entry, "Channel");
    statement.Distribution = Text(entry, "Distribution");
    statement.Name = fs::path(file).filename().string();
    // Drops the 8 characters of ".wim.zst", so packages/NAME.wim.zst is signed as NAME. The name
    // comes from the file, and so follows a --name given when the package was made.
    if (statement.Name.ends_with(".wim.zst")) statement.Name.resize(statement.Name.size() - 8);
  }
  statement.Version = Text(entry, "Version");
  // Size and digest are taken from the file on disk, not copied from the entry, so the statement
  // describes the bytes present at signing. It is the plain file that is measured, even when a
  // scrambled copy lies beside it.
  statement.Size = fs::file_size(repo / file);
  statement.SHA256 = Digest(repo / file, "sha256");
  if (!serialText.empty()) {
    // Text that does not start with a number makes std::stoull throw, and main reports it. A given
    // serial is used as it stands, without comparison with those in the catalogue.
    statement.Serial = std::stoull(serialText);
  } else if (auto serial = EntrySerial(entry)) {
    // Signing an entry again keeps its serial, so a later expiry alone does not make it a new
    // release.
    statement.Serial = *serial;
  } else {
    statement.Serial = NextSerial(catalogue, tool, tool ? statement.Name : statement.Channel);
  }
  statement.Expires = Expiry(expires);
  PutSignedStatement(entry, statement, keyFile);
}

// The command line after the command word. `values` maps an option's name without its dashes to
// its text; the two flags without a value have fields of their own.
struct Options {
  std::map<std::string, std::string> values;
  bool encrypt = false;
  bool unixData = true;

  // An option that was not given yields the fallback. One given with empty text yields that empty
  // text, which the callers treat as missing wherever they test for empty().
  std::string Get(const std::string& name, const std::string& fallback = "") const {
    auto it = values.find(name);
    return it == values.end() ? fallback : it->second;
  }
};

Options ParseOptions(int argc, char** argv, int first) {
  Options options;
  for (int i = first; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--encrypt") {
      options.encrypt = true;
    } else if (arg == "--no-unix-data") {
      options.unixData = false;
    } else if (arg.starts_with("--") && i + 1 < argc) {
      // The next argument is taken as the value whatever it looks like, even if it starts with
      // dashes, and a repeated option keeps its last value. Names are not checked here: each
      // command reads those it knows. An option at the very end without a value falls through to
      // the error below.
      options.values[arg.substr(2)] = argv[++i];
    } else {
      Fail("unexpected argument " + arg + "\n" + kUsage);
    }
  }
  return options;
}

int Package(const Options& options) {
  const fs::path source = options.Get("source");
  const std::string version = options.Get("version");
  const std::string repoText = options.Get("repo");
  const std::string output = options.Get("output");
  // The two empty() results are equal when both or neither of --repo and --output were given, and
  // both cases are refused.
  if (source.empty() || version.empty() || (repoText.empty() == output.empty())) {
    Fail(std::string("package needs --source, --version and one of --repo or --output\n") + kUsage);
  }
  if (!output.empty() && !output.ends_with(".wim.zst")) Fail("--output must end with .wim.zst");
  const std::string channel = options.Get("channel", "public");
  const std::string distribution = options.Get("distribution", "master");
  const std::string algorithm = options.Get("checksum", "sha256");
  if (algorithm != "sha256" && algorithm != "md5") Fail("--checksum must be sha256 or md5");
  const std::string wimlib = options.Get("wimlib", "wimlib-imagex");
  // atoi gives 0 for text that is no number, and zstd takes level 0 as its default level.
  const int level = std::atoi(options.Get("level", "3").c_str());
  if (!tolvar::utils::ParseSemVer(version)) Fail("--version " + version + " is not a version");
  for (const char* required :
       {"stratock/meta/install.json", "stratock/meta/manifest.json", "stratock/tolvar-update.exe"}) {
    if (!fs::is_regular_file(source / required)) Fail(fmt::format("{} has no {}", source.string(), required));
  }

  auto config = Check(tolvar::model::LoadInstallationConfig(ReadText(source / "stratock/meta/install.json")),
                      "install.json");
  auto manifest = Check(tolvar::model::LoadManifest(ReadText(source / "stratock/meta/manifest.json")),
                        "manifest.json");
  // The version, release date and distribution replace whatever the source manifest says; the
  // fields after them are filled in only where the source left them open. The source file itself
  // is not touched: the result goes into the image and the catalogue.
  manifest.PackageVersion = version;
  manifest.ReleaseDate = options.Get("release-date", Today());
  manifest.Distribution.Name = distribution;
  if (manifest.PackageFormatVersion.empty()) manifest.PackageFormatVersion = "1.0.0";
  if (manifest.SizeOnDisk == 0) manifest.SizeOnDisk = ContentSize(source);
  // Tests whether the list is absent, not whether it is empty: a manifest that states an empty
  // list keeps it. A module without a version of its own takes the package's.
  if (!manifest.Modules && config.Modules) {
    std::vector<tolvar::model::ModuleSummary> modules;
    for (const auto& module : *config.Modules) {
      modules.push_back({module.Name, module.DisplayName, module.Version.empty() ? version : module.Version});
    }
    manifest.Modules = modules;
  }
  // Parsed and dumped again for the indentation; ordered_json keeps the fields in their order. The
  // same text goes into the image and into the catalogue entry, so the two cannot differ.
  const std::string manifestText = Json::parse(tolvar::model::MarshalManifest(manifest)).dump(2) + "\n";

  const std::string name =
      options.Get("name", fmt::format("tolvar-suite-{}-{}-{}", distribution, channel, version));
  const fs::path repo = repoText;
  // What signing needs is checked before anything is packed.
  if (const std::string key = options.Get("sign"); !key.empty()) {
    if (repoText.empty()) Fail("--sign needs --repo: the statement goes into its catalogue");
    CheckSigningOptions(key, repo, algorithm);
  }
  const std::string relative = "packages/" + name + ".wim.zst";
  const fs::path target = output.empty() ? repo / relative : fs::path(output);
  // A bare file name given to --output has no parent path, and create_directories needs a real
  // folder, hence the ".".
  fs::create_directories(target.parent_path().empty() ? fs::path(".") : target.parent_path());
  const fs::path work = target.parent_path() / ("." + name + ".pack");
  // A run that ended through Fail leaves its work folder behind. It is cleared here so that old
  // files do not mix with the new image.
  fs::remove_all(work);
  fs::create_directories(work);
  const fs::path wim = work / "image.wim";
  const fs::path manifestFile = work / "manifest.json";
  WriteText(manifestFile, manifestText);

  WarnAboutWindowsNames(source, source);
  // Uncompressed image (zstd compresses it); UNIX data keeps which files are programs.
  std::vector<std::string> capture = {"capture", source.string(), wim.string(), name,
                                      "--compress=none", "--no-acls"};
  if (options.unixData) capture.push_back("--unix-data");
  Run(wimlib, capture);
  // The image was captured with the source's own manifest; this puts the completed one in its
  // place in image 1. The quotes inside the command let the paths contain spaces, since wimlib
  // splits that text itself.
  Run(wimlib, {"update", wim.string(), "1",
               fmt::format("--command=add \"{}\" \"/stratock/meta/manifest.json\"", manifestFile.string())});
  Compress(wim, target, level);
  // Has to be read before the work folder is removed, as the uncompressed image lies in it.
  const uint64_t imageSize = fs::file_size(wim);
  fs::remove_all(work);

  const uint64_t size = fs::file_size(target);
  const std::string checksum = Digest(target, algorithm);
  fs::path scrambled = target;
  scrambled += ".enc";
  // A scrambled copy from an earlier run belongs to the earlier bytes and digest, so it goes even
  // when --encrypt is not given now. Removing a file that does not exist is no error.
  fs::remove(scrambled);
  if (options.encrypt) Scramble(target, scrambled, checksum);

  std::cout << fmt::format("package {}: version {}, channel {}, distribution {}, release date {}\n",
                           target.string(), version, channel, distribution, manifest.ReleaseDate);
  std::cout << fmt::format("  {} bytes ({} {}), image {} bytes, content {} bytes on disk\n", size,
                           algorithm, checksum, imageSize, manifest.SizeOnDisk);
  if (options.encrypt) {
    std::cout << fmt::format("  scrambled copy {} ({} {})\n", scrambled.string(), algorithm,
                             Digest(scrambled, algorithm));
  }
  // With --output there is no repository, so the work ends with the file itself.
  if (repoText.empty()) return 0;

  Json catalogue = ReadCatalogue(repo);
  Json entry = {{"Version", version},
                {"Channel", channel},
                {"Distribution", distribution},
                {"ReleaseDate", manifest.ReleaseDate},
                {"File", relative},
                {"Encrypted", options.encrypt},
                {"ChecksumAlgorithm", algorithm},
                {"Checksum", checksum},
                {"Size", size},
                {"Manifest", Json::parse(manifestText)}};
  if (const std::string key = options.Get("sign"); !key.empty()) {
    // The new entry has no statement yet, so without --serial it gets the next free serial of its
    // channel. `catalogue` still holds the entry about to be replaced, and its serial counts: if
    // that was the highest with 7, the rebuilt package gets 8.
    SignEntry(repo, catalogue, entry, false, key, options.Get("serial"), options.Get("expires"));
  }
  Json packages = Json::array();
  if (catalogue.contains("Packages") && catalogue["Packages"].is_array()) {
    for (const auto& existing : catalogue["Packages"]) {
      bool same = Text(existing, "Version") == version && Text(existing, "Channel") == channel &&
                  Text(existing, "Distribution") == distribution;
      if (!same) packages.push_back(existing);
    }
  }
  // Kept newest version first, the order in which a reader looks for a package.
  auto position = packages.begin();
  while (position != packages.end() &&
         !tolvar::utils::IsVersionGreater(Text(*position, "Version"), version)) {
    ++position;
  }
  // The position may be end(), which appends; that also covers the first package. `packages` must
  // not change between the search and this insertion, or the iterator would no longer be valid.
  packages.insert(position, entry);
  catalogue["Packages"] = packages;
  WriteCatalogue(repo, catalogue);
  std::cout << fmt::format("  added to {}\n", (repo / "catalogue.json").string());
  return 0;
}

// The package file of a catalogue entry, without its extension.
std::string PackageNameOf(const Json& package) {
  std::string name = fs::path(Text(package, "File")).filename().string();
  return name.ends_with(".wim.zst") ? name.substr(0, name.size() - 8) : name;
}

// The package of the catalogue that `wanted` names: its package name, or its version in the
// channel and distribution.
const Json& FindPackage(const Json& catalogue, const std::string& wanted, const std::string& channel,
                        const std::string& distribution) {
  // The result points into `catalogue`, so it holds only as long as the catalogue is not changed.
  // Delta therefore copies both packages.
  const Json* found = nullptr;
  if (catalogue.contains("Packages") && catalogue["Packages"].is_array()) {
    for (const auto& package : catalogue["Packages"]) {
      const bool byVersion = Text(package, "Version") == wanted &&
                             Text(package, "Channel") == channel &&
                             Text(package, "Distribution") == distribution;
      if (PackageNameOf(package) == wanted || byVersion) {
        // A package name is matched in every channel and distribution, a version just in the given
        // ones. Two different entries can thus match the same text, and the run ends rather than
        // choose one. An entry that matches both ways counts once.
        if (found != nullptr) Fail(wanted + " names more than one package");
        found = &package;
      }
    }
  }
  if (found == nullptr) Fail(fmt::format("no package {} in the catalogue", wanted));
  if (!Text(*found, "File").ends_with(".wim.zst")) Fail(wanted + " is no full package");
  return *found;
}

// Writes the signed statement of a delta entry: the delta file, the installed package's image
// it applies to and the image it rebuilds, as one release with the package it stands for (its
// serial by default).
void SignDeltaEntry(const fs::path& repo, const Json& catalogue, Json& entry, const Json& source,
                    const Json& target, const tolvar::delta::PatchFacts& facts,
                    const Options& options) {
  const std::string keyFile = options.Get("sign");
  CheckSigningOptions(keyFile, repo, Text(entry, "ChecksumAlgorithm"));
  tolvar::release::Statement statement;
  statement.Type = std::string(tolvar::release::kDeltaStatement);
  statement.Product = "tolvar";
  statement.Channel = Text(target, "Channel");
  statement.Distribution = Text(target, "Distribution");
  const std::string file = Text(entry, "File");
  statement.Name = fs::path(file).filename().string();
  // Cuts off the 11 characters of ".hpatch.zst", leaving A@B@delta. Delta has built the file name
  // with this ending, which the subtraction relies on.
  statement.Name.resize(statement.Name.size() - std::string_view(".hpatch.zst").size());
  statement.Version = Text(target, "Version");
  statement.Size = fs::file_size(repo / file);
  statement.SHA256 = Digest(repo / file, "sha256");
  if (const std::string serial = options.Get("serial"); !serial.empty()) {
    statement.Serial = std::stoull(serial);
  } else if (auto serial = EntrySerial(target)) {
    // The delta and the full package lead to the same version, so they share one serial; a new
    // serial is computed just for a target that was not signed.
    statement.Serial = *serial;
  } else {
    statement.Serial = NextSerial(catalogue, false, statement.Channel);
  }
  statement.Expires = Expiry(options.Get("expires"));
  // Names the images by size and digest of their uncompressed form, as WritePatch reports them,
  // while Size and SHA256 above describe the compressed delta file.
  statement.Source = tolvar::release::FileFacts{PackageNameOf(source), Text(source, "Version"),
                                                facts.source.Size, facts.source.Checksum};
  statement.Target = tolvar::release::FileFacts{PackageNameOf(target), Text(target, "Version"),
                                                facts.target.Size, facts.target.Checksum};
  PutSignedStatement(entry, statement, keyFile);
}

int Delta(const Options& options) {
  const std::string repoText = options.Get("repo");
  const std::string from = options.Get("from");
  const std::string to = options.Get("to");
  if (repoText.empty() || from.empty() || to.empty()) {
    Fail(std::string("delta needs --repo, --from and --to\n") + kUsage);
  }
  const std::string channel = options.Get("channel", "public");
  const std::string distribution = options.Get("distribution", "master");
  const std::string algorithm = options.Get("checksum", "sha256");
  if (algorithm != "sha256" && algorithm != "md5") Fail("--checksum must be sha256 or md5");
  const int level = std::atoi(options.Get("level", "3").c_str());
  const fs::path repo = repoText;
  if (const std::string key = options.Get("sign"); !key.empty()) CheckSigningOptions(key, repo, algorithm);
  Json catalogue = ReadCatalogue(repo);
  // Copies, not references: the catalogue is changed further down, when "Deltas" is set, and both
  // packages are still needed until the entry is signed.
  const Json source = FindPackage(catalogue, from, channel, distribution);
  const Json target = FindPackage(catalogue, to, channel, distribution);
  const std::string sourceName = PackageNameOf(source);
  const std::string targetName = PackageNameOf(target);
  if (sourceName == targetName) Fail("--from and --to name the same package");

  const auto start = std::chrono::steady_clock::now();
  const std::string name = sourceName + "@" + targetName + "@delta";
  const std::string relative = "packages/" + name + ".hpatch.zst";
  const fs::path work = repo / "packages" / ("." + name + ".pack");
  fs::remove_all(work);
  fs::create_directories(work);
  // The delta is made between the uncompressed images, so the disk must have room for both at once
  // in the work folder. They are removed as soon as the patch is written.
  Decompress(repo / Text(source, "File"), work / "source.wim");
  Decompress(repo / Text(target, "File"), work / "target.wim");
  auto facts = Check(tolvar::delta::WritePatch((work / "source.wim").string(),
                                               (work / "target.wim").string(),
                                               (repo / relative).string(), level),
                     "cannot make the delta package");
  fs::remove_all(work);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  const fs::path file = repo / relative;
  const std::string checksum = Digest(file, algorithm);
  fs::path scrambled = file;
  scrambled += ".enc";
  // As in Package, a scrambled copy of an earlier delta would not fit the new file.
  fs::remove(scrambled);
  if (options.encrypt) Scramble(file, scrambled, checksum);
  std::cout << fmt::format("delta package {}: from {} to {} in {:.1f} s\n", file.string(),
                           sourceName, targetName, seconds);
  std::cout << fmt::format("  {} bytes ({} {}) instead of {} bytes, image {} bytes (sha256 {})\n",
                           facts.patchSize, algorithm, checksum, fs::file_size(repo / Text(target, "File")),
                           facts.target.Size, facts.target.Checksum);

  Json entry = {{"From", sourceName},
                {"To", targetName},
                {"File", relative},
                {"Encrypted", options.encrypt},
                {"ChecksumAlgorithm", algorithm},
                {"Checksum", checksum},
                {"Size", facts.patchSize},
                {"ImageChecksumAlgorithm", facts.target.ChecksumAlgorithm},
                {"TargetImageSize", facts.target.Size},
                {"TargetImageChecksum", facts.target.Checksum},
                {"SourceImageSize", facts.source.Size},
                {"SourceImageChecksum", facts.source.Checksum}};
  Json deltas = Json::array();
  if (catalogue.contains("Deltas") && catalogue["Deltas"].is_array()) {
    for (const auto& existing : catalogue["Deltas"]) {
      // Drops an entry with the same pair of names. Deltas to the same target from other packages
      // stay, since each serves a different installed package.
      if (Text(existing, "From") != sourceName || Text(existing, "To") != targetName) {
        deltas.push_back(existing);
      }
    }
  }
  if (!options.Get("sign").empty()) {
    SignDeltaEntry(repo, catalogue, entry, source, target, facts, options);
  }
  deltas.push_back(entry);
  catalogue["Deltas"] = deltas;
  WriteCatalogue(repo, catalogue);
  std::cout << fmt::format("  added to {}\n", (repo / "catalogue.json").string());
  return 0;
}

std::string FindOnPath(const std::string& program) {
  // A name with a slash is a path already and is returned unchecked, so --binary ./tool works
  // without a search.
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // The <= gives an empty last part its turn: with "/bin:" the second round starts at 5, the
  // length, and looks in the current folder, as an empty part of PATH means. After the last part
  // start is the length + 1, which ends the loop.
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    fs::path candidate = fs::path(folders.substr(start, end - start)) / program;
    if (fs::is_regular_file(candidate)) return candidate.string();
    start = end + 1;
  }
  Fail(program + " not found on PATH");
}

int Tool(const Options& options) {
  const std::string repoText = options.Get("repo");
  if (repoText.empty()) Fail(std::string("tool needs --repo\n") + kUsage);
  const fs::path repo = repoText;
  const std::string name = options.Get("name", "wimlib-imagex");
  const std::string binary = FindOnPath(options.Get("binary", name));
  const std::string algorithm = options.Get("checksum", "sha256");
  if (algorithm != "sha256" && algorithm != "md5") Fail("--checksum must be sha256 or md5");
  std::string version = options.Get("version");
  if (version.empty()) {
    // A Windows build of the tool (a PE file) does not run on this host.
    std::ifstream head(binary, std::ios::binary);
    char magic[2] = {};
    // "MZ" opens every Windows program file. A file shorter than two bytes fails the read and goes
    // on to be run like a program of this host.
    if (head.read(magic, 2) && magic[0] == 'M' && magic[1] == 'Z') {
      Fail(binary + " is a Windows program: give its version with --version");
    }
    const std::string text = Run(binary, {"--version"});
    std::smatch match;
    // Looks for the tool's name, a blank and then digits, dots and dashes: from "NAME 1.2.3
    // (text)" it takes 1.2.3. The name is the one given by --name, not the file name of the
    // binary, so the two must agree in the program's output.
    const std::regex pattern(fmt::format(R"({} ([0-9\.\-]+))", name));
    if (!std::regex_search(text, match, pattern)) Fail("cannot read the version of " + binary);
    version = match[1].str();
  }
  // The last two dash-separated parts name the system and the architecture, which the
  // engine drops: NAME-win-x64.exe becomes NAME.exe on the machine.
  if (const std::string key = options.Get("sign"); !key.empty()) CheckSigningOptions(key, repo, algorithm);
  const std::string fileName = options.Get("file-name", name + "-win-x64.exe");
  const std::string relative = "tools/" + fileName;
  fs::create_directories(repo / "tools");
  // Digest, size and signature are all taken from this copy, the file that is offered, and not
  // from the original binary.
  fs::copy_file(binary, repo / relative, fs::copy_options::overwrite_existing);
  const uint64_t size = fs::file_size(repo / relative);
  const std::string checksum = Digest(repo / relative, algorithm);

  Json catalogue = ReadCatalogue(repo);
  Json tools = Json::array();
  if (catalogue.contains("Tools") && catalogue["Tools"].is_array()) {
    for (const auto& existing : catalogue["Tools"]) {
      // A tool has one entry per name, whatever its version, so publishing a new version replaces
      // the old one.
      if (Text(existing, "Name") != name) tools.push_back(existing);
    }
  }
  Json entry = {{"Name", name},
                {"File", relative},
                {"Version", version},
                {"ChecksumAlgorithm", algorithm},
                {"Checksum", checksum},
                {"Size", size},
                {"Redirects", std::atoi(options.Get("redirects", "0").c_str())}};
  std::cout << fmt::format("tool {} {}: {} ({} bytes, {} {})\n", name, version,
                           (repo / relative).string(), size, algorithm, checksum);
  if (const std::string key = options.Get("sign"); !key.empty()) {
    // `catalogue` still holds the tool's earlier entry at this point, so the new serial is one
    // above the earlier signed one.
    SignEntry(repo, catalogue, entry, true, key, options.Get("serial"), options.Get("expires"));
  }
  tools.push_back(entry);
  catalogue["Tools"] = tools;
  WriteCatalogue(repo, catalogue);
  return 0;
}

int Keygen(const Options& options) {
  const std::string output = options.Get("output");
  if (output.empty()) Fail(std::string("keygen needs --output KEYFILE\n") + kUsage);
  // The private key comes first: when it cannot be made the run ends here, and a .pub file from an
  // earlier key is not overwritten.
  auto key = Check(tolvar::pack::GenerateKeyFile(output), "cannot write " + output);
  WriteText(output + ".pub", key.text + "\n");
  std::cout << fmt::format("private key {} (readable by its owner only)\n", output);
  std::cout << fmt::format("public key {}.pub: {}\nkey id {}\n", output, key.text, key.id);
  return 0;
}

int Sign(const Options& options) {
  const std::string repoText = options.Get("repo");
  const std::string key = options.Get("key");
  const std::string toolName = options.Get("tool");
  const std::string version = options.Get("version");
  // Equal empty() results mean that both or neither of --tool and --version were given; exactly
  // one is needed to choose the list.
  if (repoText.empty() || key.empty() || toolName.empty() == version.empty()) {
    Fail(std::string("sign needs --repo, --key and one of --version or --tool\n") + kUsage);
  }
  const fs::path repo = repoText;
  Json catalogue = ReadCatalogue(repo);
  const bool tool = !toolName.empty();
  const std::string channel = options.Get("channel", "public");
  const std::string distribution = options.Get("distribution", "master");
  Json* found = nullptr;
  // Indexing a missing list adds a null to the catalogue in memory. It is no array, so nothing is
  // found and the run ends below before anything is written.
  Json& list = catalogue[tool ? "Tools" : "Packages"];
  if (list.is_array()) {
    for (auto& entry : list) {
      const bool same = tool ? Text(entry, "Name") == toolName
                             : Text(entry, "Version") == version && Text(entry, "Channel") == channel &&
                                   Text(entry, "Distribution") == distribution;
      // Points into `catalogue`, so that signing changes the entry in place and WriteCatalogue
      // stores it. The list must not grow or shrink while the pointer is in use.
      if (same) found = &entry;
    }
  }
  if (!found) Fail(tool ? "no tool " + toolName + " in the catalogue"
                        : fmt::format("no package {} of channel {} and distribution {} in the catalogue",
                                      version, channel, distribution));
  std::cout << fmt::format("{} {}\n", tool ? "tool" : "package", tool ? toolName : Text(*found, "File"));
  SignEntry(repo, catalogue, *found, tool, key, options.Get("serial"), options.Get("expires"));
  WriteCatalogue(repo, catalogue);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << kUsage;
    return 1;
  }
  const std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    std::cout << kUsage;
    return 0;
  }
  try {
    // The options are read before the command word is compared, so a stray argument is reported
    // ahead of an unknown command.
    Options options = ParseOptions(argc, argv, 2);
    if (command == "package") return Package(options);
    if (command == "delta") return Delta(options);
    if (command == "tool") return Tool(options);
    if (command == "keygen") return Keygen(options);
    if (command == "sign") return Sign(options);
  } catch (const std::exception& e) {
    // Errors thrown by the file system, JSON, regex and number functions arrive here and end with
    // code 1 like the others. Those raised through Fail have already ended the program.
    Fail(e.what());
  }
  // Reached just when no command matched, since each branch above returns.
  Fail("unknown command " + command + "\n" + kUsage);
}
