// tolvar-server: the suite's JSON server for tests and demonstrations. It serves one
// repository folder: the JSON endpoints answer from DIR/catalogue.json, files are served
// from DIR with HEAD and byte ranges (streamed, their digests computed once), and every
// report received is kept under DIR/reports/.
// Fault switches (DIR/faults.json, re-read on every request) let tests break it while it runs.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "base/clock.h"
#include "common/utils/versions.h"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;  // catalogue entries keep their key order
using OrderedJson = nlohmann::ordered_json;

namespace {

constexpr const char* kUsage =
    "usage: tolvar-server --repo DIR [--port N] [--max-seconds S] [--rate-limit MBIT]\n"
    "\n"
    "Serves the package repository DIR on http://127.0.0.1:PORT with the suite server's API:\n"
    "  POST /package /crashreport /installreport /windowsversions /downloadtool\n"
    "  GET|HEAD /files/PATH        a file of DIR (byte ranges accepted)\n"
    "  GET /info/PATH              the file request info document of DIR/PATH\n"
    "  GET /redirect/N/PATH        N redirecting documents, then /info/PATH\n"
    "Answers come from DIR/catalogue.json: a package request gets the highest version of its\n"
    "channel (\"public\" when empty) and distribution (or the forced version, or the highest\n"
    "released before AtReleaseDate); a request whose CurrentPackageName names a package from\n"
    "which the catalogue's \"Deltas\" hold a delta to that package gets the delta package. An\n"
    "entry's \"SignedStatement\" (tolvar-pack --sign) goes with its package, delta or tool\n"
    "answer. Faults come from its \"Faults\" list and from DIR/faults.json (read on\n"
    "every request). Reports are written to DIR/reports/, file requests are journalled in\n"
    "DIR/requests.jsonl.\n"
    "\n"
    "  --repo DIR         the repository folder (required)\n"
    "  --port N           the port to listen on (0, the default, takes a free port)\n"
    "  --max-seconds S    stop after S seconds (0, the default, means no limit)\n"
    "  --rate-limit MBIT  send file answers at MBIT megabits per second at most (each\n"
    "                     answer paced on its own; 0, the default, means no limit)\n"
    "The server also stops when its standard input closes.\n";

// ---------------------------------------------------------------------------------------
// Small helpers

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// A member of a JSON object whatever the letter case of its key (the engine matches keys
// that way, so the server accepts the same documents).
const Json* Member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(std::string(key)); it != object.end()) return &*it;
  std::string wanted = Lower(std::string(key));
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (Lower(it.key()) == wanted) return &*it;
  }
  return nullptr;
}

std::string Text(const Json& object, std::string_view key) {
  const Json* value = Member(object, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

int64_t Number(const Json& object, std::string_view key, int64_t fallback = 0) {
  const Json* value = Member(object, key);
  return value && value->is_number() ? value->get<int64_t>() : fallback;
}

bool Flag(const Json& object, std::string_view key) {
  const Json* value = Member(object, key);
  return value && value->is_boolean() && value->get<bool>();
}

std::optional<std::string> ReadWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A JSON file of the repository; a missing or invalid file is an empty object (an invalid
// one is reported on standard error so that a broken catalogue does not go unnoticed).
Json ReadJsonFile(const fs::path& path) {
  auto text = ReadWholeFile(path);
  if (!text) return Json::object();
  try {
    return Json::parse(*text);
  } catch (const std::exception& e) {
    std::cerr << "tolvar-server: " << path.string() << ": " << e.what() << std::endl;
    return Json::object();
  }
}

std::optional<std::string> DecodeBase64(const std::string& text) {
  if (text.empty()) return std::string();
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  size_t padding = 0;
  if (text.ends_with("==")) padding = 2;
  else if (text.ends_with("=")) padding = 1;
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

// ---------------------------------------------------------------------------------------
// The repository

class Repository {
 public:
  explicit Repository(fs::path root) : root_(fs::weakly_canonical(fs::absolute(root))) {}

  const fs::path& root() const { return root_; }
  Json Catalogue() const { return ReadJsonFile(root_ / "catalogue.json"); }

  // The file that a request path names, only when it lies inside the repository: no
  // absolute paths, no ".." element, and no link leading out of it.
  std::optional<fs::path> Resolve(const std::string& relative) const {
    if (relative.empty() || relative.front() == '/' || relative.find('\\') != std::string::npos ||
        relative.find('\0') != std::string::npos) {
      return std::nullopt;
    }
    fs::path path(relative);
    for (const auto& part : path) {
      if (part == "..") return std::nullopt;
    }
    std::error_code ec;
    fs::path full = fs::weakly_canonical(root_ / path, ec);
    if (ec) return std::nullopt;
    auto [rootEnd, fullIt] = std::mismatch(root_.begin(), root_.end(), full.begin(), full.end());
    if (rootEnd != root_.end()) return std::nullopt;
    return full;
  }

  // Writes one report file; returns false when it cannot be written.
  bool SaveReport(const std::string& name, const std::string& content) {
    std::error_code ec;
    fs::create_directories(root_ / "reports", ec);
    std::ofstream out(root_ / "reports" / name, std::ios::binary);
    out << content;
    return static_cast<bool>(out);
  }

  std::string NextReportStem(const std::string& kind) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return fmt::format("{}-{}-{:04}", kind, ms, ++reportSeq_);
  }

 private:
  fs::path root_;
  std::atomic<int> reportSeq_{0};
};

// ---------------------------------------------------------------------------------------
// Faults

// The fault rules in force for one request: the catalogue's "Faults" list followed by the
// list in faults.json (a list, or an object with a "Faults" list). A rule applies to its
// "Path" (exact, or a prefix when it ends with "*") and optional "Method"; "Times" limits
// how many requests it hits.
class Faults {
 public:
  Json Find(const Repository& repo, const Json& catalogue, const httplib::Request& req) {
    Json rules = Json::array();
    auto add = [&rules](const Json& list) {
      if (list.is_array()) {
        for (const auto& rule : list) rules.push_back(rule);
      }
    };
    if (const Json* list = Member(catalogue, "Faults")) add(*list);
    Json file = ReadJsonFile(repo.root() / "faults.json");
    if (file.is_array()) add(file);
    else if (const Json* list = Member(file, "Faults")) add(*list);

    for (const auto& rule : rules) {
      std::string path = Text(rule, "Path");
      bool matches = path.ends_with("*") ? req.path.starts_with(path.substr(0, path.size() - 1))
                                         : req.path == path;
      std::string method = Text(rule, "Method");
      if (!matches || (!method.empty() && Lower(method) != Lower(req.method))) continue;
      if (int64_t times = Number(rule, "Times", -1); times >= 0) {
        std::lock_guard lock(mutex_);
        int& used = used_[rule.dump()];
        if (used >= times) continue;
        ++used;
      }
      return rule;
    }
    return Json::object();
  }

 private:
  std::mutex mutex_;
  std::map<std::string, int> used_;
};

// Sends `body`, honouring a "DropAfterBytes" fault: the announced length stays the full one,
// but the connection is closed after that many bytes.
void SendBody(httplib::Response& res, std::string body, const std::string& type,
              const Json& fault) {
  int64_t drop = Number(fault, "DropAfterBytes", -1);
  if (drop < 0) {
    res.set_content(std::move(body), type.c_str());
    return;
  }
  // Counted per response, so a resumed range request is cut after as many bytes again.
  auto shared = std::make_shared<std::string>(std::move(body));
  auto sent = std::make_shared<size_t>(0);
  size_t limit = static_cast<size_t>(drop);
  res.set_content_provider(
      shared->size(), type.c_str(),
      [shared, sent, limit](size_t offset, size_t length, httplib::DataSink& sink) {
        if (*sent >= limit) return false;
        size_t n = std::min(length, limit - *sent);
        sink.write(shared->data() + offset, n);
        *sent += n;
        return *sent < limit;
      });
}

// ---------------------------------------------------------------------------------------
// Files: digests computed once, bodies streamed from disk

// Files are read and sent in pieces of this size, so that packages of several gigabytes are
// served with little memory.
constexpr size_t kChunkSize = 1 << 20;

std::vector<unsigned char> KeyBytes(const std::string& hexKey) {
  std::vector<unsigned char> key;
  for (size_t i = 0; i + 1 < hexKey.size(); i += 2) {
    key.push_back(static_cast<unsigned char>(std::stoi(hexKey.substr(i, 2), nullptr, 16)));
  }
  return key;
}

// XORs `data`, which starts at `offset` of the file, with the repeating key.
void XorAt(char* data, size_t size, uint64_t offset, const std::vector<unsigned char>& key) {
  if (key.empty()) return;
  size_t k = static_cast<size_t>(offset % key.size());
  for (size_t i = 0; i < size; ++i) {
    data[i] = static_cast<char>(static_cast<unsigned char>(data[i]) ^ key[k]);
    if (++k == key.size()) k = 0;
  }
}

struct FileFacts {
  uint64_t size = 0;
  std::string digest;  // lower-case hexadecimal
};

// The digests of repository files, each computed once per file version (path, size and
// modification time) and algorithm, and kept for later requests.
class DigestCache {
 public:
  // The digest of the file, or of the file XORed with `xorKey` when it is not empty.
  std::optional<FileFacts> Of(const fs::path& path, const std::string& algorithm,
                              const std::string& xorKey = "") {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    auto time = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    std::string key = fmt::format("{}|{}|{}|{}|{}", path.string(), size,
                                  time.time_since_epoch().count(), algorithm, xorKey);
    std::shared_ptr<Entry> entry;
    {
      std::lock_guard lock(mutex_);
      auto& slot = entries_[key];
      if (!slot) slot = std::make_shared<Entry>();
      entry = slot;
    }
    // One computation per entry; requests for other files go on meanwhile.
    std::lock_guard lock(entry->mutex);
    if (!entry->facts) entry->facts = Compute(path, algorithm, KeyBytes(xorKey));
    return entry->facts;
  }

 private:
  struct Entry {
    std::mutex mutex;
    std::optional<FileFacts> facts;
  };

  static std::optional<FileFacts> Compute(const fs::path& path, const std::string& algorithm,
                                          const std::vector<unsigned char>& key) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    const EVP_MD* md = algorithm == "md5" ? EVP_md5() : EVP_sha256();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), md, nullptr);
    std::vector<char> buffer(kChunkSize);
    FileFacts facts;
    while (in) {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      auto n = static_cast<size_t>(in.gcount());
      if (n == 0) break;
      XorAt(buffer.data(), n, facts.size, key);
      EVP_DigestUpdate(ctx.get(), buffer.data(), n);
      facts.size += n;
    }
    if (in.bad()) return std::nullopt;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    for (unsigned int i = 0; i < length; ++i) facts.digest += fmt::format("{:02x}", digest[i]);
    return facts;
  }

  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;
};

// What a file request serves: a file on disk, XORed with `key` when it is not empty.
struct Source {
  fs::path path;
  std::vector<unsigned char> key;
  uint64_t size = 0;
};

// Streams the source as the body, honouring the faults "DropAfterBytes" (the announced
// length stays the full one, but the connection is closed after that many bytes of this
// response, so a resumed range request is cut after as many bytes again) and
// "BytesPerSecond" (the body is sent slowly, in pieces of a tenth of a second).
void StreamFile(httplib::Response& res, Source source, const Json& fault, int64_t rateLimit) {
  struct State {
    Source source;
    std::ifstream in;
    std::vector<char> buffer;
    int64_t dropAfter;
    int64_t bytesPerSecond;
    uint64_t sent = 0;
    std::optional<tolvar::Clock::TimePoint> start;
  };
  auto state = std::make_shared<State>();
  state->in.open(source.path, std::ios::binary);
  state->source = std::move(source);
  state->dropAfter = Number(fault, "DropAfterBytes", -1);
  state->bytesPerSecond = Number(fault, "BytesPerSecond", rateLimit);
  state->buffer.resize(kChunkSize);
  res.set_content_provider(
      static_cast<size_t>(state->source.size), "application/octet-stream",
      [state](size_t offset, size_t length, httplib::DataSink& sink) {
        size_t n = std::min(length, state->buffer.size());
        if (state->dropAfter >= 0) {
          if (state->sent >= static_cast<uint64_t>(state->dropAfter)) return false;
          n = std::min<uint64_t>(n, static_cast<uint64_t>(state->dropAfter) - state->sent);
        }
        if (state->bytesPerSecond > 0) {
          // Each piece leaves when the rate allows it, counted from the answer's first piece,
          // so that the time spent sending does not slow the answer below the rate.
          n = std::min<uint64_t>(n, std::max<int64_t>(1, state->bytesPerSecond / 10));
          auto& clock = tolvar::GetClock();
          if (!state->start) state->start = clock.Now();
          const auto due = *state->start + std::chrono::nanoseconds(static_cast<int64_t>(
                                               static_cast<double>(state->sent + n) * 1e9 /
                                               static_cast<double>(state->bytesPerSecond)));
          if (const auto now = clock.Now(); due > now) tolvar::SleepFor(due - now);
        }
        state->in.clear();
        state->in.seekg(static_cast<std::streamoff>(offset));
        state->in.read(state->buffer.data(), static_cast<std::streamsize>(n));
        auto got = static_cast<size_t>(state->in.gcount());
        if (got == 0) return false;  // the file shrank: end the connection
        XorAt(state->buffer.data(), got, offset, state->source.key);
        if (!sink.write(state->buffer.data(), got)) return false;
        state->sent += got;
        return state->dropAfter < 0 || state->sent < static_cast<uint64_t>(state->dropAfter);
      });
}

// One JSON line per file request in DIR/requests.jsonl ("Method", "Path", "Range"), so that
// tests can see which requests a download made.
class Journal {
 public:
  explicit Journal(fs::path path) : path_(std::move(path)) {}
  void Add(const httplib::Request& req) {
    OrderedJson line;
    line["Method"] = req.method;
    line["Path"] = req.path;
    line["Range"] = req.get_header_value("Range");
    std::lock_guard lock(mutex_);
    std::ofstream(path_, std::ios::app) << line.dump() << "\n";
  }

 private:
  std::mutex mutex_;
  fs::path path_;
};

// ---------------------------------------------------------------------------------------
// The server

class TolvarServer {
 public:
  // `rateLimit`: bytes per second of every file answer (0: no limit).
  TolvarServer(fs::path repo, int64_t rateLimit)
      : repo_(std::move(repo)), journal_(repo_.root() / "requests.jsonl"), rateLimit_(rateLimit) {}

  void Install(httplib::Server& server) {
    for (const char* endpoint :
         {"/package", "/crashreport", "/installreport", "/windowsversions", "/downloadtool"}) {
      std::string path = endpoint;
      server.Post(path, [this, path](const httplib::Request& req, httplib::Response& res) {
        HandleEndpoint(path, req, res);
      });
    }
    server.Get(R"(/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      HandleFile(req.matches[1], req, res);
    });
    server.Get(R"(/info/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      HandleInfo(0, req.matches[1], req, res);
    });
    server.Get(R"(/redirect/(\d+)/(.+))",
               [this](const httplib::Request& req, httplib::Response& res) {
                 HandleInfo(std::stoi(req.matches[1]), req.matches[2], req, res);
               });
  }

 private:
  static std::string BaseUrl(const httplib::Request& req) {
    std::string host = req.get_header_value("Host");
    if (host.empty()) host = "127.0.0.1";
    return "http://" + host;
  }

  // Applies the faults that come before any answer; true when the request is answered.
  static bool Intercept(const Json& fault, httplib::Response& res) {
    if (int64_t stall = Number(fault, "StallSeconds"); stall > 0) {
      tolvar::SleepFor(std::chrono::seconds(stall));
    }
    if (int64_t status = Number(fault, "Status"); status != 0 && status != 200) {
      res.status = static_cast<int>(status);
      if (std::string location = Text(fault, "Location"); !location.empty()) {
        res.set_header("Location", location);
      }
      SendBody(res, Member(fault, "Body") ? Text(fault, "Body") : "server fault", "text/plain",
               fault);
      return true;
    }
    if (Member(fault, "Body")) {
      res.status = 200;
      SendBody(res, Text(fault, "Body"), "application/json", fault);
      return true;
    }
    if (Flag(fault, "EndlessBody")) {
      // A body without announced length that never ends (until the client gives up), sent at
      // "BytesPerSecond" when the rule gives it.
      res.status = 200;
      const int64_t bytesPerSecond = Number(fault, "BytesPerSecond", 0);
      res.set_chunked_content_provider(
          "application/octet-stream", [bytesPerSecond](size_t, httplib::DataSink& sink) {
            static const std::string kGarbage(64 * 1024, 'x');
            size_t n = kGarbage.size();
            if (bytesPerSecond > 0) {
              n = static_cast<size_t>(std::clamp<int64_t>(bytesPerSecond / 10, 1, 64 * 1024));
              tolvar::SleepFor(std::chrono::nanoseconds(static_cast<int64_t>(n) * 1000000000 /
                                                        bytesPerSecond));
            }
            return sink.write(kGarbage.data(), n);
          });
      return true;
    }
    return false;
  }

  void HandleEndpoint(const std::string& path, const httplib::Request& req,
                      httplib::Response& res) {
    Json catalogue = repo_.Catalogue();
    Json fault = faults_.Find(repo_, catalogue, req);
    if (Intercept(fault, res)) return;

    Json request;
    try {
      request = Json::parse(req.body);
    } catch (const std::exception& e) {
      res.status = 400;
      res.set_content(std::string("invalid JSON: ") + e.what(), "text/plain");
      return;
    }

    OrderedJson answer;
    answer["StatusCode"] = 200;
    answer["Message"] = "OK";
    bool business = path != "/crashreport" && path != "/installreport";
    if (business) {
      answer["BusinessCode"] = 0;
      answer["BusinessMessage"] = "";
    }

    if (path == "/package") {
      AnswerPackage(catalogue, request, BaseUrl(req), answer);
    } else if (path == "/windowsversions") {
      const Json* versions = Member(catalogue, "WindowsVersions");
      answer["Versions"] = versions && versions->is_array() ? *versions : Json::array();
    } else if (path == "/downloadtool") {
      AnswerTool(catalogue, request, BaseUrl(req), answer);
    } else if (!SaveReport(path, request)) {
      answer["StatusCode"] = 500;
      answer["Message"] = "report could not be stored";
    }

    if (const Json* code = Member(fault, "StatusCode")) {
      answer["StatusCode"] = *code;
      answer["Message"] = Text(fault, "Message");
    }
    if (const Json* code = Member(fault, "BusinessCode"); code && business) {
      answer["BusinessCode"] = *code;
      answer["BusinessMessage"] = Text(fault, "BusinessMessage");
    }
    SendBody(res, answer.dump(), "application/json", fault);
  }

  void AnswerPackage(const Json& catalogue, const Json& request, const std::string& base,
                     OrderedJson& answer) {
    const Json* context = Member(request, "Context");
    std::string channel = context ? Text(*context, "Channel") : "";
    // A fresh installation has no channel stored yet and asks with an empty one: the
    // suite's server answers it from the public channel.
    if (channel.empty()) channel = "public";
    std::string distribution = context ? Text(*context, "Distribution") : "";
    std::string forced = Text(request, "ForcedPackageVersion");
    std::string atDate = Text(request, "AtReleaseDate");
    if (const Json* package = ChoosePackage(catalogue, channel, distribution, forced, atDate)) {
      const Json* delta = ChooseDelta(catalogue, Text(request, "CurrentPackageName"), *package);
      answer["File"] = FileInfo(catalogue, Text(delta ? *delta : *package, "File"), base);
      ForwardStatement(delta ? *delta : *package, answer);
      if (const Json* given = Member(*package, "Manifest")) {
        answer["Manifest"] = *given;
      } else {
        OrderedJson manifest;
        manifest["PackageFormatVersion"] = "1.0.0";
        manifest["PackageVersion"] = Text(*package, "Version");
        manifest["Distribution"] = {{"Name", distribution}};
        if (std::string date = ReleaseDate(*package); !date.empty()) {
          manifest["ReleaseDate"] = date;
        }
        answer["Manifest"] = manifest;
      }
      if (delta) answer["Delta"] = DeltaInfo(*delta, *package);
      return;
    }
    answer["BusinessCode"] = Number(catalogue, "NoPackageBusinessCode", 10);
    std::string detail = !forced.empty()   ? fmt::format(" in version {}", forced)
                         : !atDate.empty() ? fmt::format(" released before {}", atDate)
                                           : "";
    answer["BusinessMessage"] = fmt::format("no package for channel {} and distribution {}{}",
                                            channel, distribution, detail);
  }

  // The vendor's signed statement of a catalogue entry goes with its answer as it stands: the
  // server only forwards it (engines that do not know the field ignore it).
  static void ForwardStatement(const Json& entry, OrderedJson& answer) {
    if (const Json* statement = Member(entry, "SignedStatement"); statement && statement->is_object()) {
      answer["SignedStatement"] = *statement;
    }
  }

  // A package's release date as YYYYMMDD: its "ReleaseDate", else its manifest's; dashes
  // are dropped so that "2026-12-01" reads as "20261201".
  static std::string ReleaseDate(const Json& package) {
    std::string date = Text(package, "ReleaseDate");
    if (date.empty()) {
      if (const Json* manifest = Member(package, "Manifest")) date = Text(*manifest, "ReleaseDate");
    }
    date.erase(std::remove(date.begin(), date.end(), '-'), date.end());
    return date.substr(0, 8);
  }

  // The package the suite's server would offer: among the packages of the channel and
  // distribution, the highest version (compared in the canonical form, in which versions
  // sort as text), limited to the forced version or to those released before the date. A
  // version that has no canonical form ranks below every other; ties keep catalogue order.
  static const Json* ChoosePackage(const Json& catalogue, const std::string& channel,
                                   const std::string& distribution, const std::string& forced,
                                   const std::string& atDate) {
    auto canonical = [](const std::string& version) {
      auto text = tolvar::utils::CanonicalizePackageVersion(version);
      return text ? *text : std::string();
    };
    const std::string forcedKey = forced.empty() ? "" : canonical(forced);
    const Json* packages = Member(catalogue, "Packages");
    if (!packages || !packages->is_array()) return nullptr;
    const Json* best = nullptr;
    std::string bestKey;
    for (const auto& package : *packages) {
      if (Text(package, "Channel") != channel || Text(package, "Distribution") != distribution) {
        continue;
      }
      std::string version = Text(package, "Version");
      std::string key = canonical(version);
      if (!forced.empty() && version != forced && (forcedKey.empty() || key != forcedKey)) {
        continue;
      }
      if (!atDate.empty()) {
        std::string date = ReleaseDate(package);
        if (date.size() != 8 || date >= atDate) continue;
      }
      if (!best || key > bestKey) {
        best = &package;
        bestKey = key;
      }
    }
    return best;
  }

  // The name of a package file: its last element without the package extension.
  static std::string PackageName(const std::string& file) {
    std::string name = fs::path(file).filename().string();
    for (std::string_view extension : {".wim.zst", ".wim", ".hpatch.zst", ".hpatch"}) {
      if (name.ends_with(extension)) return name.substr(0, name.size() - extension.size());
    }
    return name;
  }

  // The delta from the installed package `current` to `package`, when the catalogue's
  // "Deltas" hold one and its file is there; a request that names the package it would get
  // anyway gets that package.
  const Json* ChooseDelta(const Json& catalogue, const std::string& current, const Json& package) {
    const std::string target = PackageName(Text(package, "File"));
    const Json* deltas = Member(catalogue, "Deltas");
    if (current.empty() || current == target || !deltas || !deltas->is_array()) return nullptr;
    for (const auto& delta : *deltas) {
      if (Text(delta, "From") != current || Text(delta, "To") != target) continue;
      auto path = repo_.Resolve(Text(delta, "File"));
      std::error_code ec;
      if (path && fs::is_regular_file(*path, ec)) return &delta;
    }
    return nullptr;
  }

  // What the engine needs to rebuild the package from the delta: the target's name and image,
  // the installed image the patch applies to, and the size of the full package it replaces.
  OrderedJson DeltaInfo(const Json& delta, const Json& package) {
    OrderedJson info;
    info["TargetPackageName"] = PackageName(Text(package, "File"));
    info["TargetImageSize"] = Number(delta, "TargetImageSize");
    info["TargetImageChecksum"] = Text(delta, "TargetImageChecksum");
    info["ChecksumAlgorithm"] = Text(delta, "ImageChecksumAlgorithm");
    uint64_t packageSize = 0;
    if (auto path = repo_.Resolve(Text(package, "File"))) {
      std::error_code ec;
      packageSize = fs::file_size(*path, ec);
      if (ec) packageSize = 0;
    }
    info["TargetPackageSize"] = packageSize;
    info["SourceImageSize"] = Number(delta, "SourceImageSize");
    info["SourceImageChecksum"] = Text(delta, "SourceImageChecksum");
    return info;
  }

  void AnswerTool(const Json& catalogue, const Json& request, const std::string& base,
                  OrderedJson& answer) {
    std::string name = Text(request, "ToolName");
    const Json* tools = Member(catalogue, "Tools");
    if (tools && tools->is_array()) {
      for (const auto& tool : *tools) {
        if (Text(tool, "Name") != name) continue;
        int64_t redirects = Number(tool, "Redirects");
        answer["Url"] = redirects > 0 ? fmt::format("{}/redirect/{}/{}", base, redirects,
                                                     Text(tool, "File"))
                                      : fmt::format("{}/info/{}", base, Text(tool, "File"));
        ForwardStatement(tool, answer);
        return;
      }
    }
    answer["BusinessCode"] = Number(catalogue, "UnknownToolBusinessCode", 10);
    answer["BusinessMessage"] = fmt::format("unknown tool {}", name);
  }

  // The catalogue entry (package, delta or tool) that names this file, if any.
  static Json EntryFor(const Json& catalogue, const std::string& file) {
    for (const char* list : {"Packages", "Deltas", "Tools"}) {
      const Json* entries = Member(catalogue, list);
      if (!entries || !entries->is_array()) continue;
      for (const auto& entry : *entries) {
        if (Text(entry, "File") == file) return entry;
      }
    }
    return Json::object();
  }

  static std::string AlgorithmFor(const Json& catalogue, const Json& entry) {
    std::string algorithm = Text(entry, "ChecksumAlgorithm");
    if (algorithm.empty()) algorithm = Text(catalogue, "ChecksumAlgorithm");
    if (algorithm.empty()) algorithm = "sha256";
    return algorithm;
  }

  // The file request info document of a repository file. A file whose catalogue entry says
  // "Encrypted" is offered scrambled: its ".enc" copy is made on the fly unless it exists.
  OrderedJson FileInfo(const Json& catalogue, const std::string& file, const std::string& base) {
    Json entry = EntryFor(catalogue, file);
    std::string algorithm = AlgorithmFor(catalogue, entry);
    OrderedJson info;
    info["URL"] = fmt::format("{}/files/{}", base, file);
    info["Version"] = Text(entry, "Version");
    info["Checksum"] = "";
    info["ChecksumAlgorithm"] = algorithm;
    info["EncryptedFileChecksum"] = "";
    info["EncryptedFileSize"] = 0;
    info["EncryptionAlgorithm"] = "";
    info["Size"] = 0;
    info["Redirect"] = false;
    auto path = repo_.Resolve(file);
    if (!path) return info;
    auto plain = digests_.Of(*path, algorithm);
    if (!plain) return info;
    info["Checksum"] = plain->digest;
    info["Size"] = plain->size;
    if (Flag(entry, "Encrypted")) {
      auto scrambled = ScrambledFacts(*path, algorithm, plain->digest);
      if (!scrambled) return info;
      info["EncryptedFileChecksum"] = scrambled->digest;
      info["EncryptedFileSize"] = scrambled->size;
      info["EncryptionAlgorithm"] = "xor";
    }
    return info;
  }

  // The scrambled copy: the ".enc" file beside the plain one when it exists, else the plain
  // file XORed with its digest.
  std::optional<FileFacts> ScrambledFacts(const fs::path& plainPath, const std::string& algorithm,
                                          const std::string& key) {
    fs::path encPath = plainPath;
    encPath += ".enc";
    std::error_code ec;
    if (fs::is_regular_file(encPath, ec)) return digests_.Of(encPath, algorithm);
    return digests_.Of(plainPath, algorithm, key);
  }

  void HandleInfo(int redirects, const std::string& file, const httplib::Request& req,
                  httplib::Response& res) {
    Json catalogue = repo_.Catalogue();
    Json fault = faults_.Find(repo_, catalogue, req);
    if (Intercept(fault, res)) return;
    std::string base = BaseUrl(req);
    OrderedJson info;
    if (redirects > 0) {
      info = FileInfo(Json::object(), "", base);
      info["URL"] = redirects > 1 ? fmt::format("{}/redirect/{}/{}", base, redirects - 1, file)
                                  : fmt::format("{}/info/{}", base, file);
      info["Redirect"] = true;
    } else {
      if (!repo_.Resolve(file)) {
        res.status = 404;
        res.set_content("not found", "text/plain");
        return;
      }
      info = FileInfo(catalogue, file, base);
    }
    SendBody(res, info.dump(), "application/json", fault);
  }

  void HandleFile(const std::string& file, const httplib::Request& req, httplib::Response& res) {
    Json catalogue = repo_.Catalogue();
    Json fault = faults_.Find(repo_, catalogue, req);
    journal_.Add(req);
    if (Intercept(fault, res)) return;

    auto source = FileSource(catalogue, file);
    if (!source) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    // The HTTP library announces ranges on its own for HEAD unless told otherwise, so a
    // server without ranges says "none", as the standard allows.
    res.set_header("Accept-Ranges", Flag(fault, "NoAcceptRanges") ? "none" : "bytes");
    if (req.method == "HEAD") {
      // The provider is never called for HEAD: only the announced length matters, which a
      // fault may change (as an intercepting firewall page would).
      size_t length = static_cast<size_t>(Number(fault, "HeadContentLength",
                                                 static_cast<int64_t>(source->size)));
      res.set_content_provider(length, "application/octet-stream",
                               [](size_t, size_t, httplib::DataSink&) { return false; });
      return;
    }
    StreamFile(res, std::move(*source), fault, rateLimit_);
  }

  // What a file request serves: a file of the repository, or the scrambled copy of a file
  // offered scrambled (the plain file XORed on the fly with its digest).
  std::optional<Source> FileSource(const Json& catalogue, const std::string& file) {
    auto path = repo_.Resolve(file);
    if (!path) return std::nullopt;
    std::error_code ec;
    if (fs::is_regular_file(*path, ec)) {
      auto size = fs::file_size(*path, ec);
      if (ec) return std::nullopt;
      return Source{*path, {}, size};
    }
    if (!file.ends_with(".enc")) return std::nullopt;
    std::string plainFile = file.substr(0, file.size() - 4);
    Json entry = EntryFor(catalogue, plainFile);
    auto plainPath = repo_.Resolve(plainFile);
    if (!Flag(entry, "Encrypted") || !plainPath) return std::nullopt;
    auto plain = digests_.Of(*plainPath, AlgorithmFor(catalogue, entry));
    if (!plain) return std::nullopt;
    return Source{*plainPath, KeyBytes(plain->digest), plain->size};
  }

  // Keeps a report as DIR/reports/<kind>-<time>-<n>.json; a crash report's log, decoded from
  // Base64, goes beside it as .log.
  bool SaveReport(const std::string& path, const Json& request) {
    std::string kind = path.substr(1);
    std::string stem = repo_.NextReportStem(kind);
    bool ok = repo_.SaveReport(stem + ".json", request.dump(2));
    if (kind == "crashreport") {
      auto log = DecodeBase64(Text(request, "Report"));
      ok = ok && log && repo_.SaveReport(stem + ".log", *log);
    }
    return ok;
  }

  Repository repo_;
  Faults faults_;
  DigestCache digests_;
  Journal journal_;
  int64_t rateLimit_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string repo;
  int port = 0;
  long maxSeconds = 0;
  int64_t rateLimit = 0;  // bytes per second
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    try {
      if (arg == "--help" || arg == "-h") {
        std::cout << kUsage;
        return 0;
      } else if (arg == "--repo") {
        auto v = next();
        if (!v) throw std::invalid_argument("--repo needs a value");
        repo = *v;
      } else if (arg == "--port") {
        auto v = next();
        if (!v) throw std::invalid_argument("--port needs a value");
        port = std::stoi(*v);
        if (port < 0 || port > 65535) throw std::invalid_argument("--port out of range");
      } else if (arg == "--max-seconds") {
        auto v = next();
        if (!v) throw std::invalid_argument("--max-seconds needs a value");
        maxSeconds = std::stol(*v);
      } else if (arg == "--rate-limit") {
        auto v = next();
        if (!v) throw std::invalid_argument("--rate-limit needs a value");
        const double megabits = std::stod(*v);
        if (!(megabits >= 0)) throw std::invalid_argument("--rate-limit must not be negative");
        rateLimit = static_cast<int64_t>(megabits * 1e6 / 8);
      } else {
        throw std::invalid_argument("unknown argument " + arg);
      }
    } catch (const std::exception& e) {
      std::cerr << "tolvar-server: " << e.what() << "\n" << kUsage;
      return 1;
    }
  }
  std::error_code ec;
  if (repo.empty() || !fs::is_directory(repo, ec)) {
    std::cerr << "tolvar-server: --repo must name an existing folder\n" << kUsage;
    return 1;
  }

  httplib::Server server;
  TolvarServer handlers{fs::path(repo), rateLimit};
  handlers.Install(server);

  int bound = port == 0 ? server.bind_to_any_port("127.0.0.1") : port;
  if (bound <= 0 || (port != 0 && !server.bind_to_port("127.0.0.1", port))) {
    std::cerr << "tolvar-server: cannot listen on 127.0.0.1:" << port << "\n";
    return 1;
  }
  std::cout << "listening on http://127.0.0.1:" << bound << std::endl;

  // Stops when standard input closes (the parent went away) or after the time limit. A stop
  // asked before the server runs would be lost, so it waits for the server to be running.
  auto stop = [&server] {
    while (!server.is_running()) tolvar::SleepForMs(5);
    server.stop();
  };
  std::thread([stop] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    stop();
  }).detach();
  if (maxSeconds > 0) {
    std::thread([stop, maxSeconds] {
      tolvar::SleepFor(std::chrono::seconds(maxSeconds));
      stop();
    }).detach();
  }
  server.listen_after_bind();
  std::cout.flush();
  std::_Exit(0);  // detached threads may still be blocked on standard input
}
