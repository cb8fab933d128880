// Video transcode: any input video to a small H.264 MP4 preview with the source audio copied.
//
// Paths: inputs longer than 300 s with a state folder may run as parallel segments
// (transcode_parallel.cc); everything else, and a parallel run that failed for another reason
// than cancellation or the merge, runs the single pipeline here. The single pipeline checkpoints
// its position in a state file after every output frame.
#include "transcode.h"

#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "internal.h"
#include "operations.h"
#include "state_files.h"
#include "transcode_stages.h"

namespace maltorin {

using namespace stages;

namespace {

constexpr const char* kTranscodeOp = "transcode_video";

using internal::is_cancelled;

struct InputSide {
  AVFormatContext* in = nullptr;
  AVCodecContext* dec = nullptr;
  HardwareDecoder hw;
  ~InputSide() {
    avcodec_free_context(&dec);
    av_buffer_unref(&hw.device);
    internal::ffmpeg_close_input(&in);
  }
};

struct Frames {
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  AVFrame* scratch = av_frame_alloc();
  AVFrame* kept = av_frame_alloc();
  AVFrame* filtered = av_frame_alloc();
  bool ok() const { return pkt && frame && scratch && kept && filtered; }
  ~Frames() {
    av_packet_free(&pkt);
    av_frame_free(&frame);
    av_frame_free(&scratch);
    av_frame_free(&kept);
    av_frame_free(&filtered);
  }
};

void save_checkpoint(const std::string* path, TranscodeState& s, double next, int64_t index) {
  if (path == nullptr) return;
  s.next_time_sec = next;
  s.output_index = index;
  write_transcode_state_atomic(*path, s);
}

struct Loop {
  InputSide& input;
  int vs;
  ScaleGraph& graph;
  EncodedOutput& output;
  double fps;
  double duration;
  const std::string* state_path;
  TranscodeState& state;
  const int32_t* cancel;
  MediaProgressFn progress;
  void* user;
};

int transcode_by_seek(Loop& L) {
  const double limit = L.duration - 0.001;
  if (!(limit > 0)) return 0;
  AVStream* st = L.input.in->streams[L.vs];
  const double step = 1.0 / L.fps;
  int64_t n = 0;
  int outcome = 0;
  Frames f;
  if (!f.ok()) return AVERROR(ENOMEM);
  for (double t = 0; t < limit; t += step) {
    if (is_cancelled(L.cancel)) return -203;
    int64_t ts = av_rescale_q(static_cast<int64_t>(std::llround(t * 1e6)), AVRational{1, 1000000}, st->time_base);
    if (av_seek_frame(L.input.in, L.vs, ts, AVSEEK_FLAG_BACKWARD) < 0) {
      outcome = AVERROR(EINVAL);
      continue;
    }
    avcodec_flush_buffers(L.input.dec);
    av_frame_unref(f.kept);
    double kept_time = -1;
    bool chosen = false, at_end = false;
    int last = AVERROR(EAGAIN);
    // Receives what the decoder has and picks the first frame at or after t.
    auto consume = [&]() -> int {
      int rc = 0;
      while (!chosen && (rc = avcodec_receive_frame(L.input.dec, f.frame)) >= 0) {
        rc = ensure_software_frame(f.frame, f.scratch);
        if (rc < 0) {
          av_frame_unref(f.frame);
          return rc;
        }
        double T = frame_time(f.frame, st->time_base);
        if (T + 0.0005 >= t) {
          av_frame_unref(f.kept);
          av_frame_move_ref(f.kept, f.frame);
          chosen = true;
        } else {
          if (T > kept_time) {
            av_frame_unref(f.kept);
            av_frame_ref(f.kept, f.frame);
            kept_time = T;
          }
          av_frame_unref(f.frame);
        }
      }
      return (chosen || rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) ? 0 : rc;
    };
    for (int packets = 0; packets < 8192 && !chosen; ++packets) {
      int rc = av_read_frame(L.input.in, f.pkt);
      if (rc < 0) {
        at_end = rc == AVERROR_EOF;
        last = rc;
        // Frame threads hold the last frames back: take them before deciding at the end.
        if (at_end && avcodec_send_packet(L.input.dec, nullptr) >= 0) {
          int c = consume();
          if (c < 0) last = c;
        }
        break;
      }
      if (f.pkt->stream_index != L.vs) {
        av_packet_unref(f.pkt);
        continue;
      }
      rc = avcodec_send_packet(L.input.dec, f.pkt);
      av_packet_unref(f.pkt);
      if (rc < 0) {
        last = rc;
        break;
      }
      rc = consume();
      if (rc < 0) {
        last = rc;
        break;
      }
    }
    if (!chosen) {
      if (f.kept->buf[0] != nullptr) {
        chosen = true;
      } else if (at_end) {
        return AVERROR_EOF;
      } else {
        outcome = last;
        continue;
      }
    }
    int rc = scale_and_encode_frame(L.graph, f.kept, f.filtered, L.output.enc, L.output.out, n);
    if (rc < 0) return rc;
    ++n;
    save_checkpoint(L.state_path, L.state, t + step, n);
    internal::report_progress(L.progress, L.user, std::min((t + step) / L.duration, 0.99), "transcoding");
    outcome = 0;
  }
  return outcome;
}

int transcode_by_pts_skip(Loop& L) {
  AVStream* st = L.input.in->streams[L.vs];
  const double total = L.duration;
  double next = 0;
  int64_t written = 0, decoded = 0;
  Frames f;
  if (!f.ok()) return AVERROR(ENOMEM);
  // Encodes every due frame the decoder has; EAGAIN or EOF when it has no more.
  auto frames = [&]() -> int {
    int rc = 0;
    while ((rc = avcodec_receive_frame(L.input.dec, f.frame)) >= 0) {
      ++decoded;
      rc = ensure_software_frame(f.frame, f.scratch);
      if (rc < 0 && rc != AVERROR(EAGAIN)) {
        av_frame_unref(f.frame);
        return rc;
      }
      double T = frame_time(f.frame, st->time_base);
      if (T + 0.001 < next) {
        av_frame_unref(f.frame);
        continue;
      }
      rc = scale_and_encode_frame(L.graph, f.frame, f.filtered, L.output.enc, L.output.out, written);
      av_frame_unref(f.frame);
      if (rc < 0) return rc;
      ++written;
      next += 1.0 / L.fps;
      save_checkpoint(L.state_path, L.state, next, written);
      double p = total > 0 ? std::min(T / total, 0.99)
                           : std::min(static_cast<double>(written) / static_cast<double>(decoded), 0.99);
      internal::report_progress(L.progress, L.user, p, "transcoding");
    }
    return rc;
  };
  int rc = 0;
  for (;;) {
    rc = av_read_frame(L.input.in, f.pkt);
    if (is_cancelled(L.cancel)) {
      av_packet_unref(f.pkt);
      return -203;
    }
    if (rc < 0) break;
    if (f.pkt->stream_index != L.vs) {
      av_packet_unref(f.pkt);
      continue;
    }
    rc = avcodec_send_packet(L.input.dec, f.pkt);
    av_packet_unref(f.pkt);
    if (rc < 0) break;
    rc = frames();
    if (rc != AVERROR(EAGAIN) && rc != AVERROR_EOF) break;
  }
  if (rc != AVERROR_EOF) return rc;
  // Frame threads hold the last frames back: take them too.
  if (avcodec_send_packet(L.input.dec, nullptr) >= 0) {
    rc = frames();
    if (rc != AVERROR(EAGAIN) && rc != AVERROR_EOF) return rc;
  }
  return 0;
}

bool transcode_state_matches(const TranscodeState& s, const char* in, const char* out, double fps, int short_side,
                             int64_t size) {
  return s.input_path == in && s.output_path == out && std::fabs(s.fps - fps) < 0.001 && s.short_side == short_side &&
         s.source_size == size && !s.completed;
}

// The single pipeline over an opened input and decoder.
int32_t single_pipeline(InputSide& input, int vs, int audio, const char* in_path, const char* out_path, double fps,
                        int short_side, const char* state_dir, int64_t size, const int32_t* cancel,
                        MediaProgressFn progress, void* user) {
  if (is_cancelled(cancel)) return internal::fail_native(-203, kTranscodeOp, "cancelled");
  ScaleGraph graph;
  int rc = build_scale_graph(graph, input.dec, resolve_time_base(input.in, vs, input.dec), short_side, -4);
  if (rc < 0) return rc;
  EncodedOutput output;
  rc = create_encoded_output(output, out_path, graph.width, graph.height, encoder_rate(fps), -5);
  if (rc < 0) return rc;
  int out_audio = -1;
  if (audio >= 0) {
    out_audio = add_audio_output_stream(input.in, audio, output.out);
    if (out_audio < 0) return out_audio;
  }
  double duration = estimate_duration_sec(input.in->duration, input.in->streams[vs]);

  std::string state_path_text;
  const std::string* state_path = nullptr;
  TranscodeState state;
  if (state_dir != nullptr && *state_dir != '\0' && size > 0) {
    internal::create_directories_utf8(state_dir);
    state_path_text =
        transcode_state_path(state_dir, make_transcode_state_key(in_path, out_path, fps, short_side, size));
    state_path = &state_path_text;
    TranscodeState stored;
    bool adopted = false;
    if (read_transcode_state(state_path_text, stored) &&
        transcode_state_matches(stored, in_path, out_path, fps, short_side, size)) {
      if (stored.output_index > 0) {
        // A fragmented output cannot be continued frame-exactly: start afresh.
        std::remove(out_path);
        remove_transcode_state(state_path_text);
      } else {
        state = stored;
        state.duration_sec = duration;
        adopted = true;
      }
    }
    if (!adopted) {
      state = TranscodeState{in_path, out_path, size, fps, short_side, duration, 0, 0, false, false};
      write_transcode_state_atomic(state_path_text, state);
    }
  }

  rc = open_and_write_header(output, out_path, false);
  if (rc < 0) return rc;
  Loop loop{input, vs, graph, output, fps, duration, state_path, state, cancel, progress, user};
  if (duration > 0.1) {
    internal::log_native_event(kTranscodeOp, "single pipeline seek mode");
    rc = transcode_by_seek(loop);
  } else {
    internal::log_native_event(kTranscodeOp, "single pipeline pts-skip mode");
    rc = transcode_by_pts_skip(loop);
  }
  if (rc == -203) return internal::fail_native(-203, kTranscodeOp, "cancelled");
  if (rc < 0) return internal::fail_native(rc, kTranscodeOp, "encode loop failed: " + internal::ffmpeg_err_str(rc));
  rc = flush_encoder(output.enc, output.out);
  if (rc < 0) return internal::fail_native(rc, kTranscodeOp, "flush encoder failed: " + internal::ffmpeg_err_str(rc));

  if (audio >= 0 && out_audio >= 0 && !state.audio_copied) {
    internal::log_native_event(kTranscodeOp, "copy audio stream");
    AVFormatContext* second = nullptr;
    rc = internal::ffmpeg_open_input(&second, in_path);
    if (rc >= 0) rc = avformat_find_stream_info(second, nullptr);
    int second_audio = rc >= 0 ? first_stream_of(second, AVMEDIA_TYPE_AUDIO) : -1;
    if (rc >= 0 && second_audio < 0) rc = AVERROR_STREAM_NOT_FOUND;
    if (rc >= 0) rc = copy_audio_stream(second, second_audio, output.out, out_audio);
    internal::ffmpeg_close_input(&second);
    if (rc < 0) return internal::fail_native(rc, kTranscodeOp, "copy audio failed: " + internal::ffmpeg_err_str(rc));
    state.audio_copied = true;
    if (state_path != nullptr) write_transcode_state_atomic(*state_path, state);
  }
  av_write_trailer(output.out);
  if (state_path != nullptr) remove_transcode_state(*state_path);
  internal::report_progress(progress, user, 1.0, "done");
  return 0;
}

}  // namespace

int32_t transcode_video(const char* input_path, const char* output_path, double fps, int32_t short_side,
                        const char* state_dir, bool hardware_decode, const int32_t* cancel_flag,
                        MediaProgressFn progress, void* user) {
  if (!(fps > 0)) fps = 1.0;
  if (short_side < 1) short_side = 480;
  internal::log_native_event(kTranscodeOp, fmt::format("enter fps={:.2f} short={} hw={} in={} out={}", fps, short_side,
                                              hardware_decode ? 1 : 0, input_path ? input_path : "",
                                              output_path ? output_path : ""));
  if (is_cancelled(cancel_flag)) return internal::fail_native(-203, kTranscodeOp, "cancelled");
  if (input_path == nullptr || output_path == nullptr) return internal::fail_native(-1, kTranscodeOp, "open input failed");
  int64_t size = internal::path_file_size_utf8(input_path);
  InputSide input;
  if (internal::ffmpeg_open_input(&input.in, input_path) < 0) return internal::fail_native(-1, kTranscodeOp, "open input failed");

  int32_t result = [&]() -> int32_t {
    int rc = avformat_find_stream_info(input.in, nullptr);
    if (rc < 0) return internal::fail_native(rc, kTranscodeOp, "find_stream_info failed: " + internal::ffmpeg_err_str(rc));
    int vs = first_stream_of(input.in, AVMEDIA_TYPE_VIDEO);
    int audio = first_stream_of(input.in, AVMEDIA_TYPE_AUDIO);
    if (vs < 0) return internal::fail_native(-2, kTranscodeOp, "no video stream");
    const AVCodec* codec = avcodec_find_decoder(input.in->streams[vs]->codecpar->codec_id);
    if (codec == nullptr) return internal::fail_native(-3, kTranscodeOp, "decoder not found");
    rc = open_decoder_context(&input.dec, codec, input.in->streams[vs]->codecpar, 0, hardware_decode, &input.hw);
    if (rc < 0) return internal::fail_native(rc, kTranscodeOp, "open decoder failed: " + internal::ffmpeg_err_str(rc));
    double duration = estimate_duration_sec(input.in->duration, input.in->streams[vs]);
    internal::log_native_event(kTranscodeOp, fmt::format("probe duration={:.1f}s audio_idx={} size={}", duration, audio, size));

    bool state_wanted = state_dir != nullptr && *state_dir != '\0' && size > 0;
    bool checkpoint = false;
    if (state_wanted) {
      internal::create_directories_utf8(state_dir);
      std::string path =
          transcode_state_path(state_dir, make_transcode_state_key(input_path, output_path, fps, short_side, size));
      TranscodeState s;
      if (read_transcode_state(path, s) &&
          transcode_state_matches(s, input_path, output_path, fps, short_side, size)) {
        internal::log_native_event(kTranscodeOp, "resume checkpoint found, skip parallel");
        checkpoint = true;
      }
    }
    if (duration > 300 && state_dir != nullptr && *state_dir != '\0' && !checkpoint) {
      AdaptiveParallelDecision d = choose_parallelism(input.dec->width, input.dec->height, hardware_decode, &input.hw);
      log_parallel_decision(duration, d);
      if (d.segments < 2) {
        internal::log_native_event("transcode_parallel", "single pipeline selected by resource decision");
      } else {
        int32_t prc = transcode_parallel_adaptive(input_path, output_path, short_side, state_dir, d.segments,
                                                  hardware_decode, cancel_flag, progress, user, fps, duration);
        if (prc >= 0) {
          internal::report_progress(progress, user, 1.0, "done");
          return 0;
        }
        if (prc == -201 || prc == -202 || prc == -203) return prc;
        std::remove(output_path);
        internal::log_native_event("transcode_parallel", fmt::format("fallback to single pipeline after error {}", prc));
        internal::report_progress(progress, user, 0.0, "transcoding");
      }
    } else if (duration <= 300) {
      internal::log_native_event(kTranscodeOp, "single pipeline (duration <= 300s)");
    }
    return single_pipeline(input, vs, audio, input_path, output_path, fps, short_side, state_dir, size, cancel_flag,
                           progress, user);
  }();
  if (result < 0 && result != -203 && internal::copy_last_native_error().empty())
    internal::report_native_failure(kTranscodeOp, fmt::format("failed rc={} err={}", result, internal::ffmpeg_err_str(result)));
  internal::log_native_exit(kTranscodeOp, result);
  return result;
}

}  // namespace maltorin
