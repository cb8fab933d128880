// State file names and contents. Stored files rely on the key text, so it is pinned to values.
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "media_fixture.h"
#include "testing/child.h"
#include "state_files.h"
#include "internal.h"

namespace {

using namespace maltorin;

TEST(StateKey, HashTextIsPinned) {
  // The pinned text has hash digits in characters 0-15 and 32-47 and zeros between them. State
  // file names are built from it, so any change here leaves states already on disk unfound.
  EXPECT_EQ(internal::sha256_hex("abc"), "31ce4e3a482f913a0000000000000000a1d57e92dde22ea80000000000000000");
  EXPECT_EQ(internal::city_hash64("", 0), 0x9ae16a3b2f90404fULL);
  // The 64-bit value is written lowest byte first: 0x9ae16a3b2f90404f starts the text as
  // 4f40902f3b6ae19a.
  EXPECT_EQ(internal::sha256_hex("").substr(0, 16), "4f40902f3b6ae19a");
}

TEST(StateKey, EveryLengthBranchIsStableAndDistinct) {
  // One text per length class of the hash (0, 1-3, 4-8, 9-16, 17-32, 33-64, more than 64, several blocks).
  std::set<std::string> seen;
  // The lengths stand on both sides of each class boundary (3 and 4, 8 and 9, 16 and 17, up to 128
  // and 129), where a wrong comparison would pick the wrong branch.
  for (size_t n : {0u, 1u, 3u, 4u, 8u, 9u, 16u, 17u, 32u, 33u, 64u, 65u, 128u, 129u, 1000u}) {
    std::string text(n, 'a');
    // Cycling letters make the blocks of a long text differ, so reading from a wrong offset can
    // change the result; a run of one letter would hide it.
    for (size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + i % 26);
    std::string h = internal::sha256_hex(text);
    ASSERT_EQ(h.size(), 64u);
    EXPECT_EQ(h.substr(16, 16), std::string(16, '0'));
    EXPECT_EQ(h.substr(48, 16), std::string(16, '0'));
    EXPECT_EQ(h, internal::sha256_hex(text));
    // Each text is a prefix of the next longer one, so a hash that ignored the length or the tail
    // would repeat here and make insert return false.
    EXPECT_TRUE(seen.insert(h).second) << n;
  }
}

TEST(StateKey, KeysFollowTheirInputs) {
  // The middle argument is the upload's identity: server, hashed token and strategy joined by "|".
  // The key then hashes path, identity and size joined the same way.
  std::string base = make_upload_state_key("/a/f.mp4", "http://s|" + internal::sha256_hex("tok") + "|auto", 1000);
  EXPECT_EQ(base, internal::sha256_hex("/a/f.mp4|http://s|" + internal::sha256_hex("tok") + "|auto|1000"));
  // This and the next two lines change one input each (size, token, strategy), so an upload can't
  // pick up a state that belongs to different settings.
  EXPECT_NE(base, make_upload_state_key("/a/f.mp4", "http://s|" + internal::sha256_hex("tok") + "|auto", 1001));
  EXPECT_NE(base, make_upload_state_key("/a/f.mp4", "http://s|" + internal::sha256_hex("tok2") + "|auto", 1000));
  EXPECT_NE(base, make_upload_state_key("/a/f.mp4", "http://s|" + internal::sha256_hex("tok") + "|fast", 1000));
  // The rate enters the key with six decimals, 1.0 as "1.000000"; another number format would
  // change the key of every stored transcode.
  EXPECT_EQ(make_transcode_state_key("in", "out", 1.0, 480, 77), internal::sha256_hex("in|out|1.000000|480|77"));
  EXPECT_EQ(make_transcode_state_key("in", "out", 0.5, 480, 77), internal::sha256_hex("in|out|0.500000|480|77"));
  EXPECT_EQ(upload_state_path("dir", "k"), "dir/k.upload.json");
  EXPECT_EQ(transcode_state_path("dir/", "k"), "dir//k.transcode.json");
}

TEST(StateFile, UploadStateTextIsExactAndReadsBack) {
  mtest::MediaDir dir;
  std::string path = dir.str("s.upload.json");
  ASSERT_TRUE(write_upload_state_atomic(path, UploadState{"u1", 0, 1000, false}));
  // Keys come out in alphabetical order, indented by two spaces and without a final newline,
  // whatever the order of the struct's members.
  EXPECT_EQ(mtest::read_file(path),
            "{\n  \"complete\": false,\n  \"received_bytes\": 0,\n  \"total_size\": 1000,\n  \"upload_id\": \"u1\"\n}");
  UploadState back;
  ASSERT_TRUE(read_upload_state(path, back));
  EXPECT_EQ(back.upload_id, "u1");
  EXPECT_EQ(back.total_size, 1000);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST(StateFile, ReadingTable) {
  mtest::MediaDir dir;
  struct Case {
    const char* text;
    bool ok;
    const char* id;
    int64_t received;
  };
  // An empty object is a success with default values, while a wrong type or broken text is a
  // failure. After a false result the struct may be partly filled, as in the third row.
  const Case cases[] = {
      {R"({"upload_id":"x","received_bytes":5})", true, "x", 5},
      {R"({})", true, "", 0},
      {R"({"upload_id":"y","received_bytes":"5"})", false, "y", 0},  // fields before the error keep their values
      {R"(not json)", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    dir.write("s.json", c.text);
    UploadState s;
    EXPECT_EQ(read_upload_state(dir.str("s.json"), s), c.ok);
    EXPECT_EQ(s.upload_id, c.id);
    EXPECT_EQ(s.received_bytes, c.received);
  }
  UploadState none;
  EXPECT_FALSE(read_upload_state(dir.str("absent.json"), none));
}

TEST(StateFile, TranscodeStateRoundTripsWithDefaults) {
  mtest::MediaDir dir;
  // The rate 2.5 and short side 360 differ from the defaults 1.0 and 480, so a field lost on the
  // way to the file would show when it is read back.
  TranscodeState s{"in.mp4", "out.mp4", 123, 2.5, 360, 61.5, 10.0, 10, true, false};
  ASSERT_TRUE(write_transcode_state_atomic(dir.str("t.json"), s));
  TranscodeState back;
  ASSERT_TRUE(read_transcode_state(dir.str("t.json"), back));
  EXPECT_EQ(back.input_path, "in.mp4");
  EXPECT_EQ(back.fps, 2.5);
  EXPECT_EQ(back.short_side, 360);
  EXPECT_EQ(back.output_index, 10);
  EXPECT_TRUE(back.audio_copied);
  dir.write("d.json", "{}");
  TranscodeState d;
  ASSERT_TRUE(read_transcode_state(dir.str("d.json"), d));
  EXPECT_EQ(d.fps, 1.0);
  EXPECT_EQ(d.short_side, 480);
  EXPECT_TRUE(remove_transcode_state(dir.str("d.json")));
  EXPECT_FALSE(std::filesystem::exists(dir.path("d.json")));
}

// Root writes through any mode bits, so as root this case runs again without the capabilities
// that let it, where the folder's mode holds.
TEST(StateFile, AFolderThatCannotBeWrittenLeavesNoTemporaryFile) {
  // The outer process only judges the child's result and returns; the checks below run in the
  // child, or directly for a user who isn't root.
  if (vtest::overrides_file_modes()) {
    auto r = vtest::rerun_honouring_file_modes(std::chrono::seconds(60));
    ASSERT_TRUE(r) << r.error().message;
    if (!r->ran) GTEST_SKIP() << "root cannot drop the capabilities that override file modes here: " << r->result.err;
    if (r->result.out.find("SKIPPED") != std::string::npos) GTEST_SKIP() << r->result.out;
    EXPECT_EQ(r->result.exit_code, 0) << r->result.out << r->result.err;
    // Exit code 0 alone could also mean that no test matched, so the summary must name one passed
    // test.
    EXPECT_NE(r->result.out.find("[  PASSED  ] 1 test"), std::string::npos) << r->result.out;
    return;
  }
  mtest::MediaDir dir;
  std::filesystem::create_directory(dir.path("ro"));
  // Mode 0500 lets the owner list and enter the folder but not create files in it, so even the
  // temporary file can't be made.
  chmod(dir.path("ro").c_str(), 0500);
  if (access(dir.path("ro").c_str(), W_OK) == 0) GTEST_SKIP() << "this user writes through mode bits";
  EXPECT_FALSE(write_upload_state_atomic(dir.str("ro/s.json"), UploadState{}));
  EXPECT_FALSE(std::filesystem::exists(dir.path("ro/s.json.tmp")));
  chmod(dir.path("ro").c_str(), 0700);
}

TEST(StateFile, AFileInPlaceOfTheFolderFailsTheWriteCleanly) {
  mtest::MediaDir dir;
  dir.write("plain", "x");
  EXPECT_FALSE(write_upload_state_atomic(dir.str("plain/s.json"), UploadState{}));
}

TEST(StateFile, TextThatIsNotUtf8Throws) {
  mtest::MediaDir dir;
  // The byte 0xff can't occur in UTF-8. This failure arrives as an exception, unlike the false
  // returned for an unwritable folder, so callers have two kinds of failure to handle.
  EXPECT_ANY_THROW(write_upload_state_atomic(dir.str("s.json"), UploadState{"\xff\xfe", 0, 0, false}));
}

TEST(ScaleDimensions, Table) {
  struct Case {
    int w, h, side, ow, oh;
    bool portrait;
  };
  // The shorter side becomes `side` and the other follows in proportion, ending even: 1920 * 480 /
  // 1080 = 853.3 gives 854. A square isn't portrait, 0x0 stays 0x0 but counts as portrait, and
  // 100x50 is enlarged.
  const Case cases[] = {
      {1920, 1080, 480, 854, 480, false}, {1080, 1920, 480, 480, 854, true}, {640, 640, 480, 480, 480, false},
      {0, 0, 480, 0, 0, true},            {1280, 720, 360, 640, 360, false}, {100, 50, 480, 960, 480, false},
  };
  for (const auto& c : cases) {
    auto d = compute_scale_dimensions(c.w, c.h, c.side);
    EXPECT_EQ(d.width, c.ow) << c.w << "x" << c.h;
    EXPECT_EQ(d.height, c.oh) << c.w << "x" << c.h;
    EXPECT_EQ(d.portrait, c.portrait) << c.w << "x" << c.h;
  }
}

}  // namespace
