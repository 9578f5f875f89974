/*
 * Tests verifiedWithKey and verified, which check a directory holding manifest.json, manifest.sig
 * and update.dmg against the installed version and a PEM key. A job builds a directory that
 * passes: it signs the exact manifest bytes with the test private key, writes the image, lets an
 * optional tamper hook alter the files and then verifies. Each table row changes a fresh job
 * before it runs, and expectOutcomes compares either the accepted version or the exact error text,
 * with the directory path put in for "{dir}". The tests cover read limits, exact signed bytes, key
 * parsing, version rules, artifact selection, size bounds, digest text, image content and the
 * order in which failures are reported.
 */
#include "verify/verified.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../support/test_support.h"
#include "build_config.h"
#include "primitives/json.h"
#include "signing_support.h"

namespace bootstrap {
namespace {

using testing_support::TempDir;
using testing_support::writeFile;

// The image length, which is also the smallest declared size that BoundsTheImageSize accepts
// (999999 is refused).
constexpr std::int64_t kImageBytes = 1000000;

// A fixed seed gives the same bytes on every run; each byte is the top eight bits of the next
// state.
std::string imageContent(std::int64_t size) {
  std::string content(static_cast<std::size_t>(size), '\0');
  std::uint32_t state = 12345;
  for (char& c : content) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  return content;
}

// The manifest as a publisher might write it, with blanks after ":" and ",".
std::string manifestText(const manifest& record) {
  // The version is inserted without escaping, while each artifact goes through writeJsonObject
  // with its keys in this order.
  std::string text = "{\"version\": \"" + record.Version + "\", \"artifacts\": [";
  for (std::size_t i = 0; i < record.Artifacts.size(); ++i) {
    const artifact& a = record.Artifacts[i];
    if (i > 0) text += ", ";
    text += writeJsonObject(
        {{"arch", a.Arch}, {"bytes", a.Bytes}, {"file", a.File}, {"sha256", a.SHA}});
  }
  return text + "]}";
}

// A job directory that passes every test until a row breaks it. `run` writes the
// manifest (from `record` unless `text` is set), its signature over exactly those bytes
// and the image, lets `tamper` change files after signing, and verifies.
struct job {
  // Each job has its own directory, so no two rows share files.
  TempDir dir;
  std::string image = imageContent(kImageBytes);
  // The one artifact carries the x64 architecture and the file name that this build selects, and
  // its size and digest match image.
  manifest record{
      "1.2.0",
      {{"x64", "Holvirac-1.2.0-macOS-x64.dmg", kImageBytes, testing_support::sha256Hex(image)}}};
  // When set, this text is written and signed as it stands in place of manifestText(record).
  std::optional<std::string> text;
  std::string installed = "1.1.0";
  std::string key = testing_support::testPublicKeyPem();
  // It runs after signing, so its edits break the signature or the digest instead of being signed.
  std::function<void(job&)> tamper;

  std::string path(const std::string& name) const { return dir.path + "/" + name; }
  // The front artifact; a test that inserts in front moves the selected record to another index.
  artifact& selected() { return record.Artifacts.front(); }

  Result<manifest> run() {
    // The signature below is made over exactly these bytes.
    const std::string bytes = text ? *text : manifestText(record);
    writeFile(path("manifest.json"), bytes);
    writeFile(path("manifest.sig"),
              testing_support::ed25519Sign(testing_support::testPrivateKeyPem(), bytes));
    writeFile(path("update.dmg"), image);
    if (tamper) tamper(*this);
    return verifiedWithKey(dir.path, installed, key);
  }
};

std::function<void(job&)> removing(std::string name) {
  // A failed ASSERT returns from this lambda only; the failure is still recorded and run goes on
  // to verify.
  return [name](job& j) { ASSERT_EQ(::unlink(j.path(name).c_str()), 0); };
}

// Captures by value, so the returned function does not depend on the caller's strings.
std::function<void(job&)> replacing(std::string name, std::string content) {
  return [name, content](job& j) { writeFile(j.path(name), content); };
}

struct row {
  const char* name;
  std::function<void(job&)> change;
  std::string expected;  // empty: accepted; "{dir}" stands for the job directory
};

void expectOutcomes(const std::vector<row>& rows) {
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    job j;
    // change edits the job or installs a tamper hook before run writes anything.
    r.change(j);
    auto result = j.run();
    if (r.expected.empty()) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(result->Version, j.record.Version);
      continue;
    }
    ASSERT_FALSE(result) << "accepted";
    std::string expected = r.expected;
    // Only the first "{dir}" is replaced; each expected message holds at most one.
    if (auto at = expected.find("{dir}"); at != std::string::npos)
      expected.replace(at, 5, j.dir.path);
    EXPECT_EQ(result.error().message, expected);
  }
}

// Trailing white space brings the signed manifest to exactly `size` bytes.
std::string paddedTo(const manifest& record, std::size_t size) {
  std::string text = manifestText(record);
  // size must be at least the text's length; the blanks come after the closing brace, for example
  // 65536 bytes in all.
  return text + std::string(size - text.size(), ' ');
}

// The inserted artifact has 7 bytes and the digest "zz", yet the job passes, so the checks apply
// to the selected record while every artifact is returned in order.
TEST(VerifiedTest, AcceptsAGoodJobAndReturnsEveryArtifact) {
  job j;
  j.record.Artifacts.insert(j.record.Artifacts.begin(),
                            artifact{"arm64", "Holvirac-1.2.0-macOS-arm64.dmg", 7, "zz"});
  auto result = j.run();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->Version, "1.2.0");
  ASSERT_EQ(result->Artifacts.size(), 2u);
  EXPECT_EQ(result->Artifacts[0].SHA, "zz");
  EXPECT_EQ(result->Artifacts[1].SHA, j.record.Artifacts[1].SHA);
}

TEST(VerifiedTest, BuiltInKeyIsTheTestKeyInTestBuilds) {
  job j;
  // kUpdateKeyPem from build_config.h is the built-in key; the test is skipped when it is not the
  // test key.
  if (kUpdateKeyPem != j.key) GTEST_SKIP() << "built with another update key";
  // The first run writes and signs the files; verified then checks the same directory with the
  // built-in key.
  ASSERT_TRUE(j.run());
  auto result = verified(j.dir.path, j.installed);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->Version, "1.2.0");
}

TEST(VerifiedTest, ReadsManifestAndSignatureWithinTheirLimits) {
  // The manifest may be up to 65536 bytes and the signature up to 128 bytes; a 128-byte signature
  // is read but fails, and anything larger fails as too large.
  expectOutcomes({
      {"manifest missing", [](job& j) { j.tamper = removing("manifest.json"); },
       "open {dir}/manifest.json: no such file or directory"},
      {"manifest of 65536 bytes", [](job& j) { j.text = paddedTo(j.record, 65536); }, ""},
      {"manifest of 65537 bytes", [](job& j) { j.text = paddedTo(j.record, 65537); },
       "file too large"},
      {"signature missing", [](job& j) { j.tamper = removing("manifest.sig"); },
       "open {dir}/manifest.sig: no such file or directory"},
      {"signature of 128 bytes",
       [](job& j) { j.tamper = replacing("manifest.sig", std::string(128, 'x')); },
       "update signature invalid"},
      {"signature of 129 bytes",
       [](job& j) { j.tamper = replacing("manifest.sig", std::string(129, 'x')); },
       "file too large"},
  });
}

// The signature covers the raw bytes, so changes that leave the JSON meaning the same still fail.
TEST(VerifiedTest, SignatureCoversTheExactBytes) {
  expectOutcomes({
      {"one blank turned into a newline",
       [](job& j) {
         j.tamper = [](job& j) {
           std::string text = manifestText(j.record);
           // The first blank is the one after "version":, so the text stays valid JSON with the
           // same content.
           text[text.find(' ')] = '\n';
           writeFile(j.path("manifest.json"), text);
         };
       },
       "update signature invalid"},
      {"a newline after the 64 bytes",
       [](job& j) {
         j.tamper = [](job& j) {
           writeFile(j.path("manifest.sig"),
                     testing_support::readFile(j.path("manifest.sig")) + "\n");
         };
       },
       "update signature invalid"},
      {"63 bytes",
       [](job& j) {
         j.tamper = [](job& j) {
           writeFile(j.path("manifest.sig"),
                     testing_support::readFile(j.path("manifest.sig")).substr(0, 63));
         };
       },
       "update signature invalid"},
      {"empty", [](job& j) { j.tamper = replacing("manifest.sig", ""); },
       "update signature invalid"},
      {"hexadecimal text of the signature",
       [](job& j) {
         j.tamper = [](job& j) {
           std::string raw = testing_support::readFile(j.path("manifest.sig"));
           // Sixty-four hex characters of text, not the 64 raw signature bytes.
           writeFile(j.path("manifest.sig"), testing_support::sha256Hex(raw).substr(0, 64));
         };
       },
       "update signature invalid"},
      {"signed by another key",
       [](job& j) {
         j.tamper = [](job& j) {
           // A new key on every run, signing the same manifest bytes that run wrote.
           writeFile(j.path("manifest.sig"),
                     testing_support::ed25519Sign(testing_support::freshEd25519PrivatePem(),
                                                  manifestText(j.record)));
         };
       },
       "update signature invalid"},
  });
}

TEST(VerifiedTest, KeyMustBeOneEd25519PublicKey) {
  const std::string testKey = testing_support::testPublicKeyPem();
  const std::string rsa = testing_support::otherPublicKeyPem("RSA", nullptr);
  const std::string privateKey = testing_support::testPrivateKeyPem();
  struct keyRow {
    const char* name;
    std::string key;
    std::string expected;
  };
  // The expected messages show that the first PEM block is taken even when it holds another
  // algorithm, and that OpenSSL's decoding errors are passed on as their text.
  const keyRow rows[] = {
      {"RSA", rsa, "update signature invalid"},
      {"P-256", testing_support::otherPublicKeyPem("EC", "P-256"), "update signature invalid"},
      {"RSA block before the right one", rsa + testKey, "update signature invalid"},
      {"prose before the right block", "update key:\n" + testKey, ""},
      {"no PEM block", "MCowBQYDK2VwAyEAwRKWlPTtlrj4L55sI22NpDFmSvEPeIa1EZ4trUbvVpo=\n",
       "public key unavailable"},
      {"empty text", "", "public key unavailable"},
      {"block without its end line", testKey.substr(0, testKey.find("-----END")),
       "public key unavailable"},
      {"block of bytes that are not DER", testing_support::pemBlock("PUBLIC KEY", "not a key"),
       "asn1 encoding routines: too long"},
      {"SubjectPublicKeyInfo cut short",
       testing_support::pemBlock("PUBLIC KEY",
                                 std::string("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70", 9)),
       "asn1 encoding routines: too long"},
      {"the private key's block", privateKey, "asn1 encoding routines: wrong tag"},
      {"a byte after the SubjectPublicKeyInfo",
       testing_support::pemBlock("PUBLIC KEY", testing_support::pemContent(testKey) + '\0'),
       "public key parse error: trailing data"},
  };
  for (const keyRow& r : rows) {
    SCOPED_TRACE(r.name);
    job j;
    j.key = r.key;
    auto result = j.run();
    if (r.expected.empty()) {
      EXPECT_TRUE(result) << result.error().message;
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, r.expected);
  }
}

TEST(VerifiedTest, AppliesTheVersionRuleToTheSignedManifest) {
  // Also renames the file to the new version, so that selection still matches and the row tests
  // only the version rule.
  auto version = [](std::string target, std::string installed) {
    return [target, installed](job& j) {
      j.record.Version = target;
      j.selected().File = "Holvirac-" + target + "-macOS-x64.dmg";
      j.installed = installed;
    };
  };
  // Versions need three numeric components without leading zeros, each of at most six digits,
  // compared as numbers (1.10.0 is above 1.9.9); the target must exceed the installed version,
  // which must also be valid, and a manifest that does not parse as expected fails here too.
  expectOutcomes({
      {"not JSON", [](job& j) { j.text = "version 1.2.0"; }, "update version invalid"},
      {"an array", [](job& j) { j.text = "[" + manifestText(j.record) + "]"; },
       "update version invalid"},
      {"bytes as text",
       [](job& j) {
         std::string text = manifestText(j.record);
         // Replaces the size 1000000 with a quoted string, which gives the version error.
         text.replace(text.find("1000000"), 7, "\"1000000\"");
         j.text = text;
       },
       "update version invalid"},
      {"no version", [](job& j) { j.text = "{\"artifacts\": []}"; }, "update version invalid"},
      {"equal", version("1.1.0", "1.1.0"), "update version invalid"},
      {"older", version("1.0.9", "1.1.0"), "update version invalid"},
      {"1.10.0 over 1.9.9", version("1.10.0", "1.9.9"), ""},
      {"1.9.9 over 1.10.0", version("1.9.9", "1.10.0"), "update version invalid"},
      {"999999.0.0", version("999999.0.0", "1.1.0"), ""},
      {"leading zero", version("1.02.0", "1.1.0"), "update version invalid"},
      {"seven digits", version("1000000.0.0", "1.1.0"), "update version invalid"},
      {"two components", version("2.0", "1.1.0"), "update version invalid"},
      {"four components", version("2.0.0.0", "1.1.0"), "update version invalid"},
      {"trailing newline", version("2.0.0\n", "1.1.0"), "update version invalid"},
      {"installed version 1.2", version("2.0.0", "1.2"), "update version invalid"},
      {"installed version empty", version("2.0.0", ""), "update version invalid"},
  });
}

TEST(VerifiedTest, AcceptsAtMostTenArtifacts) {
  auto padded = [](std::size_t total) {
    return [total](job& j) {
      // Padding records name another architecture, so the selected record stays the only match.
      while (j.record.Artifacts.size() < total)
        j.record.Artifacts.push_back({"arm64", "Holvirac-1.2.0-macOS-arm64.dmg", 2000000, ""});
    };
  };
  // The limit is ten artifacts; an eleventh is refused with the version message.
  expectOutcomes({
      {"ten, one for this build", padded(10), ""},
      {"eleven, one for this build", padded(11), "update version invalid"},
  });
}

TEST(VerifiedTest, SelectsExactlyOneArtifactByArchitectureAndName) {
  auto file = [](std::string name) { return [name](job& j) { j.selected().File = name; }; };
  auto twice = [](std::string second) {
    return [second](job& j) {
      artifact copy = j.selected();
      copy.File = second;
      j.record.Artifacts.push_back(copy);
    };
  };
  // The name must be the expected product name, version and x64 with ".dmg", optionally with
  // "-preview" before the extension, matched with case; exactly one record may match, so two
  // matches fail even when identical, while a non-matching neighbour is ignored.
  expectOutcomes({
      {"no artifacts member", [](job& j) { j.text = "{\"version\": \"1.2.0\"}"; },
       "update architecture invalid"},
      {"empty list", [](job& j) { j.record.Artifacts.clear(); }, "update architecture invalid"},
      {"preview name", file("Holvirac-1.2.0-macOS-x64-preview.dmg"), ""},
      {"architecture in upper case", [](job& j) { j.selected().Arch = "X64"; },
       "update architecture invalid"},
      {"architecture of another family", [](job& j) { j.selected().Arch = "arm64"; },
       "update architecture invalid"},
      {"name for another family", file("Holvirac-1.2.0-macOS-arm64.dmg"),
       "update architecture invalid"},
      {"name with another version", file("Holvirac-1.1.9-macOS-x64.dmg"),
       "update architecture invalid"},
      {"extension in upper case", file("Holvirac-1.2.0-macOS-x64.DMG"),
       "update architecture invalid"},
      {"product name in lower case", file("holvirac-1.2.0-macOS-x64.dmg"),
       "update architecture invalid"},
      {"other suffix", file("Holvirac-1.2.0-macOS-x64-beta.dmg"), "update architecture invalid"},
      {"preview and plain", twice("Holvirac-1.2.0-macOS-x64-preview.dmg"),
       "update architecture invalid"},
      {"the same record twice", twice("Holvirac-1.2.0-macOS-x64.dmg"),
       "update architecture invalid"},
      {"a near miss beside the match", twice("Holvirac-1.2.0-macOS-x64.dmg.dmg"), ""},
  });
}

TEST(VerifiedTest, BoundsTheImageSize) {
  auto bytes = [](std::int64_t n) { return [n](job& j) { j.selected().Bytes = n; }; };
  // The declared size must lie between 1000000 and 500000000 inclusive.
  expectOutcomes({
      {"999999", bytes(999999), "update size invalid"},
      {"1000000", bytes(1000000), ""},
      // The bound passes; the image on disk is shorter than declared.
      {"500000000", bytes(500000000), "update digest mismatch"},
      {"500000001", bytes(500000001), "update size invalid"},
      {"zero", bytes(0), "update size invalid"},
      {"negative", bytes(-1000000), "update size invalid"},
      {"smallest 64-bit", bytes(INT64_MIN), "update size invalid"},
      {"largest 64-bit", bytes(INT64_MAX), "update size invalid"},
  });
}

TEST(VerifiedTest, DigestTextIsSixtyFourHexadecimalDigits) {
  auto sha = [](std::function<std::string(std::string)> edit) {
    return [edit](job& j) { j.selected().SHA = edit(j.selected().SHA); };
  };
  auto upper = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };
  // The digest must be 64 hexadecimal digits, in any case.
  expectOutcomes({
      {"upper case", sha(upper), ""},
      {"mixed case", sha([&](std::string t) { return upper(t.substr(0, 32)) + t.substr(32); }), ""},
      {"63 digits", sha([](std::string t) { return t.substr(0, 63); }), "update digest invalid"},
      {"65 digits", sha([](std::string t) { return t + "0"; }), "update digest invalid"},
      {"66 digits", sha([](std::string t) { return t + "00"; }), "update digest invalid"},
      {"62 digits", sha([](std::string t) { return t.substr(0, 62); }), "update digest invalid"},
      {"empty", sha([](std::string) { return std::string(); }), "update digest invalid"},
      {"not a digit", sha([](std::string t) { return "g" + t.substr(1); }),
       "update digest invalid"},
      {"prefix 0x", sha([](std::string t) { return "0x" + t.substr(2); }), "update digest invalid"},
      {"blank inside", sha([](std::string t) { return t.substr(0, 31) + " " + t.substr(32); }),
       "update digest invalid"},
  });
}

// Both the length and the digest are checked: a shorter image whose digest matches still fails, a
// directory gives a digest mismatch, and a symbolic link is followed.
TEST(VerifiedTest, ImageMustHaveTheDeclaredLengthAndDigest) {
  expectOutcomes({
      {"image missing", [](job& j) { j.tamper = removing("update.dmg"); },
       "open {dir}/update.dmg: no such file or directory"},
      {"one byte longer, first bytes right", [](job& j) { j.image += 'x'; },
       "update digest mismatch"},
      {"one byte shorter",
       [](job& j) {
         j.image.pop_back();
         // The digest matches what is there; only the count differs.
         j.selected().SHA = testing_support::sha256Hex(j.image);
       },
       "update digest mismatch"},
      {"one byte changed", [](job& j) { j.image[500000] ^= 1; }, "update digest mismatch"},
      {"a directory",
       [](job& j) {
         j.tamper = [](job& j) {
           ASSERT_EQ(::unlink(j.path("update.dmg").c_str()), 0);
           ASSERT_EQ(::mkdir(j.path("update.dmg").c_str(), 0755), 0);
         };
       },
       "update digest mismatch"},
      {"a symbolic link to the image",
       [](job& j) {
         j.tamper = [](job& j) {
           ASSERT_EQ(::rename(j.path("update.dmg").c_str(), j.path("elsewhere").c_str()), 0);
           ASSERT_EQ(::symlink("elsewhere", j.path("update.dmg").c_str()), 0);
         };
       },
       ""},
  });
}

TEST(VerifiedTest, ReadsAnImageOfTheLargestSizeWholeAndNoFurther) {
  // Sparse files: 500000000 zero bytes that take no disk space.
  constexpr std::int64_t kLargest = 500000000;
  // SHA-256 of 500000000 zero bytes, computed in 1 MiB blocks: 476 full blocks, then a partial
  // one.
  const std::string zerosDigest = [] {
    bootstrap::mdCtxPtr ctx(EVP_MD_CTX_new());
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    const std::string block(1 << 20, '\0');
    for (std::int64_t left = kLargest; left > 0;) {
      auto n = static_cast<std::size_t>(std::min<std::int64_t>(left, block.size()));
      EVP_DigestUpdate(ctx.get(), block.data(), n);
      left -= static_cast<std::int64_t>(n);
    }
    unsigned char digest[32];
    EVP_DigestFinal_ex(ctx.get(), digest, nullptr);
    std::string hex;
    for (unsigned char byte : digest) {
      static constexpr char kDigits[] = "0123456789abcdef";
      hex += kDigits[byte >> 4];
      hex += kDigits[byte & 0x0f];
    }
    return hex;
  }();
  auto sparse = [&](std::int64_t size) {
    return [&, size](job& j) {
      // The declared size and digest describe an image of exactly kLargest zero bytes.
      j.selected().Bytes = kLargest;
      j.selected().SHA = zerosDigest;
      j.tamper = [size](job& j) {
        // Truncating to zero and then growing the file replaces the written image with zeros that
        // take no blocks on disk.
        ASSERT_EQ(::truncate(j.path("update.dmg").c_str(), 0), 0);
        ASSERT_EQ(::truncate(j.path("update.dmg").c_str(), size), 0);
      };
    };
  };
  expectOutcomes({
      {"exactly the largest size", sparse(kLargest), ""},
      {"one byte more", sparse(kLargest + 1), "update digest mismatch"},
  });
}

TEST(VerifiedTest, ReportsTheFirstFailureInOrder) {
  auto all = [](std::vector<std::function<void(job&)>> changes) {
    return [changes](job& j) {
      for (const auto& change : changes) change(j);
    };
  };
  auto tampers = [](std::vector<std::function<void(job&)>> steps) {
    return [steps](job& j) {
      j.tamper = [steps](job& j) {
        for (const auto& step : steps) step(j);
      };
    };
  };
  // The failures come in this order: manifest read, signature read, key, signature check, count
  // and version, architecture, size, digest text, then the image.
  expectOutcomes({
      {"manifest and signature missing",
       tampers({removing("manifest.sig"), removing("manifest.json")}),
       "open {dir}/manifest.json: no such file or directory"},
      {"signature too large, key without PEM",
       all({tampers({replacing("manifest.sig", std::string(129, 'x'))}),
            [](job& j) { j.key = "none"; }}),
       "file too large"},
      {"key without PEM, signature wrong",
       all({tampers({replacing("manifest.sig", std::string(64, 'x'))}),
            [](job& j) { j.key = "none"; }}),
       "public key unavailable"},
      {"altered manifest with an older version",
       tampers({replacing("manifest.json", "{\"version\": \"0.0.1\"}")}),
       "update signature invalid"},
      {"eleven artifacts, none for this build",
       [](job& j) {
         // Eleven records with none for this build fail on the count before the architecture is
         // tried.
         j.record.Artifacts.assign(11, artifact{"arm64", "x", 0, ""});
       },
       "update version invalid"},
      {"no match, every size out of bounds",
       [](job& j) {
         // No record now matches x64, so selection fails before any size is checked.
         j.record.Artifacts.push_back({"arm64", "Holvirac-1.2.0-macOS-arm64.dmg", 0, ""});
         j.selected().Arch = "x86_64";
         j.selected().Bytes = 0;
       },
       "update architecture invalid"},
      {"size, digest text and image all wrong",
       all({[](job& j) {
              // A size of 1 fails the bound before the bad digest text or the missing image is
              // reached.
              j.selected().Bytes = 1;
              j.selected().SHA = "nope";
            },
            tampers({removing("update.dmg")})}),
       "update size invalid"},
      {"digest text wrong, image missing",
       all({[](job& j) { j.selected().SHA = "nope"; }, tampers({removing("update.dmg")})}),
       "update digest invalid"},
  });
}

}  // namespace
}  // namespace bootstrap
