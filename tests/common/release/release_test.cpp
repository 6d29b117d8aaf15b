/*
 * Tests the release trust code from the bottom up: parsing of statements, times and keys, then
 * CheckStatement against an Expectation, then the functions that also use the machine's policy,
 * stored serials and log. The signed constants are fixed, and the helpers build server answers
 * that agree with them, so that a test changes one value and looks for one refusal. CheckStatement
 * takes the time and the stored serial as arguments and so needs no machine. The MachineTrust
 * tests depend on order: the answer is checked first, then the file is accepted, and the serials
 * are recorded last.
 */
#include "common/release/release.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/configuration/configuration.h"
#include "common/utils/files.h"
#include "platform/registry.h"
#include "support/machine_test.h"

namespace tolvar::release {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;
using ::testing::Contains;
using ::testing::HasSubstr;

// A key pair made with tolvar-pack keygen for these tests, and statements that tolvar-pack
// sign made with it for the two files below (serial 7 and 3, expiring 2099-01-01).
constexpr std::string_view kTestKey =
    "BHlxI9pJoHHTA+M/vBQJ1TKOFJtzgwmD4ru4lr+epMdrH3DQmXPOBf4jdyApY7XTFUPThUZTI877ak1wZfxZ9xY=";
// The signed statements name this id as their KeyID, and CheckStatement looks the key up by it. A
// new kTestKey needs a new id here and new signatures.
constexpr std::string_view kTestKeyId = "5d9a6f033013781f";
// Another key (RFC 6979's P-256 test key), trusted or not depending on the test.
constexpr std::string_view kOtherKey =
    "BGD+1LolWp0xyWHrdMY1bWjASbiSO2H6bOZpYi5g8p+2eQP+EAi4vJmkGunpVii8ZPLxsgwtfp9Rd6PClNRGIpk=";

// 26 bytes with the line feed. Size and digest are part of the signed statement, so any change of
// this text also needs a new digest and a newly signed statement.
constexpr std::string_view kPackageFile = "package file of the tests\n";
// In lower case, as ParseStatement refuses capitals in a statement's digest.
constexpr std::string_view kPackageDigest =
    "26776c6ccaa493d5a4949142c341f3aacccc87cecea13c88ccd126332ed7f3e7";
// Holds the Base64 statement, its signature and the key id, in this order. The tests copy it
// before they change a field.
const network::SignedReleaseStatement kPackageStatement{
    "eyJUeXBlIjoicGFja2FnZSIsIlByb2R1Y3QiOiJ0b2x2YXIiLCJDaGFubmVsIjoicHVibGljIiwiRGlzdHJpYnV0aW9u"
    "IjoibWFzdGVyIiwiTmFtZSI6InRvbHZhci1zdWl0ZS1tYXN0ZXItcHVibGljLTEuMC4wIiwiVmVyc2lvbiI6IjEuMC4w"
    "IiwiU2l6ZSI6MjYsIlNIQTI1NiI6IjI2Nzc2YzZjY2FhNDkzZDVhNDk0OTE0MmMzNDFmM2FhY2NjYzg3Y2VjZWExM2M4"
    "OGNjZDEyNjMzMmVkN2YzZTciLCJTZXJpYWwiOjcsIkV4cGlyZXMiOiIyMDk5LTAxLTAxVDAwOjAwOjAwWiIsIlNvdXJj"
    "ZSI6bnVsbCwiVGFyZ2V0IjpudWxsfQ==",
    "8q45GCu3jmWiRO6+d9ql02N9WG6Ehsx6ifFkkKGVnVC60u2agPXI90Dw/wdUqX/xrxzWeF90DExj81mub9TW2A==",
    std::string(kTestKeyId)};
// Only the digest and the size of 23 are kept for the tool, as none of the tests writes or
// downloads its file.
constexpr std::string_view kToolDigest =
    "127abae77954dabbcccce6b180f0209b14984b7180561267b32c706b9b3feaf0";
const network::SignedReleaseStatement kToolStatement{
    "eyJUeXBlIjoidG9vbCIsIlByb2R1Y3QiOiJ0b2x2YXIiLCJDaGFubmVsIjoiIiwiRGlzdHJpYnV0aW9uIjoiIiwiTmFt"
    "ZSI6IndpbWxpYi1pbWFnZXgiLCJWZXJzaW9uIjoiMS4xNC4wIiwiU2l6ZSI6MjMsIlNIQTI1NiI6IjEyN2FiYWU3Nzk1"
    "NGRhYmJjY2NjZTZiMTgwZjAyMDliMTQ5ODRiNzE4MDU2MTI2N2IzMmM3MDZiOWIzZmVhZjAiLCJTZXJpYWwiOjMsIkV4"
    "cGlyZXMiOiIyMDk5LTAxLTAxVDAwOjAwOjAwWiIsIlNvdXJjZSI6bnVsbCwiVGFyZ2V0IjpudWxsfQ==",
    "eyoa4EYoBsJsK1S2RZkwREI2tig8gwm22rRc7DpA7rJXmd9Xpze6wDu7Kz+Y3SQbMPA5ivCXjLDWlXHQ4oWthA==",
    std::string(kTestKeyId)};

// The expiry of both signed statements. It is already the first moment of refusal:
// ExpiryAndRollback passes one second earlier and is refused at exactly this time.
const system_clock::time_point kExpiry = ParseUtcTime("2099-01-01T00:00:00Z").value();
// 8760 hours earlier. The tests pass this as the current time, so their result does not depend on
// the day they run.
const system_clock::time_point kBefore = kExpiry - std::chrono::hours(24 * 365);

// Sets configured even for an empty list. That is the state of a policy without a valid key, where
// every release is refused as UnknownKey; without configured nothing would be checked. The texts
// must be ones that ParsePublicKey accepts, as value() is taken without a test.
TrustedKeys Trusting(std::vector<std::string_view> texts) {
  TrustedKeys keys;
  keys.configured = true;
  for (std::string_view text : texts) keys.keys.push_back(ParsePublicKey(text).value());
  return keys;
}

// The server's answer that the package statement describes, to a fresh machine's request.
network::PackageInfo PackageAnswer() {
  // Channel, distribution and product are not in the answer. They come from the request context,
  // and the package name is passed to PackageExpectation separately.
  network::PackageInfo answer;
  answer.File.URL = "http://127.0.0.1:1/files/packages/tolvar-suite-master-public-1.0.0.wim.zst";
  answer.File.Checksum = std::string(kPackageDigest);
  answer.File.ChecksumAlgorithm = "sha256";
  answer.File.Size = kPackageFile.size();
  answer.Manifest.PackageVersion = "1.0.0";
  answer.SignedStatement = kPackageStatement;
  return answer;
}

// The unset Channel matches the statement's public; setting it to dev gives a mismatch of Channel.
model::RequestContext FreshContext() {
  model::RequestContext context;
  context.Product = "tolvar";
  context.Distribution = "master";
  return context;  // no channel yet: the server's public one
}

// The last two arguments of PackageExpectation are the version asked for and whether it is forced.
// With false, a serial below the stored one is a rollback; with true it passes.
Expectation PackageExpected(const network::PackageInfo& answer = PackageAnswer(),
                            const model::RequestContext& context = FreshContext()) {
  return PackageExpectation(answer, "tolvar-suite-master-public-1.0.0", context, "", false);
}

// Agrees with kToolStatement in version, digest and size. The tool's name is not part of it but an
// argument of ToolExpectation, so the same answer can be checked as wimlib-imagex or, for a
// mismatch, as hpatchz.
network::FileRequestInfo ToolInfo() {
  network::FileRequestInfo info;
  info.URL = "http://127.0.0.1:1/files/tools/wimlib-imagex-win-x64.exe";
  info.Version = "1.14.0";
  info.Checksum = std::string(kToolDigest);
  info.ChecksumAlgorithm = "sha256";
  info.Size = 23;
  return info;
}

// Also returns NoStatement when the result is a success or its error is no refusal, as some value
// has to be returned. One of the EXPECT lines has then already failed the test, so a case that
// expects NoStatement cannot pass by this route.
Refusal ReasonOf(const Result<AcceptedRelease>& result) {
  EXPECT_FALSE(result);
  if (result) return Refusal::NoStatement;
  auto refusal = RefusalOf(result.error());
  EXPECT_TRUE(refusal) << result.error().message();
  return refusal ? refusal->reason : Refusal::NoStatement;
}

// A package, a tool and a delta are parsed first, then the invalid texts. Apart from the one that
// is not JSON, each of these differs from a valid text in one place, so that its refusal has a
// single cause.
TEST(ReleaseStatement, ReadsCompleteStatementsOnly) {
  const std::string digest(64, 'a');
  // The added fields go in just before the closing brace, so they must begin with a comma or be
  // empty.
  auto withFields = [&](const std::string& fields) {
    return "{\"Type\":\"package\",\"Product\":\"tolvar\",\"Name\":\"n\",\"Version\":\"1.0.0\","
           "\"Size\":5,\"SHA256\":\"" + digest + "\",\"Serial\":2,\"Expires\":\"2099-01-01T00:00:00Z\"" +
           fields + "}";
  };
  const std::string channel = ",\"Channel\":\"public\",\"Distribution\":\"master\"";
  const std::string facts = "{\"Name\":\"n\",\"Version\":\"1\",\"Size\":9,\"SHA256\":\"" + digest + "\"}";

  auto package = ParseStatement(withFields(channel));
  ASSERT_TRUE(package) << package.error().message();
  EXPECT_EQ(package->Serial, 2u);
  EXPECT_EQ(package->Channel, "public");
  EXPECT_FALSE(package->Source);

  std::string tool = withFields("");
  // find gives the first match, which is the value of Type because it stands at the start of the
  // text; 7 is the length of "package". The edits of the cases below work in the same way.
  tool.replace(tool.find("package"), 7, "tool");
  EXPECT_TRUE(ParseStatement(tool)) << "a tool has no channel";

  std::string delta = withFields(channel + ",\"Source\":" + facts + ",\"Target\":" + facts);
  delta.replace(delta.find("package"), 7, "delta");
  auto parsed = ParseStatement(delta);
  ASSERT_TRUE(parsed) << parsed.error().message();
  ASSERT_TRUE(parsed->Target);
  // 9 is the size in facts and 5 that of the statement itself, so this proves that the nested
  // object was read.
  EXPECT_EQ(parsed->Target->Size, 9u);

  // The lambdas are called on the spot. Their return type is deduced as std::string, so the
  // reference that replace returns is copied before the local text is gone.
  const std::pair<const char*, std::string> invalid[] = {
      {"not JSON", "{"},
      {"a package without channel", withFields("")},
      {"an unknown type", [&] {
         std::string text = withFields(channel);
         return text.replace(text.find("package"), 7, "image");
       }()},
      {"an expiry without time", [&] {
         std::string text = withFields(channel);
         return text.replace(text.find("2099-01-01T00:00:00Z"), 20, "2099-01-01");
       }()},
      {"an upper-case digest", [&] {
         std::string text = withFields(channel);
         // As a hexadecimal number the digest would be just as good; its case alone makes the
         // statement invalid. CheckStatement is less strict with the server's checksum, which may
         // be in capitals.
         return text.replace(text.find(digest), 64, std::string(64, 'A'));
       }()},
      {"a size of 0", [&] {
         std::string text = withFields(channel);
         return text.replace(text.find("\"Size\":5"), 8, "\"Size\":0");
       }()},
      {"a delta without target", [&] {
         std::string text = withFields(channel + ",\"Source\":" + facts);
         return text.replace(text.find("package"), 7, "delta");
       }()},
      {"a delta whose source has no digest", [&] {
         std::string text = withFields(channel + ",\"Source\":{\"Name\":\"n\",\"Version\":\"1\",\"Size\":9}"
                                       ",\"Target\":" + facts);
         return text.replace(text.find("package"), 7, "delta");
       }()},
  };
  for (const auto& [what, text] : invalid) EXPECT_FALSE(ParseStatement(text)) << what;
}

// The start is two seconds before the end of a leap day: one second later is still that day, two
// seconds later is the first of March. The refused texts have a leap day in a common year, month
// 13, hour 24, a space in place of the T, no Z, and a character after the Z.
TEST(ReleaseStatement, UtcTimes) {
  auto time = ParseUtcTime("2024-02-29T23:59:58Z");
  ASSERT_TRUE(time);
  EXPECT_EQ(FormatUtcTime(*time + seconds(1)), "2024-02-29T23:59:59Z");
  EXPECT_EQ(FormatUtcTime(*time + seconds(2)), "2024-03-01T00:00:00Z");
  for (const char* text : {"2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z", "2024-01-01T24:00:00Z",
                           "2024-01-01 00:00:00Z", "2024-01-01T00:00:00", "2024-01-01T00:00:00Zx"}) {
    EXPECT_FALSE(ParseUtcTime(text)) << text;
  }
}

TEST(ReleaseKeys, TextFormAndIdentifier) {
  auto key = ParsePublicKey(kTestKey);
  ASSERT_TRUE(key) << key.error().message();
  // An uncompressed P-256 point has one leading byte, then 32 bytes for X and 32 for Y: 1 + 32 +
  // 32 = 65.
  EXPECT_EQ(key->point.size(), 65u);
  // The first 8 bytes of the point's SHA-256.
  EXPECT_EQ(key->id, kTestKeyId);
  // SignatureRefusals uses the same id for a trusted key that did not sign, so the two places have
  // to change together.
  EXPECT_EQ(ParsePublicKey(kOtherKey)->id, "b18b86ce1389e46d");
  EXPECT_FALSE(ParsePublicKey("not Base64!"));
  // Base64 of a text, not of a point.
  EXPECT_FALSE(ParsePublicKey("aGVsbG8gd29ybGQ="));
}

TEST(ReleaseCheck, AMatchingStatementIsAccepted) {
  // The signing key comes second in the list, so it has to be found by its id and not by its
  // position. With nullopt there is no stored serial to compare with.
  auto accepted = CheckStatement(kPackageStatement, PackageExpected(), Trusting({kOtherKey, kTestKey}),
                                 kBefore, std::nullopt);
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_EQ(accepted->keyId, kTestKeyId);
  EXPECT_EQ(accepted->statement.Name, "tolvar-suite-master-public-1.0.0");
  EXPECT_EQ(accepted->statement.Serial, 7u);

  // The stored serial 3 equals the statement's. Equal is accepted, so that the release accepted
  // last can be checked again; only a lower serial is a rollback.
  auto tool = CheckStatement(kToolStatement, ToolExpectation("wimlib-imagex", ToolInfo()),
                             Trusting({kTestKey}), kBefore, 3);
  ASSERT_TRUE(tool) << tool.error().message();
  EXPECT_EQ(tool->statement.Type, "tool");

  // The server's digest in capitals is the same digest.
  network::PackageInfo upper = PackageAnswer();
  // toupper is defined for values of unsigned char and EOF only, hence the inner cast.
  for (char& c : upper.File.Checksum) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(CheckStatement(kPackageStatement, PackageExpected(upper), Trusting({kTestKey}), kBefore,
                             std::nullopt));
}

// The expectation, the time and the missing stored serial would accept the unchanged statement, so
// a refusal here comes from the statement's text, its signature or the keys.
TEST(ReleaseCheck, SignatureRefusals) {
  network::SignedReleaseStatement noSignature = kPackageStatement;
  noSignature.Signature.clear();
  network::SignedReleaseStatement notBase64 = kPackageStatement;
  notBase64.Signature = "***";
  network::SignedReleaseStatement otherId = kPackageStatement;
  otherId.KeyID = "0000000000000000";
  // The search text used below belongs to this very statement. A newly signed one with another
  // serial, or with the serial at another Base64 position, needs another search text.
  network::SignedReleaseStatement forged = kPackageStatement;
  // The statement with one character changed (the serial 7 in its Base64), signature kept.
  forged.Statement[forged.Statement.find("Ojcs")] = 'P';
  network::SignedReleaseStatement flipped = kPackageStatement;
  // Picks whichever of A and B is not there already, so that the signature surely changes and is
  // still Base64. Otherwise the case could pass the check or end as InvalidStatement.
  flipped.Signature[10] = flipped.Signature[10] == 'A' ? 'B' : 'A';
  network::SignedReleaseStatement claimedByOther = kPackageStatement;
  claimedByOther.KeyID = "b18b86ce1389e46d";  // trusted below, but it did not sign

  // Two cases go beyond a wrong value. Keys that are configured but all invalid refuse the release
  // instead of switching the check off. In the last case the true signer is trusted too, and the
  // result is still BadSignature, because only the key named by KeyID is tried.
  const struct {
    const char* what;
    network::SignedReleaseStatement statement;
    TrustedKeys keys;
    Refusal reason;
  } cases[] = {
      {"no statement", {}, Trusting({kTestKey}), Refusal::NoStatement},
      {"no signature", noSignature, Trusting({kTestKey}), Refusal::NoStatement},
      {"a signature that is not Base64", notBase64, Trusting({kTestKey}), Refusal::InvalidStatement},
      {"an unknown key", otherId, Trusting({kTestKey}), Refusal::UnknownKey},
      {"a key that is not trusted", kPackageStatement, Trusting({kOtherKey}), Refusal::UnknownKey},
      {"keys configured, none valid", kPackageStatement, Trusting({}), Refusal::UnknownKey},
      {"a changed statement", forged, Trusting({kTestKey}), Refusal::BadSignature},
      {"a changed signature", flipped, Trusting({kTestKey}), Refusal::BadSignature},
      {"another trusted key's name", claimedByOther, Trusting({kTestKey, kOtherKey}),
       Refusal::BadSignature},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReasonOf(CheckStatement(c.statement, PackageExpected(), c.keys, kBefore, std::nullopt)),
              c.reason)
        << c.what;
  }
  auto unknown = CheckStatement(otherId, PackageExpected(), Trusting({kTestKey}), kBefore, std::nullopt);
  EXPECT_EQ(unknown.error().message(),
            "release of package tolvar-suite-master-public-1.0.0 refused: the statement is signed "
            "by an unknown key \"0000000000000000\"");
}

// The signature is valid in all cases; only the expectation differs. The field of the refusal is
// compared as well as its reason, so a refusal caused by another field fails the test.
TEST(ReleaseCheck, TheStatementMustDescribeTheAnswer) {
  // Each change is made to a fresh answer, so no case carries over into the next.
  auto answerWith = [](auto change) {
    network::PackageInfo answer = PackageAnswer();
    change(answer);
    return answer;
  };
  model::RequestContext devChannel = FreshContext();
  devChannel.Channel = "dev";
  model::RequestContext otherDistribution = FreshContext();
  otherDistribution.Distribution = "beta";
  model::RequestContext otherProduct = FreshContext();
  otherProduct.Product = "other";
  // Version has two cases because it is compared with two values: the manifest's version and the
  // version asked for, which must match even when forced. Sizes 25 and 0 are both refused against
  // the signed 26. The digest begins with 2, so writing a 3 there changes one digit.
  const struct {
    const char* field;
    Expectation expected;
  } cases[] = {
      {"Product", PackageExpected(PackageAnswer(), otherProduct)},
      {"Channel", PackageExpected(PackageAnswer(), devChannel)},
      {"Distribution", PackageExpected(PackageAnswer(), otherDistribution)},
      {"Name", PackageExpectation(PackageAnswer(), "tolvar-suite-master-public-2.0.0", FreshContext(),
                                  "", false)},
      {"Version", PackageExpected(answerWith([](auto& a) { a.Manifest.PackageVersion = "2.0.0"; }))},
      {"Version", PackageExpectation(PackageAnswer(), "tolvar-suite-master-public-1.0.0",
                                     FreshContext(), "2.0.0", true)},
      {"Size", PackageExpected(answerWith([](auto& a) { a.File.Size = 25; }))},
      // An answer without a size would let an endless file through.
      {"Size", PackageExpected(answerWith([](auto& a) { a.File.Size = 0; }))},
      {"ChecksumAlgorithm", PackageExpected(answerWith([](auto& a) { a.File.ChecksumAlgorithm = "md5"; }))},
      {"SHA256", PackageExpected(answerWith([](auto& a) { a.File.Checksum[0] = '3'; }))},
      {"Type", ToolExpectation("tolvar-suite-master-public-1.0.0", PackageAnswer().File)},
  };
  for (const auto& c : cases) {
    auto result = CheckStatement(kPackageStatement, c.expected, Trusting({kTestKey}), kBefore, std::nullopt);
    // Has to be an ASSERT: the next line reads the refusal without testing that there is one.
    ASSERT_EQ(ReasonOf(result), Refusal::Mismatch) << c.field;
    EXPECT_EQ(RefusalOf(result.error())->field, c.field) << result.error().message();
  }
  // The statement is valid and properly signed, but for another tool. The message begins with the
  // tool that was asked for and gives the signed name only in the detail.
  auto tool = CheckStatement(kToolStatement, ToolExpectation("hpatchz", ToolInfo()), Trusting({kTestKey}),
                             kBefore, std::nullopt);
  ASSERT_EQ(ReasonOf(tool), Refusal::Mismatch);
  EXPECT_EQ(tool.error().message(),
            "release of tool hpatchz refused: mismatch of Name: the statement gives wimlib-imagex, "
            "the answer hpatchz");
  // The version asked for, in another form of the same version.
  EXPECT_TRUE(CheckStatement(kPackageStatement,
                             PackageExpectation(PackageAnswer(), "tolvar-suite-master-public-1.0.0",
                                                FreshContext(), "1.0.0", true),
                             Trusting({kTestKey}), kBefore, std::nullopt));
}

TEST(ReleaseCheck, ExpiryAndRollback) {
  const TrustedKeys keys = Trusting({kTestKey});
  // Both limits at once: the last second before the expiry, and a stored serial equal to the
  // signed 7.
  EXPECT_TRUE(CheckStatement(kPackageStatement, PackageExpected(), keys, kExpiry - seconds(1), 7));
  auto expired = CheckStatement(kPackageStatement, PackageExpected(), keys, kExpiry, std::nullopt);
  EXPECT_EQ(ReasonOf(expired), Refusal::Expired);
  EXPECT_THAT(expired.error().message(), HasSubstr("the statement expired at 2099-01-01T00:00:00Z"));

  // Stored 8 against signed 7. The brackets in the message name what the serial is counted for:
  // the channel for a package, the tool's name for a tool.
  auto rollback = CheckStatement(kPackageStatement, PackageExpected(), keys, kBefore, 8);
  EXPECT_EQ(ReasonOf(rollback), Refusal::Rollback);
  EXPECT_EQ(rollback.error().message(),
            "release of package tolvar-suite-master-public-1.0.0 refused: rollback from serial 8 "
            "to 7 (channel public)");
  // A forced version may be older, but is still checked for everything else.
  Expectation forced = PackageExpectation(PackageAnswer(), "tolvar-suite-master-public-1.0.0",
                                          FreshContext(), "1.0.0", true);
  EXPECT_TRUE(CheckStatement(kPackageStatement, forced, keys, kBefore, 8));
  // Same serials as in the call before, so the time alone makes the difference.
  EXPECT_EQ(ReasonOf(CheckStatement(kPackageStatement, forced, keys, kExpiry, 8)), Refusal::Expired);

  auto tool = CheckStatement(kToolStatement, ToolExpectation("wimlib-imagex", ToolInfo()), keys, kBefore, 4);
  EXPECT_EQ(ReasonOf(tool), Refusal::Rollback);
  EXPECT_THAT(tool.error().message(), HasSubstr("rollback from serial 4 to 3 (tool wimlib-imagex)"));
}

TEST(ReleaseCheck, DownloadedFile) {
  // Parsed from plain JSON without a signature, as MatchDownloadedFile only compares a statement
  // with a size and a digest that its caller has measured.
  Statement statement = ParseStatement(R"({"Type":"package","Product":"tolvar","Channel":"public",
      "Distribution":"master","Name":"p","Version":"1.0.0","Size":26,"Serial":1,
      "Expires":"2099-01-01T00:00:00Z","SHA256":"26776c6ccaa493d5a4949142c341f3aacccc87cecea13c88ccd126332ed7f3e7"})")
                            .value();
  EXPECT_TRUE(MatchDownloadedFile(statement, 26, kPackageDigest));
  // The digest is right and only the size is wrong; the next call has it the other way round, so
  // each field is shown to refuse by itself.
  auto shorter = MatchDownloadedFile(statement, 25, kPackageDigest);
  ASSERT_FALSE(shorter);
  EXPECT_EQ(RefusalOf(shorter.error())->field, "Size");
  auto other = MatchDownloadedFile(statement, 26, std::string(64, '0'));
  ASSERT_FALSE(other);
  EXPECT_EQ(RefusalOf(other.error())->field, "SHA256");
}

// The trust of a machine: its policy value, its stored serials and the log.
class MachineTrust : public tolvar::testing::MachineTest {
 protected:
  // ResetForTests runs after the base class has set the machine up and, in TearDown, before it is
  // taken down, so the machine is there both times.
  void SetUp() override {
    MachineTest::SetUp();
    ResetForTests();
  }
  void TearDown() override {
    ResetForTests();
    MachineTest::TearDown();
  }
  // Creates the key if needed and replaces the value, so a test can call it again with another
  // one. A failed ASSERT leaves only this function: the test is marked as failed but goes on.
  void SetPolicy(const platform::RegValue& value) {
    auto key = platform::RegCreateKeyExW(platform::HKEY_ROOT::LOCAL_MACHINE, kPolicyKey,
                                         platform::RegAccess::AllAccess, platform::RegView::Native);
    ASSERT_TRUE(key);
    ASSERT_TRUE(platform::RegSetValueExW(*key, kTrustedKeysValue, value));
  }
  // Serials come back as text, so the tests compare with "7" and not with 7.
  std::optional<std::string> Stored(std::string_view name) {
    return configuration::getStringConfigKey(name);
  }
};

TEST_F(MachineTrust, ThePolicyValueNamesTheTrustedKeys) {
  EXPECT_FALSE(LoadTrustedKeys(logger_).configured);

  // Four entries give two keys: the empty one is passed over, the spaces around the test key are
  // trimmed, and "mistyped" is logged and ignored without spoiling the others.
  SetPolicy(platform::RegValue::MultiSz({std::string(kOtherKey), "", " " + std::string(kTestKey) + " ",
                                         "mistyped"}));
  TrustedKeys keys = LoadTrustedKeys(logger_);
  EXPECT_TRUE(keys.configured);
  ASSERT_EQ(keys.keys.size(), 2u);
  EXPECT_TRUE(keys.Find(kTestKeyId));
  EXPECT_THAT(LogLines(), Contains(HasSubstr("the trusted release key \"mistyped\" of the policy value "
                                             "HKLM\\SOFTWARE\\Policies\\Norvane\\Tolvar Setup\\"
                                             "TrustedReleaseKeys is ignored")));

  // A mistyped key alone still asks for signed releases, which then all fail.
  SetPolicy(platform::RegValue::Sz("mistyped"));
  // The policy is read again on each call: neither of the two earlier keys is left.
  keys = LoadTrustedKeys(logger_);
  EXPECT_TRUE(keys.configured);
  EXPECT_TRUE(keys.keys.empty());
}

TEST_F(MachineTrust, WithoutAKeyNothingIsCheckedAndTheLogSaysItOnce) {
  for (int run = 0; run < 2; ++run) {
    // The empty statement would be refused as NoStatement if a key were configured.
    auto checked = CheckAnswer({}, PackageExpected(), logger_);
    ASSERT_TRUE(checked);
    // The result has three outcomes for a caller to tell apart: an error is a refusal, an empty
    // optional means that nothing was checked, and a value is an accepted release.
    EXPECT_FALSE(*checked);
  }
  const std::vector<std::string> lines = LogLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "releases are not signature-checked: no trusted release key is configured"),
            1);
}

TEST_F(MachineTrust, SerialsAreKeptAfterTheFileAndRecordedNeverLower) {
  SetPolicy(platform::RegValue::MultiSz({std::string(kTestKey)}));
  const std::string file = machine_->path("tolvar-suite-master-public-1.0.0.wim.zst");
  ASSERT_TRUE(utils::Write(file, kPackageFile));

  auto package = CheckAnswer(kPackageStatement, PackageExpected(), logger_);
  ASSERT_TRUE(package) << package.error().message();
  ASSERT_TRUE(*package);
  auto tool = CheckAnswer(kToolStatement, ToolExpectation("wimlib-imagex", ToolInfo()), logger_);
  ASSERT_TRUE(tool && *tool);
  // The package counts as accepted once its file matches the statement. The tool has no file in
  // this test, so KeepAccepted takes it directly. RecordAcceptedReleases then stores the serials
  // of both.
  ASSERT_TRUE(AcceptDownloadedFile(*package, file, logger_));
  KeepAccepted(**tool);
  ASSERT_TRUE(RecordAcceptedReleases(logger_));
  // Channels and tools have separate names in the store, so the tool's 3 and the channel's 7 do
  // not affect each other.
  EXPECT_EQ(Stored("ReleaseSerial:public"), "7");
  EXPECT_EQ(Stored("ToolReleaseSerial:wimlib-imagex"), "3");

  // The stored serial now refuses an older release of the channel.
  ASSERT_TRUE(configuration::SaveAcceptedReleaseSerial(configuration::ReleaseScope::Channel, "public",
                                                       9, logger_));
  // The same statement as at the start of the test, now with serial 7 against a stored 9.
  auto rollback = CheckAnswer(kPackageStatement, PackageExpected(), logger_);
  ASSERT_FALSE(rollback);
  EXPECT_EQ(RefusalOf(rollback.error())->reason, Refusal::Rollback);
  // Recording an older accepted release leaves the stored one.
  ASSERT_TRUE(AcceptDownloadedFile(*package, file, logger_));
  // The release at hand still has serial 7. Storing it over the 9 would open the channel to the
  // releases between them, so recording succeeds but keeps the higher number.
  ASSERT_TRUE(RecordAcceptedReleases(logger_));
  EXPECT_EQ(Stored("ReleaseSerial:public"), "9");

  // A downloaded file that is not the statement's is refused and removed.
  ASSERT_TRUE(utils::Write(file, "package file of the testS\n"));
  // The changed file has the same 26 bytes in length and differs in the case of one letter, so
  // only the digest can tell.
  Status refused = AcceptDownloadedFile(*package, file, logger_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(RefusalOf(refused.error())->field, "SHA256");
  // An error of Exists counts as "still there", so that it fails the test instead of passing for a
  // removal.
  EXPECT_FALSE(utils::Exists(file).value_or(true));
}

}  // namespace
}  // namespace tolvar::release
