#pragma once
// The stages both transcode drivers share: decoder (hardware with a software fallback), scale
// filter, H.264 encoder and MP4 output, one frame through filter and encoder, encoder drain and
// the audio stream copy. All return FFmpeg-style codes and report no texts.
#include <cstdint>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
}

namespace maltorin::stages {

struct HardwareDecoder {
  AVBufferRef* device = nullptr;
  int pix_fmt = -1;
};

// Attaches the hardware device the codec offers, logging `event` with its type; false with none.
bool attach_hardware_device(AVCodecContext* ctx, const AVCodec* codec, HardwareDecoder* hw, const char* event);
int open_decoder_context(AVCodecContext** out, const AVCodec* codec, const AVCodecParameters* par, int threads,
                         bool hardware, HardwareDecoder* hw);
int ensure_software_frame(AVFrame* frame, AVFrame* scratch);
AVRational resolve_time_base(AVFormatContext* in, int vs, const AVCodecContext* dec);
double estimate_duration_sec(int64_t container_us, const AVStream* vs);
const AVCodec* find_h264_encoder();
// Frame time in seconds: best-effort timestamp, else pts, times the stream time base; 0 with neither.
double frame_time(const AVFrame* f, AVRational tb);
// The encoder rate: fps rounded half away from zero, at least 1.
int encoder_rate(double fps);

struct ScaleGraph {
  AVFilterGraph* graph = nullptr;
  AVFilterContext* src = nullptr;
  AVFilterContext* sink = nullptr;
  int width = 0;
  int height = 0;
  ~ScaleGraph() { avfilter_graph_free(&graph); }
};
// `alloc_failure` is the code of a failed graph allocation (it differs between the drivers).
int build_scale_graph(ScaleGraph& g, const AVCodecContext* dec, AVRational time_base, int short_side,
                      int alloc_failure);

// The MP4 output with the H.264 video stream (always stream 0); the file is not opened yet.
struct EncodedOutput {
  AVFormatContext* out = nullptr;
  AVCodecContext* enc = nullptr;
  bool file_open = false;
  ~EncodedOutput();
};
// `missing_encoder` is the code when no H.264 encoder exists.
int create_encoded_output(EncodedOutput& o, const char* path, int width, int height, int rate, int missing_encoder);
// Opens the file and writes the header, fragmented unless `plain`.
int open_and_write_header(EncodedOutput& o, const char* path, bool plain);

int add_audio_output_stream(AVFormatContext* in, int audio_index, AVFormatContext* out);
int scale_and_encode_frame(ScaleGraph& g, AVFrame* decoded, AVFrame* filtered, AVCodecContext* enc,
                           AVFormatContext* out, int64_t pts);
int flush_encoder(AVCodecContext* enc, AVFormatContext* out);
int copy_audio_stream(AVFormatContext* in, int in_audio, AVFormatContext* out, int out_audio);

int first_stream_of(const AVFormatContext* in, AVMediaType type);

}  // namespace maltorin::stages
