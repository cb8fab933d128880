// Highlight clips (a stream copy of a time range, shifted to start at 0) and JPEG thumbnails.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "internal.h"
#include "operations.h"
#include "thumbnail_resources.h"

namespace maltorin {

namespace {

// avformat_free_context does not close the file behind pb, so that comes first; formats with
// AVFMT_NOFILE have none to close. The pointer is set to null, which makes a repeated call
// harmless.
void close_output(AVFormatContext*& ctx) {
  if (ctx == nullptr) return;
  if (!(ctx->oformat->flags & AVFMT_NOFILE) && ctx->pb != nullptr) internal::ffmpeg_close_output(ctx);
  avformat_free_context(ctx);
  ctx = nullptr;
}

std::string ffmpeg_error(int code) { return internal::ffmpeg_err_str(code); }

}  // namespace

// Copies the packets of the range without decoding them, so quality is untouched and cuts fall
// between packets. After the inputs are opened, failures go through fail or release, which free
// whatever exists by then.
int32_t export_highlight_clip(const char* input_path, const char* output_path, double start, double end) {
  constexpr const char* op = "export_highlight_clip";
  if (input_path == nullptr || output_path == nullptr) return internal::fail_native(-1, op, "missing paths");
  if (!std::isfinite(start) || !std::isfinite(end) || !(end > start))
    return internal::fail_native(-7, op, "invalid time range");
  if (!internal::path_exists_utf8(input_path)) return internal::fail_native(-2, op, "input not found");
  internal::log_native_event(op, fmt::format("enter start={:.3f} end={:.3f} in={} out={}", start, end, input_path,
                                             output_path));

  AVFormatContext* in = nullptr;
  AVFormatContext* out = nullptr;
  AVPacket* pkt = nullptr;
  // Works at any stage, since the pointers start as null and are filled in one by one.
  auto release = [&] {
    av_packet_free(&pkt);
    close_output(out);
    internal::ffmpeg_close_input(&in);
  };
  auto fail = [&](int32_t code, const char* text) {
    release();
    return internal::fail_native(code, op, text);
  };
  if (internal::ffmpeg_open_input(&in, input_path) < 0) return fail(-3, "open input failed");
  if (avformat_find_stream_info(in, nullptr) < 0) return fail(-3, "find_stream_info failed");
  if (avformat_alloc_output_context2(&out, nullptr, nullptr, output_path) < 0 || out == nullptr)
    return fail(-5, "alloc output failed");

  // Maps input stream numbers to output ones, with -1 for streams that are not copied. Cover art
  // counts as a video stream in FFmpeg, so its disposition is what keeps it out.
  std::vector<int> map(in->nb_streams, -1);
  int copied = 0;
  for (unsigned i = 0; i < in->nb_streams; ++i) {
    AVStream* s = in->streams[i];
    auto type = s->codecpar->codec_type;
    if ((type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO) || (s->disposition & AV_DISPOSITION_ATTACHED_PIC))
      continue;
    AVStream* o = avformat_new_stream(out, nullptr);
    if (o == nullptr) return fail(-5, "new stream failed");
    if (avcodec_parameters_copy(o->codecpar, s->codecpar) < 0) return fail(-5, "copy codecpar failed");
    // The tag belongs to the source container and may be refused by another one; 0 lets the muxer
    // choose its own.
    o->codecpar->codec_tag = 0;
    // Only a wish: avformat_write_header may pick another time base. That is why the packets below
    // are rescaled to os->time_base as it stands after the header.
    o->time_base = s->time_base;
    map[i] = o->index;
    ++copied;
  }
  if (copied == 0) return fail(-4, "no exportable streams");
  if (!(out->oformat->flags & AVFMT_NOFILE) && internal::ffmpeg_open_output(out, output_path, false) < 0)
    return fail(-5, "open output failed");
  if (avformat_write_header(out, nullptr) < 0) return fail(-6, "write_header failed");

  const auto start_us = static_cast<int64_t>(std::llround(start * 1e6));
  const auto end_us = static_cast<int64_t>(std::llround(end * 1e6));
  // The result is not checked, because the time test in the loop drops early packets wherever
  // reading starts.
  av_seek_frame(in, -1, start_us, AVSEEK_FLAG_BACKWARD);
  avformat_flush(in);
  pkt = av_packet_alloc();
  if (pkt == nullptr) return fail(-5, "packet alloc failed");
  int64_t written = 0;
  const AVRational us{1, 1000000};
  while (av_read_frame(in, pkt) >= 0) {
    int si = pkt->stream_index;
    // Some formats add streams while being read, so an index can lie beyond the map built above.
    if (si < 0 || si >= static_cast<int>(map.size()) || map[si] < 0) {
      av_packet_unref(pkt);
      continue;
    }
    int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
    if (ts == AV_NOPTS_VALUE) {
      av_packet_unref(pkt);
      continue;
    }
    AVStream* is = in->streams[si];
    AVStream* os = out->streams[map[si]];
    int64_t t_us = av_rescale_q(ts, is->time_base, us);
    // Packets up to 50 ms before the start are kept. With start 10 s, one at 9.96 s stays and one
    // at 9.90 s is dropped.
    if (t_us + 50000 < start_us) {
      av_packet_unref(pkt);
      continue;
    }
    // The first copied-stream packet past the end stops the whole copy, whichever stream it
    // belongs to.
    if (t_us > end_us) {
      av_packet_unref(pkt);
      break;
    }
    av_packet_rescale_ts(pkt, is->time_base, os->time_base);
    // The shift is worked out in the output time base because the packet was rescaled just before.
    // With start 10 s, a packet at 12.5 s moves to 2.5 s, and one at 9.96 s is held at 0 instead
    // of turning negative.
    int64_t shift = av_rescale_q(start_us, us, os->time_base);
    if (pkt->pts != AV_NOPTS_VALUE) pkt->pts = std::max<int64_t>(0, pkt->pts - shift);
    if (pkt->dts != AV_NOPTS_VALUE) pkt->dts = std::max<int64_t>(0, pkt->dts - shift);
    pkt->stream_index = map[si];
    // The byte position refers to the source file and means nothing in the output.
    pkt->pos = -1;
    // On success this call takes over the packet's data and leaves pkt blank for the next read, so
    // no unref follows.
    if (av_interleaved_write_frame(out, pkt) < 0) {
      av_packet_unref(pkt);
      release();
      std::remove(output_path);
      return internal::fail_native(-9, op, "write_frame failed");
    }
    ++written;
  }
  // The trailer needs the output still open, so it comes before release. It is written even when
  // no packet was copied; that file is then removed.
  av_write_trailer(out);
  release();
  if (written > 0) {
    internal::log_native_event(op, "exit ok");
    return 0;
  }
  std::remove(output_path);
  return internal::fail_native(-8, op, "no packets written");
}

namespace {

// The YUVJ formats carry full range in the format itself, so such a frame counts as full range
// whatever its color_range says.
bool is_full_range_yuv(int fmt) {
  switch (fmt) {
    case AV_PIX_FMT_YUVJ420P: case AV_PIX_FMT_YUVJ422P: case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_YUVJ440P: case AV_PIX_FMT_YUVJ411P:
      return true;
    default:
      return false;
  }
}

// Gives the same plane layout without the range in its name. write_jpeg passes the range to the
// scaler separately; other formats come back unchanged.
AVPixelFormat limited_equivalent(AVPixelFormat fmt) {
  switch (fmt) {
    case AV_PIX_FMT_YUVJ420P: return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P: return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P: return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P: return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ411P: return AV_PIX_FMT_YUV411P;
    default: return fmt;
  }
}

// Prefers YUV420P, then YUVJ420P, then the encoder's first choice. An encoder that lists no
// formats gets YUV420P.
AVPixelFormat jpeg_pixel_format(const AVCodec* enc) {
  const AVPixelFormat* list = enc->pix_fmts;
  if (list == nullptr || *list == AV_PIX_FMT_NONE) return AV_PIX_FMT_YUV420P;
  for (const AVPixelFormat* p = list; *p != AV_PIX_FMT_NONE; ++p)
    if (*p == AV_PIX_FMT_YUV420P) return *p;
  for (const AVPixelFormat* p = list; *p != AV_PIX_FMT_NONE; ++p)
    if (*p == AV_PIX_FMT_YUVJ420P) return *p;
  return *list;
}

// Scales, encodes and writes one picture; 0, -8 (encoding) or -9 (file). Despite its name,
// max_height limits the longer side: at 480, 1920x1080 becomes 480x270 and 1080x1920 becomes
// 270x480. Smaller sources are not enlarged, and 0 or less keeps the source size.
int32_t write_jpeg(const AVFrame* src, int32_t max_height, const char* output_path) {
  constexpr const char* op = "extract_thumbnail";
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  if (codec == nullptr) return internal::fail_native(-8, op, "MJPEG encoder unavailable");
  int w = std::max(src->width, 2), h = std::max(src->height, 2);
  if (max_height > 0) {
    double limit = std::clamp(max_height, 160, 1920);
    double scale = std::min(limit / std::max(src->width, src->height), 1.0);
    w = std::max(2, static_cast<int>(std::lround(src->width * scale)));
    h = std::max(2, static_cast<int>(std::lround(src->height * scale)));
  }
  // The chroma planes of 4:2:0 have half the width and height, so both sides are made even.
  w &= ~1;
  h &= ~1;
  PictureEncoder j;
  j.enc = avcodec_alloc_context3(codec);
  if (j.enc == nullptr) return internal::fail_native(-8, op, "cannot allocate JPEG encoder");
  j.enc->width = w;
  j.enc->height = h;
  j.enc->pix_fmt = jpeg_pixel_format(codec);
  j.enc->time_base = AVRational{1, 25};
  j.enc->color_range = AVCOL_RANGE_JPEG;
  // Makes the encoder use a fixed quantizer, taken from the quality set on the frame below;
  // without the flag that value would not steer the quality.
  j.enc->flags |= AV_CODEC_FLAG_QSCALE;
  int rc = avcodec_open2(j.enc, codec, nullptr);
  if (rc < 0) return internal::fail_native(-8, op, "cannot open JPEG encoder: " + ffmpeg_error(rc));
  j.frame = av_frame_alloc();
  if (j.frame == nullptr) return internal::fail_native(-8, op, "cannot allocate thumbnail frame");
  j.frame->format = j.enc->pix_fmt;
  j.frame->width = w;
  j.frame->height = h;
  j.frame->color_range = AVCOL_RANGE_JPEG;
  j.frame->quality = 3 * FF_QP2LAMBDA;
  rc = av_frame_get_buffer(j.frame, 32);
  if (rc < 0) return internal::fail_native(-8, op, "cannot allocate thumbnail pixels: " + ffmpeg_error(rc));
  auto src_fmt = static_cast<AVPixelFormat>(src->format);
  bool full = src->color_range == AVCOL_RANGE_JPEG || is_full_range_yuv(src_fmt);
  j.sws = sws_getContext(src->width, src->height, limited_equivalent(src_fmt), w, h, j.enc->pix_fmt, SWS_BICUBIC,
                         nullptr, nullptr, nullptr);
  if (j.sws == nullptr) return internal::fail_native(-8, op, "cannot initialize thumbnail scaler");
  int* inv = nullptr;
  int* table = nullptr;
  int src_range = 0, dst_range = 0, brightness = 0, contrast = 0, saturation = 0;
  if (sws_getColorspaceDetails(j.sws, &inv, &src_range, &table, &dst_range, &brightness, &contrast, &saturation) >= 0) {
    // JPEG output is full range, so the scaler must know whether the source is too. Treating a
    // limited-range source as full would leave it washed out, and the reverse would clip dark and
    // bright parts. If the query fails, the scaler's defaults stay.
    if (full) src_range = 1;
    if (sws_setColorspaceDetails(j.sws, inv, src_range, table, 1, brightness, contrast, saturation) < 0)
      return internal::fail_native(-8, op, "cannot configure thumbnail color range");
  }
  if (sws_scale(j.sws, src->data, src->linesize, 0, src->height, j.frame->data, j.frame->linesize) <= 0)
    return internal::fail_native(-8, op, "thumbnail scaling failed");
  rc = avcodec_send_frame(j.enc, j.frame);
  if (rc < 0) return internal::fail_native(-8, op, "JPEG encode failed: " + ffmpeg_error(rc));
  j.pkt = av_packet_alloc();
  if (j.pkt == nullptr) return internal::fail_native(-8, op, "cannot allocate JPEG packet");
  rc = avcodec_receive_packet(j.enc, j.pkt);
  if (rc < 0) return internal::fail_native(-8, op, "JPEG packet unavailable: " + ffmpeg_error(rc));
  std::filesystem::path out = internal::path_from_utf8(output_path);
  if (out.has_parent_path() && !internal::create_directories_utf8(out.parent_path().c_str()))
    return internal::fail_native(-9, op, "cannot create thumbnail directory");
  std::FILE* f = std::fopen(output_path, "wbe");
  if (f == nullptr) return internal::fail_native(-9, op, "cannot open thumbnail output");
  bool ok = std::fwrite(j.pkt->data, 1, static_cast<size_t>(j.pkt->size), f) == static_cast<size_t>(j.pkt->size);
  // fclose writes out what is still buffered, so a full disk may show up only here.
  ok = (std::fclose(f) == 0) && ok;
  if (!ok) return internal::fail_native(-9, op, "cannot write thumbnail output");
  return 0;
}

}  // namespace

// Seeks to a key frame at or before the time, decodes forward and writes the first frame that is
// close enough. A time beyond the last frame, allowing for the tolerance in take, ends in -7.
int32_t extract_thumbnail(const char* input_path, const char* output_jpeg, double at, int32_t max_height) {
  constexpr const char* op = "extract_thumbnail";
  if (input_path == nullptr || output_jpeg == nullptr) return internal::fail_native(-1, op, "missing paths");
  if (std::isnan(at) || std::isinf(at) || at < 0) return internal::fail_native(-2, op, "invalid thumbnail time");
  if (!internal::path_exists_utf8(input_path)) return internal::fail_native(-3, op, "input not found");
  ThumbnailResources r;
  int rc = internal::ffmpeg_open_input(&r.input, input_path);
  if (rc < 0) return internal::fail_native(-4, op, "cannot open input: " + ffmpeg_error(rc));
  rc = avformat_find_stream_info(r.input, nullptr);
  if (rc < 0) return internal::fail_native(-4, op, "cannot inspect input: " + ffmpeg_error(rc));
  const AVCodec* codec = nullptr;
  int vs = av_find_best_stream(r.input, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (vs < 0 || codec == nullptr) return internal::fail_native(-5, op, "input has no video stream");
  AVStream* stream = r.input->streams[vs];
  r.decoder = avcodec_alloc_context3(codec);
  if (r.decoder == nullptr) return internal::fail_native(-6, op, "cannot allocate video decoder");
  if (avcodec_parameters_to_context(r.decoder, stream->codecpar) < 0)
    return internal::fail_native(-6, op, "cannot configure video decoder");
  r.decoder->thread_count = 1;
  r.decoder->thread_type = FF_THREAD_FRAME;
  rc = avcodec_open2(r.decoder, codec, nullptr);
  if (rc < 0) return internal::fail_native(-6, op, "cannot open video decoder: " + ffmpeg_error(rc));
  int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
  // The requested time counts from the start of the video, while a stream's timestamps may begin
  // elsewhere, so the start is added here and subtracted again in frame_time.
  int64_t target = start + av_rescale_q(std::llround(at * 1e6), AVRational{1, 1000000}, stream->time_base);
  if (av_seek_frame(r.input, vs, target, AVSEEK_FLAG_BACKWARD) < 0) av_seek_frame(r.input, vs, start, AVSEEK_FLAG_BACKWARD);
  avcodec_flush_buffers(r.decoder);
  r.packet = av_packet_alloc();
  r.frame = av_frame_alloc();
  if (r.packet == nullptr || r.frame == nullptr) return internal::fail_native(-7, op, "cannot allocate decode buffers");
  const double tb = av_q2d(stream->time_base);
  // A frame without a timestamp is given the requested time, so take accepts it at once.
  auto frame_time = [&](const AVFrame* f) {
    return f->best_effort_timestamp == AV_NOPTS_VALUE ? at : static_cast<double>(f->best_effort_timestamp - start) * tb;
  };
  // Drains the decoder until a frame lies no more than 0.04 s before the requested time. For 5 s,
  // a frame at 4.92 s is passed over and one at 4.97 s is taken. On true the frame stays in
  // r.frame, where write_jpeg reads it.
  auto take = [&]() -> bool {
    while (avcodec_receive_frame(r.decoder, r.frame) >= 0) {
      if (frame_time(r.frame) + 0.04 >= at) return true;
      av_frame_unref(r.frame);
    }
    return false;
  };
  bool found = false;
  while (!found && av_read_frame(r.input, r.packet) >= 0) {
    // A packet that the decoder rejects is skipped, so damage before the requested time need not
    // cost the thumbnail.
    if (r.packet->stream_index == vs && avcodec_send_packet(r.decoder, r.packet) >= 0) found = take();
    av_packet_unref(r.packet);
  }
  // A decoder that reorders (B-frames) still holds the last pictures when reading ends; they are
  // frames of the file, so a time that falls on one of them has its thumbnail.
  if (!found && avcodec_send_packet(r.decoder, nullptr) >= 0) found = take();
  if (!found) return internal::fail_native(-7, op, "no decodable frame near requested time");
  return write_jpeg(r.frame, max_height, output_jpeg);
}

}  // namespace maltorin
