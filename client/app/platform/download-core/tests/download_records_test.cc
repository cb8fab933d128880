/*
 * Checks how a download is planned, saved and recognised again, without any network traffic. The
 * tests build a state from a size and a probe with create_state, look at its ranges, then alter it
 * or the facts it is compared with to see when state_matches refuses it. The last test sends a
 * state through write_state and load_state in a temporary folder and follows what status makes of
 * the side files. Request validation, URL fingerprints and digest clean-up are checked on their
 * own.
 */
#include "download_records.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/temp_dir.h"

namespace calbrest_download_core {
namespace {

namespace fs = std::filesystem;

// Range ends are inclusive, so the length is end - start + 1: the range 6-7 counts as 2. An open
// range has no end to count to and is shown as 0.
std::vector<uint64_t> lengths(const DownloadState& s) {
  std::vector<uint64_t> out;
  for (const auto& r : s.ranges) out.push_back(r.end ? *r.end - r.start + 1 : 0);
  return out;
}

TEST(DownloadPlan, SizesSplitIntoContiguousRangesLongerOnesFirst) {
  Probe ranges;
  ranges.accepts_ranges = true;
  // Ten bytes over 4 segments leave 2 over after an even split, so the first two ranges take 3
  // bytes and the last two take 2. Three bytes with 8 segments give only three ranges, so none is
  // empty. Without range support there is one range whatever the count, and a size that is zero or
  // unknown gives a single open range.
  struct Case {
    std::optional<uint64_t> size;
    uint64_t segments;
    bool accepts;
    std::vector<uint64_t> lengths;  // 0: an open range
  } cases[] = {
      {10, 4, true, {3, 3, 2, 2}}, {3, 8, true, {1, 1, 1}}, {10, 1, true, {10}},
      {10, 4, false, {10}},        {0, 4, true, {0}},       {std::nullopt, 4, true, {0}},
  };
  for (const auto& c : cases) {
    Probe p;
    p.accepts_ranges = c.accepts;
    auto s = create_state("f", c.size, std::nullopt, p, c.segments);
    EXPECT_EQ(lengths(s), c.lengths) << c.size.value_or(99) << "/" << c.segments;
    // Each range must start one past the inclusive end of the one before, since lengths that add
    // up could still hide a gap or an overlap.
    uint64_t next = 0;
    for (const auto& r : s.ranges) {
      EXPECT_EQ(r.start, next);
      next = r.end ? *r.end + 1 : next;
    }
  }
  // With lengths 3, 3, 2, 2 the first two ranges cover 0-2 and 3-5, so the third is 6-7.
  EXPECT_EQ(create_state("f", 10, std::nullopt, ranges, 4).ranges[2], (ByteRange{6, 7}));
}

TEST(DownloadRequestRules, ValidationFingerprintsAndDigests) {
  DownloadOptions o;
  // A null error marks a request that must pass. Both bounds of the segment count are inclusive,
  // and a password counts as credentials even with an empty user name.
  struct Case {
    const char* url;
    uint64_t segments;
    const char* error;
  } cases[] = {
      {"https://h.example/f", 1, nullptr},
      {"https://h.example/f", 32, nullptr},
      {"https://h.example/f", 0, "download segments must be between 1 and 32"},
      {"https://h.example/f", 33, "download segments must be between 1 and 32"},
      {"http://h.example/f", 4, "download URL must use HTTPS"},
      {"https://u@h.example/f", 4, "download URL must not contain credentials"},
      {"https://:p@h.example/f", 4, "download URL must not contain credentials"},
      {"not a url", 4, "download URL is invalid"},
  };
  for (const auto& c : cases) {
    o.segments = c.segments;
    auto r = validate_request(DownloadRequest::make(c.url, "/tmp/x"), o);
    if (c.error) EXPECT_EQ(r.error().message, c.error) << c.url;
    else EXPECT_TRUE(r) << c.url << ": " << r.error().message;
  }
  o.segments = 4;
  EXPECT_EQ(validate_request(DownloadRequest::make("https://h/f", ""), o).error().message,
            "download destination is required");
  // The query and fragment stay out of the fingerprint, so a link whose signature changes between
  // runs still names the same source. Host case and the default port make no difference, but
  // another path does.
  const auto base = *url_fingerprint("https://h.example/a/f");
  EXPECT_EQ(*url_fingerprint("https://h.example/a/f?sig=1#x"), base);
  EXPECT_EQ(*url_fingerprint("https://H.Example:443/a/f"), base);
  EXPECT_NE(*url_fingerprint("https://h.example/a/g"), base);
  // What the URL standard tidies is accepted and fingerprinted as the standard writes it.
  for (const char* same : {"  https://h.example/a/f \n", "https://h.exa\tmple/a/\r\nf", "https:\\\\h.example\\a\\f",
                           "https:h.example/a/f", "https:///h.example/a/f?x y#z z"}) {
    EXPECT_TRUE(validate_request(DownloadRequest::make(same, "/tmp/x"), o)) << same;
    EXPECT_EQ(url_fingerprint(same).value_or(""), base) << same;
  }
  EXPECT_TRUE(validate_request(DownloadRequest::make("https://h.example/a b/\"\xc3\xa9\"", "/tmp/x"), o));
  // The raw space, the quotes and the two UTF-8 bytes must give the same fingerprint as their
  // percent-encoded forms.
  EXPECT_EQ(*url_fingerprint("https://h.example/a b/\"\xc3\xa9\""), *url_fingerprint("https://h.example/a%20b/%22%C3%A9%22"));
  EXPECT_EQ(url_fingerprint("https://h ex.example/f").error().message, "download URL is invalid");
  EXPECT_EQ(base.size(), 64u);
  // Upper-case digits are folded to lower case. The length must be exactly 64, and a leading space
  // is refused rather than trimmed.
  EXPECT_EQ(*normalize_sha256(std::string(64, 'A')), std::string(64, 'a'));
  for (std::string bad : {std::string(63, 'a'), std::string(65, 'a'), " " + std::string(64, 'a')})
    EXPECT_EQ(normalize_sha256(bad).error().message, "download SHA256 must contain 64 hexadecimal characters");
}

TEST(DownloadState, MatchingNeedsAValidatorAgreementAndASoundPlan) {
  Probe p;
  p.accepts_ranges = true;
  p.etag = "\"e\"";
  const std::string sha(64, 'a');
  const auto s = create_state("fp", 100, sha, p, 4);
  EXPECT_TRUE(state_matches(s, "fp", 100, sha, p));
  EXPECT_FALSE(state_matches(s, "other", 100, sha, p));
  EXPECT_FALSE(state_matches(s, "fp", 101, sha, p));
  // A size that is no longer known does not match a saved one; it is not treated as a wildcard.
  EXPECT_FALSE(state_matches(s, "fp", std::nullopt, sha, p));
  auto v2 = s;
  v2.schema_version = 2;
  EXPECT_FALSE(state_matches(v2, "fp", 100, sha, p));

  Probe none;
  auto no_validator = create_state("fp", 100, std::nullopt, none, 4);
  EXPECT_FALSE(state_matches(no_validator, "fp", 100, std::nullopt, none)) << "nothing ties the bytes to the source";
  Probe lm;
  lm.last_modified = "Tue";
  // The saved state holds both an ETag and a Last-Modified, while the new probe has only the
  // latter. Agreement on the validator both sides have is enough.
  auto with_etag_only_saved = create_state("fp", 100, std::nullopt, p, 4);
  with_etag_only_saved.last_modified = "Tue";
  EXPECT_TRUE(state_matches(with_etag_only_saved, "fp", 100, std::nullopt, lm));
  // The digest still agrees here, but two ETags that differ are refused all the same.
  Probe changed = p;
  changed.etag = "\"f\"";
  EXPECT_FALSE(state_matches(s, "fp", 100, sha, changed));
}

// A saved plan names the part files that are trusted and appended to: one the engine could never
// have made (a gap, an overlap, a range past the size, thousands of ranges) is replaced, not used.
TEST(DownloadState, ASavedPlanIsCheckedBeforeItIsReused) {
  Probe p;
  p.accepts_ranges = true;
  const std::string sha(64, 'a');
  // Only the ranges of this state are replaced below; the fingerprint, size and digest passed in
  // are the ones it was made with.
  auto base = create_state("fp", 100, sha, p, 4);
  std::vector<std::vector<ByteRange>> bad = {
      {{0, 49}, {51, 99}},        // gap
      {{0, 60}, {50, 99}},        // overlap
      {{0, 49}, {50, 120}},       // past the size
      {{0, 49}},                  // short of the size
      {{0, std::nullopt}},        // open though the size is known
      {{10, 99}},                 // not from 0
      {},
  };
  std::vector<ByteRange> many;
  // A hundred one-byte ranges cover 0-99 exactly, so this plan has no gap or overlap. What sets it
  // apart is its count, far above the 32 segments a request may ask for.
  for (uint64_t i = 0; i < 100; ++i) many.push_back({i, i});
  bad.push_back(many);
  for (const auto& ranges : bad) {
    auto s = base;
    s.ranges = ranges;
    EXPECT_FALSE(state_matches(s, "fp", 100, sha, p)) << ranges.size();
  }
}

TEST(DownloadState, FilesReadStrictlyAndStatusReadsTheSideFiles) {
  vtest::TempDir dir;
  const fs::path dest = dir.path() / "sub" / "file.bin";
  EXPECT_EQ(calbrest_download_core::status(dest).error().message, "download state does not exist");
  // The first call also has to create the missing folder, and the second finds the mark already
  // there and must succeed as well.
  ASSERT_TRUE(pause(dest));
  ASSERT_TRUE(pause(dest));
  EXPECT_TRUE(fs::exists(dir.path() / "sub" / "file.bin.pause"));
  Probe p;
  p.accepts_ranges = true;
  auto s = create_state("fp", 10, std::nullopt, p, 4);
  ASSERT_TRUE(write_state(state_path(dest), s));
  // Writing over an existing state must work too, and no temporary file may stay behind.
  ASSERT_TRUE(write_state(state_path(dest), s));
  EXPECT_FALSE(fs::exists(dir.path() / "sub" / "file.bin.download.json.tmp"));
  EXPECT_EQ(*load_state(state_path(dest)), s);
  // Parts 1 and 3 have no file and count as 0 bytes, so 3 + 2 gives 5 of 10 and a progress of 0.5.
  // The pause mark made above turns the state from partial to paused.
  std::ofstream(part_path(dest, 0)) << "abc";
  std::ofstream(part_path(dest, 2)) << "de";
  auto st = calbrest_download_core::status(dest);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(core::json::to_text(*st),
            R"({"destination":")" + dest.string() +
                R"(","state":"paused","downloadedBytes":5,"totalBytes":10,"progress":0.5,"segments":4})");
  ASSERT_TRUE(clear_pause(dest));
  // Clearing a mark that is already gone is no error, so a caller need not look first.
  ASSERT_TRUE(clear_pause(dest));
  EXPECT_EQ(calbrest_download_core::status(dest)->state, "partial");

  // The text has an unknown field and lacks a needed one; the error must be about the missing
  // ranges.
  std::ofstream(state_path(dest)) << R"({"schemaVersion":1,"urlFingerprint":"f","extra":1})";
  auto missing = load_state(state_path(dest));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("invalid download state: missing field `ranges`"));
  // A null end is read as an open range, and the fields left out here may be absent.
  std::ofstream(state_path(dest)) << R"({"schemaVersion":1,"urlFingerprint":"f","ranges":[{"start":0,"end":null}]})";
  EXPECT_EQ((*load_state(state_path(dest)))->ranges[0], (ByteRange{0, std::nullopt}));

  // With no state file, the finished file answers for itself: its size is both the total and the
  // downloaded count, and segments is 0.
  fs::remove(state_path(dest));
  std::ofstream(dest) << "12345";
  EXPECT_EQ(core::json::to_text(*calbrest_download_core::status(dest)),
            R"({"destination":")" + dest.string() +
                R"(","state":"completed","downloadedBytes":5,"totalBytes":5,"progress":1.0,"segments":0})");
}

}  // namespace
}  // namespace calbrest_download_core
