/*
 * Checks the reading of the runtime manifest, the choice of a package for a host, the validation
 * of that package and the resolving of a path below an install folder. Manifests are built as text
 * by package_json and builtin_like_manifest and go through the real reader, so later tests work on
 * packages as they would arrive. Failures are compared by their full message, which pins the order
 * of the checks as well as the wording. The last test uses real files and symbolic links, once
 * normally and once with openat2 failing.
 */
#include "local_ai_runtime/runtime_manifest.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "core/fault.h"
#include "core/paths.h"
#include "testing/record_errors.h"
#include "testing/temp_dir.h"

namespace local_ai_runtime {
namespace runtime_manifest_test {

// Exactly 64 hexadecimal digits, the form validate_package accepts. With 63 digits, or a "g" among
// them, the package is refused.
const std::string kSha(64, 'a');

// Builds one package as compact JSON. `extra` is pasted in after the executable and before the
// closing brace, so it has to start with a comma. The tests use it to add sources or to repeat a
// member.
std::string package_json(std::string_view component, std::string_view platform, std::string_view arch,
                         std::string_view backend, std::string_view extra = "") {
  // Doubled braces come out as single ones, and the placeholders are filled in order, which is why
  // platform, arch, component and backend are passed again for the archive. For asr, linux, x86_64
  // and cpu the path ends in linux-x86_64/asr-linux-x86_64-cpu-1.0.0.zip.
  return fmt::format(
      R"({{"component":"{}","platform":"{}","arch":"{}","backend":"{}","version":"1.0.0",)"
      R"("archive":"https://mirror.example/local-ai-runtime/{}-{}/{}-{}-{}-{}-1.0.0.zip","sha256":"{}",)"
      R"("sizeBytes":1304976,"executable":"{}"{}}})",
      component, platform, arch, backend, platform, arch, component, platform, arch, backend, kSha,
      component == "asr" ? "whisper-server" : "llama-server", extra);
}

// Shaped like the built-in manifest: ten packages and the two informational members.
std::string builtin_like_manifest() {
  std::string packages;
  // The order matters to the tests: index 9 must be an llm package, and for macos the metal row
  // stands before the cpu row of the same component.
  const char* rows[][4] = {
      {"asr", "windows", "x86_64", "cpu"},  {"asr", "windows", "x86_64", "vulkan"}, {"asr", "windows", "x86_64", "cuda"},
      {"llm", "windows", "x86_64", "cpu"},  {"llm", "windows", "x86_64", "vulkan"}, {"llm", "windows", "x86_64", "cuda"},
      {"asr", "macos", "aarch64", "metal"}, {"asr", "macos", "aarch64", "cpu"},     {"llm", "macos", "aarch64", "metal"},
      {"llm", "macos", "aarch64", "cpu"},
  };
  for (const auto& r : rows) {
    // The comma goes in front of each package but the first, since JSON allows none after the
    // last.
    if (!packages.empty()) packages += ",\n";
    packages += package_json(r[0], r[1], r[2], r[3]);
  }
  // The informational members stand before the packages, so the reader must skip their nested
  // arrays and objects to get there.
  return R"({"schemaVersion": 1,
  "publicationEvidence": [{"sourceUrl": "/local-ai-runtime/windows-x86_64/manifest.json",
    "retrievedAtUtc": "2026-10-15T12:48:33+00:00", "contentSha256": "x", "sizeBytes": 2150, "packageCount": 6}],
  "unavailablePlatforms": [{"platform": "macos", "arch": "x86_64", "reason": "r", "sourceUrl": "u",
    "observedHttpStatus": 403, "observedAtUtc": "2026-10-15T12:49:47.757473+00:00"}],
  "packages": [
)" + packages + "]}";
}

// The order of `backends` is the order of preference that select_host_package follows.
HostPlatform mac(std::vector<std::string> backends) { return {"macos", "aarch64", std::move(backends), "auto"}; }

constexpr auto manifest_error = vtest::read_error<RuntimeManifest>;

TEST(RuntimeManifest, ReadsTheTenPackagesAndSkipsInformationalMembers) {
  auto m = RuntimeManifest::from_json(builtin_like_manifest());
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->schema_version, 1u);
  ASSERT_EQ(m->packages.size(), 10u);
  EXPECT_EQ(m->packages[9].component, RuntimeComponent::Llm);
  EXPECT_EQ(m->packages[9].size_bytes, 1304976u);
  // package_json writes no sources unless told to, and a missing list reads as an empty one.
  EXPECT_TRUE(m->packages[0].sources.empty());
}

TEST(RuntimeManifest, ReadingErrors) {
  const std::string pkg = package_json("asr", "macos", "aarch64", "metal");
  // The column is that of the last character read. {"schemaVersion": takes 17 characters, so -1
  // ends at column 19 and 4294967296, one more than a u32 holds, at column 27. Member names are
  // compared with case: SizeBytes is skipped as unknown, and the first member found missing is
  // platform, reported at the closing brace in column 64. Changing the length of anything
  // package_json writes shifts the three columns above 300.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"packages":[]})", "missing field `schemaVersion` at line 1 column 15"},
      {R"({})", "missing field `schemaVersion` at line 1 column 2"},
      {R"({"schemaVersion":1})", "missing field `packages` at line 1 column 19"},
      {R"({"schemaVersion":1,"schemaVersion":1,"packages":[]})", "duplicate field `schemaVersion` at line 1 column 34"},
      {R"({"schemaVersion":-1,"packages":[]})", "invalid value: integer `-1`, expected u32 at line 1 column 19"},
      {R"({"schemaVersion":1.0,"packages":[]})", "invalid type: floating point `1.0`, expected u32 at line 1 column 20"},
      {R"({"schemaVersion":4294967296,"packages":[]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 27"},
      {R"({"schemaVersion":null,"packages":[]})", "invalid type: null, expected u32 at line 1 column 21"},
      {R"({"schemaVersion":1,"packages":[]}])", "trailing characters at line 1 column 34"},
      {R"("manifest")", "invalid type: string \"manifest\", expected struct RuntimeManifest at line 1 column 10"},
      {R"({"schemaVersion":1,"packages":[7]})", "invalid type: integer `7`, expected struct RuntimePackage at line 1 column 32"},
      // One bad package fails the whole manifest.
      {R"({"schemaVersion":1,"packages":[)" + pkg + "," + package_json("vad", "macos", "aarch64", "cpu") + "]}",
       "unknown variant `vad`, expected `asr` or `llm` at line 1 column 367"},
      {R"({"schemaVersion":1,"packages":[{"component":"asr","SizeBytes":1}]})",
       "missing field `platform` at line 1 column 64"},
      {R"({"schemaVersion":1,"packages":[{"component":"ASR"}]})",
       "unknown variant `ASR`, expected `asr` or `llm` at line 1 column 49"},
      {R"({"schemaVersion":1,"packages":[)" + package_json("asr", "m", "a", "b", R"(,"sizeBytes":2)") + "]}",
       "duplicate field `sizeBytes` at line 1 column 321"},
      {R"({"schemaVersion":1,"packages":[)" + package_json("asr", "m", "a", "b", R"(,"sources":[{"id":"x"}])") + "]}",
       "missing field `url` at line 1 column 331"},
  };
  for (const auto& c : cases) EXPECT_EQ(manifest_error(c.text), c.error) << c.text;
}

TEST(RuntimeManifest, InstallerRefusesUnreadableAndUnsupportedManifests) {
  // The reader's own message is kept and gets a prefix naming the manifest.
  auto bad = read_supported_manifest("{}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Invalid Local AI runtime manifest: missing field `schemaVersion` at line 1 column 2");
  // This text is well formed, so the refusal comes from the version number and has its own
  // message.
  auto v2 = read_supported_manifest(R"({"schemaVersion":2,"packages":[]})");
  ASSERT_FALSE(v2);
  EXPECT_EQ(v2.error().message, "Unsupported Local AI runtime manifest schema 2");
}

TEST(RuntimePackage, WrittenPrettyWithAllTenMembersAndSourcesArray) {
  // The input has no sources member, yet the written form must show it as an empty array.
  auto m = RuntimeManifest::from_json(R"({"schemaVersion":1,"packages":[)" +
                                      package_json("llm", "linux", "x86_64", "cpu") + "]}");
  ASSERT_TRUE(m) << m.error().message;
  const std::string golden = R"({
  "component": "llm",
  "platform": "linux",
  "arch": "x86_64",
  "backend": "cpu",
  "version": "1.0.0",
  "archive": "https://mirror.example/local-ai-runtime/linux-x86_64/llm-linux-x86_64-cpu-1.0.0.zip",
  "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
  "sizeBytes": 1304976,
  "executable": "llama-server",
  "sources": []
})";
  EXPECT_EQ(m->packages[0].to_pretty_json(), golden);

  RuntimePackage with_sources = m->packages[0];
  // One source without a group and one with, so both forms go through writing and reading.
  with_sources.sources = {{"a", "https://a.example/x.zip", std::nullopt}, {"b", "https://b.example/x.zip", "g"}};
  auto again = core::json::from_text<RuntimePackage>(with_sources.to_pretty_json());
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->sources, with_sources.sources);
  // A source without a group is written with an explicit null; the member is not left out.
  EXPECT_NE(with_sources.to_pretty_json().find(R"("group": null)"), std::string::npos);
}

TEST(SelectHostPackage, FollowsBackendPreferenceThenManifestOrder) {
  auto m = RuntimeManifest::from_json(builtin_like_manifest());
  ASSERT_TRUE(m);
  // Rows for windows come earlier in the manifest and must be passed over because the platform
  // differs.
  auto metal = select_host_package(m->packages, RuntimeComponent::Llm, mac({"metal", "cpu"}));
  ASSERT_TRUE(metal) << metal.error().message;
  EXPECT_EQ(metal->backend, "metal");
  // The metal package stands before the cpu one in the manifest, so getting cpu here shows that
  // the host's preference outranks the manifest's order.
  auto cpu = select_host_package(m->packages, RuntimeComponent::Llm, mac({"cpu", "metal"}));
  ASSERT_TRUE(cpu);
  EXPECT_EQ(cpu->backend, "cpu");
  EXPECT_EQ(cpu->component, RuntimeComponent::Llm);
}

TEST(SelectHostPackage, ComparesPlatformArchAndBackendIgnoringAsciiCase) {
  // The mixed case is in the manifest and the lower case in the host, and all three words have to
  // match despite it.
  std::vector<RuntimePackage> packages = {
      *core::json::from_text<RuntimePackage>(package_json("asr", "MacOS", "AArch64", "METAL"))};
  EXPECT_TRUE(select_host_package(packages, RuntimeComponent::Asr, mac({"metal"})));
  // The same package and host, but the component differs, and that alone rules the package out.
  EXPECT_FALSE(select_host_package(packages, RuntimeComponent::Llm, mac({"metal"})));
}

TEST(SelectHostPackage, RunningPlatformWordsPickThisMachinesPackages) {
  // The second argument is the preference word that the error message below repeats; the first is
  // the list of backends to look for.
  const HostPlatform host = HostPlatform::running({"cpu"}, "cpu");
  EXPECT_EQ(host.platform, core::paths::platform_os());
  EXPECT_EQ(host.platform_key(), core::paths::platform_os() + "-" + core::paths::platform_arch());
  auto m = RuntimeManifest::from_json(builtin_like_manifest());
  ASSERT_TRUE(m);
  // The rows cover only windows and macos on certain processors, so this expects a host outside
  // them, such as Linux.
  auto none = select_host_package(m->packages, RuntimeComponent::Asr, host);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message,
            fmt::format("No release-approved asr runtime package is available for {}/{} with backend preference "
                        "cpu; existing installed runtimes are retained. An explicit custom runtime endpoint can "
                        "supply additional packages",
                        host.platform, host.arch));
  // One package with this host's own words is enough to turn the refusal into a match, which shows
  // that nothing else stood in the way.
  m->packages.push_back(*core::json::from_text<RuntimePackage>(package_json("asr", host.platform, host.arch, "cpu")));
  EXPECT_TRUE(select_host_package(m->packages, RuntimeComponent::Asr, host));
}

// A package that passes validation as it is. Each case starts from a new one, so a change can't
// leak into the next case.
RuntimePackage good_package() {
  return *core::json::from_text<RuntimePackage>(package_json("asr", "linux", "x86_64", "cpu"));
}

TEST(ValidatePackage, ChecksInOrderWithTheirMessages) {
  const std::string base = "https://mirror.example/local-ai-runtime/linux-x86_64";
  // Several cases sit on a boundary. A size of 3221225472 bytes, 3 * 1024^3, passes and one byte
  // more is refused, as is 0. A digest may use capital letters. Backslashes count as separators,
  // so ".." between them is refused and "sub\x.zip" becomes "sub/x.zip". A leading "./" is
  // refused, while "bin/./" passes. The executable's file name must match its component with case,
  // whatever folder it is in.
  struct Case {
    // Damages a good package in place. Where several members are broken at once, the message shows
    // which check runs first.
    std::function<void(RuntimePackage&)> change;
    std::string result;  // the URL, or the error
  } cases[] = {
      {[](RuntimePackage&) {}, "https://mirror.example/local-ai-runtime/linux-x86_64/asr-linux-x86_64-cpu-1.0.0.zip"},
      {[](RuntimePackage& p) { p.version = " \t"; }, "Local AI runtime package version is invalid"},
      // The version is checked first even when everything else is wrong too.
      {[](RuntimePackage& p) { p.version = ""; p.sha256 = ""; p.size_bytes = 0; }, "Local AI runtime package version is invalid"},
      {[](RuntimePackage& p) { p.sha256 = std::string(63, 'a'); }, "Local AI runtime package SHA-256 is invalid"},
      {[](RuntimePackage& p) { p.sha256 = std::string(63, 'a') + "g"; }, "Local AI runtime package SHA-256 is invalid"},
      {[](RuntimePackage& p) { p.sha256 = std::string(32, 'A') + std::string(32, '9'); }, "https://mirror.example/local-ai-runtime/linux-x86_64/asr-linux-x86_64-cpu-1.0.0.zip"},
      {[](RuntimePackage& p) { p.size_bytes = 0; }, "Local AI runtime package size is outside the allowed range"},
      {[](RuntimePackage& p) { p.size_bytes = 3221225473; }, "Local AI runtime package size is outside the allowed range"},
      {[](RuntimePackage& p) { p.size_bytes = 3221225472; p.archive = "a.zip"; }, base + "/a.zip"},
      {[](RuntimePackage& p) { p.executable = "/usr/bin/whisper-server"; }, "Unsafe Local AI runtime path: /usr/bin/whisper-server"},
      {[](RuntimePackage& p) { p.executable = "bin/../whisper-server"; }, "Unsafe Local AI runtime path: bin/../whisper-server"},
      {[](RuntimePackage& p) { p.executable = "./whisper-server"; }, "Unsafe Local AI runtime path: ./whisper-server"},
      {[](RuntimePackage& p) { p.executable = "bin\\..\\..\\whisper-server"; }, "Unsafe Local AI runtime path: bin\\..\\..\\whisper-server"},
      {[](RuntimePackage& p) { p.executable = "  "; }, "Unsafe Local AI runtime path:   "},
      {[](RuntimePackage& p) { p.executable = "bin/./whisper-server"; p.archive = "x.zip"; }, base + "/x.zip"},
      {[](RuntimePackage& p) { p.executable = "bin/Whisper-server"; }, "Local AI runtime package executable does not match its component"},
      {[](RuntimePackage& p) { p.executable = "llama-server"; }, "Local AI runtime package executable does not match its component"},
      {[](RuntimePackage& p) { p.sources.assign(3, {"a", "https://a.example/x", std::nullopt}); }, "Local AI runtime approved sources are invalid"},
      {[](RuntimePackage& p) { p.sources = {{" ", "https://a.example/x", std::nullopt}}; }, "Local AI runtime approved sources are invalid"},
      {[](RuntimePackage& p) { p.sources = {{"a", "http://a.example/x", std::nullopt}}; }, "Local AI runtime approved sources are invalid"},
      {[](RuntimePackage& p) { p.sources = {{"a", "https://", std::nullopt}}; }, "Local AI runtime approved sources are invalid"},
      {[](RuntimePackage& p) { p.sources = {{"a", "https://exa mple/x", std::nullopt}}; }, "Local AI runtime approved sources are invalid"},
      {[](RuntimePackage& p) { p.sources = {{"a", "https://a.example/x", std::nullopt}, {"b", "https://b.example/y", "g"}}; p.archive = "z.zip"; }, base + "/z.zip"},
      // An "http://" archive is not absolute: it is taken as a path below the platform URL.
      {[](RuntimePackage& p) { p.archive = "http://a.example/x.zip"; }, base + "/http://a.example/x.zip"},
      {[](RuntimePackage& p) { p.archive = "../other/x.zip"; }, "Unsafe Local AI runtime path: ../other/x.zip"},
      {[](RuntimePackage& p) { p.archive = "sub\\x.zip"; }, base + "/sub/x.zip"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    RuntimePackage p = good_package();
    cases[i].change(p);
    auto r = validate_package(p, base);
    // Compares whichever of URL and message came back, so a package wrongly accepted shows its URL
    // in the failure. The index is the position in the table, counted from 0.
    EXPECT_EQ(r ? *r : r.error().message, cases[i].result) << "case " << i;
  }
}

TEST(ResolveBeneath, RefusesPathsThatLeadOutsideThroughLinks) {
  vtest::TempDir dir;
  const auto root = dir.path() / "install";
  std::filesystem::create_directories(root / "bin");
  // The temporary stream is closed at the end of the statement, so the file is complete before any
  // path is resolved.
  std::ofstream(root / "bin" / "whisper-server") << "x";
  std::filesystem::create_directories(dir.path() / "outside");
  // The outside file really exists, so the refusals below can't be put down to a missing target.
  std::ofstream(dir.path() / "outside" / "whisper-server") << "y";
  // Two kinds of link: "linked" is a folder in the middle of a path, "direct" is the last
  // component itself. Both lead out of the root and both must be refused.
  std::filesystem::create_directory_symlink(dir.path() / "outside", root / "linked");
  std::filesystem::create_symlink(dir.path() / "outside" / "whisper-server", root / "direct");

  auto ok = resolve_beneath(root, "bin/whisper-server");
  ASSERT_TRUE(ok) << ok.error().message;
  // The result is expressed through the root that was passed in.
  EXPECT_EQ(*ok, root / "bin/whisper-server");
  EXPECT_FALSE(resolve_beneath(root, "linked/whisper-server"));
  EXPECT_FALSE(resolve_beneath(root, "direct"));
  // This path and the absolute one after it leave the root by their spelling alone, with no link
  // involved.
  EXPECT_FALSE(resolve_beneath(root, "../outside/whisper-server"));
  EXPECT_FALSE(resolve_beneath(root, (dir.path() / "outside/whisper-server").string()));
  // A path that stays inside still fails when nothing is there, so success also means that the
  // file exists.
  EXPECT_FALSE(resolve_beneath(root, "bin/missing"));

  // The same refusals where the kernel has no openat2 and the per-component walk runs.
  core::fault::Scoped no_openat2("open_beneath.openat2", ENOSYS, 1, 100);
  // The ordinary file must still resolve in this mode; otherwise the refusals after it would also
  // pass if the walk refused everything.
  EXPECT_TRUE(resolve_beneath(root, "bin/whisper-server"));
  EXPECT_FALSE(resolve_beneath(root, "linked/whisper-server"));
  EXPECT_FALSE(resolve_beneath(root, "direct"));
}

}  // namespace runtime_manifest_test
}  // namespace local_ai_runtime
