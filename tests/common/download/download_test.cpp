/*
 * Runs downloads against a local HTTP server whose faults a test chooses, and checks the file left
 * behind, the requests the server saw, the pauses between attempts, the progress and the reported
 * connection states. A test publishes a file, fetches the server's description of it, writes the
 * fault list and then starts the download. Transfers take real time, but the pauses go through a
 * recording clock. The poll loop is tested separately on a fake downloader without network, and
 * the last tests cover the XOR step and file names taken from URLs.
 */
#include "common/network/network_fixture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "common/localization/localization.h"
#include "common/network/api.h"
#include "common/network/download.h"
#include "common/network/http_client.h"
#include "common/network/network_fixture.h"
#include "common/network/network_internal.h"
#include "common/network/proxy.h"
#include "common/network/state.h"
#include "common/utils/tasks.h"
#include "common/utils/text.h"
#include "platform/digest.h"
#include "platform/machine.h"
#include "support/temp_machine.h"

namespace tolvar::network {
namespace {

namespace fs = std::filesystem;
using testing::ReadTextFile;
using testing::ServerProcess;
using testing::WriteTextFile;
using Json = nlohmann::json;

// A virtual clock that also remembers every pause of a second or more, and can act on one.
class RecordingClock : public Clock {
 public:
  // Installs itself as the process-wide clock for as long as it lives, so there can be only one at
  // a time.
  RecordingClock() { SetClock(this); }
  ~RecordingClock() override { SetClock(nullptr); }
  TimePoint Now() override { return fake_.Now(); }
  void SleepFor(Duration duration) override {
    // Polls are recognised by their exact length, and are too short to be listed among the pauses.
    if (duration == std::chrono::milliseconds(kDownloadPollMs)) ++polls_;
    if (duration >= std::chrono::seconds(1)) {
      std::function<void()> hook;
      {
        std::lock_guard lock(mutex_);
        pauses_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
        // The hook is copied under the lock and called without it, so a hook may call back into
        // this clock without a deadlock.
        hook = onPause_;
      }
      if (hook) hook();
    }
    // Comes after the hook, so an action taken "during the pause" is done before the virtual time
    // has moved on.
    fake_.SleepFor(duration);
  }
  std::vector<long long> Pauses() {
    std::lock_guard lock(mutex_);
    return pauses_;
  }
  int Polls() const { return polls_; }
  void OnPause(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    onPause_ = std::move(hook);
  }

 private:
  FakeClock fake_;
  std::mutex mutex_;
  std::vector<long long> pauses_;
  std::function<void()> onPause_;
  std::atomic<int> polls_ = 0;
};

struct StateRecorder {
  std::mutex mutex;
  std::vector<ConnectionState> states;
  // The callback keeps a pointer to this recorder, which therefore has to outlive the listener.
  // The lock is there because states may be reported from another thread than the one that reads
  // them.
  ConnectionStateCallback Callback() {
    return [this](ConnectionState state) {
      std::lock_guard lock(mutex);
      states.push_back(state);
    };
  }
  std::vector<ConnectionState> Get() {
    std::lock_guard lock(mutex);
    return states;
  }
};

// Progress reports, in order.
struct ProgressRecorder {
  std::mutex mutex;
  std::vector<float> values;
  // Read without the lock, so it has to be set before the download starts.
  std::function<void(float)> onReport;
  utils::Progression Callback() {
    return [this](float value) {
      {
        std::lock_guard lock(mutex);
        values.push_back(value);
      }
      // Called after the lock is released, so the action may read the recorded values through Get.
      if (onReport) onReport(value);
    };
  }
  std::vector<float> Get() {
    std::lock_guard lock(mutex);
    return values;
  }
};

// Repeatable bytes from a linear congruential generator: the 32-bit product wraps around, and the
// top byte is used since the low bits of such a generator repeat quickly. With seed 0, x starts at
// 1, becomes 1015568748, and the first byte is 60. The same seed gives the same bytes, so a
// shorter result is the beginning of a longer one; tests take another seed for a file of equal
// length but other content.
std::string Pattern(size_t size, unsigned seed) {
  std::string data(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : data) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return data;
}

std::string Sha256(const std::string& data) {
  auto digest = platform::Digest::Create("sha256");
  if (!digest) return "";
  digest->Update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  return utils::HexEncode(digest->Final());
}

// A repository folder served by its own server process, with a recording clock and a state
// listener. Publish and Info give a test the description to download by, Faults changes how the
// server answers, and Requests tells what it was asked.
class DownloadTest : public testing::NetworkTest {
 protected:
  void SetUp() override {
    NetworkTest::SetUp();
    localization::InitializeLocalizedTexts("en-us");
    dest_ = folder_ / "downloads";
    // Marks packages/scrambled.bin as encrypted, so that its description names an algorithm and a
    // checksum for the scrambled form. Files published under other names are described as plain.
    WriteTextFile(repo_ / "catalogue.json", R"({"Packages": [
      {"Version": "1.0.0", "Channel": "public", "Distribution": "master",
       "File": "packages/scrambled.bin", "Encrypted": true}]})");
    server_ = std::make_unique<ServerProcess>(repo_.string());
    ASSERT_NE(server_->port(), 0);
    ASSERT_TRUE(ListenConnectionState(states_.Callback(), logger_));
  }
  // The server and the test's own machine go before the base fixture, in the reverse order of
  // their making.
  void TearDown() override {
    server_.reset();
    machine_.reset();
    NetworkTest::TearDown();
  }

  // The free space every volume of the machine has, as its setting says: on a machine of the
  // test's own, since the setting is the whole machine's.
  void SetFreeSpace(uint64_t bytes) {
    // Made on the first call and then kept, so a later call only changes the setting, and the
    // limit holds for the rest of the test.
    if (!machine_) machine_ = std::make_unique<testing::TempMachine>();
    // A failed ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop as well.
    ASSERT_TRUE(platform::SetMachineSetting(platform::MachineRoot(), "free-space",
                                            std::to_string(bytes)));
  }

  // A file of the repository and the server's description of it.
  FileRequestInfo Publish(const std::string& name, const std::string& content) {
    WriteTextFile(repo_ / name, content);
    return Info(name);
  }
  FileRequestInfo Info(const std::string& name) {
    auto res = testing::LoopbackGet(server_->port(), "/info/" + name);
    EXPECT_TRUE(res && res->status == 200);
    auto info = json::Unmarshal<FileRequestInfo>(res ? res->body : "{}");
    EXPECT_TRUE(info.has_value());
    return info.value_or(FileRequestInfo{});
  }
  // Each call gives the whole list of rules. A rule with "Times" is used up after that many
  // matching requests, and the following ones then come to bear.
  void Faults(const std::string& json) { WriteTextFile(repo_ / "faults.json", json); }
  // The file requests the server received: method and range.
  std::vector<std::pair<std::string, std::string>> Requests() {
    std::vector<std::pair<std::string, std::string>> out;
    // The server adds one JSON line for each file request. The list grows over the whole test, so
    // some tests delete the file to count from zero.
    std::istringstream lines(ReadTextFile(repo_ / "requests.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      Json entry = Json::parse(line);
      out.emplace_back(entry["Method"], entry["Range"]);
    }
    return out;
  }
  // The states the listener reported. `current` is the state expected now: handing it over
  // twice changes nothing then, and makes sure the listener is done with earlier values.
  std::vector<ConnectionState> States(ConnectionState current) {
    ReportConnectionState(current, std::nullopt);
    ReportConnectionState(current, std::nullopt);
    return states_.Get();
  }
  std::string Dest(const std::string& name) const { return (dest_ / name).string(); }

  // Declared first and so destroyed last of these members: the clock stays installed until the
  // server, the recorder and the token are gone.
  RecordingClock clock_;
  fs::path dest_;
  std::unique_ptr<testing::TempMachine> machine_;
  std::unique_ptr<ServerProcess> server_;
  StateRecorder states_;
  CancellationToken token_;
};

TEST_F(DownloadTest, PlainFileIsVerifiedAndAFileAlreadyCompleteIsNotTransferredAgain) {
  std::string content = Pattern(300000, 1);
  FileRequestInfo info = Publish("packages/plain.bin", content);
  ProgressRecorder progress;
  DownloadOutcome outcome = DownloadFile(token_, dest_.string(), progress.Callback(), logger_, info);
  ASSERT_TRUE(outcome.error) << outcome.error.error().message();
  EXPECT_EQ(outcome.path, Dest("plain.bin"));
  EXPECT_EQ(ReadTextFile(outcome.path), content);
  std::vector<float> values = progress.Get();
  ASSERT_FALSE(values.empty());
  // Progress may repeat a value but never goes back.
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
  EXPECT_EQ(values.back(), 1.0f);
  EXPECT_NE(LogText().find("File downloaded (300000 transferred)"), std::string::npos) << LogText();

  // Again: only the HEAD, the file is verified where it is.
  DownloadOutcome again = DownloadFile(token_, dest_.string(), {}, logger_, info);
  ASSERT_TRUE(again.error);
  using R = std::vector<std::pair<std::string, std::string>>;
  // The first download asks HEAD and GET; the second adds only a HEAD, because the local file
  // already has the full length and the right digest.
  EXPECT_EQ(Requests(), (R{{"HEAD", ""}, {"GET", ""}, {"HEAD", ""}}));

  // A complete file with other bytes fails its digest: deleted, downloaded again.
  WriteTextFile(outcome.path, Pattern(300000, 2));
  DownloadOutcome repaired = DownloadFile(token_, dest_.string(), {}, logger_, info);
  ASSERT_TRUE(repaired.error);
  EXPECT_EQ(ReadTextFile(outcome.path), content);
  // One pause for the three downloads: the failed digest of the third counts as a failed attempt
  // and is followed by the usual 3000 ms.
  EXPECT_EQ(clock_.Pauses(), std::vector<long long>{3000});
  EXPECT_EQ(States(0), std::vector<ConnectionState>{});  // never disconnected
}

TEST_F(DownloadTest, DroppedTransferResumesWithARangeOnlyWhereRangesAreAccepted) {
  std::string content = Pattern(400000, 3);
  FileRequestInfo info = Publish("big.bin", content);
  // Only the first GET is cut, after 150000 of 400000 bytes, so the second attempt can finish the
  // file.
  Faults(R"([{"Path": "/files/*", "Method": "GET", "Times": 1, "DropAfterBytes": 150000}])");
  DownloadOutcome outcome = DownloadFile(token_, dest_.string(), {}, logger_, info);
  ASSERT_TRUE(outcome.error) << outcome.error.error().message();
  EXPECT_EQ(ReadTextFile(outcome.path), content);
  auto requests = Requests();
  // Each attempt begins with its own HEAD, so the resumed GET is the fourth request. It asks from
  // byte 150000 on, which is the number of bytes already on disk.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[3].first, "GET");
  EXPECT_EQ(requests[3].second, "bytes=150000-");
  EXPECT_EQ(clock_.Pauses(), std::vector<long long>{3000});
  // The drop is a network failure; the resumed transfer is connected again.
  EXPECT_EQ(States(0), (std::vector<ConnectionState>{1, 0}));

  // Without "Accept-Ranges" the partial file is written again from the start.
  fs::remove(outcome.path);
  fs::remove(repo_ / "requests.jsonl");
  Faults(R"([{"Path": "/files/*", "Method": "GET", "Times": 1, "DropAfterBytes": 100000},
             {"Path": "/files/*", "NoAcceptRanges": true}])");
  outcome = DownloadFile(token_, dest_.string(), {}, logger_, info);
  ASSERT_TRUE(outcome.error) << outcome.error.error().message();
  EXPECT_EQ(ReadTextFile(outcome.path), content);
  using R = std::vector<std::pair<std::string, std::string>>;
  // The second GET has no range although 100000 bytes are on disk: a server that ignored the range
  // would send the start of the file again, and appending it would spoil the result.
  EXPECT_EQ(Requests(), (R{{"HEAD", ""}, {"GET", ""}, {"HEAD", ""}, {"GET", ""}}));
}

TEST_F(DownloadTest, LongerLocalFileIsDeletedAndStartedOverWithoutUsingTheBudget) {
  std::string content = Pattern(5000, 4);
  FileRequestInfo info = Publish("small.bin", content);
  // 7000 local bytes against 5000 announced: such a file cannot be a partial copy that only needs
  // its rest.
  WriteTextFile(Dest("small.bin"), Pattern(7000, 5));
  // No retry left: only the restart that costs nothing can save it.
  DownloadOutcome outcome = performDownloadFile(token_, dest_.string(), 0, {}, info, logger_);
  ASSERT_TRUE(outcome.error) << outcome.error.error().message();
  EXPECT_EQ(ReadTextFile(outcome.path), content);
  // No pause means that the restart was not counted as a failure; with a budget of 0 a counted one
  // would have ended the download.
  EXPECT_EQ(clock_.Pauses(), std::vector<long long>{});
}

TEST_F(DownloadTest, SixFailuresEndWithTheLastErrorAndTheListenerSeesTheNetworkComeBack) {
  std::string content = Pattern(60000, 6);
  FileRequestInfo info = Publish("flaky.bin", content);
  // Six drops match the six attempts of DownloadFile, the first one and five further ones, so no
  // attempt is left that could succeed.
  Faults(R"([{"Path": "/files/*", "Method": "GET", "Times": 6, "DropAfterBytes": 10}])");
  DownloadOutcome failed = DownloadFile(token_, dest_.string(), {}, logger_, info);
  ASSERT_FALSE(failed.error);
  EXPECT_EQ(failed.path, Dest("flaky.bin"));
  EXPECT_NE(failed.error.error().message().find("Get \"" + info.URL + "\""), std::string::npos)
      << failed.error.error().message();
  // A pause follows the last failure too: six failures give six pauses, not five.
  EXPECT_EQ(clock_.Pauses(), std::vector<long long>(6, 3000));
  auto requests = Requests();
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [](const auto& r) { return r.first == "GET"; }),
            6);
  // The partial file stays, to be resumed: six times ten bytes.
  EXPECT_EQ(fs::file_size(failed.path), 60u);
  // Each attempt got an answer (connected) and then lost it (disconnected).
  std::vector<ConnectionState> lost = States(1);
  ASSERT_FALSE(lost.empty());
  EXPECT_EQ(lost.back(), 1);

  // Three more failures, then a slow transfer that the poll loop sees running.
  Faults(R"([{"Path": "/files/*", "Method": "GET", "Times": 3, "DropAfterBytes": 10},
             {"Path": "/files/*", "Method": "GET", "BytesPerSecond": 200000}])");
  DownloadOutcome outcome = DownloadFile(token_, dest_.string(), {}, logger_, info);
  ASSERT_TRUE(outcome.error) << outcome.error.error().message();
  EXPECT_EQ(ReadTextFile(outcome.path), content);
  std::vector<ConnectionState> back = States(0);
  // The listener has to have heard something new since the failed download, and connected as the
  // last word.
  ASSERT_GT(back.size(), lost.size());
  EXPECT_EQ(back.back(), 0);
}

TEST_F(DownloadTest, HeadAnnouncingAnotherLengthIsAFirewallForALargeFileOnly) {
  localization::InitializeLocalizedTexts("en-us");
  Faults(R"([{"Path": "/files/*", "Method": "HEAD", "HeadContentLength": 1234}])");
  // A HEAD answer of 1234 bytes for a 20 MB file looks like a page that something on the way has
  // put in place of the answer. For the 90000-byte file further down, the same answer is reported
  // as a plain length error.
  FileRequestInfo large = Publish("large.bin", Pattern(20 * 1000 * 1000, 7));
  DownloadOutcome blocked = DownloadFile(token_, dest_.string(), {}, logger_, large);
  ASSERT_FALSE(blocked.error);
  EXPECT_TRUE(localization::IsStratockErrorCode(blocked.error.error(),
                                                localization::Localization::FirewallBlocking));
  // The message for the user names the host but leaves out the port.
  EXPECT_NE(blocked.error.error().message().find("127.0.0.1"), std::string::npos);
  EXPECT_EQ(blocked.error.error().message().find(std::to_string(server_->port())), std::string::npos);
  // Being blocked is not taken as final: the download goes through its six attempts.
  EXPECT_EQ(clock_.Pauses().size(), 6u);

  FileRequestInfo small = Publish("small.bin", Pattern(90000, 8));
  DownloadOutcome failed = DownloadFile(token_, dest_.string(), {}, logger_, small);
  ASSERT_FALSE(failed.error);
  // Both lengths are named: the one from the HEAD answer and the one from the description.
  EXPECT_EQ(failed.error.error().message(), "Bad content length in HEAD response: 1234, expected 90000");
  EXPECT_FALSE(fs::exists(dest_ / "large.bin"));
  EXPECT_FALSE(fs::exists(dest_ / "small.bin"));
}

// A description whose size is larger than the file (as the HEAD answer shows it) is no
// firewall page: the error says that the sizes differ.
TEST_F(DownloadTest, ASizeLargerThanTheFileIsASizeDifference) {
  FileRequestInfo info = Publish("file.bin", Pattern(200000, 20));
  // Only the description is changed; the server still announces the real 200000 bytes, so it is
  // the two sizes that contradict each other.
  info.Size = 300000;
  DownloadOutcome failed = DownloadFile(token_, dest_.string(), {}, logger_, info);
  ASSERT_FALSE(failed.error);
  EXPECT_FALSE(localization::IsStratockError(failed.error.error()));
  EXPECT_EQ(failed.error.error().message(), "size differs: the server announces 200000 bytes for " +
                                                info.URL + ", its description says 300000 bytes");
  EXPECT_EQ(clock_.Pauses().size(), 6u);  // retried as any failure is
}

// A transfer that trickles below the rate floor has lost its connection: the owner is shown
// it, and the next attempt goes on from where the transfer stopped.
TEST_F(DownloadTest, ATransferBelowTheRateFloorIsALostConnection) {
  // Shortens the time a transfer may stay below the floor to two seconds, so that the test does
  // not have to wait for the normal limit.
  SetDownloadLowSpeedSecondsForTests(2);
  FileRequestInfo info = Publish("slow.bin", Pattern(6000, 21));
  // At 100 bytes a second the 6000 bytes would take a minute, far longer than the two seconds
  // allowed.
  Faults(R"([{"Path": "/files/*", "Method": "GET", "BytesPerSecond": 100}])");
  const auto start = std::chrono::steady_clock::now();
  // A budget of 1 gives two attempts, and both are cut for being slow.
  DownloadOutcome failed = performDownloadFile(token_, dest_.string(), 1, {}, info, logger_);
  ASSERT_FALSE(failed.error) << "a transfer at 100 bytes a second completed";
  // Measured on the real clock, because the transfer runs in real time and only the pauses are
  // virtual. Two uncut transfers could not end within 30 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(clock_.Pauses(), (std::vector<long long>{3000, 3000}));
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[3].first, "GET");
  // How many bytes had arrived before the cut depends on timing, so only the presence of a range
  // is checked.
  EXPECT_TRUE(requests[3].second.starts_with("bytes=")) << requests[3].second;
  // The partial file stays, to be resumed.
  EXPECT_GT(fs::file_size(failed.path), 0u);
  // Lost in the first attempt, connected again by the second, and lost once more.
  EXPECT_EQ(States(1), (std::vector<ConnectionState>{1, 0, 1}));
}

// A file the free space cannot hold is refused before anything is sent, with the space to
// free; a partial file of it counts, since only the rest is fetched.
TEST_F(DownloadTest, AFileTheFreeSpaceCannotHoldIsRefusedBeforeItStarts) {
  // 3145733 bytes against 1048576 free. The shortfall is 2097157 bytes, five more than 2 MiB, and
  // the message rounds it up to the 3 checked below, so that freeing that amount is enough.
  const std::string content = Pattern(3 * 1048576 + 5, 22);
  FileRequestInfo info = Publish("big.bin", content);
  ASSERT_NO_FATAL_FAILURE(SetFreeSpace(1048576));
  DownloadOutcome refused = DownloadFile(token_, dest_.string(), {}, logger_, info);
  ASSERT_FALSE(refused.error);
  EXPECT_TRUE(localization::IsStratockErrorCode(refused.error.error(),
                                                localization::Localization::NotEnoughSpaceToFree));
  EXPECT_EQ(refused.error.error().message(),
            localization::RenderLocalization(localization::Localization::NotEnoughSpaceToFree,
                                             {int64_t{3}}));
  EXPECT_NE(LogText().find("required space for " + info.URL + " is 3145733 B, available space is "
                           "1048576 B"),
            std::string::npos);
  // Not even a HEAD is sent: the size in the description is enough to refuse.
  EXPECT_TRUE(Requests().empty());
  EXPECT_FALSE(fs::exists(Dest("big.bin")));

  // 2621440 bytes are already on disk, so 524293 are still to come, and these fit into the 1048576
  // free although the whole file would not.
  const size_t kept = 2 * 1048576 + 524288;
  WriteTextFile(Dest("big.bin"), content.substr(0, kept));
  DownloadOutcome resumed = DownloadFile(token_, dest_.string(), {}, logger_, info);
  ASSERT_TRUE(resumed.error) << resumed.error.error().message();
  EXPECT_EQ(ReadTextFile(resumed.path), content);
  using R = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(Requests(), (R{{"HEAD", ""}, {"GET", "bytes=" + std::to_string(kept) + "-"}}));

  // A scrambled file needs room for its plain file too.
  WriteTextFile(repo_ / "packages" / "scrambled.bin", Pattern(700000, 23));
  FileRequestInfo scrambled = Info("packages/scrambled.bin");
  DownloadOutcome noRoom = DownloadFile(token_, dest_.string(), {}, logger_, scrambled);
  ASSERT_FALSE(noRoom.error);
  EXPECT_TRUE(localization::IsStratockErrorCode(noRoom.error.error(),
                                                localization::Localization::NotEnoughSpaceToFree));
  // Still the two requests of the resumed download: the scrambled one was refused before asking.
  EXPECT_EQ(Requests().size(), 2u);
}

// A file larger than its download's bound is never brought whole: refused when its size is
// known, stopped at the bound otherwise (a file without an announced end at half the free
// space), removed, and not tried again.
TEST_F(DownloadTest, AFileLargerThanItsBoundIsStoppedAndRemoved) {
  FileRequestInfo info = Publish("tool.bin", Pattern(300000, 24));
  // The last argument is the bound. The description already gives 300000 bytes, so the refusal
  // comes without any request.
  DownloadOutcome refused = DownloadFile(token_, dest_.string(), {}, logger_, info, 200000);
  ASSERT_FALSE(refused.error);
  EXPECT_EQ(refused.error.error().message(),
            "the file " + info.URL + " is 300000 bytes, more than the 200000 bytes this download "
            "may bring");
  EXPECT_TRUE(Requests().empty());

  // Described without a size: the HEAD answer gives it.
  FileRequestInfo unsized = info;
  // Size 0 means that the size is not known, so the bound cannot be checked before the HEAD answer
  // arrives.
  unsized.Size = 0;
  unsized.Checksum = "";
  DownloadOutcome large = DownloadFile(token_, dest_.string(), {}, logger_, unsized, 200000);
  ASSERT_FALSE(large.error);
  EXPECT_EQ(large.error.error().message(),
            "\"" + info.URL + "\" is 300000 bytes, more than the 200000 bytes this download may bring");

  struct Case {
    uint64_t maxBytes;
    uint64_t freeSpace;
    uint64_t bound;
  };
  Faults(R"([{"Path": "/files/*", "EndlessBody": true}])");
  // The first case is stopped at the bound it was given. The second gives none, and half of the
  // 1048576 free bytes, 524288, applies instead. It has to come second, because its free-space
  // setting stays in force.
  for (const Case& c : {Case{200000, 0, 200000}, Case{0, 1048576, 524288}}) {
    SCOPED_TRACE(c.bound);
    if (c.freeSpace != 0) {
      ASSERT_NO_FATAL_FAILURE(SetFreeSpace(c.freeSpace));
    }
    // Clears the record of the round before, so that the list below holds this download alone.
    fs::remove(repo_ / "requests.jsonl");
    DownloadOutcome stopped = DownloadFile(token_, dest_.string(), {}, logger_, unsized, c.maxBytes);
    ASSERT_FALSE(stopped.error);
    EXPECT_EQ(stopped.error.error().message(),
              "\"" + info.URL + "\" sends more than the " + std::to_string(c.bound) +
                  " bytes this download may bring: stopped and removed");
    EXPECT_FALSE(fs::exists(stopped.path));
    using R = std::vector<std::pair<std::string, std::string>>;
    // A single GET: exceeding the bound ends the download, where other failures are tried again.
    EXPECT_EQ(Requests(), (R{{"HEAD", ""}, {"GET", ""}}));
  }
  EXPECT_EQ(clock_.Pauses(), std::vector<long long>{});
}

TEST_F(DownloadTest, DigestMismatchDeletesAndRetriesAndBadDescriptionsAreRefused) {
  FileRequestInfo info = Publish("file.bin", Pattern(20000, 9));
  FileRequestInfo wrong = info;
  // A digest of the proper length that these bytes do not have, so each attempt transfers the file
  // in full and fails only at the end.
  wrong.Checksum = std::string(64, '0');
  DownloadOutcome mismatch = DownloadFile(token_, dest_.string(), {}, logger_, wrong);
  ASSERT_FALSE(mismatch.error);
  EXPECT_TRUE(mismatch.error.error().message().starts_with("Checksum mismatch: "))
      << mismatch.error.error().message();
  EXPECT_FALSE(fs::exists(mismatch.path));
  // Each failed attempt is in the log with its cause.
  EXPECT_NE(LogText().find("download of " + wrong.URL +
                           " failed (5 further attempts left): Checksum mismatch: "),
            std::string::npos)
      << LogText();
  EXPECT_NE(LogText().find("failed (0 further attempts left): Checksum mismatch: "),
            std::string::npos);
  // Six GETs without a range show that the file is deleted after each mismatch: bytes that failed
  // their digest are no base for resuming.
  auto requests = Requests();
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [](const auto& r) { return r.first == "GET" && r.second.empty(); }),
            6);

  struct Case {
    std::function<void(FileRequestInfo&)> change;
    std::string error;
  };
  // Each change makes the description itself unusable. An algorithm set on a plain file lacks the
  // checksum of the scrambled form, and a URL that ends in /.. or contains backslashes would give
  // a local name leading out of the download folder.
  for (const Case& c : std::vector<Case>{
           {[](FileRequestInfo& i) { i.ChecksumAlgorithm = "crc32"; },
            "Unsupported hashing algorithm: crc32"},
           {[](FileRequestInfo& i) { i.EncryptionAlgorithm = "xor"; },
            "file is encrypted with xor algorithm, but checksum is empty"},
           {[](FileRequestInfo& i) { i.URL += "/.."; }, ""},
           {[](FileRequestInfo& i) { i.URL = ""; }, ""},
           {[](FileRequestInfo& i) { i.URL += "\\..\\evil"; }, ""}}) {
    FileRequestInfo bad = info;
    c.change(bad);
    SCOPED_TRACE(bad.URL);
    // Five retries are allowed, but a wrong description does not get better by repeating, so
    // nothing is sent.
    DownloadOutcome refused = performDownloadFile(token_, dest_.string(), 5, {}, bad, logger_);
    ASSERT_FALSE(refused.error);
    if (!c.error.empty()) {
      EXPECT_EQ(refused.error.error().message(), c.error);
    } else {
      EXPECT_NE(refused.error.error().message().find("usable file name"), std::string::npos)
          << refused.error.error().message();
    }
  }
  EXPECT_EQ(Requests().size(), requests.size());  // nothing more asked
  EXPECT_FALSE(fs::exists(dest_ / "file.bin"));
  // An iterator equal to the end means an empty folder: no partial or temporary file is left
  // either.
  EXPECT_EQ(fs::directory_iterator(dest_), fs::directory_iterator());
}

TEST_F(DownloadTest, EndlessOrEmptyBodyAndRedirectLoopEndWithAnError) {
  FileRequestInfo info = Publish("file.bin", Pattern(1000, 10));
  // The rule names no method, so the HEAD answer announces no length either, and the mismatch
  // shows only in the GET answer.
  Faults(R"([{"Path": "/files/*", "EndlessBody": true}])");
  DownloadOutcome endless = performDownloadFile(token_, dest_.string(), 1, {}, info, logger_);
  ASSERT_FALSE(endless.error);
  EXPECT_TRUE(endless.error.error().message().starts_with("Bad content length in GET response: "))
      << endless.error.error().message();
  EXPECT_FALSE(fs::exists(endless.path));

  // An empty answer to a resumed request leaves the partial file as it is.
  WriteTextFile(Dest("file.bin"), "partial");
  Faults(R"([{"Path": "/files/*", "Method": "GET", "Body": ""}])");
  DownloadOutcome empty = performDownloadFile(token_, dest_.string(), 0, {}, info, logger_);
  ASSERT_FALSE(empty.error);
  EXPECT_EQ(empty.error.error().message(), "Bad content length in GET response: 0, expected 1000");
  // A failed resume must not cost what was already there: the next attempt can still go on from
  // these bytes.
  EXPECT_EQ(ReadTextFile(empty.path), "partial");
  fs::remove(empty.path);

  // /files/loop matches the rule as well, so each redirect leads to another one until the client
  // gives up.
  Faults(R"([{"Path": "/files/*", "Status": 302, "Location": "/files/loop"}])");
  DownloadOutcome loop = performDownloadFile(token_, dest_.string(), 1, {}, info, logger_);
  ASSERT_FALSE(loop.error);
  EXPECT_NE(loop.error.error().message().find("redirect"), std::string::npos)
      << loop.error.error().message();
  EXPECT_FALSE(fs::exists(loop.path));
}

TEST_F(DownloadTest, ScrambledFileIsUnscrambledOnceAndNotDownloadedAgain) {
  std::string content = Pattern(250000, 11);
  WriteTextFile(repo_ / "packages" / "scrambled.bin", content);
  FileRequestInfo info = Info("packages/scrambled.bin");
  // Makes sure that the catalogue entry took effect; without it the rest would test a plain
  // download.
  ASSERT_EQ(info.EncryptionAlgorithm, "xor");
  ProgressRecorder progress;
  DownloadOutcome outcome = DownloadFile(token_, dest_.string(), progress.Callback(), logger_, info);
  ASSERT_TRUE(outcome.error) << outcome.error.error().message();
  EXPECT_EQ(outcome.path, Dest("scrambled.bin"));
  EXPECT_EQ(ReadTextFile(outcome.path), content);
  // The scrambled copy stays beside the plain file, still in the form its own checksum describes.
  // No temporary file is left with them.
  EXPECT_EQ(Sha256(ReadTextFile(Dest("scrambled.bin.enc"))), info.EncryptedFileChecksum);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dest_)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"scrambled.bin", "scrambled.bin.enc"}));
  std::vector<float> values = progress.Get();
  // Checked first, because the lines below count back from the end and a shorter list would be
  // read out of its range.
  ASSERT_GE(values.size(), 4u);
  // The transfer takes the progress up to 0.8 and the unscrambling reports the rest in three
  // steps. The last one is 0.998, so a caller must not wait for exactly 1 after a scrambled
  // download.
  EXPECT_FLOAT_EQ(values.back(), 0.998f);
  EXPECT_FLOAT_EQ(values[values.size() - 2], 0.934f);
  EXPECT_FLOAT_EQ(values[values.size() - 3], 0.866f);
  EXPECT_FLOAT_EQ(values[values.size() - 4], 0.8f);  // the scrambled copy complete
  EXPECT_NE(LogText().find("file is encrypted with xor algorithm"), std::string::npos);

  size_t asked = Requests().size();
  ProgressRecorder second;
  DownloadOutcome again = DownloadFile(token_, dest_.string(), second.Callback(), logger_, info);
  ASSERT_TRUE(again.error);
  // The plain file's own checksum settles it, so there is one report of 1 and no request at all,
  // not even the HEAD that a repeated plain download sends.
  EXPECT_EQ(second.Get(), std::vector<float>{1.0f});
  EXPECT_NE(LogText().find("plain file checksum matches, no need to download"), std::string::npos);
  EXPECT_EQ(Requests().size(), asked);
}

// A link at the name of the file being downloaded, or of the unscrambling's temporary
// file, is removed as a link: the download is never written into the file it names.
TEST_F(DownloadTest, ALinkAtTheFileNameIsNeverWrittenThrough) {
  const fs::path outside = folder_ / "outside.bin";
  // The nine bytes show any writing through either link; they are compared after both downloads.
  WriteTextFile(outside, "9 bytes!!");
  std::string content = Pattern(70000, 12);
  FileRequestInfo info = Publish("plain.bin", content);
  fs::create_directories(dest_);
  // Under Wine a link may be impossible to make. The test then notes the gap and is skipped;
  // anywhere else this is a failure.
  if (Status linked = testing::CreateFileLinkForTests(Dest("plain.bin"), outside.string()); !linked) {
    if (testing::UnderWine()) {
      testing::NoteWineDeparture("no file link can be made (" + linked.error().message() +
                                 "): the download through a link is not checked");
      GTEST_SKIP();
    }
    FAIL() << linked.error().message();
  }
  DownloadOutcome outcome = DownloadFile(token_, dest_.string(), {}, logger_, info);
  ASSERT_TRUE(outcome.error) << outcome.error.error().message();
  EXPECT_FALSE(fs::is_symlink(Dest("plain.bin")));
  EXPECT_EQ(ReadTextFile(Dest("plain.bin")), content);
  EXPECT_EQ(ReadTextFile(outside), "9 bytes!!");
  EXPECT_NE(LogText().find("removing the link " + Dest("plain.bin")), std::string::npos);

  WriteTextFile(repo_ / "packages" / "scrambled.bin", content);
  FileRequestInfo scrambled = Info("packages/scrambled.bin");
  // This link stands at the temporary name that the unscrambling writes to before the plain file
  // gets its final name.
  ASSERT_TRUE(testing::CreateFileLinkForTests(Dest("scrambled.bin.dec.tmp"), outside.string()).has_value());
  DownloadOutcome unscrambled = DownloadFile(token_, dest_.string(), {}, logger_, scrambled);
  ASSERT_TRUE(unscrambled.error) << unscrambled.error.error().message();
  EXPECT_EQ(ReadTextFile(Dest("scrambled.bin")), content);
  EXPECT_EQ(ReadTextFile(outside), "9 bytes!!");
}

TEST_F(DownloadTest, CancellationDuringATransferAndBetweenAttempts) {
  FileRequestInfo info = Publish("slow.bin", Pattern(400000, 12));
  // 400000 bytes at 50000 a second take eight seconds, so ending in under five shows that the
  // running transfer was cut short.
  Faults(R"([{"Path": "/files/*", "Method": "GET", "BytesPerSecond": 50000}])");
  ProgressRecorder progress;
  progress.onReport = [this](float value) {
    // Waits for a first received part, so that the cancellation falls into the transfer and not
    // before it.
    if (value > 0) token_.Cancel();
  };
  auto start = std::chrono::steady_clock::now();
  DownloadOutcome during = DownloadFile(token_, dest_.string(), progress.Callback(), logger_, info);
  ASSERT_FALSE(during.error);
  EXPECT_TRUE(during.error.error().Is(ErrorKind::TaskCancelled));
  EXPECT_EQ(during.error.error().message(), "File download has been cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // A cancellation is no failed attempt, so it ends the download without a pause.
  EXPECT_EQ(clock_.Pauses(), std::vector<long long>{});

  // Between attempts: the token is triggered during the pause after a failure.
  CancellationToken token;
  clock_.OnPause([token] { token.Cancel(); });
  FileRequestInfo gone = info;
  // Nothing listens on a free port, so the connection is refused at once and the download goes
  // into its pause.
  gone.URL = "http://127.0.0.1:" + std::to_string(testing::FreePort()) + "/files/slow.bin";
  DownloadOutcome between = DownloadFile(token, dest_.string(), {}, logger_, gone);
  ASSERT_FALSE(between.error);
  EXPECT_TRUE(between.error.error().Is(ErrorKind::TaskCancelled));
  EXPECT_EQ(between.error.error().message(), "File download has been cancelled");
  // One pause and no second: the token is looked at again before another attempt starts.
  EXPECT_EQ(clock_.Pauses(), std::vector<long long>{3000});
  EXPECT_EQ(States(1), std::vector<ConnectionState>{1});  // a refused connection
}

TEST_F(DownloadTest, DownloadsGoThroughTheProxyThatDiscoveryFound) {
  testing::TinyProxy proxy(folder_);
  ASSERT_NE(proxy.port(), 0) << "tinyproxy did not start";
  // The discovery refers to the proxy of this test, so it must not be used once the test has
  // ended.
  SetProxyDiscoveryForTests(
      [&](const Logger& logger) { return transportFromFixedProxyUrl(proxy.address(), logger); });
  // The proxy is not used from the start: this switches to the mode in which it is looked for, and
  // has to come before the download.
  internal::EnterRetryModeAndDiscoverProxy(logger_);
  std::string content = Pattern(100000, 13);
  FileRequestInfo info = Publish("proxied.bin", content);
  DownloadOutcome outcome = DownloadFile(token_, dest_.string(), {}, logger_, info);
  ASSERT_TRUE(outcome.error) << outcome.error.error().message();
  EXPECT_EQ(ReadTextFile(outcome.path), content);
  // A tunnel where the platform's client tunnels plain http, else the requests themselves.
  const std::string line = kTunnelsPlainHttp ? "CONNECT 127.0.0.1:" + std::to_string(server_->port())
                                             : "GET " + info.URL;
  EXPECT_NE(proxy.Log().find(line), std::string::npos)
      << proxy.Log();
}

// The poll loop alone, on a downloader without network: a transfer that moves a quarter on
// every poll.
class SteppingTransfer : public DownloadTransfer {
 public:
  explicit SteppingTransfer(std::optional<Error> error) : error_(std::move(error)) {}
  // Follows the number of completion checks: after the first it gives 0, after the second 250, up
  // to 1000 after the fifth. It is meant to be read after a check, as the poll loop does.
  uint64_t BytesComplete() const override { return std::min<uint64_t>(250 * (checks_ - 1), 1000); }
  uint64_t Size() const override { return 1000; }
  // Four checks answer no and the fifth yes. Counting here is what moves the transfer, so the
  // counter is mutable behind a const method.
  bool IsComplete() const override { return ++checks_ > 4; }
  std::optional<Error> Err() const override { return error_; }

 private:
  std::optional<Error> error_;
  mutable int checks_ = 0;
};

class SteppingDownloader : public Downloader {
 public:
  // Hands out one queued error per start, in order; once the queue is empty, transfers succeed.
  // The requests are kept for the test to inspect.
  std::shared_ptr<DownloadTransfer> Start(const DownloadRequest& request, const Logger&) override {
    requests.push_back(request);
    std::optional<Error> error;
    if (!errors.empty()) {
      error = errors.front();
      errors.erase(errors.begin());
    }
    return std::make_shared<SteppingTransfer>(error);
  }
  std::vector<DownloadRequest> requests;
  std::vector<Error> errors;
};

class PollLoopTest : public testing::NetworkTest {
 protected:
  void SetUp() override {
    NetworkTest::SetUp();
    downloader_ = std::make_shared<SteppingDownloader>();
    // Replaces the real downloader for the whole process, which is why TearDown has to take it out
    // again.
    SetDownloaderForTests(downloader_);
    ASSERT_TRUE(ListenConnectionState(states_.Callback(), logger_));
  }
  void TearDown() override {
    SetDownloaderForTests(nullptr);
    NetworkTest::TearDown();
  }
  RecordingClock clock_;
  std::shared_ptr<SteppingDownloader> downloader_;
  StateRecorder states_;
};

TEST_F(PollLoopTest, ProgressIsPolledEvery200MsAndTheRequestCarriesTheDescription) {
  FileRequestInfo info;
  info.URL = "http://host:8080/files/pkg.bin";
  info.Checksum = "00ff10";
  info.ChecksumAlgorithm = "sha512";
  info.Size = 1000;
  ProgressRecorder progress;
  DownloadOutcome outcome =
      DownloadFile({}, (folder_ / "d").string(), progress.Callback(), logger_, info);
  ASSERT_TRUE(outcome.error);
  // The four unfinished checks report 0, 250, 500 and 750 of 1000 bytes, and the end adds 1. Each
  // unfinished check is followed by one poll pause, hence the four polls.
  EXPECT_EQ(progress.Get(), (std::vector<float>{0.0f, 0.25f, 0.5f, 0.75f, 1.0f}));
  EXPECT_EQ(clock_.Polls(), 4);
  EXPECT_NE(LogText().find("File downloaded (1000 transferred)"), std::string::npos);
  ASSERT_EQ(downloader_->requests.size(), 1u);
  const DownloadRequest& request = downloader_->requests[0];
  EXPECT_EQ(request.url, info.URL);
  // The last element of the URL, placed in the destination folder. That folder is created before
  // the transfer starts, although this downloader writes nothing.
  EXPECT_EQ(request.fileName, (folder_ / "d" / "pkg.bin").string());
  EXPECT_EQ(request.expectedSize, 1000u);
  EXPECT_EQ(request.checksumAlgorithm, "sha512");
  // The request carries the digest as bytes: "00ff10" becomes three of them, leading zero byte
  // included.
  EXPECT_EQ(request.checksum, (std::vector<uint8_t>{0x00, 0xff, 0x10}));
  EXPECT_EQ(request.userAgent, "Tolvar Stratock");
  EXPECT_TRUE(request.removeOnError);
  EXPECT_TRUE(fs::is_directory(folder_ / "d"));

  // A digest that is not hexadecimal is used as far as it decodes; a failed attempt whose
  // text names a cancellation ends at once, without a pause.
  info.Checksum = "abzz";
  downloader_->errors = {Error("Get \"x\": request canceled")};
  outcome = DownloadFile({}, (folder_ / "d").string(), {}, logger_, info);
  ASSERT_FALSE(outcome.error);
  EXPECT_TRUE(outcome.error.error().Is(ErrorKind::TaskCancelled));
  EXPECT_EQ(downloader_->requests.back().checksum, std::vector<uint8_t>{0xab});
  EXPECT_EQ(clock_.Pauses(), std::vector<long long>{});
}

// Each content byte is combined by XOR with the key byte at its place, and a key shorter than the
// content starts again from its beginning.
TEST(XorTest, KeyCases) {
  auto bytes = [](std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  struct Case {
    std::vector<uint8_t> content;
    std::string key;
    std::vector<uint8_t> expected;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {{0x00, 0xff, 0x5a}, "a5", {0xa5, 0x5a, 0xff}, ""},  // one byte: its bits flipped
           {{1, 2, 3, 4, 5}, "0F0f", {0x0e, 0x0d, 0x0c, 0x0b, 0x0a}, ""},
           {bytes("abc"), "abc", {}, "key must be of hex format and length must be even"},
           {bytes("abc"), "00112233", {}, "key length is greater than content"},
           {bytes("abcd"), "zz", {}, "invalid hexadecimal character \"z\" at offset 0"},
           {bytes("abcd"), "", {}, "key must not be empty"}}) {
    SCOPED_TRACE(c.key);
    auto out = ComputeXOREncryption(c.content, c.key);
    if (!c.error.empty()) {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(*out, c.expected);
    // Applying the same key twice gives back the content, so one function serves for scrambling
    // and unscrambling.
    EXPECT_EQ(*ComputeXOREncryption(*out, c.key), c.content);  // its own inverse
  }
}

// Slashes at the end are dropped before the last element is taken, and a query stays part of the
// name, as in f?x=1. Results such as "/" are no usable file names; refusing those is left to the
// download itself.
TEST(DownloadFileNameTest, LastElementOfTheUrl) {
  for (auto [url, name] : std::vector<std::pair<std::string, std::string>>{
           {"http://h/a/b.zip", "b.zip"},
           {"http://h/a/b.zip//", "b.zip"},
           {"http://h/f?x=1", "f?x=1"},
           {"", "."},
           {"///", "/"},
           {"plain", "plain"}}) {
    EXPECT_EQ(DownloadFileName(url), name) << url;
  }
}

}  // namespace
}  // namespace tolvar::network
