// A multimodal question over the real llama-server: the experimental runtime put in place by the
// program's preparation from the pinned engine build, an image attached the way the attach command
// does and a recording's own audio in scope, cut into media views by the turn's media preparation,
// laid out by the turn's multimodal user content and sent to the server the program started with
// the projector. The models are generated (a qwen2 of seeded weights and a projector with an image
// and a speech encoder for it), so the answer's words mean nothing: what is checked is that the
// server took the image and the audio into the prompt. The experimental embedding model's ranking
// and the answer's citations need weights that cannot be generated here.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "ask_ai_experimental_runtime/prepare.h"
#include "ask_ai_experimental_runtime/runtime.h"
#include "ask_ai_media/attachments.h"
#include "ask_ai_media/media_views.h"
#include "ask_ai_media/turn_media.h"
#include "ask_ai_runtime/program_host.h"
#include "ask_ai_runtime/server_start.h"
#include "ask_ai_runtime/tests/llama_server_fixture.h"
#include "ask_ai_turn/local_generation.h"
#include "ask_ai_turn/multimodal_plan.h"
#include "core/json.h"
#include "core/wav_reader.h"
#include "local_ai_models/file_hash.h"
#include "testing/engines.h"
#include "testing/temp_dir.h"
#include "workspace/workspace.h"
#include "workspace/workspace_state.h"
#include "workspace_database/memo_store.h"
#include "workspace_database/writer.h"

namespace {

namespace fs = std::filesystem;
namespace json = core::json;
using json::Value;

uint32_t crc32(const std::string& bytes) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string chunk(const std::string& type, const std::string& data) {
  return be32(static_cast<uint32_t>(data.size())) + type + data + be32(crc32(type + data));
}

// A small RGB PNG of colour bands, its pixels in one stored (uncompressed) deflate block.
std::string png_image(uint32_t side) {
  std::string raw;
  for (uint32_t y = 0; y < side; ++y) {
    raw.push_back('\0');
    for (uint32_t x = 0; x < side; ++x) {
      raw.push_back(static_cast<char>(x * 255 / side));
      raw.push_back(static_cast<char>(y * 255 / side));
      raw.push_back(static_cast<char>((x + y) % 2 ? 200 : 40));
    }
  }
  uint32_t a = 1, b = 0;
  for (unsigned char ch : raw) {
    a = (a + ch) % 65521;
    b = (b + a) % 65521;
  }
  const auto len = static_cast<uint16_t>(raw.size());
  std::string z = {'\x78', '\x01', '\x01', static_cast<char>(len & 0xFF), static_cast<char>(len >> 8),
                   static_cast<char>(~len & 0xFF), static_cast<char>((~len >> 8) & 0xFF)};
  z += raw + be32((b << 16) | a);
  const std::string header = be32(side) + be32(side) + std::string{'\x08', '\x02', '\0', '\0', '\0'};
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", z) + chunk("IEND", "");
}

// The prompt tokens the server counted for these messages.
uint64_t prompt_tokens(const ask_ai_runtime::LocalRuntimeServer& server, const Value& messages) {
  httplib::Client client("127.0.0.1", server.port());
  client.set_read_timeout(std::chrono::seconds(120));
  const httplib::Headers auth = {{"Authorization", "Bearer " + server.access_key()}};
  // One greedy token: the count is what is asked, and random weights' longer text may not parse
  // as the template's reply format.
  const Value body = {{"max_tokens", 1}, {"temperature", 0}, {"messages", messages}};
  auto answer = client.Post("/v1/chat/completions", auth, body.dump(), "application/json");
  EXPECT_TRUE(answer) << httplib::to_string(answer.error());
  if (!answer) return 0;
  EXPECT_EQ(answer->status, 200) << answer->body.substr(0, 400);
  const Value parsed = Value::parse(answer->body, nullptr, false);
  const Value& tokens = json::member(json::member(parsed, "usage"), "prompt_tokens");
  return tokens.is_number_unsigned() ? tokens.get<uint64_t>() : 0;
}

// The same messages with the media parts left out and their text parts kept.
Value without_media(Value messages) {
  for (auto& message : messages) {
    Value& content = message["content"];
    if (!content.is_array()) continue;
    Value kept = Value::array();
    for (const auto& part : content)
      if (json::member_text(part, "type") == "text") kept.push_back(part);
    content = std::move(kept);
  }
  return messages;
}

TEST(RealMultimodalTurn, AnAttachedImageAndARecordingsAudioReachTheServerThroughItsProjector) {
  VTEST_REQUIRE_ENGINE("llama-server", built);
  vtest::TempDir dir;
  const fs::path root = fs::canonical(dir.path());

  // The runtime, prepared by the program from the engines folder and checked by its receipt.
  ask_ai_experimental_runtime::PrepareRequest prepare;
  prepare.storage_root = root;
  prepare.manifest_text = std::string(ask_ai_experimental_runtime::pinned_manifest());
  prepare.engines_dir = vtest::engines_dir();
  prepare.operation_id = "experimental-multimodal";
  auto prepared = ask_ai_experimental_runtime::prepare_runtime(prepare);
  ASSERT_TRUE(prepared) << prepared.error().message;
  ask_ai_runtime::ProgramStartHost program([root]() -> core::Result<fs::path> { return root; });
  auto runtime = program.experimental_runtime_executable(local_ai_models::always_continue);
  ASSERT_TRUE(runtime) << runtime.error().message;
  EXPECT_NE(*runtime, built);  // the installed copy runs, not the build

  llama_fixture::TestHost host(root);
  host.experimental_lookup = [&program](const ask_ai_runtime::ContinueCheck& check) {
    return program.experimental_runtime_executable(check);
  };
  host.runtime_lookup = [] { return core::Result<std::optional<fs::path>>(core::fail("not the runtime")); };
  auto weights = vtest::generated_model("qwen2", "micro");
  ASSERT_TRUE(weights) << weights.error().message;
  auto projector = vtest::generated_model("projector", "micro");
  ASSERT_TRUE(projector) << projector.error().message;
  fs::copy_file(*projector, root / "projector.gguf");  // where the host's projector check points
  const ask_ai_runtime::ServedModel m = llama_fixture::micro_qwen2(*weights, 4096, 2048, 2048);
  host.models[m.id] = m;
  host.candidates = {{"platform-default", {"--threads", "2", "--threads-batch", "2"}, 16384}};

  // A workspace with one recording of 3 s of audio, and an image attached to the question.
  const fs::path workspace_dir = root / "workspace";
  fs::create_directories(workspace_dir);
  auto ws = workspace::Workspace::open(workspace_dir);
  ASSERT_TRUE(ws) << ws.error().message();
  auto state = std::make_unique<workspace::WorkspaceState>(std::move(*ws));
  std::vector<int16_t> samples(3 * 16000);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>((i * 37) % 6000 - 3000);
  const fs::path audio = workspace_dir / "standup.wav";
  std::ofstream(audio, std::ios::binary) << core::pcm16_wav_bytes(16000, 1, samples);
  {
    const Value memo{{"id", "00000000-0000-4000-8000-000000000001"}, {"title", "Stand-up"}, {"revision", 1},
                     {"status", "ready"}, {"segments", Value::array()}, {"source_path", audio.string()}};
    auto locked = workspace_database::lock_writer(state->writer());
    ASSERT_TRUE(storage::save_memo(locked.guard.connection(), memo));
  }
  const fs::path picture = root / "board.png";
  std::ofstream(picture, std::ios::binary) << png_image(48);
  ask_ai_media::AttachmentTable table;
  auto attached = ask_ai_media::attach_file(table, workspace_dir, picture, "");
  ASSERT_TRUE(attached) << attached.error().message;

  const Value request{{"space", ""}, {"scope_kind", "global"}, {"question", "What is on the board?"},
                      {"attachments", Value::array({json::member(*attached, "id")})}};
  ask_ai_media::TurnMediaSources sources{&state->read_pool(), &state->writer(), workspace_dir, &table, nullptr};
  std::atomic<bool> stop{false};
  auto media = ask_ai_media::prepare_turn_media(sources, request, 0, &stop);
  ASSERT_TRUE(media) << media.error().message;
  ASSERT_EQ(media->views.size(), 2u);
  std::vector<std::string> kinds;
  for (const auto& v : media->views) kinds.push_back(json::member_text(v.receipt, "kind"));
  EXPECT_EQ(kinds, (std::vector<std::string>{"audio", "image"}));

  ask_ai_multimodal::MultimodalPlan plan;
  plan.admitted = media->views;
  const Value content = ask_ai_multimodal::build_multimodal_user_content(request, plan);
  const Value messages = ask_ai::build_chat_messages("Answer from the sources and cite them as [sN].", content);
  ask_ai_multimodal::MultimodalPlan image_only;
  image_only.admitted = {media->views[1]};
  const Value image_messages = ask_ai::build_chat_messages(
      "Answer from the sources and cite them as [sN].", ask_ai_multimodal::build_multimodal_user_content(request, image_only));

  auto server = ask_ai_runtime::start_server(host, "micro-qwen2", std::make_shared<core::CancelFlag>(), 4096, true,
                                             true);
  ASSERT_TRUE(server) << server.error().message;
  EXPECT_EQ(server->runtime_fields()["multimodal"], true);
  EXPECT_EQ(server->runtime_fields()["runtime_package_version"], std::string(ask_ai_experimental_runtime::kPinnedBuild));

  // The image adds its patches to the prompt, the audio its frames.
  const uint64_t text_only = prompt_tokens(*server, without_media(messages));
  const uint64_t image_text = prompt_tokens(*server, without_media(image_messages));
  const uint64_t image = prompt_tokens(*server, image_messages);
  const uint64_t both = prompt_tokens(*server, messages);
  ASSERT_GT(text_only, 0u);
  EXPECT_GE(image, image_text + 16) << "the 48x48 image is 16 patches of the 32-pixel encoder";
  EXPECT_GT(both, image + 100) << "the audio's frames";
  EXPECT_GT(both, text_only);
}

}  // namespace
