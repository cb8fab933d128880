/*
 * Checks the front-end asset table, the routing of request paths to its keys, and the pages served
 * from it with their content security policy. Some tests read the table built into the program;
 * others compress a few strings into a small table of their own, so that routing, hashes and
 * nonces can be checked against known contents. A request path is first resolved to a key, the
 * key's bytes are decompressed, and HTML answers then get nonces and a policy header. Table
 * lookups have two layers: the outer one tells an error from an answer, the inner one a found file
 * from an absent key.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <regex>
#include <set>

#include "app_context/generated_context.h"
#include "core/digest.h"
#include "frontend_assets/app_pages.h"
#include "frontend_assets/asset_table.h"
#include "frontend_assets/security.h"

namespace frontend_assets {
namespace {

// Builds the source expression a policy uses for a script: the base64 of the SHA-256 digest
// between quotes. The 32 digest bytes become 44 characters, and EVP_EncodeBlock adds a terminating
// NUL, so 45 of the 64 bytes in the buffer are used; n leaves the NUL out.
std::string csp_hash_of(const std::string& content) {
  const auto digest = core::sha256(content);
  unsigned char out[64];
  const int n = EVP_EncodeBlock(out, digest.data(), static_cast<int>(digest.size()));
  return "'sha256-" + std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n)) + "'";
}

// A table of our own, for contents the built-in front end does not have.
struct OwnTable {
  // Must stay declared before table: members are initialized in declaration order, and the table's
  // entries hold the addresses of the bytes kept here.
  std::vector<std::string> blobs;
  FrontendAssetTable table;
  using Files = std::vector<std::pair<std::string, std::string>>;
  // The scripts are the hashes shared by the whole table, the pages map adds further hashes for
  // single keys. Files is needed twice, once for the compressed bytes and once for the keys.
  explicit OwnTable(Files files, std::vector<std::string> scripts = {},
                    std::map<std::string, std::vector<std::string>, std::less<>> pages = {})
      : blobs(make_blobs(files)), table(entries(files, blobs), std::move(scripts), std::move(pages)) {}
  static std::vector<std::string> make_blobs(const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(brotli_compress(f.second));
    return out;
  }
  static std::vector<AssetEntry> entries(const std::vector<std::pair<std::string, std::string>>& files,
                                         const std::vector<std::string>& blobs) {
    std::vector<AssetEntry> out;
    // Pairs key and bytes by index, so blobs must come from make_blobs over the same files in the
    // same order.
    for (size_t i = 0; i < files.size(); ++i)
      out.push_back({files[i].first, {reinterpret_cast<const uint8_t*>(blobs[i].data()), blobs[i].size()}});
    return out;
  }
};

TEST(FrontendAssetTable, HoldsEveryFileOfTheFrontEndUnderItsKey) {
  const auto& t = builtin_assets();
  for (const char* key : {"/index.html", "/assets/app.js", "/assets/app.css", "/vesper-lyn.svg", "/brand/vesperlyn-logo.svg"})
    EXPECT_TRUE(t.contains(key)) << key;
  // The outer check catches a corrupt entry, the inner one an absent key; both must hold before
  // the double dereference.
  auto page = t.get("/index.html");
  ASSERT_TRUE(page && *page);
  EXPECT_NE((*page)->find("<script type=\"module\" src=\"/assets/app.js\">"), std::string::npos);
  // Decompresses each listed key, so a damaged entry fails here even if it is not among the names
  // above.
  for (const auto& key : t.keys()) {
    auto bytes = t.get(key);
    ASSERT_TRUE(bytes && *bytes) << key;
  }
}

TEST(FrontendAssetTable, AnAbsentKeyIsNotFoundWhileARouteIsAnsweredWithTheMainPage) {
  const auto& t = builtin_assets();
  auto missing = t.get("/settings/recorder");
  // A missing key is a successful lookup with nothing in it. The error state is kept for contents
  // that do not decompress, so callers can turn the first into a fallback.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_EQ(resolve_page_key(t, "/settings/recorder"), "/index.html");
}

TEST(FrontendAssetTable, IdenticalContentsShareOneStoredCopy) {
  const auto& t = builtin_assets();
  EXPECT_EQ(**t.get("/vesper-lyn.svg"), **t.get("/brand/vesperlyn-logo.svg"));
  // The two logo keys are the one pair that shares a blob: n keys need n - 1 blobs. Adding another
  // file whose contents repeat an existing one changes this count.
  EXPECT_EQ(app_context::generated::stored_blob_count(), t.size() - 1);
}

TEST(FrontendAssetTable, ScriptHashesAreTheDigestsOfTheUncompressedScripts) {
  const auto& t = builtin_assets();
  size_t scripts = 0;
  // Each comparison adds 1 or 0, which counts the script files to match against the hash list.
  for (const auto& key : t.keys()) scripts += key.ends_with(".js");
  ASSERT_EQ(t.script_hashes().size(), scripts);
  // The order of the list matters here: the hash of the entry script is expected first.
  EXPECT_EQ(t.script_hashes().front(), csp_hash_of(**t.get("/assets/app.js")));
  // 8 characters for the opening quote and "sha256-", 44 of base64 and the closing quote make 53.
  EXPECT_EQ(t.script_hashes().front().size(), 53u);
  // The page has no inline script or style: its hashes are exactly the script hash list.
  EXPECT_EQ(t.csp_hashes("/index.html"), t.script_hashes());
  // A key without hashes of its own still gets the shared script list.
  EXPECT_EQ(t.csp_hashes("/assets/app.css"), t.script_hashes());
}

TEST(FrontendAssetTable, ACorruptEntryIsAnErrorNotATruncatedFile) {
  std::string good = brotli_compress(std::string(10000, 'x'));
  // Half of a valid stream starts out decoding properly and then ends early, which is the case
  // that could pass for a shorter file.
  std::string truncated = good.substr(0, good.size() / 2);
  // The entry points into truncated, which therefore has to outlive the table.
  std::vector<AssetEntry> e{{"/t.txt", {reinterpret_cast<const uint8_t*>(truncated.data()), truncated.size()}}};
  FrontendAssetTable t(std::move(e), {}, {});
  auto r = t.get("/t.txt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Front-end asset /t.txt is corrupt");
}

TEST(FrontendAssetTable, DecompressesContentsLargerThanOneBuffer) {
  std::string big;
  // 7919 leaves 15 when divided by 26, so the letters run a, p, e and on through all 26 before
  // repeating. The largest product, 199999 * 7919, is about 1.58 billion and still fits an int.
  for (int i = 0; i < 200000; ++i) big += static_cast<char>('a' + (i * 7919) % 26);
  OwnTable own(OwnTable::Files{{"/big.bin", big}});
  EXPECT_EQ(**own.table.get("/big.bin"), big);
}

TEST(AppPages, RoutingFallsBackThroughHtmlAndIndexToTheMainPage) {
  // Each file stands for one step of the lookup: a page named without its extension, a directory
  // with an index, a name that needs decoding, and a plain asset.
  OwnTable own(OwnTable::Files{{"/index.html", "main"}, {"/about.html", "about"}, {"/docs/index.html", "docs"},
                              {"/a b.css", "x"},
                {"/assets/app.css", "css"}});
  struct Case {
    const char* path;
    const char* key;
  } cases[] = {
      {"", "/index.html"},          {"/", "/index.html"},          {"/index.html", "/index.html"},
      {"/about", "/about.html"},    {"/docs", "/docs/index.html"}, {"/docs/", "/docs/index.html"},
      {"/a%20b.css", "/a b.css"},   {"/assets/app.css/", "/assets/app.css"},
      {"/recordings/42", "/index.html"},
  };
  // "/docs/" loses its trailing slash and, with no "/docs.html" here, ends at "/docs/index.html";
  // "/recordings/42" matches no file and falls through to the main page.
  for (const auto& c : cases) EXPECT_EQ(resolve_page_key(own.table, c.path), c.key) << c.path;
  // Without "/index.html" the last fallback has nothing to name, so resolving gives no key and
  // serving answers 404.
  OwnTable no_index(OwnTable::Files{{"/a.css", "x"}});
  EXPECT_EQ(resolve_page_key(no_index.table, "/b"), std::nullopt);
  shell::SchemeRequest req{"GET", "app://localhost/b", "/b"};
  EXPECT_EQ(serve_app_page(no_index.table, security_settings(), req).status, 404);
}

TEST(Security, PolicyTextIsExact) {
  // Compares the whole text, so the order of the directives and of the sources within each one
  // counts, as does the missing semicolon at the end.
  EXPECT_EQ(policy_text(security_settings().csp),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' asset: http://asset.localhost blob: data:; "
            "media-src 'self' asset: http://asset.localhost blob:; "
            "connect-src 'self' ipc: http://ipc.localhost asset: http://asset.localhost; "
            "font-src 'self' data:; object-src 'none'; base-uri 'self'");
  const auto s = security_settings();
  EXPECT_EQ(s.asset_protocol_scope, std::vector<std::string>{"$APPDATA/uploads/**"});
  EXPECT_FALSE(s.dangerous_disable_asset_csp_modification);
  EXPECT_TRUE(s.headers.empty());
  EXPECT_EQ(BuildSettings{}.dev_url, "http://127.0.0.1:1422/");
  EXPECT_EQ(BuildSettings{}.frontend_dist, "../dist");
}

TEST(AppPages, HtmlPagesGetFreshNoncesAndThePolicyAsAHeader) {
  const std::string page = std::string("<script nonce=\"") + std::string(kScriptNoncePlaceholder) +
                           "\" src=\"/a.js\"></script><style nonce=\"" + std::string(kStyleNoncePlaceholder) + "\">";
  // One hash belongs to the table and one to the page, so the policy below shows that both lists
  // are merged and in which order.
  OwnTable own(OwnTable::Files{{"/index.html", page}, {"/a.js", "1"}}, {"'sha256-A'"}, {{"/index.html", {"'sha256-P'"}}});
  shell::SchemeRequest req{"GET", "app://localhost/", "/"};
  const auto r1 = serve_app_page(own.table, security_settings(), req);
  const auto r2 = serve_app_page(own.table, security_settings(), req);
  ASSERT_EQ(r1.status, 200);
  EXPECT_EQ(r1.mime_type, "text/html");
  EXPECT_EQ(r1.body.find("__VESPERLYN_"), std::string::npos);
  EXPECT_NE(r1.body, r2.body);  // a new nonce for each response
  ASSERT_EQ(r1.headers.size(), 1u);
  EXPECT_EQ(r1.headers[0].first, "Content-Security-Policy");
  const std::string& csp = r1.headers[0].second;
  // 7 is the length of the text searched for, so this is the first character of the nonce. The
  // script tag comes first in the page, which makes this the script nonce and not the style one.
  const auto nonce_at = r1.body.find("nonce=\"") + 7;
  const std::string nonce = r1.body.substr(nonce_at, r1.body.find('"', nonce_at) - nonce_at);
  // The nonce in the header must equal the one in the body, or the browser would refuse the
  // script. The closing "; " shows that nothing follows the page's hash.
  EXPECT_NE(csp.find("script-src 'self' 'nonce-" + nonce + "' 'sha256-A' 'sha256-P'; "), std::string::npos) << csp;
  EXPECT_NE(csp.find("style-src 'self' 'unsafe-inline' 'nonce-"), std::string::npos) << csp;
  EXPECT_NE(csp.find("object-src 'none'"), std::string::npos);

  shell::SchemeRequest script{"GET", "app://localhost/a.js", "/a.js"};
  const auto r3 = serve_app_page(own.table, security_settings(), script);
  EXPECT_EQ(r3.mime_type, "text/javascript");
  // The policy header goes with HTML pages; a script is sent without it.
  EXPECT_TRUE(r3.headers.empty());
}

// Regression: a style nonce in style-src switched 'unsafe-inline' off, so a page without a style
// nonce placeholder (the built-in index.html among them) lost its inline styles.
TEST(AppPages, AStyleNonceIsAddedOnlyToAPageThatCarriesItsPlaceholder) {
  const std::string scripts_only =
      std::string("<script nonce=\"") + std::string(kScriptNoncePlaceholder) + "\"></script><p style=\"x\">";
  // The first page has a script placeholder and a style attribute, the second has neither
  // placeholder but a style element.
  OwnTable own(OwnTable::Files{{"/index.html", scripts_only}, {"/plain.html", "<style>p{}</style>"}});
  for (const char* path : {"/", "/plain.html"}) {
    const auto r = serve_app_page(own.table, security_settings(), shell::SchemeRequest{"GET", "", path});
    ASSERT_EQ(r.headers.size(), 1u) << path;
    const std::string& csp = r.headers[0].second;
    // With "; img-src" directly after 'unsafe-inline', no nonce or hash can have been added to
    // style-src.
    EXPECT_NE(csp.find("; style-src 'self' 'unsafe-inline'; img-src "), std::string::npos) << csp;
    EXPECT_NE(csp.find("script-src 'self' 'nonce-"), std::string::npos) << csp;
  }
  const auto builtin = serve_app_page(builtin_assets(), security_settings(), shell::SchemeRequest{"GET", "", "/"});
  ASSERT_EQ(builtin.headers.size(), 1u);
  EXPECT_NE(builtin.headers[0].second.find("; style-src 'self' 'unsafe-inline'; img-src "), std::string::npos)
      << builtin.headers[0].second;
}

TEST(AppPages, ContentTypesFollowTheExtension) {
  EXPECT_EQ(mime_type_for("/index.html"), "text/html");
  // The extension is compared without regard to case.
  EXPECT_EQ(mime_type_for("/a/b.SVG"), "image/svg+xml");
  EXPECT_EQ(mime_type_for("/x.woff2"), "font/woff2");
  EXPECT_EQ(mime_type_for("/demo.wav"), "audio/wav");
  EXPECT_EQ(mime_type_for("/README.md"), "text/markdown");
  EXPECT_EQ(mime_type_for("/blob"), "application/octet-stream");
}

TEST(AppPages, PercentDecodingRefusesMalformedEscapesAndNul) {
  // An encoded slash becomes a real one, so decoded text can have more path segments than the
  // address showed.
  EXPECT_EQ(percent_decode("/a%2Fb%20c"), "/a/b c");
  EXPECT_EQ(percent_decode("%e4%b8%ad"), "\xe4\xb8\xad");
  EXPECT_EQ(percent_decode("/a%2"), std::nullopt);
  EXPECT_EQ(percent_decode("/a%zz"), std::nullopt);
  EXPECT_EQ(percent_decode("/a%00b"), std::nullopt);
  // The length is given because a view made from the bare literal would end at the NUL and miss
  // the case.
  EXPECT_EQ(percent_decode(std::string_view("/a\0b", 4)), std::nullopt);
  EXPECT_EQ(uri_path("app://localhost/a/b?x=1#f"), "/a/b");
  // An address without a path gives an empty one, which the routing test above sends to the main
  // page.
  EXPECT_EQ(uri_path("app://localhost"), "");
}

// Every module the entry reaches through static imports is named for preloading in the main page:
// one left out is fetched only once the module importing it has arrived, a round trip more before
// the first render.
TEST(FrontendAssetTable, TheMainPageNamesForPreloadingEveryModuleTheEntryImports) {
  const auto& t = builtin_assets();
  auto page = t.get("/index.html");
  ASSERT_TRUE(page && *page);
  std::set<std::string> preloaded;
  // Matches this exact spelling of the tag; a link with further attributes or another attribute
  // order would not count as preloaded.
  const std::regex preload(R"re(<link rel="modulepreload" href="([^"]+)">)re");
  for (std::sregex_iterator it((*page)->begin(), (*page)->end(), preload), end; it != end; ++it)
    preloaded.insert((*it)[1]);

  // Static imports and re-exports only; import() is how the views left for later are loaded.
  const std::regex static_import(R"re((?:^|\n)\s*(?:import|export)\s(?:[^;()'"]*?\sfrom\s*)?['"]([^'"]+)['"])re");
  // Filled from import statements, so the entry itself is not in it unless some module imports it
  // back.
  std::set<std::string> reached;
  std::vector<std::string> pending{"/assets/app.js"};
  while (!pending.empty()) {
    const std::string key = pending.back();
    pending.pop_back();
    auto text = t.get(key);
    ASSERT_TRUE(text && *text) << key;
    for (std::sregex_iterator it((*text)->begin(), (*text)->end(), static_import), end; it != end; ++it) {
      // Resolves the specifier against the importing module's directory: "./views/library.js" in
      // "/assets/app.js" becomes "/assets/views/library.js". Without the normalization the "./"
      // would stay and no key would match.
      const std::string target =
          (std::filesystem::path(key).parent_path() / std::string((*it)[1])).lexically_normal().string();
      // A module is queued on its first sighting, so modules that import each other do not keep
      // the loop going.
      if (reached.insert(target).second) pending.push_back(target);
    }
  }
  // Shows that the walk found something: if the pattern matched no import, the loop below would
  // have nothing to check and would pass.
  EXPECT_TRUE(reached.contains("/assets/views/library.js"));
  for (const auto& module : reached) EXPECT_TRUE(preloaded.contains(module)) << module << " is not preloaded";
}

}  // namespace
}  // namespace frontend_assets
