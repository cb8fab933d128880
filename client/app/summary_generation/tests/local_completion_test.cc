// The streamed model call against the stand-in language-model server, started as a real child.
#include "summary_generation/local_completion.h"

#include "summary_generation/chunk_planning.h"
#include "summary_generation/model_call.h"
#include "summary_generation/overview_pass.h"
#include "summary_generation/summary_job.h"
#include "summary_generation/summary_templates.h"

#include <poll.h>
#include <unistd.h>

#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include <httplib.h>
#include <fmt/format.h>

#include "core/clock.h"
#include "core/journal.h"
#include "core/process.h"
#include "summary_generation/run_context.h"
#include "summary_generation/sse_stream.h"
#include "summary_generation/summary_orderings.h"
#include "testing/temp_dir.h"

namespace summary_generation {
namespace {

using core::json::Value;
using namespace std::chrono_literals;

// Writes the chunk compactly so that it stays on one line: in a server-sent event stream a line
// break ends the field, so indented JSON would reach the reader as several broken lines.
std::string data(const Value& chunk) { return "data: " + core::json::write_compact(chunk); }
// A chunk that adds `text` to the answer, at choices[0].delta.content. The extra brace level makes
// `choices` an array with one choice in it.
std::string delta(std::string_view text) { return data({{"choices", {{{"delta", {{"content", text}}}}}}}); }
// The closing chunk: an empty delta, the finish reason, and fixed usage figures of 11 prompt
// tokens, 7 completion tokens and 25.5 tokens per second. Several tests look for exactly these
// figures in the usage, the correlation and the journal, so changing them here breaks those tests.
std::string finish(std::string_view reason) {
  return data({{"choices", {{{"delta", Value::object()}, {"finish_reason", reason}}}},
               {"usage", {{"prompt_tokens", 11}, {"completion_tokens", 7}}},
               {"timings", {{"predicted_per_second", 25.5}}}});
}

// Owns a child process that serves the scripted answers over HTTP on the loopback address and
// keeps the requests it received. A test scripts the answers in the order in which the code under
// test will ask for them, makes its calls, then reads the requests back with requests() or body().
// The child lives as long as this object, so both have to be called before it goes out of scope.
class FakeLlm {
 public:
  // Writes the script into `dir`, starts the server on it and waits for the port. The file name is
  // fixed, so a second server in the same directory overwrites the script of the first; the table
  // tests create a server per case inside the loop, where the earlier one is gone by then.
  FakeLlm(const vtest::TempDir& dir, const Value& answers) {
    const auto script = dir.file("script.json");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file. The child therefore finds the whole script when it starts; a named stream would still
    // be open at the spawn below.
    std::ofstream(script) << core::json::write_compact(Value{{"answers", answers}, {"n_ctx", 4096}});
    core::process::SpawnOptions o;
    o.program = FAKE_LLM_SERVER;
    o.args = {script.string()};
    o.env = {"PATH=/usr/bin:/bin"};
    o.stderr_mode = core::process::Stdio::Null;
    o.new_process_group = true;
    auto child = core::process::Child::spawn(o);
    // A constructor cannot return an error, and the ASSERT macros cannot be used in one, so the
    // failure is recorded as non-fatal. The object then stays without a child and with port -1,
    // which the destructor allows for.
    if (!child) {
      ADD_FAILURE() << child.error().message;
      return;
    }
    // The child has to be stored before the port is read, since read_port() takes the output
    // descriptor from `child_`.
    child_.emplace(std::move(*child));
    port_ = read_port();
  }
  ~FakeLlm() {
    // `child_` is empty when the spawn failed, and then there is nothing to stop. The result is
    // dropped because a destructor has no way to hand it on.
    if (child_) (void)child_->terminate(2s);
  }
  // The base URL carries the "/v1" prefix to which completion_url() appends "/chat/completions".
  // The list of kept requests is fetched from the root of the server instead, so requests() builds
  // its own client and does not use this URL.
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  // Always an array: a failed fetch is a test failure, never a null that a later index asserts on.
  Value requests() const {
    // Fetches the list in the order in which the calls came in. The tests count on these fetches
    // not being listed themselves: the overview test reads a body twice and still expects exactly
    // 2 requests at its end.
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(20, 0);
    // A failed connection, a status other than 200 and a reply that is not a JSON array all lead
    // to another try, three in total. After the third the test is marked as failed and gets an
    // empty array, so its own size checks fail in a readable way.
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (auto r = c.Get("/requests"); r && r->status == 200) {
        auto parsed = core::json::parse(r->body);
        if (parsed && parsed->is_array()) return *parsed;
      }
    }
    ADD_FAILURE() << "could not read the requests the fake language-model server kept";
    return Value::array();
  }
  // The parsed body of request `i`, or an empty object (with a failure) when there is no such request.
  Value body(size_t i) const {
    const Value all = requests();
    // The order of these checks matters, because each one makes the next valid: the index before
    // the element is touched, the object test before the key lookup, and the key lookup before the
    // type of its value is read.
    if (i >= all.size() || !all[i].is_object() || !all[i].contains("body") || !all[i]["body"].is_string()) {
      ADD_FAILURE() << "no request " << i << " among " << all.size();
      return Value::object();
    }
    // The server keeps a request body as text, so it is JSON inside JSON and needs a second parse.
    // Keeping the text is what lets another test compare the sent body byte for byte.
    auto parsed = core::json::parse(all[i]["body"].get<std::string>());
    if (!parsed) {
      ADD_FAILURE() << "request " << i << " has no JSON body";
      return Value::object();
    }
    return *parsed;
  }

 private:
  // Waits up to 20 seconds for the first line on the child's standard output and takes the port
  // from it. With "port=8123\n" it returns 8123. A child that exits early or prints something else
  // gives a recorded failure and -1.
  int read_port() {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // The pipe may deliver the line in pieces, so reading goes on until a line break has arrived.
    // The steady clock keeps the deadline unaffected by changes to the system time.
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{child_->stdout_fd(), POLLIN, 0};
      // Polling for 200 ms at a time lets the loop look at the deadline again while the child is
      // silent; a plain blocking read could hang the test run. A timeout and an interrupted poll
      // are both handled by going round once more.
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[64];
      const ssize_t n = ::read(child_->stdout_fd(), buf, sizeof buf);
      // Zero means that the child closed its output, so no port can follow and waiting for the
      // deadline would be pointless. A negative result takes neither branch and the read is tried
      // again until the deadline.
      if (n > 0) line.append(buf, static_cast<size_t>(n));
      else if (n == 0) break;
    }
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // and a "port=" later in the line does not count.
    if (line.rfind("port=", 0) != 0) {
      ADD_FAILURE() << "fake language-model server did not report its port: " << line;
      return -1;
    }
    // Skips the five characters of "port="; the conversion stops by itself at the line break that
    // follows the digits.
    return std::stoi(line.substr(5));
  }
  // Optional because the child exists only after a successful spawn; read_port() and the
  // destructor are the users of it.
  std::optional<core::process::Child> child_;
  int port_ = -1;
};

// Shared setting of the tests: a temporary directory, a URL gate open to loopback addresses, and a
// capture of the journal. The framework builds a new fixture for each test, so journal records,
// statuses and usage never carry over from one test to the next, but they do add up over several
// calls within one test.
class LocalCompletionTest : public ::testing::Test {
 protected:
  LocalCompletionTest()
      : scope_(SummaryScope::enter({}, [](std::string_view url) { return url.starts_with("http://127.0.0.1:"); })) {}

  // Makes one streamed call with the fixture's usage and status list. A base URL already set in
  // `call` is kept, which is how the tests for refused and closed addresses get past the server's
  // own; the timeout is always replaced by 20 seconds.
  core::Result<Value> run(const FakeLlm& server, CompletionCall call, const std::atomic<int>* cancel = nullptr) {
    call.base_url = call.base_url.empty() ? server.base_url() : call.base_url;
    call.timeout = 20s;
    // The flag is passed on by reference and an atomic cannot be copied, so the default needs an
    // object of its own that outlives the call. Nothing ever sets it.
    static const std::atomic<int> clear{0};
    return stream_local_completion(call, cancel ? *cancel : clear, usage_, [this](std::string_view s) {
      statuses_.emplace_back(s);
      return core::Status{};
    });
  }
  // A call that asks for a document. Setting the pair of system text and grammar is what puts a
  // system message and a "grammar" member into the request body; the correlation is expected back
  // in the parsed document.
  CompletionCall structured(std::string prompt = "<transcript>\n[S1] A: hi\n</transcript>") {
    CompletionCall c;
    c.prompt = std::move(prompt);
    c.structured = std::pair{std::string("SYSTEM"), std::string("root ::= \"{}\"\n")};
    c.model_identity = "local-model";
    c.correlation = {{"call_id", "c1"}};
    return c;
  }
  // A call for a free-form list: without the structured pair the body has neither a system message
  // nor a grammar. The limit of 2 tokens is small on purpose, since the raw answer kept for the
  // record is cut at 8 bytes per allowed token, here 16.
  CompletionCall plain() {
    CompletionCall c;
    c.prompt = "list them";
    c.model_identity = "local-model";
    c.max_tokens = 2;
    c.progress_label = "Listing action items";
    return c;
  }
  // The outcomes of the `event` records with reason code `reason`, in journal order.
  std::vector<std::string> outcomes_of(std::string_view event, std::string_view reason) const {
    std::vector<std::string> out;
    // The lookups use an empty string as default, so a record without a reason code is passed over
    // and one without an outcome shows up as an empty entry instead of throwing.
    for (const auto& e : capture_.sink().events_named(event))
      if (e.fields.value("reason_code", "") == reason) out.push_back(e.fields.value("outcome", ""));
    return out;
  }
  // Collects the reason codes of the records that close a stage of a model call, such as "stream"
  // or "recovery", in journal order. Records pile up over the calls of a test, so a test with
  // several calls looks at the last entry or clears the sink first.
  std::vector<std::string> reason_codes(std::string_view stage) const {
    std::vector<std::string> out;
    for (const auto& e : capture_.sink().events_named("model_call_terminal"))
      if (e.fields.value("stage", "") == stage) out.push_back(e.fields.value("reason_code", ""));
    return out;
  }

  vtest::TempDir dir_;
  SummaryScope scope_;
  // One usage object for all calls that run() makes in a test, so the figures of an earlier call
  // are still in it when the next one starts.
  CompletionUsage usage_;
  std::vector<std::string> statuses_;
  // Declared last, so it is built after the scope is entered and torn down before the scope is
  // left. It is mutable because the const helpers above reach the sink through it.
  mutable runtime_journal::ScopedCapture capture_;
};

// Fixes the request body as text, with its keys in alphabetical order, because two builds of the
// same call must give the same bytes. A new or renamed member in the body has to be added here
// too.
TEST_F(LocalCompletionTest, RequestBodiesAreByteExact) {
  CompletionCall s = structured("P");
  s.max_tokens = 4096;
  EXPECT_EQ(completion_request_body(s),
            R"({"chat_template_kwargs":{"enable_thinking":false},"grammar":"root ::= \"{}\"\n","max_tokens":4096,)"
            R"("messages":[{"content":"SYSTEM","role":"system"},{"content":"P","role":"user"}],"model":"local-model",)"
            R"("seed":42,"stream":true,"stream_options":{"include_usage":true},"temperature":0.2})");
  {
    // Outside any seed scope the request seed is 42, so retry_seed() gives 43 here, and the body
    // built inside the scope carries it.
    SeedScope seed(retry_seed());
    EXPECT_NE(completion_request_body(plain()).find(R"("seed":43,)"), std::string::npos);
    EXPECT_EQ(completion_request_body(plain()),
              R"({"chat_template_kwargs":{"enable_thinking":false},"max_tokens":2,)"
              R"("messages":[{"content":"list them","role":"user"}],"model":"local-model",)"
              R"("seed":43,"stream":true,"stream_options":{"include_usage":true},"temperature":0.2})");
    // Scopes nest: the retry seed follows the innermost one, so it becomes 1235 and not 44.
    SeedScope inner(1234);
    EXPECT_EQ(retry_seed(), 1235u);
  }
  // Both scopes have ended with the block above, and the outer one must put back "no override" and
  // not the value 43.
  EXPECT_EQ(seed_override(), std::nullopt);
  // All slashes at the end of the base URL are dropped before the path is added, so "/v1//" does
  // not lead to a path with empty segments.
  EXPECT_EQ(completion_url("http://127.0.0.1:9/v1//"), "http://127.0.0.1:9/v1/chat/completions");
}

// The document is split in the middle of a JSON member, so it parses only when the deltas are
// joined in order first. The test then follows one good call through everything it leaves behind:
// the document, the usage, the request on the server and the journal.
TEST_F(LocalCompletionTest, StructuredCallSendsTheBodyAndTheKeyAndReadsTheDocument) {
  FakeLlm server(dir_, Value::array({Value{{"lines", {delta(R"({"title":)"), delta(R"("T","sections":[]})"),
                                                      finish("stop"), "data: [DONE]"}}}}));
  // The access key reaches the call through this scope and not through the call's own fields; the
  // server must see it as a bearer token.
  ModelContextScope context({.access_key = "k-123", .context_window = 4096, .task_id = "t", .memo_id = "m"});
  auto doc = run(server, structured());
  ASSERT_TRUE(doc) << doc.error().message;
  EXPECT_EQ((*doc)["title"], "T");
  EXPECT_FALSE(doc->contains("recovery_issue"));
  // The members that start with an underscore are not part of the model's answer. The call adds
  // the correlation it was given and the raw text it parsed.
  EXPECT_EQ((*doc)["_request_correlation"], (Value{{"call_id", "c1"}}));
  EXPECT_EQ((*doc)["_raw_answer"], R"({"title":"T","sections":[]})");
  EXPECT_EQ(usage_.prompt_tokens, 11u);
  EXPECT_EQ(usage_.completion_tokens, 7u);
  EXPECT_EQ(usage_.tokens_per_second, 25.5);
  EXPECT_EQ(usage_.phase, "parse");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["authorization"], "Bearer k-123");
  // The expected body is built again from an equal call. That works because the base URL and the
  // timeout that run() fills in are not part of the body, and because both builds happen under the
  // same seed.
  EXPECT_EQ(requests[0]["body"], completion_request_body(structured()));
  EXPECT_EQ(reason_codes("stream"), std::vector<std::string>{"complete"});
}

// The stream's terminal event carries the usage the server reported and nothing it did not; the
// speed is the server's, rounded to 2 decimals, else the completion tokens over the call's time
// (a clock at rest counts as 1 ms).
TEST_F(LocalCompletionTest, TheStreamTerminalCarriesOnlyTheReportedUsage) {
  struct Case {
    const char* name;
    Value usage;    // null: none reported
    Value timings;  // null: none reported
    Value expected;
  };
  const Case cases[] = {
      {"server speed", Value{{"prompt_tokens", 11}, {"completion_tokens", 7}}, Value{{"predicted_per_second", 31.4159}},
       Value{{"prompt_tokens", 11}, {"completion_tokens", 7}, {"tokens_per_second", 31.42}}},
      {"speed from the call's time", Value{{"prompt_tokens", 11}, {"completion_tokens", 7}}, Value(),
       Value{{"prompt_tokens", 11}, {"completion_tokens", 7}, {"tokens_per_second", 7000.0}}},
      {"nothing reported", Value(), Value(), Value::object()},
  };
  // The cases share `usage_`, so when the last one runs it follows two calls that reported 11 and
  // 7 tokens. Its empty expectation therefore also shows that figures of an earlier call do not
  // leak into the record of a later one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the count of stream records below would be 2 in the second case and 3 in the
    // third.
    capture_.sink().clear();
    // finish() cannot be used here because it always reports usage and timings. This chunk gets
    // those members only when the case has them.
    Value last = {{"choices", {{{"delta", Value::object()}, {"finish_reason", "stop"}}}}};
    if (!c.usage.is_null()) last["usage"] = c.usage;
    if (!c.timings.is_null()) last["timings"] = c.timings;
    FakeLlm server(dir_, Value::array({Value{{"lines", {delta("Alice sends the deck"), data(last), "data: [DONE]"}}}}));
    CompletionCall call = plain();
    call.max_tokens = 64;
    call.base_url = server.base_url();
    call.timeout = 20s;
    // The clock never moves, so the call seems to take no time and is counted as 1 ms: 7 tokens in
    // 0.001 s give the 7000 tokens per second of the second case. The clock is also why the call
    // is made directly and not through run().
    core::ManualClock clock;
    static const std::atomic<int> clear{0};
    auto answer = stream_local_completion(call, clear, usage_, [](std::string_view) { return core::Status{}; }, clock);
    ASSERT_TRUE(answer) << answer.error().message;
    std::vector<Value> streams;
    for (const auto& e : capture_.sink().events_named("model_call_terminal"))
      if (e.fields.value("stage", "") == "stream") streams.push_back(e.fields);
    ASSERT_EQ(streams.size(), 1u);
    Value usage = Value::object();
    // Copies the three usage keys only where the record has them, so a count written as 0 or null
    // would differ from the empty object that the last case expects.
    for (const char* key : {"prompt_tokens", "completion_tokens", "tokens_per_second"})
      if (streams[0].contains(key)) usage[key] = streams[0][key];
    EXPECT_EQ(usage, c.expected);
  }
}

// Runs one call per way in which a stream can end and compares both what the caller gets and what
// the journal says. The two can differ on purpose, as in the case where the stream is complete but
// its content is unusable.
TEST_F(LocalCompletionTest, StreamEndingsTable) {
  struct Case {
    const char* name;
    Value answer;
    bool structured;
    const char* result;  // "error: …" or the content / recovery issue
    const char* reason;
  };
  // "[DONE]" alone does not count as a finish, since no finish reason came. An "error" member
  // counts by being there, even with the value false, and an "event: error" line is enough by
  // itself. A broken stream still gives a result that carries a recovery issue. An answer of "{"
  // finishes normally, so the journal says "complete" while the caller gets an error. With status
  // 503 no stream begins, so there is no stream reason to compare.
  const Case cases[] = {
      {"done only, plain", Value{{"lines", {"data: [DONE]"}}}, false, "the model did not finish the list", "finish_missing"},
      {"bare data line", Value{{"lines", {delta("Alice sends the deck"), "data:", delta(" later")}}}, false,
       "The local summary completion stream returned an invalid envelope", "stream_failed"},
      {"event error", Value{{"lines", {delta("Alice"), "event: error", delta(" sends"), finish("stop")}}}, false,
       "The local summary provider returned an error", "stream_failed"},
      {"error false", Value{{"lines", {delta("Alice"), data({{"error", false}})}}}, false,
       "The local summary provider returned an error", "stream_failed"},
      {"length", Value{{"lines", {delta("Alice sends"), finish("length")}}}, false, "the output budget was reached",
       "output_budget"},
      {"other finish", Value{{"lines", {delta("Alice sends"), finish("tool_calls")}}}, false,
       "the model did not finish the list", "finish_other"},
      {"interrupted document", Value{{"lines", {delta(R"({"title":"T","sections":[]})")}}, {"cut", true}}, true,
       "Model output was incomplete or used an unexpected format", "stream_failed"},
      {"nothing usable", Value{{"lines", {delta("{"), finish("stop")}}}, true,
       "error: The local model returned no usable summary content", "complete"},
      {"status 503", Value{{"status", 503}}, true, "error: HTTP status server error (503)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLlm server(dir_, Value::array({c.answer}));
    auto got = run(server, c.structured ? structured() : plain());
    // Folds the two kinds of result into one string for the table: a hard error gets the "error: "
    // prefix, a result that was kept gives its recovery issue, and one without an issue would give
    // an empty string.
    std::string text;
    if (!got) text = "error: " + got.error().message;
    else text = (*got)["recovery_issue"].is_string() ? (*got)["recovery_issue"].get<std::string>() : "";
    EXPECT_EQ(text, c.result);
    auto codes = reason_codes("stream");
    // Tests for a non-empty string and not for a null pointer: the 503 case has an empty reason
    // and skips the comparison.
    if (*c.reason) {
      // The last entry belongs to this case, since the records of the earlier cases are still in
      // the capture.
      EXPECT_EQ(codes.empty() ? "" : codes.back(), c.reason);
    }
  }
}

// The document was complete before the connection was cut, so it is worth keeping. The caller gets
// it as a success, with the interruption noted in the correlation and a separate "recovery" record
// in the journal.
TEST_F(LocalCompletionTest, InterruptedDocumentKeepsTheInterruption) {
  FakeLlm server(dir_, Value::array({Value{{"lines", {delta(R"({"title":"T","sections":[]})")}}, {"cut", true}}}));
  auto doc = run(server, structured());
  ASSERT_TRUE(doc) << doc.error().message;
  EXPECT_EQ((*doc)["_request_correlation"]["stream_interruption"], kStreamInterrupted);
  EXPECT_EQ(reason_codes("recovery"), std::vector<std::string>{"response_recovered"});
}

// The cleaned content loses the thinking block, while the raw answer keeps the text as it came and
// is cut to length. With max_tokens 2 the cut is at 16 bytes, which is exactly the length of
// "<think>x</think>", so the list itself no longer appears in it.
TEST_F(LocalCompletionTest, PlainListAnswerIsCleanedAndCut) {
  FakeLlm server(dir_, Value::array({Value{{"lines", {delta("<think>x</think>- Alice sends the deck"), finish("stop")}}}}));
  auto got = run(server, plain());
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ((*got)["content"], "- Alice sends the deck");
  EXPECT_EQ((*got)["finish_reason"], "stop");
  // Null means that nothing had to be recovered; the endings table reads the same member as a
  // string when there was an issue.
  EXPECT_TRUE((*got)["recovery_issue"].is_null());
  EXPECT_EQ((*got)["_raw_answer"], "<think>x</think>");  // 8 × max_tokens bytes
  // The limit of 8 bytes must not split a character. "é" takes 2 bytes in UTF-8, so four of them
  // fill the limit exactly. With an "a" in front, a fourth "é" would end at byte 9, so the prefix
  // stops at 7 bytes: "a" and three "é".
  EXPECT_EQ(raw_answer_prefix("ééééééééééé", 1), "éééé");
  EXPECT_EQ(raw_answer_prefix("aéééééééééé", 1), "aééé");
}

// Text in the reasoning channel makes a strict call fail even though a complete document follows
// it. A lenient call ignores that text, gives the document and notes the omission as its stream
// reason.
TEST_F(LocalCompletionTest, ReasoningChannelRules) {
  const std::string reasoning = data({{"choices", {{{"delta", {{"reasoning_content", "hmm"}}}}}}});
  const std::string empty_reasoning = data({{"choices", {{{"delta", {{"reasoning_content", ""}}}}}}});
  // One answer is scripted for two calls: the test relies on the server giving the same stream
  // again to the lenient call.
  FakeLlm server(dir_, Value::array({Value{{"lines", {empty_reasoning, reasoning, delta(R"({"title":"T"})"), finish("stop")}}}}));
  auto strict = run(server, structured());
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message, kReasoningChannel);
  auto lenient_call = structured();
  lenient_call.lenient = true;
  auto lenient = run(server, lenient_call);
  ASSERT_TRUE(lenient) << lenient.error().message;
  // The strict call ran first in the same capture, so the last record is the one of the lenient
  // call.
  EXPECT_EQ(reason_codes("stream").back(), "reasoning_channel_omitted");
}

// Three ways to fail around the request itself: cancelled before it is sent, refused by the gate,
// and let through the gate to a port where no connection succeeds. The first must leave the server
// without any request.
TEST_F(LocalCompletionTest, CancelAndGateAndTransportFailures) {
  FakeLlm server(dir_, Value::array({Value{{"lines", {delta("x"), finish("stop")}}}}));
  std::atomic<int> cancel{1};
  auto cancelled = run(server, plain(), &cancel);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, "Processing cancelled");
  EXPECT_TRUE(server.requests().empty());

  // run() keeps a base URL that is already set, so this address reaches the gate. The caller gets
  // a fixed message that does not name the address.
  CompletionCall elsewhere = plain();
  elsewhere.base_url = "http://10.0.0.1:1/v1";
  auto refused = run(server, elsewhere);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Local summary request failed: The local AI runtime could not start. Try again.");

  // This address passes the gate, which looks only at the start of the URL, so the failure comes
  // from the transport. Its wording can vary, so only the prefix is compared, and the address must
  // not appear in the message.
  CompletionCall closed = plain();
  closed.base_url = "http://127.0.0.1:1/v1";
  auto down = run(server, closed);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().message.starts_with("Local summary request failed: ")) << down.error().message;
  EXPECT_EQ(down.error().message.find("127.0.0.1"), std::string::npos);
}

// The counts come from the server: 8 characters give 2 tokens, and the slash added to the base URL
// must do no harm. An address that the gate refuses gives no value and not 0, so a caller can tell
// "unknown" from "empty".
TEST_F(LocalCompletionTest, TokenizerCountsThroughTheGate) {
  FakeLlm server(dir_, Value::array());
  LocalTokenizer tokenizer(server.base_url() + "/");
  EXPECT_EQ(tokenizer.count("12345678"), 2u);
  EXPECT_EQ(tokenizer.count(""), 0u);
  LocalTokenizer elsewhere("http://10.0.0.1:1/v1");
  EXPECT_EQ(elsewhere.count("12345678"), std::nullopt);
}

// Follows the identifiers of one call. The span given as parent becomes the parent of the
// "request" span, and that new span in turn is the parent named in the answer's correlation. The
// memo id comes from the chain context, the token figures from the server's closing chunk.
TEST_F(LocalCompletionTest, ModelCallRecordsItsSpanAndTerminalOutcome) {
  FakeLlm server(dir_, Value::array({Value{{"lines", {delta("- Alice sends the deck"), finish("stop")}}}}));
  ChainContextScope chain(Value{{"memo_id", "m1"}});
  ParentSpanScope parent(std::string("11111111-1111-4111-8111-111111111111"));
  ModelCallInputs in{server.base_url(), std::nullopt, "list", "local-model", "Listing action items", 512, false};
  static const std::atomic<int> clear{0};
  auto answer = call_local_model(in, clear, [](std::string_view) { return core::Status{}; });
  ASSERT_TRUE(answer) << answer.error().message;
  const Value& corr = (*answer)["_request_correlation"];
  EXPECT_EQ(corr["memo_id"], "m1");
  EXPECT_EQ(corr["model_id"], "local-model");
  EXPECT_EQ(corr["prompt_tokens"], 11);
  EXPECT_EQ(corr["tokens_per_second"], 25.5);
  // 36 characters is the length of a UUID in its usual text form. The value is new for each run,
  // so only its length can be compared.
  EXPECT_EQ(corr["call_id"].get<std::string>().size(), 36u);
  auto begins = capture_.sink().events_named("stage_begin");
  ASSERT_FALSE(begins.empty());
  EXPECT_EQ(begins.back().fields["stage"], "request");
  EXPECT_EQ(begins.back().fields["parent_span_id"], "11111111-1111-4111-8111-111111111111");
  // Ties the answer to the span opened for the request and not to the outer parent, which is
  // checked separately on the begin and end records.
  EXPECT_EQ(corr["parent_span_id"], begins.back().fields["span_id"]);
  auto ends = capture_.sink().events_named("stage_end");
  ASSERT_FALSE(ends.empty());
  EXPECT_EQ(ends.back().fields["reason_code"], "complete");
  EXPECT_EQ(ends.back().fields["prompt_tokens"], 11);
  EXPECT_EQ(ends.back().fields["parent_span_id"], "11111111-1111-4111-8111-111111111111");

  // The same inputs with an address that the gate refuses: the call ends in the "send" stage, and
  // its closing record must not contain token counts, although the good call before it had some.
  ModelCallInputs refused = in;
  refused.base_url = "http://10.0.0.1:1/v1";
  auto failed = call_local_model(refused, clear, [](std::string_view) { return core::Status{}; });
  ASSERT_FALSE(failed);
  auto terminals = capture_.sink().events_named("model_call_terminal");
  ASSERT_FALSE(terminals.empty());
  EXPECT_EQ(terminals.back().fields["stage"], "send");
  EXPECT_FALSE(terminals.back().fields.contains("prompt_tokens"));
}

// A cancel while the server is silent after its first chunk: the call fails in the phase it was
// in, with the usage that had arrived.
TEST_F(LocalCompletionTest, ACancelWhileTheServerIsSilentIsReportedInTheStreamWithWhatArrived) {
  // Text and usage are in the same chunk, so the counts have already arrived when the server falls
  // silent. With finish() the stream would have ended, and there would be nothing left to cancel.
  const std::string usage_chunk =
      "data: " + core::json::write_compact(Value{{"choices", {{{"delta", {{"content", "- Alice"}}}}}},
                                                 {"usage", {{"prompt_tokens", 7}, {"completion_tokens", 1}}}});
  // The server then holds the connection for 60 seconds. The call has to notice the flag while no
  // data is coming in, since no second chunk will wake it.
  FakeLlm server(dir_, Value::array({Value{{"lines", {usage_chunk}}, {"hold_ms", 60000}}}));
  // Every reading is three seconds on: the chunk publishes progress, and the sink cancels the job.
  class Stepping final : public core::Clock {
   public:
    WallTime wall_now() const override { return WallTime() + step(); }
    MonoTime mono_now() const override { return MonoTime() + step(); }
    // Returns at once without waiting or looking at the flag, so code that sleeps on this clock
    // does not slow the test down.
    bool sleep_for(std::chrono::nanoseconds, const core::CancelFlag* = nullptr) const override { return true; }

   private:
    // Moves the time first and returns it afterwards, so the first reading is 3 s and the second 6
    // s. Wall time and monotonic time share the counter. The lock keeps readings from different
    // threads apart, and the members are mutable because the clock's interface is const.
    std::chrono::seconds step() const {
      std::lock_guard lock(mu_);
      return now_ += 3s;
    }
    mutable std::mutex mu_;
    mutable std::chrono::seconds now_{0};
  } clock;
  std::atomic<int> cancel{0};
  ModelCallInputs in{server.base_url(), std::nullopt, "list", "local-model", "Listing action items", 512, false};
  // The cancel comes from inside the call, with its first status report. The callback itself
  // returns success, so the call must end because of the flag and not because the sink failed.
  auto answer = call_local_model(in, cancel, [&cancel](std::string_view) {
    cancel.store(1);
    return core::Status{};
  }, clock);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "Processing cancelled");
  std::vector<Value> terminals;
  for (const auto& e : capture_.sink().events_named("model_call_terminal")) terminals.push_back(e.fields);
  // Exactly two stages close: the response status, which was a good 200, and the stream, which was
  // cancelled. A cancel must not turn the first into a failure or add a third record.
  ASSERT_EQ(terminals.size(), 2u);
  EXPECT_EQ(terminals[0]["stage"], "status");
  EXPECT_EQ(terminals[0]["http_status"], 200);
  EXPECT_EQ(terminals[1]["stage"], "stream");
  EXPECT_EQ(terminals[1]["outcome"], "cancelled");
  EXPECT_EQ(terminals[1]["prompt_tokens"], 7);
  EXPECT_EQ(terminals[1]["completion_tokens"], 1);
}

// A retry runs with the seed after the current one, 1235 here, because the same prompt with the
// same seed would tend to give the same answer again. The scope of the caller must be back at 1234
// afterwards.
TEST_F(LocalCompletionTest, ActionRetryUsesTheNextSeedAndRecordsAWarning) {
  FakeLlm server(dir_, Value::array({Value{{"lines", {delta("- Alice sends the deck"), finish("stop")}}}}));
  ModelContextScope context({.access_key = "", .context_window = 8192, .task_id = "t", .memo_id = "m"});
  SeedScope run_seed(1234);
  std::vector<std::string> warnings;
  static const std::atomic<int> clear{0};
  auto answer = retry_action_items(clear, [this](std::string_view s) { statuses_.emplace_back(s); return core::Status{}; }, 5000,
                                   server.base_url(), Value{{"model_identity", "local-model"}}, "prompt", 1, warnings,
                                   "the output budget was reached");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(seed_override(), 1234u);
  auto body = server.body(0);
  EXPECT_EQ(body["seed"], 1235);
  // The rest of the window less 64 tokens: 8192 - 5000 - 64 = 3128.
  EXPECT_EQ(body["max_tokens"], 3128);
  EXPECT_FALSE(body.contains("grammar"));
  const auto kept = server.requests();
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept[0]["authorization"], "");
  // The part index passed in is 1 and counts from zero, while the text for the reader counts from
  // one, hence "part 2".
  EXPECT_EQ(warnings, std::vector<std::string>{"Action items for source part 2 needed one retry (the output budget was reached)."});
  EXPECT_EQ(statuses_.front(), "Retrying action items");
  // The same sum as above, 8192 - 4000 - 64 = 4128. A prompt larger than the window gives 1 and
  // never zero or a wrapped unsigned value, and a large window is capped at 4608.
  EXPECT_EQ(action_retry_budget(8192, 4000), 4128u);
  EXPECT_EQ(action_retry_budget(8192, 8200), 1u);
  EXPECT_EQ(action_retry_budget(100000, 0), 4608u);
  Value usage = Value::object();
  // Without a speed from the server it is worked out from the call's time: 300 tokens in 12.5 s
  // are 24.0 per second.
  add_usage_fields(usage, std::nullopt, 300, std::nullopt, std::chrono::milliseconds(12500));
  EXPECT_EQ(usage["tokens_per_second"], 24.0);
  // Now the server gives a speed, which is rounded to 31.42 and replaces the value that the first
  // call left in the same object.
  add_usage_fields(usage, std::nullopt, std::nullopt, 31.4159, std::chrono::seconds(1));
  EXPECT_EQ(usage["tokens_per_second"], 31.42);
}

// The second argument steers what is sent. With 1 the prompt opens with the transcript; with 3 it
// is built from the finished sections, one "label: statement" line for the item given here.
TEST_F(LocalCompletionTest, OverviewPassCallsOnceAndReadsTheCards) {
  FakeLlm server(dir_, Value::array({Value{{"lines", {delta("## Budget\nApproved for May."), finish("stop")}}}, Value{{"status", 500}}}));
  static const std::atomic<int> clear{0};
  const Value request = {{"language", "English"}, {"model_identity", "local-model"}};
  auto single = write_overview(server.base_url(), request, 1, "[S1] Alice: the budget is approved\n", Value::array(), clear,
                               [](std::string_view) { return core::Status{}; });
  ASSERT_TRUE(single) << single.error().message;
  ASSERT_EQ(single->cards.size(), 1u);
  EXPECT_EQ(single->cards[0]["title"], "Budget");
  EXPECT_EQ(single->raw_answer, "## Budget\nApproved for May.");
  auto body = server.body(0);
  EXPECT_TRUE(body["messages"][0]["content"].get<std::string>().starts_with("<transcript>\n[S1] Alice"));
  // Cards read from the lines record the dropped table rows, none here.
  std::vector<Value> dropped;
  // The record is written even when no table row was dropped, with a count of 0, so a missing
  // record would mean that the cards were not read from lines at all.
  for (const auto& e : capture_.sink().events_named("stage_detail"))
    if (e.fields["reason_code"] == "summary_overview_table_dropped") dropped.push_back(e.fields);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]["count"], 0);
  EXPECT_EQ(dropped[0]["stage"], "summary_overview");
  // A failed call leaves no cards, and the summary goes on.
  const Value sections = Value::array({Value{{"items", {{{"label", "Budget"}, {"statement", "approved"}}}}}});
  // The server answers this call with status 500. The overview is an extra, so the failure is not
  // passed on: the result is a success with an empty card list.
  auto failed = write_overview(server.base_url(), request, 3, "", sections, clear, [](std::string_view) { return core::Status{}; });
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->cards.empty());
  body = server.body(1);
  EXPECT_TRUE(body["messages"][0]["content"].get<std::string>().starts_with("Budget: approved\n\nGive a short overview"));
  // Nothing to send: no call.
  auto none = write_overview(server.base_url(), request, 2, "", Value::array(), clear, [](std::string_view) { return core::Status{}; });
  ASSERT_TRUE(none);
  // Still the two requests from above, so the call without a transcript and without sections never
  // reached the server.
  EXPECT_EQ(server.requests().size(), 2u);
}

// The short meeting that most job tests run on. Speakers alternate, so the three segments are
// three turns, which the document cites as [S1] to [S3]. Each call builds a new value, so a test
// can edit its copy freely.
Value recording() {
  return {{"id", "memo-1"}, {"revision", 2}, {"asr_complete", true},
          {"speaker_names", {{"SPEAKER_00", "Alice"}, {"SPEAKER_01", "Bob"}}},
          {"segments",
           {{{"id", 1}, {"speaker", "SPEAKER_00"}, {"start", 0.0}, {"end", 4.0}, {"text", "The budget of 5 million is approved."}},
            {{"id", 2}, {"speaker", "SPEAKER_01"}, {"start", 4.0}, {"end", 8.0}, {"text", "Great, I will send the budget deck by Friday."}},
            {{"id", 3}, {"speaker", "SPEAKER_00"}, {"start", 8.0}, {"end", 12.0}, {"text", "Thanks Bob."}}}}};
}

// Hooks that note every report and let the job go on. They hold references to the two vectors,
// which must outlive the job.
SummaryJobHooks hooks_into(std::vector<std::string>& statuses, std::vector<std::string>& phases) {
  SummaryJobHooks h;
  h.status = [&statuses](std::string_view s) {
    statuses.emplace_back(s);
    return core::Status{};
  };
  // Writes a report as "phase done/total", for example "scan 0/1"; the expected lists in the tests
  // use this form.
  h.progress = [&phases](std::string_view phase, uint64_t done, uint64_t total) {
    phases.push_back(fmt::format("{} {}/{}", phase, done, total));
    return core::Status{};
  };
  return h;
}

// The whole job on a recording that fits into one source part. It makes three calls in a fixed
// order, which the script has to follow: the structured summary, the action items as a plain list,
// and the overview cards.
TEST_F(LocalCompletionTest, OnePartSummaryDocument) {
  const std::string summary =
      R"({"sections":[{"heading":"Key discussion","points":[{"lines":[1],"text":"The budget of 5 million was approved.","topic":"Budget"}]}],"title":"Weekly sync"})";
  FakeLlm server(dir_, Value::array({Value{{"lines", {delta(summary), finish("stop")}}},
                                     Value{{"lines", {delta("- Bob sends the budget deck by Friday"), finish("stop")}}},
                                     Value{{"lines", {delta("## Budget\nThe budget was approved."), finish("stop")}}}}));
  ModelContextScope context({.access_key = "k", .context_window = 16384, .task_id = "task-1", .memo_id = "memo-1"});
  auto request = build_summary_request(recording(), Value{{"model_identity", "local-model"}}, "task-1", "en");
  ASSERT_TRUE(request);
  std::vector<std::string> statuses, phases;
  static const std::atomic<int> clear{0};
  auto doc = summarize_recording(server.base_url(), *request, clear, hooks_into(statuses, phases));
  ASSERT_TRUE(doc) << doc.error().message;
  EXPECT_EQ((*doc)["title"], "Weekly sync");
  EXPECT_EQ((*doc)["markdown"], "## Key discussion\n\nThe budget of 5 million was approved. [S1]\n\n"
                                "- [ ] Bob sends the budget deck by Friday [S2]");
  EXPECT_EQ((*doc)["quality"]["status"], "unverified");
  EXPECT_EQ((*doc)["provenance"]["source_parts"], 1);
  EXPECT_EQ((*doc)["provenance"]["overview_call"]["card_count"], 1);
  EXPECT_EQ((*doc)["structure"]["cards"][0]["title"], "Budget");
  EXPECT_EQ((*doc)["template_id"], "general-summary");
  EXPECT_EQ(statuses.front(), "Checking transcript context");
  // The full order of the progress reports for one part. The cancel test below takes its trigger
  // points from this sequence, so a change here affects both.
  EXPECT_EQ(phases, (std::vector<std::string>{"scan 0/1", "scan 1/1", "draft 1/1", "review 1/1", "structure 0/1", "overview 0/1",
                                              "overview 1/1", "visuals 0/1", "visuals 1/1"}));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  auto first = core::json::parse(requests[0]["body"].get<std::string>()).value();
  EXPECT_TRUE(first.contains("grammar"));
  EXPECT_EQ(first["temperature"], 0.2);
  // The parsed body is not const, so looking up a missing key gives null. Comparing with an empty
  // value thus shows that a seed was sent.
  EXPECT_NE(first["seed"], Value());
  auto second = core::json::parse(requests[1]["body"].get<std::string>()).value();
  EXPECT_FALSE(second.contains("grammar"));
  // Calls of the same run share one seed. After the job neither the seed nor the parent span may
  // still be set on this thread, which the two checks below make sure of.
  EXPECT_EQ(second["seed"], first["seed"]);
  EXPECT_EQ(seed_override(), std::nullopt);
  EXPECT_EQ(current_parent_span(), std::nullopt);
}

TEST_F(LocalCompletionTest, APointQuotesOnlyTheCitedSegmentsThatHaveText) {
  // Segments 1 to 3 form one turn; segment 2 carries no text, so it is cited but never quoted.
  Value rec = recording();
  rec["segments"][1]["speaker"] = "SPEAKER_00";
  rec["segments"][1].erase("text");
  const std::string summary =
      R"({"sections":[{"heading":"Key discussion","points":[{"lines":[1],"text":"The budget of 5 million was approved.","topic":"Budget"}]}],"title":"Weekly sync"})";
  FakeLlm server(dir_, Value::array({Value{{"lines", {delta(summary), finish("stop")}}},
                                     Value{{"lines", {delta("None."), finish("stop")}}},
                                     Value{{"lines", {delta("## Budget\nThe budget was approved."), finish("stop")}}}}));
  ModelContextScope context({.access_key = "k", .context_window = 16384, .task_id = "task-1", .memo_id = "memo-1"});
  auto request = build_summary_request(rec, Value{{"model_identity", "local-model"}}, "task-1", "en");
  ASSERT_TRUE(request);
  std::vector<std::string> statuses, phases;
  static const std::atomic<int> clear{0};
  auto doc = summarize_recording(server.base_url(), *request, clear, hooks_into(statuses, phases));
  ASSERT_TRUE(doc) << doc.error().message;
  const Value& item = (*doc)["provenance"]["document_sections"][0]["items"][0];
  // A citation of the turn expands to all its segments, including the one without text, while the
  // quotes skip that one and do not hold an empty string for it.
  EXPECT_EQ(item["source_ids"], Value::array({1, 2, 3})) << item.dump();
  EXPECT_EQ(item["evidence_quotes"], Value::array({Value{{"source_id", 1}, {"quote", "The budget of 5 million is approved."}},
                                                   Value{{"source_id", 3}, {"quote", "Thanks Bob."}}}))
      << item.dump();
}

// The chain of fallbacks when the chosen template gives nothing: first the general template, then
// plain Markdown, and an error only after that. The job must not return a document without
// content.
TEST_F(LocalCompletionTest, EmptyRunsFallBackToTheGeneralTemplateThenMarkdown) {
  const std::string empty = R"({"sections":[{"heading":"x","points":[]},{"heading":"y","points":[]},{"heading":"z","points":[]}],"title":"T"})";
  // Both answers are used up by the run with the chosen template. No summary document is scripted
  // for the general run, so that run fails, unlike in the next test, where it gets an empty one.
  FakeLlm server(dir_, Value::array({Value{{"lines", {delta(empty), finish("stop")}}}, Value{{"lines", {delta("None."), finish("stop")}}}}));
  auto request = build_summary_request(recording(), Value{{"template", "project-update"}, {"model_identity", "m"}}, "task-1", "en");
  ASSERT_TRUE(request);
  std::vector<std::string> statuses, phases;
  static const std::atomic<int> clear{0};
  auto doc = summarize_recording(server.base_url(), *request, clear, hooks_into(statuses, phases));
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message, "The local model returned no usable summary content");
  std::vector<std::string> reasons;
  for (const auto& e : capture_.sink().events_named("stage_retry")) reasons.push_back(e.fields.value("reason_code", ""));
  // Looks for the two reasons among the retries without fixing the whole list, since a failed run
  // may journal retries of its own.
  EXPECT_NE(std::find(reasons.begin(), reasons.end(), "template_empty_fallback_general"), reasons.end());
  EXPECT_NE(std::find(reasons.begin(), reasons.end(), "markdown_fallback"), reasons.end());
  // The general template's run failed rather than came back empty; the empty Markdown run ends the
  // snapshot span as failed.
  EXPECT_EQ(outcomes_of("stage_detail", "fallback_general_empty"), std::vector<std::string>{});
  EXPECT_EQ(outcomes_of("stage_end", "markdown_fallback_empty"), std::vector<std::string>{"failed"});
}

// Here the general run does get a readable document with no points in it. That is journalled as
// "partial", a different outcome from the failed run in the test above.
TEST_F(LocalCompletionTest, AnEmptyGeneralRunIsJournalledAsPartialBeforeTheMarkdownFallback) {
  const std::string empty3 = R"({"sections":[{"heading":"x","points":[]},{"heading":"y","points":[]},{"heading":"z","points":[]}],"title":"T"})";
  // One section, where the document for the other template has three: the two templates differ in
  // their number of sections, and each run gets a document of its own size.
  const std::string empty1 = R"({"sections":[{"heading":"x","points":[]}],"title":"T"})";
  FakeLlm server(dir_, Value::array({Value{{"lines", {delta(empty3), finish("stop")}}}, Value{{"lines", {delta("None."), finish("stop")}}},
                                     Value{{"lines", {delta(empty1), finish("stop")}}}, Value{{"lines", {delta("None."), finish("stop")}}}}));
  auto request = build_summary_request(recording(), Value{{"template", "project-update"}, {"model_identity", "m"}}, "task-1", "en");
  ASSERT_TRUE(request);
  std::vector<std::string> statuses, phases;
  static const std::atomic<int> clear{0};
  auto doc = summarize_recording(server.base_url(), *request, clear, hooks_into(statuses, phases));
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message, "The local model returned no usable summary content");
  std::vector<std::string> reasons;
  for (const auto& e : capture_.sink().events_named("stage_retry")) reasons.push_back(e.fields.value("reason_code", ""));
  // No run before the Markdown one fails on a format here, so the whole list can be compared,
  // including the order of the two fallbacks.
  EXPECT_EQ(reasons, (std::vector<std::string>{"template_empty_fallback_general", "markdown_fallback"}));
  EXPECT_EQ(outcomes_of("stage_detail", "fallback_general_empty"), std::vector<std::string>{"partial"});
  EXPECT_EQ(outcomes_of("stage_end", "markdown_fallback_empty"), std::vector<std::string>{"failed"});
  // The check above has shown that there is exactly one such record. It must name both the
  // template that was asked for and the one that was really used.
  for (const auto& e : capture_.sink().events_named("stage_detail"))
    if (e.fields.value("reason_code", "") == "fallback_general_empty") {
      EXPECT_EQ(e.fields["requested_template_id"], "project-update");
      EXPECT_EQ(e.fields["used_template_id"], "general-summary");
    }
}

// Each point where the job looks at the cancel flag, reached by setting the flag from the status
// or progress report just before it: the job ends there with "Processing cancelled", asks the
// model nothing more, and reports nothing of the steps after it.
TEST_F(LocalCompletionTest, ACancelAtEachCheckpointEndsTheJobThere) {
  const std::string summary =
      R"({"sections":[{"heading":"Key discussion","points":[{"lines":[1],"text":"The budget of 5 million was approved.","topic":"Budget"}]}],"title":"Weekly sync"})";
  const Value answers = Value::array({Value{{"lines", {delta(summary), finish("stop")}}},
                                      Value{{"lines", {delta("- Bob sends the budget deck by Friday"), finish("stop")}}},
                                      Value{{"lines", {delta("## Budget\nThe budget was approved."), finish("stop")}}}});
  struct Case {
    const char* trigger;  // a status text, or a progress report "phase done/total"
    size_t requests;      // model calls made before the job stopped
    const char* never;    // a status or progress report that must not follow
  };
  // The request counts follow the order of the calls: none up to the first draft, 1 after it, 2
  // once the action items are in, 3 after the overview. The last case has no later report to rule
  // out, since "visuals 1/1" is the final one; even then the finished document is given up for the
  // cancel error.
  const Case cases[] = {
      {"Checking transcript context", 0, "scan 1/1"},                             // chunk planning
      {"scan 1/1", 0, "Writing summary · source part 1/1"},                      // before a source part
      {"Writing summary · source part 1/1", 0, "Retrying summary generation"},   // before the retry
      {"draft 1/1", 1, "Listing action items · source part 1/1"},                // before the action items
      {"review 1/1", 2, "overview 1/1"},                                          // the overview pass
      {"visuals 0/1", 3, "visuals 1/1"},                                          // the structure projection
      {"visuals 1/1", 3, nullptr},                                                // after a run that gave a document
  };
  ModelContextScope context({.access_key = "k", .context_window = 16384, .task_id = "task-1", .memo_id = "memo-1"});
  auto request = build_summary_request(recording(), Value{{"model_identity", "local-model"}}, "task-1", "en");
  ASSERT_TRUE(request);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trigger);
    // A directory per case keeps the script files of the servers apart; the fixture's own
    // directory is not used here.
    vtest::TempDir dir;
    FakeLlm server(dir, answers);
    std::atomic<int> cancel{0};
    std::vector<std::string> reports;
    SummaryJobHooks h;
    h.status = [&](std::string_view s) {
      reports.emplace_back(s);
      // Sets the flag but still returns success. The job therefore has to stop at its own next
      // look at the flag; an error from the hook would end it by another path and prove nothing
      // about the checkpoints.
      if (s == c.trigger) cancel.store(1);
      return core::Status{};
    };
    h.progress = [&](std::string_view phase, uint64_t done, uint64_t total) {
      reports.push_back(fmt::format("{} {}/{}", phase, done, total));
      if (reports.back() == c.trigger) cancel.store(1);
      return core::Status{};
    };
    auto doc = summarize_recording(server.base_url(), *request, cancel, h);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().message, "Processing cancelled");
    // Makes sure that the trigger was reached. Without it a case with a misspelt trigger could not
    // be told from a job that was stopped elsewhere.
    EXPECT_NE(std::find(reports.begin(), reports.end(), c.trigger), reports.end());
    if (c.never) {
      EXPECT_EQ(std::find(reports.begin(), reports.end(), c.never), reports.end());
    }
    EXPECT_EQ(server.requests().size(), c.requests);
  }
}

// The job gives the built-in template's headings in the language the sections came back in, not
// the one the request named, and journals how many it changed.
TEST_F(LocalCompletionTest, SectionHeadingsFollowTheLanguageOfTheSections) {
  Value rec = recording();
  // The source is Russian too, so the Russian section below agrees with the segment it cites.
  rec["segments"][0]["text"] = "Бюджет в пять миллионов утверждён.";
  const std::string summary =
      R"({"sections":[{"heading":"Key discussion","points":[{"lines":[1],"text":"Бюджет в пять миллионов утверждён на заседании.","topic":"Бюджет"}]}],"title":"Планёрка"})";
  FakeLlm server(dir_, Value::array({Value{{"lines", {delta(summary), finish("stop")}}},
                                     Value{{"lines", {delta("Нет задач."), finish("stop")}}},
                                     Value{{"lines", {delta("## Бюджет\nБюджет утверждён."), finish("stop")}}}}));
  ModelContextScope context({.access_key = "k", .context_window = 16384, .task_id = "task-1", .memo_id = "memo-1"});
  // The request asks for English while the scripted sections are Russian, which sets the two
  // possible sources of the heading language against each other.
  auto request = build_summary_request(rec, Value{{"model_identity", "local-model"}, {"summary_language", "English"}}, "task-1", "en");
  ASSERT_TRUE(request);
  // The members the pipeline adds before the job runs.
  (*request)["task_id"] = "task-1";
  (*request)["chain_span_id"] = "span-1";
  std::vector<std::string> statuses, phases;
  static const std::atomic<int> clear{0};
  auto doc = summarize_recording(server.base_url(), *request, clear, hooks_into(statuses, phases));
  ASSERT_TRUE(doc) << doc.error().message;
  EXPECT_EQ((*doc)["provenance"]["document_sections"][0]["heading"], "Ключевое обсуждение");
  EXPECT_TRUE((*doc)["markdown"].get<std::string>().starts_with("## Ключевое обсуждение\n")) << (*doc)["markdown"];
  std::vector<Value> normalised;
  for (const auto& e : capture_.sink().events_named("stage_detail"))
    if (e.fields.value("reason_code", "") == "template_headings_normalized") normalised.push_back(e.fields);
  ASSERT_EQ(normalised.size(), 1u);
  // The document has one section with a built-in heading, so one heading was changed. The language
  // is journalled under its own name, not as a code.
  EXPECT_EQ(normalised[0]["count"], 1);
  EXPECT_EQ(normalised[0]["language"], "Русский");
  EXPECT_EQ(normalised[0]["stage"], "structure");
  EXPECT_EQ(normalised[0]["task_id"], "task-1");
  // The document's own correlation names, but for the span, which the journal has no key for.
  EXPECT_EQ(normalised[0]["model_identity"], "local-model");
  std::set<std::string> names;
  for (const auto& [name, value] : normalised[0].items()) names.insert(name);
  // Comparing the full set of keys catches an extra one as well as a missing one; "chain_span_id",
  // which was put into the request above, must not be among them.
  EXPECT_EQ(names, (std::set<std::string>{"task_id", "memo_id", "attempt_id", "operation_id", "model_identity", "stage",
                                          "reason_code", "outcome", "count", "language"}));
}

// The job on a recording that needs several source parts: each part is summarised and searched for
// action items, then the results are merged into one document with one overview.
TEST_F(LocalCompletionTest, ThreePartSummaryMergesThePartsAndReportsEachStep) {
  // Three long turns of different speakers and a small window: one source part per turn.
  Value rec = recording();
  rec["segments"] = Value::array();
  // Neighbouring turns need different speakers, since segments of one speaker that follow each
  // other would join into a single turn.
  const char* speakers[] = {"SPEAKER_00", "SPEAKER_01", "SPEAKER_00"};
  for (uint64_t id = 1; id <= 3; ++id) {
    std::string text = "Topic " + std::to_string(id) + " was discussed at length. ";
    while (text.size() < 2000) text += "More detail about topic " + std::to_string(id) + ". ";
    rec["segments"].push_back({{"id", id}, {"speaker", speakers[id - 1]}, {"start", 60.0 * id}, {"end", 60.0 * id + 50}, {"text", text}});
  }
  // The structured answer for one part. It cites the turn by its number in the whole recording, so
  // the parts cite 1, 2 and 3. Heading and title are the same in all of them, which lets the merge
  // put the points under one heading.
  auto part = [](int id) {
    return R"({"sections":[{"heading":"Key discussion","points":[{"lines":[)" + std::to_string(id) +
           R"(],"text":"Topic )" + std::to_string(id) + R"( was discussed in depth.","topic":"Topic )" + std::to_string(id) + R"("}]}],"title":"Part title"})";
  };
  Value answers = Value::array();
  // The calls go part by part, the summary and then the action items of the same part, with the
  // overview last: 3 × 2 + 1 = 7 answers. Scripting all summaries first would hand a summary to an
  // action-item call.
  for (int id = 1; id <= 3; ++id) {
    answers.push_back(Value{{"lines", {delta(part(id)), finish("stop")}}});
    answers.push_back(Value{{"lines", {delta("No action items."), finish("stop")}}});
  }
  answers.push_back(Value{{"lines", {delta("## Overview\nThree topics were covered."), finish("stop")}}});
  FakeLlm server(dir_, answers);
  ModelContextScope context({.access_key = "", .context_window = 6200, .task_id = "task-1", .memo_id = "memo-1"});
  auto request = build_summary_request(rec, Value{{"model_identity", "local-model"}}, "task-1", "en");
  ASSERT_TRUE(request);
  std::vector<std::string> statuses, phases;
  static const std::atomic<int> clear{0};
  auto doc = summarize_recording(server.base_url(), *request, clear, hooks_into(statuses, phases));
  ASSERT_TRUE(doc) << doc.error().message;
  EXPECT_EQ((*doc)["provenance"]["source_parts"], 3);
  EXPECT_EQ((*doc)["provenance"]["generated_source_parts"], 3);
  // Three points under one heading show that the sections were merged and not placed one after the
  // other.
  EXPECT_EQ((*doc)["provenance"]["document_sections"][0]["items"].size(), 3u);
  EXPECT_EQ((*doc)["provenance"]["summary_call"]["raw_answers"].size(), 3u);
  EXPECT_EQ((*doc)["title"], "Part title");
  // Unlike the run with one part, "merge 0/1" comes before the first draft and "merge 1/1" after
  // the last review, so the merge phase encloses the work on the parts.
  EXPECT_EQ(phases, (std::vector<std::string>{"scan 0/1", "scan 1/1", "merge 0/1", "draft 1/3", "review 1/3", "draft 2/3", "review 2/3",
                                              "draft 3/3", "review 3/3", "merge 1/1", "structure 0/1", "overview 0/1", "overview 1/1",
                                              "visuals 0/1", "visuals 1/1"}));
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "Writing summary · source part 2/3"), statuses.end());
  // The overview is the last request. With several parts it is written from the merged points in
  // the form "topic: text", not from the transcript.
  auto overview = server.body(server.requests().size() - 1);
  EXPECT_TRUE(overview["messages"][0]["content"].get<std::string>().starts_with("Topic 1: Topic 1 was discussed in depth."));
}

// The same recording fits into the window of 16384 used above, but with 4096 the template leaves
// no room. That shows while the parts are being planned, so the job ends before any request is
// made.
TEST_F(LocalCompletionTest, BudgetFailuresAreJournaled) {
  FakeLlm server(dir_, Value::array());
  ModelContextScope context({.access_key = "", .context_window = 4096, .task_id = "task-1", .memo_id = "memo-1"});
  auto request = build_summary_request(recording(), Value::object(), "task-1", "en");
  std::vector<std::string> statuses, phases;
  static const std::atomic<int> clear{0};
  auto doc = summarize_recording(server.base_url(), *request, clear, hooks_into(statuses, phases));
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message, "The template exceeds the local context budget");
  bool journaled = false;
  for (const auto& e : capture_.sink().events_named("stage_detail"))
    journaled = journaled || e.fields.value("reason_code", "") == "summary_chunk_template_budget_exceeded";
  EXPECT_TRUE(journaled);
  EXPECT_TRUE(server.requests().empty());
}

// The flag is set before the job starts, so it must end with the cancel error and without a
// request; no answers are scripted because none may be needed.
TEST_F(LocalCompletionTest, CancelBeforeTheJobGivesProcessingCancelled) {
  FakeLlm server(dir_, Value::array());
  auto request = build_summary_request(recording(), Value::object(), "task-1", "en");
  std::atomic<int> cancel{1};
  std::vector<std::string> statuses, phases;
  auto doc = summarize_recording(server.base_url(), *request, cancel, hooks_into(statuses, phases));
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message, "Processing cancelled");
  EXPECT_TRUE(server.requests().empty());
}

// The action-item answer's field blocks, through the whole job: a group needs two blocks of
// which one is a task, and a heading or a code fence ends it.
TEST_F(LocalCompletionTest, ActionFieldBlocksFormAGroupOnlyWithTwoBlocksAndATask) {
  const std::string summary =
      R"({"sections":[{"heading":"Key discussion","points":[{"lines":[1],"text":"The budget of 5 million was approved.","topic":"Budget"}]}],"title":"Weekly sync"})";
  struct Case {
    const char* answer;
    uint64_t groups;
    const char* text;  // of the first action: a group's task loses its label
  };
  // In the third case the heading ends a group of three blocks, and the single owner line after it
  // is too little for a second group, so the count stays 1. In a group the action text loses its
  // "Task: " label; outside one the line is kept as the model wrote it.
  const Case cases[] = {
      {"- Task: send the budget deck\n- Owner: Bob\n- Due: Friday", 1, "send the budget deck"},
      {"## Actions (Bob)\n- Task: send the budget deck\n- Due: Friday", 1, "send the budget deck"},
      {"- Owner: Bob\n- Due: Friday\n- Task: send the budget deck\n## Later\n- Owner: Alice", 1, "send the budget deck"},
      {"- Task: send the budget deck", 0, "Task: send the budget deck"},  // one block
      {"- Task: send the budget deck\n## Next\n- Due: Friday", 0, "Task: send the budget deck"},  // the heading splits them
      {"- Task: send the budget deck\n```\n```\n- Due: Friday", 0, "Task: send the budget deck"},  // so does a fence
      {"- Owner: Bob\n- Due: Friday\n- Bob will send the budget deck", 0, "Bob will send the budget deck"},  // no task block
  };
  for (const auto& c : cases) {
    FakeLlm server(dir_, Value::array({Value{{"lines", {delta(summary), finish("stop")}}},
                                       Value{{"lines", {delta(c.answer), finish("stop")}}},
                                       Value{{"lines", {delta("## Budget\nThe budget was approved."), finish("stop")}}}}));
    ModelContextScope context({.access_key = "k", .context_window = 16384, .task_id = "task-1", .memo_id = "memo-1"});
    auto request = build_summary_request(recording(), Value{{"model_identity", "local-model"}}, "task-1", "en");
    ASSERT_TRUE(request);
    std::vector<std::string> statuses, phases;
    static const std::atomic<int> clear{0};
    auto doc = summarize_recording(server.base_url(), *request, clear, hooks_into(statuses, phases));
    ASSERT_TRUE(doc) << c.answer << ": " << doc.error().message;
    EXPECT_EQ((*doc)["provenance"]["todo_call"]["field_block_count"], c.groups) << c.answer;
    // The count appears in two places of the document, the record of the action-item call and the
    // quality figures, and they must agree.
    EXPECT_EQ((*doc)["quality"]["commitments"]["field_block_count"], c.groups) << c.answer;
    // The actions are in the last section of the document, after the one from the summary.
    const Value& actions = (*doc)["provenance"]["document_sections"].back()["actions"];
    ASSERT_TRUE(actions.is_array() && !actions.empty()) << c.answer;
    EXPECT_EQ(actions[0]["text"], c.text) << c.answer << "\n" << actions.dump();
  }
}

// A line that only says there is nothing is left out of an overview card; marks set apart by
// white space are more than that and stay in the body.
TEST_F(LocalCompletionTest, OverviewBodiesLeaveOutOnlyLinesThatSayNothing) {
  struct Case {
    const char* answer;
    std::vector<std::pair<std::string, std::string>> cards;
  };
  // The lines of a body are joined with single spaces. "None." is dropped, also behind a bold
  // label or with several marks directly after it, but "None . ." stays, which gives "Approved.
  // None . .". The Chinese cases hold the same rule for the full-width stop.
  const Case cases[] = {
      {"## Budget\nApproved.\nNone.", {{"Budget", "Approved."}}},
      {"## Budget\nApproved.\n**Risks:** none!?", {{"Budget", "Approved."}}},
      {"## Budget\nApproved.\nNone . .", {{"Budget", "Approved. None . ."}}},
      {"## 预算\n已批准。\n无。", {{"预算", "已批准。"}}},
      {"## 预算\n已批准。\n无 。 。", {{"预算", "已批准。 无 。 。"}}},
      // An item indented by two ideographic spaces belongs to the card above it.
      {"## Budget\nApproved.\n\u3000\u3000- for May", {{"Budget", "Approved. for May"}}},
  };
  Value answers = Value::array();
  // One server answers for all cases, so the answers must be in the order of the table: the loop
  // below makes exactly one overview call per case and compares it with the answer in the same
  // position.
  for (const auto& c : cases) answers.push_back(Value{{"lines", {delta(c.answer), finish("stop")}}});
  FakeLlm server(dir_, answers);
  static const std::atomic<int> clear{0};
  const Value request = {{"language", "English"}, {"model_identity", "local-model"}};
  for (const auto& c : cases) {
    auto overview = write_overview(server.base_url(), request, 1, "[S1] Alice: the budget is approved\n", Value::array(), clear,
                                   [](std::string_view) { return core::Status{}; });
    ASSERT_TRUE(overview) << overview.error().message;
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& card : overview->cards)
      got.emplace_back(card["title"].get<std::string>(), card["points"][0]["text"].get<std::string>());
    EXPECT_EQ(got, c.cards) << c.answer;
  }
}

// The action-item checks share that test: a "none" set apart from its marks is a candidate of its
// own, where "None." alone is dropped.
TEST_F(LocalCompletionTest, ActionAnswersDropOnlyLinesThatSayNothing) {
  const std::string summary =
      R"({"sections":[{"heading":"Key discussion","points":[{"lines":[1],"text":"The budget of 5 million was approved.","topic":"Budget"}]}],"title":"Weekly sync"})";
  struct Case {
    const char* answer;
    uint64_t candidates, dropped;
  };
  // A dropped line still counts as a candidate, so the first case has 2 candidates and 1 dropped.
  // For a table the header and the separator line are not candidates; the two rows below them are.
  const Case cases[] = {
      {"- Bob will send the budget deck by Friday\n- None.", 2, 1},
      {"- Bob will send the budget deck by Friday\n- None . .", 2, 0},
      {"| Task | Owner |\n|---|---|\n| Send the budget deck | Bob |\n| None. | |", 2, 1},
      {"| Task | Owner |\n|---|---|\n| Send the budget deck | Bob |\n| None . . | |", 2, 0},
  };
  for (const auto& c : cases) {
    FakeLlm server(dir_, Value::array({Value{{"lines", {delta(summary), finish("stop")}}},
                                       Value{{"lines", {delta(c.answer), finish("stop")}}},
                                       Value{{"lines", {delta("## Budget\nThe budget was approved."), finish("stop")}}}}));
    ModelContextScope context({.access_key = "k", .context_window = 16384, .task_id = "task-1", .memo_id = "memo-1"});
    auto request = build_summary_request(recording(), Value{{"model_identity", "local-model"}}, "task-1", "en");
    ASSERT_TRUE(request);
    std::vector<std::string> statuses, phases;
    static const std::atomic<int> clear{0};
    auto doc = summarize_recording(server.base_url(), *request, clear, hooks_into(statuses, phases));
    ASSERT_TRUE(doc) << doc.error().message;
    const Value& todo = (*doc)["provenance"]["todo_call"];
    EXPECT_EQ(todo["candidate_count"], c.candidates) << c.answer << "\n" << todo.dump();
    EXPECT_EQ(todo["dropped_count"], c.dropped) << c.answer << "\n" << todo.dump();
  }
}

// Needs no server and no fixture, only the scopes themselves. An exception leaves the block, so
// the values can be restored only by the destructors of the scopes.
TEST(RunContext, ValuesAreRestoredOnEveryWayOut) {
  // Checked first, so that the same check after the block compares with a known starting point and
  // not with a value left over from elsewhere.
  EXPECT_EQ(context_window_tokens(), kDefaultContextWindow);
  try {
    ModelContextScope context({.access_key = "key\nsplit", .context_window = 2048, .task_id = "", .memo_id = "m"});
    SeedScope seed(7);
    ParentSpanScope span(std::string("span-1"));
    ChainContextScope chain(Value{{"task_id", "t"}});
    EXPECT_EQ(context_window_tokens(), 2048u);
    EXPECT_EQ(bearer_header_value(), std::nullopt);  // a control character keeps the header out
    Value fields = Value::object();
    add_task_fields(fields);
    // The chain context in force here has a task id of "t", but these fields are not taken from
    // it.
    EXPECT_EQ(fields, (Value{{"memo_id", "m"}}));
    EXPECT_EQ(request_seed(), 7u);
    EXPECT_EQ(current_parent_span(), "span-1");
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(context_window_tokens(), kDefaultContextWindow);
  EXPECT_EQ(seed_override(), std::nullopt);
  EXPECT_EQ(current_parent_span(), std::nullopt);
  EXPECT_TRUE(chain_context().is_null());
  EXPECT_EQ(request_seed(), 42u);
  // Another thread sees none of it.
  SeedScope here(9);
  // Starts with a value, so that finding none afterwards proves that the thread wrote it. The
  // override of 9 on this thread is still active at that moment, so the values belong to a thread
  // and are not shared.
  std::optional<uint64_t> there = 1;
  // Joining within the same statement makes the write to `there` visible before the check below,
  // and keeps the captured reference valid while the thread runs.
  std::thread([&] { there = seed_override(); }).join();
  EXPECT_EQ(there, std::nullopt);
  std::atomic<int> flag{0};
  EXPECT_TRUE(check_cancelled(flag));
  flag = 1;
  EXPECT_EQ(check_cancelled(flag).error().message, "Processing cancelled");
}

}  // namespace
}  // namespace summary_generation
