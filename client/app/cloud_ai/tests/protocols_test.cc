/*
 * Covers the protocol catalogue, the validation of capability lists, and the adapters that build
 * request bodies and read replies. Nothing is sent: requests are compared as JSON and replies are
 * literal values. The catalogue lists more protocols than can be used, so being listed, being
 * supported and having an adapter are checked separately.
 */
#include "cloud_ai/protocols.h"

#include <gtest/gtest.h>

#include "testing/json.h"

namespace cloud_ai {
namespace {

using vtest::json;

TEST(CloudProtocols, CatalogueHasTheSixEntriesInOrder) {
  const Value catalog = protocol_catalog();
  ASSERT_EQ(catalog.size(), 6u);
  std::vector<std::string> ids;
  for (const Value& e : catalog) ids.push_back(e["id"]);
  // The comparison is exact and ordered, so adding or moving a catalogue entry fails here.
  EXPECT_EQ(ids, (std::vector<std::string>{"openai-chat", "openai-embeddings", "anthropic-messages",
                                           "openai-audio-transcriptions", "deepgram", "deepgram-live"}));
  EXPECT_EQ(describe_protocol("deepgram").value()["roles"], json(R"(["transcription_file","transcription_live"])"));
  EXPECT_FALSE(describe_protocol("nope"));
  // Being in the catalogue does not make a protocol usable: deepgram-live is listed above and
  // still refused.
  EXPECT_EQ(check_protocol_supported("deepgram-live").error().message, kUnsupportedProtocol);
}

TEST(CloudProtocols, CapabilityValidation) {
  struct Case {
    const char* protocol;
    const char* capabilities;
    const char* result;  // JSON of the accepted list, or the error text
  };
  // Repeated capabilities collapse to one. A name can be unknown, like "embedding", or known but
  // not offered by the protocol, like "embeddings" for openai-chat, and the two get different
  // messages. For an unsupported protocol the message is about the protocol, not the capability.
  for (const auto& c : std::vector<Case>{
           {"openai-chat", R"(["chat","chat","summary"])", R"(["chat","summary"])"},
           {"openai-chat", R"(["embeddings"])", "The selected protocol does not provide this capability"},
           {"openai-chat", "[]", "Choose at least one capability for this model"},
           {"openai-chat", R"("chat")", "Choose at least one capability for this model"},
           {"openai-chat", "[1]", "Unknown model capability"},
           {"openai-embeddings", R"(["embedding"])", "Unknown model capability"},
           {"deepgram", R"(["transcription_file","transcription_live"])", R"(["transcription_file","transcription_live"])"},
           {"deepgram", R"(["transcription"])", "The selected protocol does not provide this capability"},
           {"openai-audio-transcriptions", R"(["transcription"])", "Choose a supported protocol"},
           {"deepgram-live", R"(["transcription"])", "Choose a supported protocol"},
       }) {
    auto r = validate_capabilities(c.protocol, json(c.capabilities));
    // Branches on the real outcome, so a list that is wrongly refused has its error text compared
    // with the expected JSON and fails.
    if (r) {
      Value list = Value::array();
      for (const auto& s : *r) list.push_back(s);
      EXPECT_EQ(list, json(c.result)) << c.protocol << " " << c.capabilities;
    } else {
      EXPECT_EQ(r.error().message, c.result) << c.protocol << " " << c.capabilities;
    }
  }
}

TEST(CloudProtocols, SameStringSet) {
  // The comparison is between sets of strings: the number 3 is ignored, order and repeats do not
  // matter, and a bare string does not count as a list.
  EXPECT_TRUE(same_string_set(json(R"(["a","b",3])"), json(R"(["b","a"])")));
  EXPECT_TRUE(same_string_set(json(R"(["a","a"])"), json(R"(["a"])")));
  EXPECT_FALSE(same_string_set(json(R"(["a"])"), json(R"(["b"])")));
  EXPECT_FALSE(same_string_set(json(R"("a")"), json(R"(["a"])")));
}

// The base URL ends in two slashes, so the URL checks below also show that these are trimmed
// before the path is added. The 512 comes out as max_tokens.
AdapterInput input(std::string system, std::vector<Value> messages) {
  return {"https://api.example.com/v1//", "sk-1", "m", std::move(system), std::move(messages), 512, true};
}

TEST(CloudAdapters, OpenAiChatBody) {
  // A system text of whitespace alone is dropped, while a real one is sent untrimmed as the first
  // message. The role passes through unchanged, and missing content becomes null.
  auto r = build_adapter_request("openai-chat", input("  \n ", {json(R"({"role":"tool","content":"hi"})")}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->url, "https://api.example.com/v1/chat/completions");
  EXPECT_EQ(r->body, json(R"({"model":"m","messages":[{"role":"tool","content":"hi"}],"max_tokens":512,
                              "temperature":0,"response_format":{"type":"json_object"}})"));
  auto with_system = build_adapter_request("openai-chat", input(" be brief ", {json(R"({"role":"user"})")}));
  EXPECT_EQ(with_system->body["messages"], json(R"([{"role":"system","content":" be brief "},{"role":"user","content":null}])"));
}

TEST(CloudAdapters, AnthropicMessagesBody) {
  // Unlike openai-chat, a message with the system role is sent as user here. Content that is not a
  // string becomes an empty text block, and a system text that is not blank goes into a top-level
  // member instead of a message.
  auto r = build_adapter_request("anthropic-messages",
                                 input(" ", {json(R"({"role":"system","content":"a"})"),
                                             json(R"({"role":"assistant","content":5})")}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->url, "https://api.example.com/v1/messages");
  EXPECT_EQ(r->body, json(R"({"model":"m","max_tokens":512,"messages":[
      {"role":"user","content":[{"type":"text","text":"a"}]},
      {"role":"assistant","content":[{"type":"text","text":""}]}]})"));
  EXPECT_EQ(build_adapter_request("anthropic-messages", input("sys", {}))->body["system"], "sys");
}

TEST(CloudAdapters, EmbeddingsBodyAndReplies) {
  // The embeddings request is a fixed probe; the system text "x" does not appear in it.
  EXPECT_EQ(build_adapter_request("openai-embeddings", input("x", {}))->body,
            json(R"({"model":"m","input":"Vesperlyn connection check"})"));
  EXPECT_EQ(build_adapter_request("deepgram", input("", {})).error().message, kProtocolNotSupportedYet);
  Value vector = Value::array();
  for (int i = 0; i < 1536; ++i) vector.push_back(0.5);
  // The reply is reduced to the vector's length as text, and an empty vector is an error.
  EXPECT_EQ(read_adapter_reply("openai-embeddings", {{"data", Value::array({{{"embedding", vector}}})}}).value(),
            "1536 dimensions");
  EXPECT_EQ(read_adapter_reply("openai-embeddings", json(R"({"data":[{"embedding":[]}]})")).error().message,
            "The service returned no embedding vector");
}

TEST(CloudAdapters, TextReplies) {
  struct Case {
    const char* protocol;
    const char* reply;
    const char* result;
  };
  // The two readers differ on empty text: openai-chat accepts an empty content string,
  // anthropic-messages reports it as no text. Parts without text are skipped and the others
  // joined, so "a" and "b" give "ab".
  for (const auto& c : std::vector<Case>{
           {"openai-chat", R"({"choices":[{"message":{"content":""}}]})", ""},
           {"openai-chat", R"({"choices":[{"message":{"content":[{"text":"a"},{"x":1},{"text":"b"}]}}]})", "ab"},
           {"openai-chat", R"({"choices":[{"message":{"content":[{"type":"image"}]}}]})", "error"},
           {"openai-chat", R"({"choices":[]})", "error"},
           {"anthropic-messages", R"({"content":[{"type":"text","text":"a"},{"type":"tool_use"},{"type":"text","text":"b"}]})", "ab"},
           {"anthropic-messages", R"({"content":[{"type":"text","text":""}]})", "error"},
           {"anthropic-messages", R"({"content":"x"})", "error"},
       }) {
    auto r = read_adapter_reply(c.protocol, json(c.reply));
    EXPECT_EQ(r ? *r : "error", c.result) << c.reply;
    if (!r) {
      EXPECT_EQ(r.error().message, "The service returned no text");
    }
  }
}

}  // namespace
}  // namespace cloud_ai
