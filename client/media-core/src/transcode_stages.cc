/*
 * Provides the building blocks for a transcode: opening a decoder, scaling, H.264 encoding, MP4
 * writing and audio copying. The opened decoder supplies the size and format for the scale graph,
 * and the graph's final size goes into the encoder. Extra output streams have to be added before
 * the header is written, and frames can only follow after it. The encoder is flushed once after
 * the last frame, and the trailer is left to the caller. Failures come back as negative codes, and
 * state lives in the objects passed in.
 */
#include "transcode_stages.h"

#include <cmath>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/bsf.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "internal.h"

namespace maltorin::stages {

namespace {

// The decoder calls this with the formats it can produce. It picks the hardware format recorded
// when the device was attached, or the first entry when that one is not offered. The opaque
// pointer refers to the caller's HardwareDecoder, which must therefore outlive the context.
enum AVPixelFormat select_hw_format(AVCodecContext* ctx, const enum AVPixelFormat* list) {
  auto* hw = static_cast<HardwareDecoder*>(ctx->opaque);
  if (list == nullptr || *list == AV_PIX_FMT_NONE) return AV_PIX_FMT_NONE;
  if (hw == nullptr) return *list;
  for (const AVPixelFormat* p = list; *p != AV_PIX_FMT_NONE; ++p)
    if (*p == hw->pix_fmt) return *p;
  return *list;
}

// Hands out the context only on success; on failure it frees its own and leaves the output pointer
// untouched. The thread settings have to be in place before the codec is opened.
int alloc_configured(AVCodecContext** out, const AVCodec* codec, const AVCodecParameters* par, int threads) {
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  if (ctx == nullptr) return AVERROR(ENOMEM);
  int rc = avcodec_parameters_to_context(ctx, par);
  if (rc < 0) {
    avcodec_free_context(&ctx);
    return rc;
  }
  ctx->thread_count = threads;
  ctx->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  ctx->flags2 |= AV_CODEC_FLAG2_FAST;
  *out = ctx;
  return 0;
}

// FFmpeg marks an unknown ratio with a zero, as in 0/1, so both terms must be positive.
bool valid(AVRational r) { return r.num >= 1 && r.den >= 1; }

}  // namespace

// Hardware decoding is only ever the platform's VideoToolbox device; where FFmpeg offers none, the
// walk finds nothing and the decoder stays in software.
bool attach_hardware_device(AVCodecContext* ctx, const AVCodec* codec, HardwareDecoder* hw, const char* event) {
  // The codec lists its hardware configurations by index and returns null after the last one. A
  // device that cannot be created is skipped and the walk goes on.
  for (int i = 0;; ++i) {
    const AVCodecHWConfig* config = avcodec_get_hw_config(codec, i);
    if (config == nullptr) return false;
    if (!(config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) ||
        config->device_type != AV_HWDEVICE_TYPE_VIDEOTOOLBOX)
      continue;
    AVBufferRef* device = nullptr;
    if (av_hwdevice_ctx_create(&device, config->device_type, nullptr, nullptr, 0) < 0) continue;
    hw->device = device;
    hw->pix_fmt = config->pix_fmt;
    // The context gets a second reference. The caller's structure keeps the first one and has to
    // release it separately.
    ctx->hw_device_ctx = av_buffer_ref(device);
    ctx->opaque = hw;
    ctx->get_format = select_hw_format;
    internal::log_native_event(event, av_hwdevice_get_type_name(config->device_type));
    return true;
  }
}

// The caller has to free the context even on failure, because a failed open can leave it
// allocated. Without hardware, or with a null hardware structure, this is a plain software open.
int open_decoder_context(AVCodecContext** out, const AVCodec* codec, const AVCodecParameters* par, int threads,
                         bool hardware, HardwareDecoder* hw) {
  if (par == nullptr) return AVERROR(EINVAL);
  int rc = alloc_configured(out, codec, par, threads);
  if (rc < 0) return rc;
  bool hw_set = hardware && hw != nullptr && attach_hardware_device(*out, codec, hw, "transcode_hw_decode");
  rc = avcodec_open2(*out, codec, nullptr);
  // A failed hardware open is retried with a fresh context, which carries neither the device nor
  // the format callback. Dropping the device and setting the format to -1 tells later readers that
  // hardware is not in use.
  if (rc < 0 && hw_set) {
    avcodec_free_context(out);
    av_buffer_unref(&hw->device);
    hw->pix_fmt = -1;
    rc = alloc_configured(out, codec, par, threads);
    if (rc < 0) return rc;
    internal::log_native_event("transcode_hw_decode", "fallback to software");
    rc = avcodec_open2(*out, codec, nullptr);
  }
  return rc;
}

// Leaves software frames alone. A hardware frame is downloaded into the scratch frame and then
// moved back, so on success the caller goes on with the same frame variable and an empty scratch.
int ensure_software_frame(AVFrame* frame, AVFrame* scratch) {
  if (frame == nullptr || scratch == nullptr) return AVERROR(EINVAL);
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
  if (d == nullptr || !(d->flags & AV_PIX_FMT_FLAG_HWACCEL)) return 0;
  int rc = av_hwframe_transfer_data(scratch, frame, 0);
  if (rc >= 0) {
    // The download copies only picture data. Without this step the timestamps would be lost, and
    // frame selection depends on them.
    rc = av_frame_copy_props(scratch, frame);
    if (rc < 0) av_frame_unref(scratch);
  }
  if (rc < 0) return rc;
  // Moving a reference overwrites its target without releasing it, so the hardware surface has to
  // be dropped first.
  av_frame_unref(frame);
  av_frame_move_ref(frame, scratch);
  return 0;
}

// Tries the stream's time base, then the inverse of each known frame rate, then the decoder's own
// time base. A rate of 25/1 becomes 1/25, which is also the last resort.
AVRational resolve_time_base(AVFormatContext* in, int vs, const AVCodecContext* dec) {
  const AVStream* s = in->streams[vs];
  if (valid(s->time_base)) return s->time_base;
  if (valid(s->avg_frame_rate)) return av_inv_q(s->avg_frame_rate);
  if (valid(s->r_frame_rate)) return av_inv_q(s->r_frame_rate);
  if (valid(dec->framerate)) return av_inv_q(dec->framerate);
  if (valid(dec->time_base)) return dec->time_base;
  return AVRational{1, 25};
}

// Prefers the container's value in microseconds, then the stream's duration, then frame count over
// frame rate: 7500 frames at 25 fps give 300 s. A result of 0 means unknown.
double estimate_duration_sec(int64_t container_us, const AVStream* vs) {
  if (container_us > 0) return static_cast<double>(container_us) / 1000000.0;
  if (vs->duration > 0 && vs->time_base.num > 0 && vs->time_base.den > 0)
    return static_cast<double>(vs->duration) * av_q2d(vs->time_base);
  if (vs->nb_frames > 0 && vs->avg_frame_rate.num > 0 && vs->avg_frame_rate.den > 0)
    return static_cast<double>(vs->nb_frames) * av_q2d(av_inv_q(vs->avg_frame_rate));
  return 0;
}

const AVCodec* find_h264_encoder() {
  if (const AVCodec* c = avcodec_find_encoder_by_name("libx264")) return c;
  if (const AVCodec* c = avcodec_find_encoder_by_name("h264_mf")) return c;
  return avcodec_find_encoder(AV_CODEC_ID_H264);
}

// A frame without a timestamp counts as time 0.
double frame_time(const AVFrame* f, AVRational tb) {
  int64_t ts = f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
  if (ts == AV_NOPTS_VALUE) return 0;
  return static_cast<double>(ts) * av_q2d(tb);
}

// Rounds to a whole rate of at least 1: 29.97 becomes 30, 23.976 becomes 24 and 0.3 becomes 1.
int encoder_rate(double fps) { return std::max(1, static_cast<int>(std::lround(fps))); }

int build_scale_graph(ScaleGraph& g, const AVCodecContext* dec, AVRational tb, int short_side, int alloc_failure) {
  ScaleDimensions dims = compute_scale_dimensions(dec->width, dec->height, short_side);
  g.width = dims.width;
  g.height = dims.height;
  // Fixes the short side and lets -2 derive the other from the aspect ratio, rounded to an even
  // number as 4:2:0 video needs. In the landscape form, 1920x1080 with a short side of 480 becomes
  // 854x480.
  std::string expr = dims.portrait ? fmt::format("scale={}:-2:flags=fast_bilinear", short_side)
                                   : fmt::format("scale=-2:{}:flags=fast_bilinear", short_side);
  g.graph = avfilter_graph_alloc();
  if (g.graph == nullptr) return alloc_failure;
  AVRational sar = valid(dec->sample_aspect_ratio) ? dec->sample_aspect_ratio : AVRational{1, 1};
  std::string args = fmt::format("video_size={}x{}:pix_fmt={}:time_base={}/{}:pixel_aspect={}/{}", dec->width,
                                 dec->height, static_cast<int>(dec->pix_fmt), tb.num, tb.den, sar.num, sar.den);
  int rc = avfilter_graph_create_filter(&g.src, avfilter_get_by_name("buffer"), "in", args.c_str(), nullptr, g.graph);
  if (rc < 0) return rc;
  rc = avfilter_graph_create_filter(&g.sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr, g.graph);
  if (rc < 0) return rc;
  AVFilterInOut* outputs = avfilter_inout_alloc();
  AVFilterInOut* inputs = avfilter_inout_alloc();
  if (outputs == nullptr || inputs == nullptr) {
    avfilter_inout_free(&outputs);
    avfilter_inout_free(&inputs);
    return AVERROR(ENOMEM);
  }
  // The names look swapped because they are seen from the existing filters: the source's output
  // feeds the parsed chain's input, and the sink takes the chain's output.
  outputs->name = av_strdup("in");
  outputs->filter_ctx = g.src;
  outputs->pad_idx = 0;
  inputs->name = av_strdup("out");
  inputs->filter_ctx = g.sink;
  inputs->pad_idx = 0;
  rc = avfilter_graph_parse_ptr(g.graph, expr.c_str(), &inputs, &outputs, nullptr);
  // The parser updates both lists, so they are freed afterwards whether it succeeded or not.
  avfilter_inout_free(&outputs);
  avfilter_inout_free(&inputs);
  if (rc < 0) return rc;
  rc = avfilter_graph_config(g.graph, nullptr);
  if (rc < 0) return rc;
  // The scaler decides the odd side (-2); the encoder takes what it really delivers.
  g.width = av_buffersink_get_w(g.sink);
  g.height = av_buffersink_get_h(g.sink);
  return 0;
}

EncodedOutput::~EncodedOutput() {
  avcodec_free_context(&enc);
  // Closes the file before freeing the context that holds its handle. No trailer is written here;
  // that must have happened earlier on the success path.
  if (out != nullptr) {
    if (file_open) internal::ffmpeg_close_output(out);
    avformat_free_context(out);
  }
}

int create_encoded_output(EncodedOutput& o, const char* path, int width, int height, int rate, int missing_encoder) {
  const AVCodec* codec = find_h264_encoder();
  if (codec == nullptr) return missing_encoder;
  int rc = avformat_alloc_output_context2(&o.out, nullptr, "mp4", path);
  if (rc < 0 || o.out == nullptr) return rc < 0 ? rc : AVERROR(ENOMEM);
  AVStream* vs = avformat_new_stream(o.out, nullptr);
  if (vs == nullptr) return AVERROR(ENOMEM);
  o.enc = avcodec_alloc_context3(codec);
  if (o.enc == nullptr) return AVERROR(ENOMEM);
  o.enc->width = width;
  o.enc->height = height;
  // With one tick per frame, the pts given to the encoder is simply the frame number.
  o.enc->time_base = AVRational{1, rate};
  o.enc->framerate = AVRational{rate, 1};
  o.enc->pix_fmt = AV_PIX_FMT_YUV420P;
  // At most one second between keyframes, which also sets the longest fragment when the output is
  // fragmented.
  o.enc->gop_size = rate;
  // MP4 keeps the H.264 parameter sets in its header, not in each keyframe. The flag only works if
  // it is set before the encoder is opened.
  if (o.out->oformat->flags & AVFMT_GLOBALHEADER) o.enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  AVDictionary* opts = nullptr;
  if (std::string(codec->name) == "libx264") {
    av_dict_set(&opts, "preset", "ultrafast", 0);
    av_dict_set(&opts, "threads", "2", 0);
    av_dict_set(&opts, "crf", "28", 0);
    av_dict_set(&opts, "maxrate", "800k", 0);
    av_dict_set(&opts, "bufsize", "1600k", 0);
  } else {
    o.enc->bit_rate = 800000;
    o.enc->rc_max_rate = 800000;
    o.enc->rc_buffer_size = 1600000;
  }
  rc = avcodec_open2(o.enc, codec, &opts);
  av_dict_free(&opts);
  if (rc < 0) return rc;
  // Must follow the open, because the encoder creates its header data there and the muxer needs
  // it.
  rc = avcodec_parameters_from_context(vs->codecpar, o.enc);
  if (rc < 0) return rc;
  vs->time_base = o.enc->time_base;
  return 0;
}

int open_and_write_header(EncodedOutput& o, const char* path, bool plain) {
  if (!(o.out->oformat->flags & AVFMT_NOFILE)) {
    int rc = internal::ffmpeg_open_output(o.out, path, false);
    if (rc < 0) return rc;
    // Set only once the file is really open, as the destructor relies on it to decide whether to
    // close.
    o.file_open = true;
  }
  AVDictionary* opts = nullptr;
  // Writes an index without samples up front and starts a fragment at each keyframe, so the file
  // does not depend on an index built at the end. The plain form leaves the muxer's defaults.
  if (!plain) av_dict_set(&opts, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
  int rc = avformat_write_header(o.out, &opts);
  av_dict_free(&opts);
  return rc;
}

// Returns the new stream's index, so zero or more is success. Call it before the header is
// written.
int add_audio_output_stream(AVFormatContext* in, int audio_index, AVFormatContext* out) {
  AVStream* s = avformat_new_stream(out, nullptr);
  if (s == nullptr) return AVERROR(ENOMEM);
  int rc = avcodec_parameters_copy(s->codecpar, in->streams[audio_index]->codecpar);
  if (rc < 0) return rc;
  s->codecpar->codec_tag = 0;
  s->time_base = in->streams[audio_index]->time_base;
  return s->index;
}

namespace {

// Writes out what the encoder has ready. EAGAIN means it wants more input and EOF that it is fully
// flushed, so both count as success. Video is assumed to be stream 0 of the output.
int drain_packets(AVCodecContext* enc, AVFormatContext* out) {
  AVPacket* pkt = av_packet_alloc();
  if (pkt == nullptr) return AVERROR(ENOMEM);
  int rc = 0;
  for (;;) {
    rc = avcodec_receive_packet(enc, pkt);
    if (rc < 0) break;
    // The muxer may have changed the stream's time base: from 1/30 to 1/15360, pts 2 becomes 1024.
    av_packet_rescale_ts(pkt, enc->time_base, out->streams[0]->time_base);
    pkt->stream_index = 0;
    rc = av_interleaved_write_frame(out, pkt);
    av_packet_unref(pkt);
    if (rc < 0) break;
  }
  av_packet_free(&pkt);
  return (rc == AVERROR_EOF || rc == AVERROR(EAGAIN)) ? 0 : rc;
}

}  // namespace

int scale_and_encode_frame(ScaleGraph& g, AVFrame* decoded, AVFrame* filtered, AVCodecContext* enc,
                           AVFormatContext* out, int64_t pts) {
  // With flags 0 the filter takes over the frame's reference, so the caller's frame is empty after
  // a successful call.
  int rc = av_buffersrc_add_frame_flags(g.src, decoded, 0);
  if (rc < 0) return rc;
  rc = av_buffersink_get_frame(g.sink, filtered);
  if (rc < 0) return rc;
  // Replaces the source time with the output frame number, which has to increase from call to
  // call.
  filtered->pts = pts;
  // Clears the picture type inherited from the source, which the encoder could otherwise take as a
  // request for that type.
  filtered->pict_type = AV_PICTURE_TYPE_NONE;
  rc = avcodec_send_frame(enc, filtered);
  av_frame_unref(filtered);
  if (rc < 0) return rc;
  return drain_packets(enc, out);
}

int flush_encoder(AVCodecContext* enc, AVFormatContext* out) {
  // A null frame switches the encoder to draining, after which it accepts no more input. EOF here
  // means it was already draining, and that is tolerated.
  int rc = avcodec_send_frame(enc, nullptr);
  if (rc < 0 && rc != AVERROR_EOF) return rc;
  return drain_packets(enc, out);
}

// Copies the audio packets without encoding them again. Both streams must exist and the output
// header must be written before the call.
int copy_audio_stream(AVFormatContext* in, int in_audio, AVFormatContext* out, int out_audio) {
  AVStream* is = in->streams[in_audio];
  AVStream* os = out->streams[out_audio];
  AVBSFContext* bsf = nullptr;
  if (is->codecpar->codec_id == AV_CODEC_ID_AAC) {
    const AVBitStreamFilter* f = av_bsf_get_by_name("aac_adtstoasc");
    bool ok = f != nullptr && av_bsf_alloc(f, &bsf) >= 0 &&
              avcodec_parameters_copy(bsf->par_in, is->codecpar) >= 0 &&
              avcodec_parameters_copy(bsf->par_out, os->codecpar) >= 0 && (bsf->time_base_in = is->time_base, true) &&
              av_bsf_init(bsf) >= 0;
    if (!ok) av_bsf_free(&bsf);
  }
  // Rewinds, since an earlier pass over the video may have left the input at its end.
  if (av_seek_frame(in, -1, 0, AVSEEK_FLAG_BACKWARD) < 0) av_seek_frame(in, in_audio, 0, AVSEEK_FLAG_BACKWARD);
  AVPacket* pkt = av_packet_alloc();
  if (pkt == nullptr) {
    av_bsf_free(&bsf);
    return AVERROR(ENOMEM);
  }
  int64_t written = 0;
  int rc = 0;
  auto write = [&](AVPacket* p) {
    av_packet_rescale_ts(p, is->time_base, os->time_base);
    p->stream_index = out_audio;
    int w = av_interleaved_write_frame(out, p);
    if (w >= 0) ++written;
    return w;
  };
  for (;;) {
    rc = av_read_frame(in, pkt);
    if (rc < 0) break;
    if (pkt->stream_index != in_audio) {
      av_packet_unref(pkt);
      continue;
    }
    if (bsf == nullptr) {
      rc = write(pkt);
      av_packet_unref(pkt);
      if (rc < 0) break;
      continue;
    }
    rc = av_bsf_send_packet(bsf, pkt);
    if (rc < 0) break;
    while ((rc = av_bsf_receive_packet(bsf, pkt)) >= 0) {
      rc = write(pkt);
      av_packet_unref(pkt);
      if (rc < 0) break;
    }
    // EAGAIN from the filter only means that it wants the next packet.
    if (rc < 0 && rc != AVERROR(EAGAIN) && rc != AVERROR_EOF) break;
    rc = 0;
  }
  av_packet_free(&pkt);
  av_bsf_free(&bsf);
  // Reaching the end counts as success only if something was written; AVERROR_EOF tells the caller
  // that no audio was copied.
  if (rc == AVERROR_EOF) return written > 0 ? 0 : AVERROR_EOF;
  return rc;
}

// Returns the lowest matching index, or -1 when there is none. Later streams of the same type are
// ignored.
int first_stream_of(const AVFormatContext* in, AVMediaType type) {
  for (unsigned i = 0; i < in->nb_streams; ++i)
    if (in->streams[i]->codecpar->codec_type == type) return static_cast<int>(i);
  return -1;
}

}  // namespace maltorin::stages
