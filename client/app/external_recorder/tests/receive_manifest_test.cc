/*
 * Pins the JSON form of the receive manifest and of the file identities inside it. Reading is
 * strict, with error texts compared down to the column, while writing puts members in a fixed
 * order and fills in absent optional ones. Most tests therefore start from one base text, parse it
 * and compare the rewritten text byte for byte. The last test leaves JSON aside and checks that an
 * identity taken from disk follows the file itself and not its path.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.h"
#include "external_recorder/files/receive_manifest.h"
#include "testing/record_errors.h"
#include "testing/temp_dir.h"

namespace erx = external_recorder::files;

namespace {

using vtest::read_error;

// The eleven required members; `rest` goes in front of the closing brace.
std::string manifest_text(const std::string& rest = "") {
  // `rest` must begin with a comma, as it follows the last member directly. The base text is 362
  // bytes long and columns in the error cases depend on that, so changing even one value here
  // shifts them.
  return R"({"version":1,"token":"4f0c7a52-9d1e-4b8a-a3c6-2e5f7b9d1c30","job_id":"job-7",)"
         R"("destination":"/home/u/Recorder","destination_identity":{"device":2049,"inode":11},)"
         R"("temporary_directory_identity":{"device":2049,"inode":12},)"
         R"("files":[{"name":"original.part","identity":{"device":2049,"inode":13}}],)"
         R"("published":[],"phase":"receiving","received":4096,"cleanup_errors":[])" +
         rest + "}";
}

// Names in the order the error text lists them: the eleven required ones, then the five optional
// ones.
constexpr std::string_view kAllNames =
    "one of `version`, `token`, `job_id`, `destination`, `destination_identity`, `temporary_directory_identity`, "
    "`files`, `published`, `phase`, `received`, `cleanup_errors`, `provenance`, `receipts`, `output_name`, "
    "`management_pending`, `pending_publication`";

TEST(ManifestRead, AbsentOptionalMembersAreWrittenBackInFull) {
  auto m = erx::Manifest::from_json(manifest_text());
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_FALSE(m->provenance);
  EXPECT_TRUE(m->receipts.empty());
  EXPECT_EQ(m->output_name, "");
  EXPECT_FALSE(m->management_pending);
  EXPECT_FALSE(m->pending_publication);
  ASSERT_EQ(m->files.size(), 1u);
  EXPECT_EQ(m->files[0].identity, (erx::FileIdentity{.device = 2049, .inode = 13}));
  // Reading and rewriting is not neutral: the five optional members appear with their defaults. A
  // windows_file_id that is absent stays absent, as the `files` entry shows.
  EXPECT_EQ(m->to_json().value(),
            manifest_text(R"(,"provenance":null,"receipts":[],"output_name":"","management_pending":false,"pending_publication":null)"));
}

// Free-form values under `receipts` and `pending_publication` are sorted by key at each depth. The
// manifest's own members go back to their fixed order instead: `management_pending` is read before
// `output_name` here but written after it.
TEST(ManifestRead, AnyValueMembersComeBackSortedByKey) {
  auto m = erx::Manifest::from_json(manifest_text(
      R"(,"provenance":null,"receipts":[{"z":1,"a":2}],"management_pending":true,"output_name":"r.wav",)"
      R"("pending_publication":{"path":"/x","b":1,"a":[{"d":0,"c":0}],"b":2})"));
  ASSERT_TRUE(m) << m.error().message;
  // An explicit null reads the same as an absent member.
  EXPECT_FALSE(m->provenance);
  EXPECT_EQ(m->to_json().value(),
            manifest_text(R"(,"provenance":null,"receipts":[{"a":2,"z":1}],"output_name":"r.wav","management_pending":true,)"
                          R"("pending_publication":{"a":[{"c":0,"d":0}],"b":2,"path":"/x"})"));
}

TEST(ManifestRead, ErrorTexts) {
  // Columns count from 1 and point at the byte where reading stopped. In `{"version":-1}` the
  // number ends at column 13; a missing member is noticed at the closing brace, column 45 in the
  // `token` case. Depth counts the outer object: `{"receipts":` takes 12 bytes, and the 127th
  // bracket, at column 139, opens level 128 and is refused. The `provenance` row fails sooner,
  // since its second brace stands where a key must be.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {manifest_text(R"(,"note":1)"), "unknown field `note`, expected " + std::string(kAllNames) + " at line 1 column 368"},
      {R"({"version":1,"job_id":"j","destination":"/d"})", "missing field `token` at line 1 column 45"},
      {manifest_text(R"(,"phase":"x")"), "duplicate field `phase` at line 1 column 369"},
      {R"({"version":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {R"({"version":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {R"({"received":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 15"},
      {R"({"management_pending":null})", "invalid type: null, expected a boolean at line 1 column 26"},
      {R"({"files":[{"name":"a","size":3}])", "unknown field `size`, expected `name` or `identity` at line 1 column 28"},
      {R"({"files":[{"name":"a"}]})", "missing field `identity` at line 1 column 22"},
      {R"({"destination_identity":{"device":1,"inode":2,"mode":3}})",
       "unknown field `mode`, expected one of `device`, `inode`, `windows_file_id` at line 1 column 52"},
      {R"({"destination_identity":{"inode":2}})", "missing field `device` at line 1 column 35"},
      // A nested record is an object only; its positional array is the type error.
      {R"({"destination_identity":[1,2]})", "invalid type: sequence, expected struct Identity at line 1 column 24"},
      {R"({"files":[["original.part",{"device":1,"inode":2}]]})",
       "invalid type: sequence, expected struct OwnedFile at line 1 column 10"},
      {R"({"cleanup_errors":[null]})", "invalid type: null, expected a string at line 1 column 23"},
      {R"({"provenance":)" + std::string(128, '{') , "key must be a string at line 1 column 16"},
      {R"({"receipts":)" + std::string(128, '[') + std::string(128, ']') + "}", "recursion limit exceeded at line 1 column 139"},
      {manifest_text() + " {}", "trailing characters at line 1 column 364"},
      {"7", "invalid type: integer `7`, expected struct Manifest at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<erx::Manifest>(c.text), c.error) << c.text;
}

TEST(FileIdentityRead, WindowsFileIdIsExactlySixteenBytes) {
  // Ends in 255 so that the highest byte value is covered as well as the length.
  const std::string sixteen = "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,255]";
  auto id = erx::FileIdentity::from_json(R"({"device":1,"inode":2,"windows_file_id":)" + sixteen + "}");
  ASSERT_TRUE(id) << id.error().message;
  ASSERT_TRUE(id->windows_file_id);
  EXPECT_EQ((*id->windows_file_id)[15], 255);
  // Written back as plain numbers in the same order, with nothing added or lost.
  EXPECT_EQ(core::json::to_text(*id), R"({"device":1,"inode":2,"windows_file_id":)" + sixteen + "}");

  // Too short and too long fail differently. Fifteen items reach the closing bracket, column 77,
  // and give a length error; with seventeen, reading stops at the first digit of the extra item,
  // column 81. The other rows step just outside a byte or use another type.
  struct Case {
    std::string member;
    std::string error;
  } cases[] = {
      {"[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]", "invalid length 15, expected an array of length 16 at line 1 column 77"},
      {"[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17]", "trailing characters at line 1 column 81"},
      {"[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,256]", "invalid value: integer `256`, expected u8 at line 1 column 80"},
      {"[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,-1]", "invalid value: integer `-1`, expected u8 at line 1 column 79"},
      {"[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,1.0]", "invalid type: floating point `1.0`, expected u8 at line 1 column 80"},
      {"\"0102\"", "invalid type: string \"0102\", expected an array of length 16 at line 1 column 46"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error<erx::FileIdentity>(R"({"device":1,"inode":2,"windows_file_id":)" + c.member + "}"), c.error)
        << c.member;
  }
}

TEST(FileIdentityRead, NullOrAbsentWindowsFileIdIsNoneAndLeftOut) {
  // The second text also has its members in another order, yet both give the same output, with
  // `device` first.
  for (const char* text : {R"({"device":1,"inode":2})", R"({"inode":2,"windows_file_id":null,"device":1})"}) {
    auto id = erx::FileIdentity::from_json(text);
    ASSERT_TRUE(id) << id.error().message;
    EXPECT_FALSE(id->windows_file_id);
    EXPECT_EQ(core::json::to_text(*id), R"({"device":1,"inode":2})");
  }
}

TEST(ManifestWrite, RefusesPathsThatAreNotUtf8) {
  auto m = erx::Manifest::from_json(manifest_text());
  ASSERT_TRUE(m);
  // 0xff cannot occur in UTF-8. JSON text could not carry this path unchanged, so writing fails
  // instead of replacing the byte.
  m->published.push_back("/home/u/Recorder/r\xff.wav");
  auto text = m->to_json();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "path contains invalid UTF-8 characters");
  // Emptied first, so that the next failure can come from `destination` alone.
  m->published.clear();
  // 0xc3 opens a two-byte character, but `(` is not a valid second byte.
  m->destination = "/home/\xc3(";
  EXPECT_FALSE(m->to_json());
  m->destination = "/home/u/Récorder";
  EXPECT_TRUE(m->to_json());
}

TEST(FileIdentityOfDisk, TakesDeviceAndInodeFromStat) {
  vtest::TempDir dir;
  ASSERT_TRUE(core::fs::atomic_replace(dir.file("a"), "x"));
  struct stat st {};
  // An independent stat supplies the expected numbers, since device and inode differ from machine
  // to machine.
  ASSERT_EQ(::stat(dir.file("a").c_str(), &st), 0);
  auto id = erx::identity_of(dir.file("a"));
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_EQ(id->device, static_cast<uint64_t>(st.st_dev));
  EXPECT_EQ(id->inode, static_cast<uint64_t>(st.st_ino));
  EXPECT_FALSE(id->windows_file_id);

  // Opened before the rename, so the descriptor stays bound to this file whatever happens to its
  // name.
  const int fd = ::open(dir.file("a").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::filesystem::rename(dir.file("a"), dir.file("b"));
  // Puts a new file under the old name. The first file still exists as `b`, so its inode cannot be
  // reused and the two identities must differ.
  ASSERT_TRUE(core::fs::atomic_replace(dir.file("a"), "y"));
  // The descriptor still gives the first identity, while the path now leads to the new file.
  EXPECT_EQ(erx::identity_of_fd(fd).value(), *id);
  EXPECT_NE(erx::identity_of(dir.file("a")).value(), *id);
  ::close(fd);

  auto missing = erx::identity_of(dir.file("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

}  // namespace
