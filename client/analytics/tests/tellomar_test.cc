// The library's exports in one process, in the order a process meets them: unconfigured, the
// checks of initialise, configured. The SDK's configuration lasts for the process, so the steps
// form one table rather than independent tests.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "sdk.h"
#include "testing/temp_dir.h"
#include "vesperlyn_tellomar.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kId = "com.calbrest.vesperlyn";
// Bundle::info addresses these by index: skip leaves out one entry, and replace_first swaps the
// value of entry 0.
const char* kPrivacy[] = {"TellomarDataCollectionDefaultEnabled", "TellomarAnalyticsCollectionEnabled",
                          "TellomarAdPersonalizationSignalsAllowed", "TellomarVendorIdentifierCollectionEnabled",
                          "TellomarAutomaticScreenReportingEnabled"};

// Nothing is escaped, so body and the strings passed to str must already be valid XML text.
std::string plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body + "</dict></plist>\n";
}
std::string str(const std::string& k, const std::string& v) { return "<key>" + k + "</key><string>" + v + "</string>"; }

// Points the library's bundle folder at a temporary directory for its lifetime. The destructor
// body clears the override before dir is destroyed. The override is one per process, so two live
// Bundles would clash.
class Bundle {
 public:
  vtest::TempDir dir;
  Bundle() { tellomar::set_bundle_dir_for_tests(dir.path()); }
  ~Bundle() { tellomar::set_bundle_dir_for_tests(std::nullopt); }
  void info(const std::string& id, int skip = -1, const std::string& replace_first = "") {
    std::string body = str("CFBundleIdentifier", id);
    for (int i = 0; i < 5; ++i) {
      if (i == skip) continue;
      body += "<key>" + std::string(kPrivacy[i]) + "</key>" + (i == 0 && !replace_first.empty() ? replace_first : "<false/>");
    }
    write("Info.plist", plist(body));
  }
  // The defaults form a file that passes the checks for kId; a case overrides the arguments it
  // wants refused.
  void service(const std::string& app_id = "1:1234:ios:ABCdef09", const std::string& project = "proj-a",
               const std::string& sender = "42", const std::string& key = "k", const std::string& bundle = kId) {
    write("TellomarService-Info.plist", plist(str("APP_ID", app_id) + str("SENDER_ID", sender) + str("API_KEY", key) +
                                              str("PROJECT_ID", project) + str("BUNDLE_ID", bundle)));
  }
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // the library reads it.
  void write(const std::string& name, const std::string& text) { std::ofstream(dir.path() / name, std::ios::binary) << text; }
  void remove(const std::string& name) { fs::remove(dir.path() / name); }
};

int32_t init_on_worker(const char* id) {
  int32_t r = 0;
  // join comes before r is read, so the worker's write is visible here.
  std::thread([&] { r = vesperlyn_tellomar_initialize(id); }).join();
  return r;
}

// Empty when the outbox does not exist or holds no line.
std::string outbox_last_line() {
  std::ifstream in(tellomar::Sdk::outbox_path());
  std::string line, last;
  while (std::getline(in, line)) last = line;
  return last;
}

TEST(Tellomar, TheExportsThroughAProcessLife) {
  // Holds the outbox for this test, since data_home prefers XDG_DATA_HOME over HOME.
  vtest::TempDir data;
  ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  // b starts as an empty folder, so initialise fails on Info.plist until the first info call.
  Bundle b;
  EXPECT_EQ(vesperlyn_tellomar_sdk_linked(), 1);

  // Unconfigured.
  EXPECT_EQ(vesperlyn_tellomar_collection(0), 1);
  EXPECT_EQ(vesperlyn_tellomar_collection(1), -8);
  // Name and parameters are both invalid here, yet the missing application is answered first.
  EXPECT_EQ(vesperlyn_tellomar_event("not_an_event", "[]"), -8);
  EXPECT_EQ(vesperlyn_tellomar_event("app_ready", "{}"), -8);
  EXPECT_EQ(vesperlyn_tellomar_event(nullptr, "{}"), -1);
  EXPECT_EQ(init_on_worker(kId), -1);
  // The thread check comes before the NULL check, so this is -1 where the main thread gets -4
  // below.
  EXPECT_EQ(init_on_worker(nullptr), -1);
  EXPECT_EQ(vesperlyn_tellomar_initialize(nullptr), -4);
  // 0xFF can never start a UTF-8 sequence.
  EXPECT_EQ(vesperlyn_tellomar_initialize("\xff"), -4);
  EXPECT_EQ(vesperlyn_tellomar_initialize(kId), -4);  // no Info.plist

  // The checks of initialise, in their order.
  struct Case {
    const char* what;
    // Changes the folder for one case and keeps what earlier cases wrote. The valid Info.plist
    // from the missing service file case therefore serves the rows after it.
    std::function<void()> arrange;
    int32_t code;
  } checks[] = {
      {"case-differing id", [&] { b.info("com.calbrest.Vesperlyn"); }, -4},
      {"string privacy key before the missing file", [&] { b.info(kId, -1, "<string>NO</string>"); }, -5},
      {"a true privacy key", [&] { b.info(kId, -1, "<true/>"); }, -5},
      {"a missing privacy key", [&] { b.info(kId, 3); }, -5},
      {"missing service file", [&] { b.info(kId); }, -2},
      {"0 bytes", [&] { b.write("TellomarService-Info.plist", ""); }, -3},
      {"65,537 bytes", [&] {
         b.service();
         std::ifstream in(b.dir.path() / "TellomarService-Info.plist");
         std::stringstream s;
         s << in.rdbuf();
         std::string t = s.str();
         // Pads with blanks between the XML declaration and the root element, where XML allows
         // them, so size is the only defect. The count makes the total 65,537, one above the
         // limit.
         t.insert(t.find("<plist"), std::string(65537 - t.size(), ' '));
         b.write("TellomarService-Info.plist", t);
       }, -3},
      {"not a plist", [&] { b.write("TellomarService-Info.plist", "hello"); }, -3},
      {"not a dictionary", [&] { b.write("TellomarService-Info.plist", "<plist version=\"1.0\"><array/></plist>"); }, -3},
      {"another platform word", [&] { b.service("1:1234:android:abc"); }, -3},
      {"a fourth part", [&] { b.service("1:1234:ios:abc:1"); }, -3},
      {"a letter outside a-f", [&] { b.service("1:1234:ios:abg"); }, -3},
      {"empty project", [&] { b.service("1:1:ios:a", ""); }, -3},
      {"empty sender", [&] { b.service("1:1:ios:a", "p", ""); }, -3},
      {"empty key", [&] { b.service("1:1:ios:a", "p", "1", ""); }, -3},
      {"file's bundle id differs", [&] { b.service("1:1:ios:a", "p", "1", "k", "com.other"); }, -4},
  };
  for (const auto& c : checks) {
    c.arrange();
    EXPECT_EQ(vesperlyn_tellomar_initialize(kId), c.code) << c.what;
  }
  EXPECT_EQ(tellomar::sdk().app_count(), 0u);

  // Configured with a file of exactly 65,536 bytes.
  b.service();
  {
    std::ifstream in(b.dir.path() / "TellomarService-Info.plist");
    std::stringstream s;
    s << in.rdbuf();
    std::string t = s.str();
    // Same padding, one byte less: the upper bound itself is accepted.
    t.insert(t.find("<plist"), std::string(65536 - t.size(), ' '));
    b.write("TellomarService-Info.plist", t);
  }
  EXPECT_EQ(vesperlyn_tellomar_initialize(kId), 1);
  EXPECT_FALSE(tellomar::sdk().collection());
  // initialise touches only the advertising consents; the analytics one appears when collection
  // goes on.
  EXPECT_EQ(tellomar::sdk().consents().count("analytics_storage"), 0u);
  EXPECT_EQ(vesperlyn_tellomar_collection(5), 1);
  EXPECT_TRUE(tellomar::sdk().collection());
  EXPECT_EQ(tellomar::sdk().consents().at("analytics_storage"), tellomar::Consent::Granted);
  EXPECT_EQ(tellomar::sdk().consents().at("ad_storage"), tellomar::Consent::Denied);
  const auto props = tellomar::sdk().user_properties();
  EXPECT_EQ(props.size(), 3u);
  EXPECT_NE(props.at("ql_ram_bucket"), "unknown");
  // The SDK-wide default stays off even while collection itself is on.
  EXPECT_FALSE(tellomar::sdk().data_collection_default());
  EXPECT_EQ(vesperlyn_tellomar_initialize(kId), 2);
  // The repeated initialise switched collection off again, hence the new collection(1) below.
  EXPECT_FALSE(tellomar::sdk().collection());
  ASSERT_EQ(vesperlyn_tellomar_collection(1), 1);
  // Same app id, other project: the project alone is enough for a conflict.
  b.service("1:1234:ios:ABCdef09", "proj-b");
  EXPECT_EQ(vesperlyn_tellomar_initialize(kId), -6);
  // A conflict returns before any setter, so the running collection goes on.
  EXPECT_TRUE(tellomar::sdk().collection());
  EXPECT_EQ(init_on_worker(kId), -1);

  // Events.
  auto members = [](int n) {
    // For n = 2 the result is {"k0":1,"k1":1}.
    std::string t = "{";
    for (int i = 0; i < n; ++i) t += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
    return t + "}";
  };
  // Fifty four-byte characters make 200 bytes but 100 units, so a limit counted in bytes would
  // fail the row named 100 units.
  std::string s100;
  for (int i = 0; i < 50; ++i) s100 += "\xF0\x9F\x98\x80";  // two UTF-16 units each
  auto padded = [](size_t units) {
    std::string t = "{\"a\":1}";
    // units must be at least 7, the length of the object, or the unsigned subtraction wraps.
    // Trailing blanks are valid JSON, so only the length decides the result.
    return t + std::string(units - t.size(), ' ');
  };
  struct Event {
    const char* what;
    std::string name;
    std::string params;
    int32_t code;
  } events[] = {
      {"empty object", "app_ready", "{}", 1},
      {"25 members", "processing_finished", members(25), 1},
      {"26 members", "processing_finished", members(26), -3},
      {"100 units", "result_action", "{\"s\":\"" + s100 + "\"}", 1},
      {"101 units", "result_action", "{\"s\":\"" + s100 + "a\"}", -3},
      {"8,192 units", "app_ready", padded(8192), 1},
      {"8,193 units", "app_ready", padded(8193), -3},
      {"nested", "app_ready", R"({"a":{"b":1}})", -3},
      {"array member", "app_ready", R"({"a":[1]})", -3},
      {"null member", "app_ready", R"({"a":null})", -3},
      {"array", "app_ready", "[1]", -3},
      {"number", "app_ready", "5", -3},
      {"null", "app_ready", "null", -3},
      {"not allow-listed", "model_download_paused", "{}", -3},
      {"41 units", std::string(41, 'a'), "{}", -3},
      {"not UTF-8", "app_ready", "{\"a\":\"\xC0\xAF\"}", -3},
      {"numbers kept", "app_ready", R"({"a":2.5,"b":1,"c":true,"d":false})", 1},
  };
  // The last row is an accepted one, so its line is the one examined next.
  for (const auto& e : events) EXPECT_EQ(vesperlyn_tellomar_event(e.name.c_str(), e.params.c_str()), e.code) << e.what;
  // The default nlohmann object keeps its keys sorted, so the expected text is fixed. 2.5 and 1
  // stay as sent, while true and false become 1 and 0.
  EXPECT_NE(outbox_last_line().find(R"("params":{"a":2.5,"b":1,"c":1,"d":0})"), std::string::npos) << outbox_last_line();
  struct stat st {};
  ASSERT_EQ(::stat(tellomar::Sdk::outbox_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Collection off: the SDK keeps no more events.
  ASSERT_EQ(vesperlyn_tellomar_collection(0), 1);
  // The call below still answers 1, since its input is valid; only the unchanged last line shows
  // that the event was dropped.
  const std::string before = outbox_last_line();
  EXPECT_EQ(vesperlyn_tellomar_event("app_ready", R"({"x":7})"), 1);
  EXPECT_EQ(outbox_last_line(), before);
  ::unsetenv("XDG_DATA_HOME");
}

TEST(Tellomar, DeviceProperties) {
  constexpr uint64_t GiB = uint64_t{1} << 30;
  struct Ram {
    std::optional<uint64_t> bytes;
    const char* bucket;
  } ram[] = {{8 * GiB, "le_8"},       {9 * GiB - 1, "le_8"}, {16 * GiB, "9_16"},  {24 * GiB, "17_32"},
             {32 * GiB, "17_32"},     {36 * GiB, "33_48"},   {48 * GiB, "33_48"}, {64 * GiB, "gt_48"},
             {128 * GiB, "gt_48"},    {std::nullopt, "unknown"}};
  // Both ends of a range are covered: 32 GiB is still 17_32, while 36 already falls in 33_48.
  for (const auto& r : ram) EXPECT_EQ(tellomar::ram_bucket(r.bytes), r.bucket);
  EXPECT_EQ(tellomar::chip_family("Apple M3 Max"), "Apple M3");
  // Matching is by prefix and returns the prefix, so trailing text is dropped.
  EXPECT_EQ(tellomar::chip_family("Apple M1x"), "Apple M1");
  EXPECT_EQ(tellomar::chip_family("Apple M6"), "unknown");
  EXPECT_EQ(tellomar::chip_family("Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz"), "Intel");
  EXPECT_EQ(tellomar::chip_family("AMD Ryzen 7 5800X"), "AMD");
  EXPECT_EQ(tellomar::chip_family(std::string(256, 'I')), "unknown");
  EXPECT_EQ(tellomar::chip_family(std::nullopt), "unknown");
  EXPECT_EQ(tellomar::os_major("12"), "12");
  EXPECT_EQ(tellomar::os_major("22.04"), "22");
  EXPECT_EQ(tellomar::os_major(std::nullopt), "unknown");
}

}  // namespace
