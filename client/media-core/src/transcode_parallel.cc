// Parallel segment transcode and merge, for inputs longer than 300 s.
//
// One attempt: plan 2 to 5 contiguous output frame ranges, transcode each on its own thread into a
// part file, join them all, then merge the parts with the source audio within a time limit. Out
// of memory retries with fewer segments. A segment that throws, or a thread that cannot be
// started, fails the attempt once every started thread has been joined.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/bsf.h>
}

#include "internal.h"
#include "transcode.h"

namespace maltorin {

using namespace stages;

namespace {

constexpr const char* kParallel = "transcode_parallel";

using internal::is_cancelled;

// One worker's orders. The range [first, end) counts output frames at encoder_rate(fps), not
// source frames, so neighbouring jobs meet at a boundary without sharing a frame number. The
// cancel pointer is borrowed and has to stay valid until the thread is joined.
struct SegmentJob {
  std::string input;
  std::string part;
  double fps;
  int short_side;
  bool hardware;
  int64_t first;
  int64_t end;
  const int32_t* cancel;
};

// Each worker writes only its own element, and the attempt reads it after the join, so no lock is
// needed. The frame count outlives the error check: the merge turns it into the time offset of the
// parts that follow.
struct SegmentResult {
  int32_t code = 0;
  int64_t frames = 0;
};

// One instance lives on the stack of the attempt and is passed by reference to each worker. The
// segment count, callback and user pointer are set before the first thread starts and stay
// unchanged after that.
struct SharedProgress {
  std::mutex mu;
  int finished = 0;  // guarded by mu
  int segments = 0;
  MediaProgressFn progress = nullptr;
  void* user = nullptr;
  std::string callback_failure;  // guarded by mu: what a progress callback threw on a worker
};

// The worker's steps from its cancel check to the trailer; the code it ends with (0 or negative).
int segment_body(const SegmentJob& job, SegmentResult& result) {
  // The rounded rate defines the time grid, not the source rate. With fps 29.97, F is 30, so a job
  // with first=2400 starts at 80 s. The planner and the merge derive their rate through the same
  // function; a different rounding here would shift the part boundaries.
  const int F = encoder_rate(job.fps);
  const double step = 1.0 / F;
  const double t0 = static_cast<double>(job.first) * step;
  const double t1 = static_cast<double>(job.end) * step;
  if (is_cancelled(job.cancel)) return -203;
  AVFormatContext* in = nullptr;
  AVCodecContext* dec = nullptr;
  HardwareDecoder hw;
  // Holds references, not copies, so it frees whatever the pointers contain on return, including
  // null after an early failure. It is declared before the graph and the output, so those are
  // destroyed first.
  struct Release {
    AVFormatContext*& in;
    AVCodecContext*& dec;
    HardwareDecoder& hw;
    ~Release() {
      avcodec_free_context(&dec);
      av_buffer_unref(&hw.device);
      internal::ffmpeg_close_input(&in);
    }
  } release{in, dec, hw};
  int rc = internal::ffmpeg_open_input(&in, job.input.c_str());
  if (rc < 0) return rc;
  rc = avformat_find_stream_info(in, nullptr);
  if (rc < 0) return rc;
  int vs = first_stream_of(in, AVMEDIA_TYPE_VIDEO);
  if (vs < 0) return AVERROR_STREAM_NOT_FOUND;
  const AVCodec* codec = avcodec_find_decoder(in->streams[vs]->codecpar->codec_id);
  if (codec == nullptr) return AVERROR_DECODER_NOT_FOUND;
  // Each worker decodes with a single thread, as the parallelism comes from running several
  // segments at once. A hardware open failure falls back to software inside this call, so a
  // negative code here means that no decoder could be opened.
  rc = open_decoder_context(&dec, codec, in->streams[vs]->codecpar, 1, job.hardware, &hw);
  if (rc < 0) return rc;
  ScaleGraph graph;
  // The last argument is the code returned when the graph cannot be allocated. AVERROR(ENOMEM) is
  // -12, the value that makes the caller retry with fewer segments.
  rc = build_scale_graph(graph, dec, resolve_time_base(in, vs, dec), job.short_side, AVERROR(ENOMEM));
  if (rc < 0) return rc;
  EncodedOutput output;
  // The encoder takes its size from the configured graph, not from the job, because the scaler has
  // settled the longer side by now.
  rc = create_encoded_output(output, job.part.c_str(), graph.width, graph.height, F, AVERROR_ENCODER_NOT_FOUND);
  if (rc < 0) return rc;
  rc = open_and_write_header(output, job.part.c_str(), false);
  if (rc < 0) return rc;

  AVStream* st = in->streams[vs];
  int64_t ts = av_rescale_q(static_cast<int64_t>(std::llround(t0 * 1e6)), AVRational{1, 1000000}, st->time_base);
  // The backward seek lands on a keyframe at or before t0, and the surplus frames are decoded and
  // dropped by the time test in the loop. If the seek fails, reading goes on from the current
  // position and the same test skips the longer lead-in. The flush clears decoder state from
  // before the jump.
  if (av_seek_frame(in, vs, ts, AVSEEK_FLAG_BACKWARD) >= 0) avcodec_flush_buffers(dec);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  AVFrame* scratch = av_frame_alloc();
  AVFrame* filtered = av_frame_alloc();
  // Declared before the null check, so a partly failed allocation is released too; the FFmpeg free
  // functions accept a pointer to null.
  struct FreeFrames {
    AVPacket*& p;
    AVFrame*& a;
    AVFrame*& b;
    AVFrame*& c;
    ~FreeFrames() {
      av_packet_free(&p);
      av_frame_free(&a);
      av_frame_free(&b);
      av_frame_free(&c);
    }
  } free_frames{pkt, frame, scratch, filtered};
  if (!pkt || !frame || !scratch || !filtered) return AVERROR(ENOMEM);

  const int64_t needed = std::max<int64_t>(0, job.end - job.first);
  // Half a millisecond of slack keeps rounding from pulling a boundary frame into this segment.
  // With t1 = 80 s the limit is 79.9995, so a frame stamped 80.0 ends this worker and becomes the
  // first frame of the next one.
  const double limit = t1 - 0.0005;
  double next = t0;
  int64_t written = 0;
  int stop = 0;  // 0 going on, 1 normal stop, negative failure
  // These two codes end the segment normally: the encoder is still flushed and the trailer
  // written. Other negative codes abandon the part.
  auto normal = [](int c) { return c == AVERROR_EOF || c == AVERROR_EXIT; };
  while (written < needed && stop == 0) {
    rc = av_read_frame(in, pkt);
    // Checked before the read result is looked at, so a cancel that coincides with end of file or
    // a read error is still reported as -203.
    if (is_cancelled(job.cancel)) {
      av_packet_unref(pkt);
      stop = -203;
      break;
    }
    if (rc < 0) {
      stop = normal(rc) ? 1 : rc;
      break;
    }
    if (pkt->stream_index != vs) {
      av_packet_unref(pkt);
      continue;
    }
    rc = avcodec_send_packet(dec, pkt);
    av_packet_unref(pkt);
    if (rc < 0 && rc != AVERROR(EAGAIN)) {
      stop = normal(rc) ? 1 : rc;
      break;
    }
    // One packet can yield several frames or none, so the decoder is emptied before the next
    // packet is sent. The loop normally ends with EAGAIN, which the check after it lets through.
    while (stop == 0 && (rc = avcodec_receive_frame(dec, frame)) >= 0) {
      rc = ensure_software_frame(frame, scratch);
      if (rc < 0) {
        av_frame_unref(frame);
        stop = rc;
        break;
      }
      // Read the time before encoding, because the scale step takes over the frame's reference and
      // leaves the frame empty.
      double T = frame_time(frame, st->time_base);
      // Picks frames for the output grid. With F = 30 and a 60 fps source starting at 0, the frame
      // at 0 is kept, the one at 0.0167 is dropped because next is 0.0333, and the one at 0.0333
      // is kept. The 1 ms tolerance absorbs timestamp rounding. A decoded frame gives at most one
      // output frame.
      if (T >= limit) {
        stop = 1;
      } else if (T + 0.001 < next) {
        // before this segment's next output frame
      } else {
        // The count so far serves as the pts, so timestamps in each part start at 0. The merge
        // moves them to their place in the full video.
        rc = scale_and_encode_frame(graph, frame, filtered, output.enc, output.out, written);
        if (rc < 0 && rc != AVERROR(EAGAIN)) {
          stop = normal(rc) ? 1 : rc;
        } else {
          ++written;
          next += step;
          if (written >= needed) stop = 1;
        }
      }
      av_frame_unref(frame);
    }
    if (stop == 0 && rc < 0 && rc != AVERROR(EAGAIN)) stop = normal(rc) ? 1 : rc;
  }
  // Stored before the failure check so that the log and the error text can also say how far a
  // failed segment got.
  result.frames = written;
  int code = 0;
  if (stop < 0) {
    code = stop;
  } else {
    // The encoder may still hold delayed frames; they have to be written before the trailer closes
    // the part.
    code = flush_encoder(output.enc, output.out);
    if (code >= 0) {
      int t = av_write_trailer(output.out);
      code = t < 0 ? t : 0;
    }
  }
  return code;
}

// Every end of the worker but an exception logs its exit or fail line, the early ones included.
int run_segment(const SegmentJob& job, SegmentResult& result) {
  const double step = 1.0 / encoder_rate(job.fps);
  const double t0 = static_cast<double>(job.first) * step;
  const double t1 = static_cast<double>(job.end) * step;
  internal::log_native_event("transcode_segment", fmt::format("enter frames=[{},{}) t=[{:.2f},{:.2f}) out={}",
                                                              job.first, job.end, t0, t1, job.part));
  const int code = segment_body(job, result);
  if (code == 0) {
    internal::log_native_event("transcode_segment",
                               fmt::format("exit ok frames=[{},{}) wrote={}", job.first, job.end, result.frames));
  } else {
    internal::log_native_event("transcode_segment",
                               fmt::format("fail frames=[{},{}) rc={} err={} out={}", job.first, job.end, code,
                                           internal::ffmpeg_err_str(code), job.part));
  }
  return code;
}

// The thread body: no exception leaves it.
void segment_worker(const SegmentJob& job, SegmentResult& result, SharedProgress& shared) {
  try {
    // When an exception is caught below, the whole result is replaced and the frame count reset to
    // 0, so no partial count survives.
    result.code = run_segment(job, result);
  } catch (const std::bad_alloc&) {
    // -12 equals AVERROR(ENOMEM), so an allocation failure in C++ code and one inside FFmpeg look
    // the same to the attempt.
    result = {-12, 0};
  } catch (const std::exception& e) {
    result = {AVERROR_EXTERNAL, 0};
    internal::report_native_failure("transcode_segment", e.what());
  } catch (...) {
    result = {AVERROR_EXTERNAL, 0};
    internal::report_native_failure("transcode_segment", "unknown exception");
  }
  // The lock is held during the callback as well, so calls from different workers never overlap
  // and the reported value cannot go backwards. A slow callback delays other workers that are
  // finishing.
  std::lock_guard lock(shared.mu);
  ++shared.finished;
  if (shared.progress == nullptr || shared.segments <= 0) return;
  try {
    // Failed segments count as finished too. With 4 segments, the second one to finish reports
    // 0.05 + 0.75 * 2 / 4 = 0.425.
    shared.progress(std::min(0.05 + 0.75 * shared.finished / shared.segments, 0.85), "parallel transcoding",
                    shared.user);
  } catch (const std::exception& e) {
    // Only the first message is kept. It cannot leave the thread as an exception, so the attempt
    // turns it into a failure after the join.
    if (shared.callback_failure.empty()) shared.callback_failure = e.what();
  } catch (...) {
    if (shared.callback_failure.empty()) shared.callback_failure = "unknown exception";
  }
}

// Falls back to dts when pts is missing, and returns AV_NOPTS_VALUE when both are. Callers must
// test for that before comparing or dividing the result.
int64_t packet_time_us(const AVPacket* p, AVRational tb) {
  int64_t ts = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
  if (ts == AV_NOPTS_VALUE) return AV_NOPTS_VALUE;
  return av_rescale_q(ts, tb, AVRational{1, 1000000});
}

struct MuxProgress {
  MediaProgressFn progress;
  void* user;
  double duration;
  std::chrono::steady_clock::time_point last;
  double last_value = -1;
  // Maps the position in the output onto 0.88 to 0.99, so 100 s of a 400 s video gives 0.9075. To
  // avoid a callback per packet, it reports only on the first call, after about two seconds, or
  // when the value has moved by at least 0.02.
  void step(double seconds) {
    double d = duration > 0 ? duration : 1.0;
    double value = 0.88 + 0.11 * std::clamp(seconds / d, 0.0, 1.0);
    auto now = std::chrono::steady_clock::now();
    if (last_value < 0 || now - last > std::chrono::nanoseconds(1999999999) || std::fabs(value - last_value) >= 0.02) {
      internal::report_progress(progress, user, value, "muxing preview");
      last = now;
      last_value = value;
    }
  }
};

// Copies the encoded video of the parts, in order, and the source's first audio stream into one
// MP4 without encoding again. The parts and the results must match index by index. On failure the
// output file is removed.
int mux_parallel_output(const std::string& output, const std::string& source, const std::vector<std::string>& parts,
                        const std::vector<SegmentResult>& results, double duration, double fps, const int32_t* cancel,
                        MediaProgressFn progress, void* user) {
  constexpr const char* op = "transcode_mux";
  if (parts.empty()) return internal::fail_native(-22, op, "no part files");
  if (is_cancelled(cancel)) return internal::fail_native(-203, op, "cancelled");
  const int limit = merge_time_limit_seconds(duration);
  internal::log_native_event(op, fmt::format("enter parts={} duration={:.1f}s timeout={}s out={}", parts.size(),
                                             duration, limit, output));
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::seconds(limit);
  const int F = encoder_rate(fps);

  AVFormatContext* out = nullptr;
  AVFormatContext* src = nullptr;
  AVFormatContext* part = nullptr;
  AVBSFContext* bsf = nullptr;
  AVPacket* vpkt = av_packet_alloc();
  AVPacket* apkt = av_packet_alloc();
  AVPacket* tmp = av_packet_alloc();
  bool file_open = false;
  // Shared by the normal path and the out of memory path. The output file is closed before its
  // context is freed, since the context owns the I/O handle.
  auto cleanup = [&] {
    av_packet_free(&vpkt);
    av_packet_free(&apkt);
    av_packet_free(&tmp);
    av_bsf_free(&bsf);
    internal::ffmpeg_close_input(&part);
    internal::ffmpeg_close_input(&src);
    if (out != nullptr) {
      if (file_open) internal::ffmpeg_close_output(out);
      avformat_free_context(out);
      out = nullptr;
    }
  };
  int64_t audio_written = 0;
  // A lambda, so that each early return still passes through the single cleanup below it.
  auto merge = [&]() -> int {
    if (!vpkt || !apkt || !tmp) return AVERROR(ENOMEM);
    // The first part is opened here only to copy its codec parameters for the output stream, then
    // closed; the loop opens it again to read packets. This relies on the parts being encoded with
    // the same settings.
    int r = internal::ffmpeg_open_input(&part, parts[0].c_str());
    if (r < 0) return r;
    if ((r = avformat_find_stream_info(part, nullptr)) < 0) return r;
    int pv = first_stream_of(part, AVMEDIA_TYPE_VIDEO);
    if (pv < 0) return AVERROR_STREAM_NOT_FOUND;
    if ((r = avformat_alloc_output_context2(&out, nullptr, "mp4", output.c_str())) < 0) return r;
    AVStream* ov = avformat_new_stream(out, nullptr);
    if (ov == nullptr) return AVERROR(ENOMEM);
    if ((r = avcodec_parameters_copy(ov->codecpar, part->streams[pv]->codecpar)) < 0) return r;
    // A zero tag lets the MP4 muxer choose its own. A tag carried over from another container may
    // be rejected when the header is written.
    ov->codecpar->codec_tag = 0;
    ov->time_base = part->streams[pv]->time_base;
    internal::ffmpeg_close_input(&part);

    if ((r = internal::ffmpeg_open_input(&src, source.c_str())) < 0) return r;
    if ((r = avformat_find_stream_info(src, nullptr)) < 0) return r;
    int sa = first_stream_of(src, AVMEDIA_TYPE_AUDIO);
    internal::log_native_event(op, fmt::format("source audio_idx={} require_audio={}", sa, sa >= 0 ? 1 : 0));
    int oa = -1;
    if (sa >= 0) {
      AVStream* s = avformat_new_stream(out, nullptr);
      if (s == nullptr) return AVERROR(ENOMEM);
      if ((r = avcodec_parameters_copy(s->codecpar, src->streams[sa]->codecpar)) < 0) return r;
      s->codecpar->codec_tag = 0;
      s->time_base = src->streams[sa]->time_base;
      oa = s->index;
      // AAC may arrive with ADTS headers, while MP4 expects raw frames plus a separate
      // configuration record; this filter converts between them. If it cannot be set up, it is
      // freed and audio packets are copied unchanged.
      if (src->streams[sa]->codecpar->codec_id == AV_CODEC_ID_AAC) {
        const AVBitStreamFilter* f = av_bsf_get_by_name("aac_adtstoasc");
        bool ok = f != nullptr && av_bsf_alloc(f, &bsf) >= 0 &&
                  avcodec_parameters_copy(bsf->par_in, src->streams[sa]->codecpar) >= 0 &&
                  avcodec_parameters_copy(bsf->par_out, s->codecpar) >= 0 &&
                  (bsf->time_base_in = src->streams[sa]->time_base, av_bsf_init(bsf) >= 0);
        if (!ok) av_bsf_free(&bsf);
      }
      // Audio is copied from the start of the source. If the container cannot seek as a whole, the
      // seek is tried on the audio stream itself.
      if (av_seek_frame(src, -1, 0, AVSEEK_FLAG_BACKWARD) < 0) av_seek_frame(src, sa, 0, AVSEEK_FLAG_BACKWARD);
    }
    if (!(out->oformat->flags & AVFMT_NOFILE)) {
      if ((r = internal::ffmpeg_open_output(out, output.c_str(), false)) < 0) return r;
      file_open = true;
    }
    if ((r = avformat_write_header(out, nullptr)) < 0) return r;
    // Read after the header is written, because the muxer is free to replace the stream time base
    // at that point.
    const AVRational otb = out->streams[0]->time_base;
    // Length of one output frame in output ticks. With a time base of 1/15360 and F = 30 this is
    // 512. The lower bound of 1 keeps the offsets moving even with a coarse time base.
    const int64_t D = std::max<int64_t>(1, av_rescale_q(1, AVRational{1, F}, otb));
    internal::report_progress(progress, user, 0.88, "muxing preview");
    internal::log_native_event(op, "interleaved start");
    MuxProgress mp{progress, user, duration, start - std::chrono::seconds(60)};

    size_t part_index = 0;
    int part_video = -1;
    int64_t offset = 0, part_written = 0;
    // A source without audio starts with its audio side done, so the loop then copies video only.
    bool video_done = false, audio_done = sa < 0, have_v = false, have_a = false, a_ready = false;
    // Called in the inner loops as well as the outer one, because skipping packets of other
    // streams can take many reads without writing anything.
    auto stop_check = [&]() -> int {
      if (is_cancelled(cancel)) {
        internal::set_last_native_error("mux preview cancelled");
        return -203;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        internal::set_last_native_error("mux preview timed out");
        return -202;
      }
      return 0;
    };
    // Prefers the worker's frame count to the number of packets copied, which is used only when
    // that count is not positive.
    auto part_frames = [&](size_t i) { return results[i].frames > 0 ? results[i].frames : part_written; };
    // Holds at most one packet from each side and writes the earlier one, then refills the side
    // that was emptied. It ends only when both sources are exhausted and no packet is waiting.
    while (!(video_done && audio_done && !have_v && !have_a)) {
      if ((r = stop_check()) != 0) return r;
      while (!have_v && !video_done) {
        if ((r = stop_check()) != 0) return r;
        if (part == nullptr) {
          if (part_index >= parts.size()) {
            video_done = true;
            break;
          }
          if ((r = internal::ffmpeg_open_input(&part, parts[part_index].c_str())) < 0) return r;
          if ((r = avformat_find_stream_info(part, nullptr)) < 0) return r;
          part_video = first_stream_of(part, AVMEDIA_TYPE_VIDEO);
          if (part_video < 0) return AVERROR_STREAM_NOT_FOUND;
          part_written = 0;
        }
        r = av_read_frame(part, vpkt);
        if (r < 0) {
          // The next part starts where this one's frame count ends, not at its last timestamp.
          // After a part of 2400 frames with 512 ticks each, the offset grows by 1228800, which is
          // 80 s at 1/15360.
          offset += part_frames(part_index) * D;
          internal::ffmpeg_close_input(&part);
          ++part_index;
          continue;
        }
        if (vpkt->stream_index != part_video) {
          av_packet_unref(vpkt);
          continue;
        }
        // Convert first, then add the offset, since the offset is kept in output ticks.
        av_packet_rescale_ts(vpkt, part->streams[part_video]->time_base, otb);
        if (vpkt->pts != AV_NOPTS_VALUE) vpkt->pts += offset;
        if (vpkt->dts != AV_NOPTS_VALUE) vpkt->dts += offset;
        vpkt->stream_index = 0;
        // Singles out the final video packet of the last part and clears its duration. With 300
        // frames in that part, this is the packet read when 299 have already been written.
        if (part_index + 1 == parts.size() && results[part_index].frames >= 1 &&
            part_written + 1 >= results[part_index].frames)
          vpkt->duration = 0;
        have_v = true;
      }
      while (!have_a && !audio_done) {
        if ((r = stop_check()) != 0) return r;
        // One input packet may give several filtered ones, so the filter is asked for pending
        // output before more is read from the source.
        if (bsf != nullptr && av_bsf_receive_packet(bsf, apkt) >= 0) {
          have_a = true;
          break;
        }
        r = av_read_frame(src, tmp);
        if (r < 0) {
          if (bsf != nullptr) {
            // A null packet tells the filter that the input has ended, so output it still holds
            // can be collected before audio is marked done.
            av_bsf_send_packet(bsf, nullptr);
            if (av_bsf_receive_packet(bsf, apkt) >= 0) {
              have_a = true;
              break;
            }
          }
          audio_done = true;
          break;
        }
        if (tmp->stream_index != sa) {
          av_packet_unref(tmp);
          continue;
        }
        if (bsf != nullptr) {
          av_bsf_send_packet(bsf, tmp);
          continue;
        }
        av_packet_move_ref(apkt, tmp);
        have_a = true;
      }
      // A waiting audio packet can survive several rounds while earlier video is written. The flag
      // makes sure its timestamps are converted only once.
      if (have_a && !a_ready) {
        av_packet_rescale_ts(apkt, src->streams[sa]->time_base, out->streams[oa]->time_base);
        apkt->stream_index = oa;
        a_ready = true;
      }
      AVPacket* next = nullptr;
      if (have_v && have_a) {
        int64_t tv = packet_time_us(vpkt, otb);
        int64_t ta = packet_time_us(apkt, out->streams[oa]->time_base);
        // Audio goes first only when both times are known and video is strictly later; ties and
        // missing timestamps favour video.
        next = (tv != AV_NOPTS_VALUE && ta != AV_NOPTS_VALUE && tv > ta) ? apkt : vpkt;
      } else if (have_v) {
        next = vpkt;
      } else if (have_a) {
        next = apkt;
      } else {
        continue;
      }
      bool is_audio = next == apkt;
      // Has to be taken before the write, which consumes the packet's reference and leaves it
      // blank.
      int64_t t = packet_time_us(next, out->streams[next->stream_index]->time_base);
      if ((r = av_interleaved_write_frame(out, next)) < 0) return r;
      if (is_audio) {
        have_a = false;
        a_ready = false;
        ++audio_written;
      } else {
        have_v = false;
        ++part_written;
      }
      if (t != AV_NOPTS_VALUE) mp.step(static_cast<double>(t) / 1e6);
    }
    internal::ffmpeg_close_input(&part);
    // A source that has an audio stream must deliver at least one packet; otherwise the merge
    // fails instead of leaving a silent file.
    if (sa >= 0 && audio_written == 0) {
      internal::set_last_native_error("mux preview produced no audio packets");
      return -201;
    }
    if ((r = av_write_trailer(out)) < 0) return r;
    internal::log_native_event(op, "interleaved done");
    internal::report_progress(progress, user, 0.99, "muxing preview");
    return 0;
  };
  int rc = 0;
  try {
    rc = merge();
  } catch (const std::bad_alloc&) {
    // The attempt ends as out of memory; the contexts and the half-written output go first.
    cleanup();
    std::remove(output.c_str());
    throw;
  }
  cleanup();
  // The three codes let through already have a message of their own. Other negative codes are
  // recorded as text and folded into -201, so callers see a small, fixed set of merge errors.
  if (rc < 0 && rc != -201 && rc != -202 && rc != -203) {
    internal::set_last_native_error("mux preview failed: " + internal::ffmpeg_err_str(rc));
    rc = -201;
  }
  if (rc == 0) {
    internal::log_native_event(op, fmt::format("exit ok audio_packets={}", audio_written));
  } else {
    std::remove(output.c_str());
    internal::log_native_exit(op, rc);
  }
  return rc;
}

// Runs one complete attempt with a fixed number of segments. A result of -12 is the signal for the
// caller to try again with fewer; other codes are final.
int32_t parallel_attempt(const char* input, const char* output, int short_side, const std::string& state_dir,
                         int segments, bool hardware, const int32_t* cancel, MediaProgressFn progress, void* user,
                         double fps, double duration) {
  if (is_cancelled(cancel)) return internal::fail_native(-203, kParallel, "cancelled");
  const std::filesystem::path temp = std::filesystem::path(state_dir) / "parallel-transcode";
  if (!internal::create_directories_utf8(temp.c_str()))
    return internal::fail_native(-5, kParallel, "create temp dir failed");
  const int F = encoder_rate(fps);
  const auto total = static_cast<int64_t>(std::ceil(duration * F));
  // At least one frame per segment, so no planned range is empty even for a very short total.
  const int64_t planned = std::max<int64_t>(segments, total);
  internal::log_native_event(kParallel, fmt::format("enter duration={:.1f}s fps={:.2f} short={} hw={} segments={} frames={}",
                                                    duration, fps, short_side, hardware ? 1 : 0, segments, planned));
  std::vector<std::string> parts;
  std::vector<SegmentJob> jobs;
  int32_t result = 0;
  try {
    for (int i = 0; i < segments; ++i) {
      // Multiplying before dividing spreads the remainder and leaves no gaps. A 333.36 s input at
      // 30 fps gives 10001 frames, and 3 segments become [0,3333), [3333,6667) and [6667,10001).
      int64_t first = i * planned / segments;
      int64_t end = (i + 1) * planned / segments;
      if (first >= end) continue;
      std::string part = (temp / fmt::format("part_{:03d}.mp4", i)).string();
      // Clears a file of the same name left by an earlier attempt.
      std::remove(part.c_str());
      parts.push_back(part);
      jobs.push_back({input, part, fps, short_side, hardware, first, end, cancel});
    }
    // Wrapped in a lambda so that its early returns still reach the removal of the part files
    // below.
    result = [&]() -> int32_t {
      if (jobs.empty()) return internal::fail_native(-22, kParallel, "no segment jobs");
      internal::report_progress(progress, user, 0.03, "parallel transcoding");
      std::vector<SegmentResult> results(jobs.size());
      SharedProgress shared;
      shared.segments = static_cast<int>(jobs.size());
      shared.progress = progress;
      shared.user = user;
      std::vector<std::thread> threads;
      std::string start_failure;
      bool start_out_of_memory = false;
      for (size_t i = 0; i < jobs.size(); ++i) {
        try {
          // The vectors of jobs and results are complete by now and are not resized again, so the
          // references handed to the threads stay valid.
          threads.emplace_back(segment_worker, std::cref(jobs[i]), std::ref(results[i]), std::ref(shared));
        } catch (const std::system_error& e) {
          start_failure = e.what();
          break;
        } catch (const std::bad_alloc&) {
          // The threads already running use `results` and `shared`, and a joinable thread must not be
          // destroyed: join them before the attempt ends as out of memory.
          start_out_of_memory = true;
          break;
        }
      }
      // Also runs when a start failed part way. The workers use locals of this scope, so none of
      // the returns below may happen before this.
      for (auto& t : threads) t.join();
      if (start_out_of_memory) throw std::bad_alloc();
      // Reported as -12 like an allocation failure, because fewer segments need fewer threads and
      // the retry may succeed.
      if (!start_failure.empty()) return internal::fail_native(-12, kParallel, start_failure);
      if (!shared.callback_failure.empty())
        return internal::fail_native(AVERROR_EXTERNAL, "transcode_segment", shared.callback_failure);
      // Results are checked in segment order, so the reported failure is the one with the lowest
      // index, not the first in time.
      for (size_t i = 0; i < results.size(); ++i) {
        const SegmentResult& r = results[i];
        if (r.code < 0) {
          if (r.code == -203 || is_cancelled(cancel)) return internal::fail_native(-203, kParallel, "cancelled");
          return internal::fail_native(r.code, kParallel, fmt::format("segment {} failed rc={} frames={} err={}", i,
                                                                      r.code, r.frames,
                                                                      internal::ffmpeg_err_str(r.code)));
        }
        // A worker can end without an error and still have written nothing. Such a part would
        // leave a hole in the video, so the attempt fails.
        if (r.frames < 1) {
          if (is_cancelled(cancel)) return internal::fail_native(-203, kParallel, "cancelled");
          return internal::fail_native(
              -5, kParallel, fmt::format("segment {} failed rc={} frames={} err=empty output", i, r.code, r.frames));
        }
      }
      if (is_cancelled(cancel)) return internal::fail_native(-203, kParallel, "cancelled");
      internal::log_native_event(kParallel, "segments done, start mux");
      std::remove(output);
      return mux_parallel_output(output, input, parts, results, duration, fps, cancel, progress, user);
    }();
  } catch (const std::bad_alloc&) {
    std::error_code ec;
    std::filesystem::remove_all(temp, ec);
    return internal::fail_native(-12, kParallel, "allocation failed");
  }
  for (const auto& p : parts) std::remove(p.c_str());
  std::error_code ec;
  std::filesystem::remove(temp, ec);  // only when empty
  internal::log_native_exit(kParallel, result);
  return result;
}

}  // namespace

int merge_time_limit_seconds(double duration) {
  // Written as a negated comparison so that NaN also takes this branch.
  if (!(duration > 0)) return 180;
  // A quarter of the duration, kept between 3 and 30 minutes: 400 s gives 180, 3600 s gives 900
  // and 7200 s gives 1800.
  return static_cast<int>(std::lround(std::max(180.0, std::min(1800.0, duration * 0.25))));
}

// Takes the smaller of a processor limit and a memory limit, between 1 and 5 segments, and records
// the inputs so that the choice can be logged. A null decoder counts as no hardware decoding.
AdaptiveParallelDecision choose_parallelism(int width, int height, bool hw_requested, const HardwareDecoder* hw) {
  AdaptiveParallelDecision d;
  SystemResourceInfo sys = query_system_resources();
  d.logical_cpus = sys.logical_cpu_count;
  d.total_memory_bytes = sys.total_memory_bytes;
  d.available_memory_bytes = sys.available_memory_bytes;
  d.memory_known = sys.valid;
  d.hw_requested = hw_requested;
  // Leaves one processor free and allows two per worker: 8 processors give 7 / 2 = 3, and 12 or
  // more give 5. The early case for 2 or fewer also keeps the unsigned subtraction from wrapping
  // at 0.
  d.cpu_limit = sys.logical_cpu_count <= 2 ? 1 : static_cast<int>(std::min<uint32_t>(sys.logical_cpu_count - 1, 11) / 2);
  d.hw_active = hw != nullptr && hw->device != nullptr && hw->pix_fmt != -1;
  uint64_t frame_bytes = static_cast<uint64_t>(std::max(width, 1)) * static_cast<uint64_t>(std::max(height, 1)) * 24;
  // The fixed floor decides for common sizes: 3840x2160 comes to about 254 MiB, just below the
  // software floor of 256 MiB. At 7680x4320 the frame term takes over with about 823 MiB.
  d.worker_budget_bytes = std::max<uint64_t>(d.hw_active ? 402653184ULL : 268435456ULL, frame_bytes + 67108864ULL);
  if (sys.valid) {
    // Keeps back a fifth of the memory, but at least 1 GiB. With 4 GiB in total and 2 GiB
    // available, 1 GiB is usable, which allows 4 software workers at 256 MiB each.
    d.reserve_bytes = std::max<uint64_t>(sys.total_memory_bytes / 5, 1073741824ULL);
    uint64_t usable = sys.available_memory_bytes > d.reserve_bytes ? sys.available_memory_bytes - d.reserve_bytes : 0;
    d.memory_limit =
        usable < d.worker_budget_bytes ? 1 : static_cast<int>(std::clamp<uint64_t>(usable / d.worker_budget_bytes, 1, 5));
  }
  d.segments = std::min(d.cpu_limit, d.memory_limit);
  if (d.hw_active) {
    d.gpu_memory = query_d3d11_gpu_memory(nullptr);
    if (d.gpu_memory.valid &&
        d.gpu_memory.budget_bytes - d.gpu_memory.usage_bytes < std::max<uint64_t>(frame_bytes, 268435456ULL)) {
      d.gpu_guard = true;
      d.segments = 1;
      return d;
    }
  }
  d.segments = std::clamp(d.segments, 1, 5);
  return d;
}

void log_parallel_decision(double duration, const AdaptiveParallelDecision& d) {
  const bool gpu_known = d.gpu_memory.valid;
  uint64_t headroom = gpu_known ? (d.gpu_memory.budget_bytes - d.gpu_memory.usage_bytes) / 1048576 : 0;
  internal::log_native_event(
      kParallel,
      fmt::format("resource decision duration_sec={:.1f} threshold_sec=300 segments={} workers={} logical_cpus={} "
                  "total_mb={} available_mb={} reserve_mb={} worker_budget_mb={} cpu_limit={} memory_limit={} "
                  "memory_known={} hw_requested={} hw_active={} gpu_budget_known={} gpu_headroom_mb={} gpu_guard={}",
                  duration, d.segments, d.segments, d.logical_cpus, d.total_memory_bytes / 1048576,
                  d.available_memory_bytes / 1048576, d.reserve_bytes / 1048576, d.worker_budget_bytes / 1048576,
                  d.cpu_limit, d.memory_limit, d.memory_known ? 1 : 0, d.hw_requested ? 1 : 0, d.hw_active ? 1 : 0,
                  gpu_known ? 1 : 0, headroom, d.gpu_guard ? 1 : 0));
}

int32_t transcode_parallel_adaptive(const char* input, const char* output, int short_side, const char* state_dir,
                                    int segments, bool hardware, const int32_t* cancel, MediaProgressFn progress,
                                    void* user, double fps, double duration) {
  // Retries halve the count while it is above 3. Starting from 5, the attempts use 5 and then 2
  // segments; if that also runs out of memory, -12 goes back to the caller. Starting from 3 there
  // is a single attempt.
  segments = std::min(segments, 5);
  for (;;) {
    // Inputs of 300 s or less are rejected here, so the caller has to choose another path for
    // them. The negated test on fps also rejects NaN.
    if (state_dir == nullptr || *state_dir == '\0' || !(fps > 0) || duration <= 300)
      return internal::fail_native(-22, kParallel, "invalid args for parallel path");
    int32_t rc = parallel_attempt(input, output, short_side, state_dir, segments, hardware, cancel, progress, user, fps,
                                  duration);
    if (rc != -12) return rc;
    int next = segments > 3 ? segments / 2 : 1;
    internal::log_native_event(kParallel, fmt::format("retry after ENOMEM previous_segments={} next_segments={}",
                                                      segments, next));
    if (segments <= 3) return -12;
    internal::report_progress(progress, user, 0.03, "Retrying with fewer transcode workers");
    segments /= 2;
  }
}

}  // namespace maltorin
