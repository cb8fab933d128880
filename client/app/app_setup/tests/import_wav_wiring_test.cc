// WAVs whose last sample is cut or whose header misstates its frames, uploaded as the page uploads
// a dropped file, through the real command table: the first becomes a recording whose audio the
// processing step can read, the second is refused at the import and leaves nothing behind.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_table_app.h"
#include "core/base64.h"
#include "media_core_binding/media_ops.h"
#include "workspace/imports/import_sessions.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace {

using app::Json;

// 16 kHz 16-bit mono: the header's block align and data size as given, then `held` bytes.
std::vector<uint8_t> pcm_wav(uint32_t block_align, uint32_t stated, uint32_t held) {
  std::vector<uint8_t> w;
  auto le = [&w](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) w.push_back(static_cast<uint8_t>((v >> (8 * i)) & 0xff));
  };
  for (char c : std::string("RIFF")) w.push_back(static_cast<uint8_t>(c));
  le(36 + stated, 4);
  for (char c : std::string("WAVEfmt ")) w.push_back(static_cast<uint8_t>(c));
  for (auto [v, n] : {std::pair{16u, 4}, {1u, 2}, {1u, 2}, {16000u, 4}, {32000u, 4}, {block_align, 2}, {16u, 2}}) le(v, n);
  for (char c : std::string("data")) w.push_back(static_cast<uint8_t>(c));
  le(stated, 4);
  for (uint32_t i = 0; i < held; ++i) w.push_back(static_cast<uint8_t>((i * 37) % 200));
  return w;
}

class ImportedWav : public vtest::CommandTableApp {
 protected:
  shell::CallOutcome upload(const std::string& name, const std::vector<uint8_t>& bytes, std::string* id = nullptr) {
    auto begun = call("voice_upload_begin", Json{{"filename", name}, {"size", bytes.size()}});
    if (!begun.ok) return begun;
    const std::string session = begun.value.get<std::string>();
    if (id) *id = session;
    for (size_t at = 0; at < bytes.size(); at += workspace::kMaxChunkBytes) {
      const std::vector<uint8_t> piece(
          bytes.begin() + static_cast<long>(at),
          bytes.begin() + static_cast<long>(std::min(bytes.size(), at + workspace::kMaxChunkBytes)));
      auto chunk = call("voice_upload_chunk", Json{{"id", session}, {"offset", at}, {"bytes", core::encode_base64(piece)}});
      if (!chunk.ok) return chunk;
    }
    return call("voice_upload_finish", Json{{"id", session}, {"options", Json::object()}});
  }
};

TEST_F(ImportedWav, AWavCutInsideItsLastSampleIsARecordingOfItsWholeSamples) {
  ASSERT_TRUE(setup_ok_);
  const uint32_t cut = 16000 * 2 * 3 + 641;  // 3.02 s and half a sample
  auto finished = upload("cut.wav", pcm_wav(2, cut, cut));
  ASSERT_TRUE(finished.ok) << finished.value.dump();
  EXPECT_NEAR(finished.value["duration"].get<double>(), 3.02, 0.01);
  const std::string memo_id = finished.value["id"].get<std::string>();
  Json memo;
  {
    auto locked = workspace_database::lock_writer(ws().writer());
    memo = workspace_database::load_record(locked.guard.connection(), "memo", memo_id).value();
  }
  // The recording's audio is what processing extracts first; before, this failed.
  const std::filesystem::path audio = memo["source_path"].get<std::string>();
  vtest::TempDir out;
  auto extracted = media_core::extract_audio_wav(audio, out.path() / "speech.wav", 16000, nullptr);
  ASSERT_TRUE(extracted.has_value()) << extracted.error().message;
  EXPECT_TRUE(*extracted);
}

TEST_F(ImportedWav, AWavWhoseBlockAlignIsNotItsFrameSizeIsRefusedAtTheImport) {
  ASSERT_TRUE(setup_ok_);
  std::string session;
  auto refused = upload("align7.wav", pcm_wav(7, 96000, 96000), &session);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "File is not valid audio");
  auto list = voice_api("GET", "memos?view=list");
  ASSERT_TRUE(list.ok) << list.value.dump();
  EXPECT_TRUE(list.value["memos"].empty()) << list.value.dump();
}

}  // namespace
