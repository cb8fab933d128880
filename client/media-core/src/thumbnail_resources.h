#pragma once
// Owners of one video decode (input, decoder, packet, frames and a hardware device reference) and
// of one still-picture encode.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/buffer.h>
#include <libswscale/swscale.h>
}

#include "internal.h"

namespace maltorin {

struct ThumbnailResources {
  AVFormatContext* input = nullptr;
  AVCodecContext* decoder = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  AVFrame* scratch = nullptr;
  AVBufferRef* hw_device = nullptr;
  int hw_pix_fmt = -1;

  ThumbnailResources() = default;
  ThumbnailResources(const ThumbnailResources&) = delete;
  ThumbnailResources& operator=(const ThumbnailResources&) = delete;
  ~ThumbnailResources() {
    av_frame_free(&scratch);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    internal::ffmpeg_close_input(&input);
    av_buffer_unref(&hw_device);
  }
};

// Owner of one still-picture encode: encoder, converted frame, packet and scaler.
struct PictureEncoder {
  AVCodecContext* enc = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* pkt = nullptr;
  SwsContext* sws = nullptr;

  PictureEncoder() = default;
  PictureEncoder(const PictureEncoder&) = delete;
  PictureEncoder& operator=(const PictureEncoder&) = delete;
  ~PictureEncoder() {
    sws_freeContext(sws);
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&enc);
  }
};

}  // namespace maltorin
