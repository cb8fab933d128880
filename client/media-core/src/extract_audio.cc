// Audio extraction: any demuxable input to one channel of 16-bit PCM at the caller's rate.
//
// Two modes share the code: unbounded (a cancel flag, packets the decoder refuses skipped, a read
// error ends the input) and bounded (a cancel callback, a sample budget, damaged input fails the call).
#include "operations.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "internal.h"
#include "wav_header.h"

namespace maltorin {

namespace {

// Failures carry this name in both modes, so an error from the bounded export also reads
// extract_audio_wav, except for its own check of an empty budget.
constexpr const char* kExtractOp = "extract_audio_wav";

// Owns the FFmpeg objects of one extraction. run() can return after any step, so the destructor
// must cope with any subset being set; the members start as null, which the FFmpeg free functions
// accept.
struct AudioResources {
  AVFormatContext* input = nullptr;
  AVCodecContext* decoder = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  SwrContext* resampler = nullptr;
  ~AudioResources() {
    swr_free(&resampler);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    internal::ffmpeg_close_input(&input);
  }
};

// One question, "stop now?", for both modes. When a callback is given it alone decides, and the
// flag is not looked at.
struct CancelCheck {
  const int32_t* flag;
  MediaShouldCancelFn should_cancel;
  void* user;
  bool operator()() const {
    if (should_cancel != nullptr) return should_cancel(user) != 0;
    return internal::is_cancelled(flag);
  }
};

// FFmpeg calls this during blocking input work; a nonzero result makes it give up with an error.
// That is how a cancel gets through while a read is waiting.
int interrupt_cb(void* opaque) { return (*static_cast<const CancelCheck*>(opaque))() ? 1 : 0; }

// Holds the state of one extraction and is meant for a single run(): the byte count, the output
// stream and the FFmpeg objects are not reset. Helpers that talk to FFmpeg return AVERROR codes,
// and the callers next to run() turn them into the operation's own codes through fail().
class Extraction {
 public:
  Extraction(const CancelCheck& cancel, uint64_t max_samples, int32_t rate)
      : cancel_(cancel), max_samples_(max_samples), rate_(rate) {}
  ~Extraction() { av_channel_layout_uninit(&in_layout_); }
  // A copy would free the same FFmpeg objects twice, and the input's interrupt callback holds the
  // address of this object's cancel_.
  Extraction(const Extraction&) = delete;
  Extraction& operator=(const Extraction&) = delete;

  int32_t run(const char* input_path, const char* output_wav) {
    // The interrupt callback is installed only once the input is open, so a cancel that is already
    // pending is caught here.
    if (cancel_()) return fail(-203, "cancelled");
    int rc = internal::ffmpeg_open_input(&r_.input, input_path);
    if (rc < 0) return fail(-4, "cannot open input: " + internal::ffmpeg_err_str(rc));
    r_.input->interrupt_callback.callback = interrupt_cb;
    // FFmpeg keeps this address until the input is closed. It stays valid because cancel_ is
    // declared before r_, and members are destroyed in reverse order: the input closes first.
    r_.input->interrupt_callback.opaque = const_cast<CancelCheck*>(&cancel_);
    rc = avformat_find_stream_info(r_.input, nullptr);
    // Asked before rc is looked at: a cancel makes the probing fail too, and would otherwise be
    // reported as -4, a damaged input.
    if (cancel_()) return fail(-203, "cancelled");
    if (rc < 0) return fail(-4, "cannot inspect input: " + internal::ffmpeg_err_str(rc));

    const AVCodec* codec = nullptr;
    int stream = av_find_best_stream(r_.input, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (stream < 0 || codec == nullptr) return fail(-5, "input has no audio stream");
    stream_ = stream;
    r_.decoder = avcodec_alloc_context3(codec);
    if (r_.decoder == nullptr) return fail(-6, "cannot allocate audio decoder");
    if (avcodec_parameters_to_context(r_.decoder, r_.input->streams[stream]->codecpar) < 0)
      return fail(-6, "cannot configure audio decoder");
    rc = avcodec_open2(r_.decoder, codec, nullptr);
    if (rc < 0) return fail(-6, "cannot open audio decoder: " + internal::ffmpeg_err_str(rc));

    // The output is one channel of interleaved 16-bit samples, a single plane. This is why the
    // convert calls can pass the address of one pointer as the whole output array.
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    rc = swr_alloc_set_opts2(&r_.resampler, &mono, AV_SAMPLE_FMT_S16, rate_, &r_.decoder->ch_layout,
                             r_.decoder->sample_fmt, r_.decoder->sample_rate, 0, nullptr);
    if (rc < 0 || r_.resampler == nullptr) return fail(-7, "cannot initialize audio resampler");
    rc = swr_init(r_.resampler);
    if (rc < 0) return fail(-7, "cannot initialize audio resampler: " + internal::ffmpeg_err_str(rc));
    // A copy of its own, since the decoder's layout may change with the stream.
    // follow_input_format compares each frame with this layout, the format and the rate to see
    // whether the resampler still fits.
    if (av_channel_layout_copy(&in_layout_, &r_.decoder->ch_layout) < 0)
      return fail(-7, "cannot initialize audio resampler");
    in_format_ = r_.decoder->sample_fmt;
    in_rate_ = r_.decoder->sample_rate;

    std::filesystem::path out_path = internal::path_from_utf8(output_wav);
    if (out_path.has_parent_path()) {
      std::error_code ec;
      std::filesystem::create_directories(out_path.parent_path(), ec);
      if (ec) return fail(-8, "cannot create audio directory");
    }
    out_.open(out_path, std::ios::binary | std::ios::trunc);
    if (!out_) return fail(-8, "cannot open audio output");
    // The data size is not known yet, so a header with size 0 keeps the place. It is written over
    // at the end, which works as long as both headers have the same length.
    std::vector<uint8_t> header = wav::mono16_header(static_cast<uint32_t>(rate_), 0);
    out_.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    r_.packet = av_packet_alloc();
    r_.frame = av_frame_alloc();
    if (r_.packet == nullptr || r_.frame == nullptr) return fail(-9, "cannot allocate decode buffers");

    rc = read_loop();
    if (rc != 0) return rc;
    // Must follow read_loop: the decoder's last frames still go into the resampler, and only then
    // is its remaining tail final.
    rc = flush_resampler();
    if (rc != 0) return rc;

    out_.seekp(0);
    // The cast loses nothing, because over_limit keeps the byte count below 2^32.
    header = wav::mono16_header(static_cast<uint32_t>(rate_), static_cast<uint32_t>(bytes_written_));
    out_.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    out_.close();
    // The last buffered samples reach the disk only here, so a full disk can show on the close too.
    if (!out_ || bytes_written_ == 0) return fail(-10, "no audio samples decoded");
    return 0;
  }

 private:
  int32_t fail(int32_t code, const std::string& text) { return internal::fail_native(code, kExtractOp, text); }
  // A budget of 0 means unbounded; the mode also decides whether damaged input is tolerated.
  bool bounded() const { return max_samples_ > 0; }

  // Feeds packets of the chosen stream to the decoder and empties it after each one. Returns 0 at
  // the end of the input with the decoder drained, or a code already reported through fail().
  int32_t read_loop() {
    for (;;) {
      int rc = av_read_frame(r_.input, r_.packet);
      // The cancel test has to come before the test of rc. An interrupted read also returns an
      // error, and the unbounded mode takes a read error for the end of the input: a cancelled
      // call would end as a success with a shortened file.
      if (cancel_()) {
        if (rc >= 0) av_packet_unref(r_.packet);
        return fail(-203, "cancelled");
      }
      if (rc < 0) {
        if (bounded() && rc != AVERROR_EOF) return fail(-9, "audio read failed: " + internal::ffmpeg_err_str(rc));
        // A null packet tells the decoder that no more input follows, so it releases the frames it
        // has held back. Without it the last part of the audio could be missing.
        int s = avcodec_send_packet(r_.decoder, nullptr);
        int d = s < 0 ? s : receive_and_convert();
        if (d == AVERROR_EXIT) return fail(-203, "cancelled");
        if (d < 0 && d != AVERROR_EOF) return fail(-9, "audio flush failed: " + internal::ffmpeg_err_str(d));
        return 0;
      }
      if (r_.packet->stream_index != stream_) {
        av_packet_unref(r_.packet);
        continue;
      }
      int s = avcodec_send_packet(r_.decoder, r_.packet);
      // The decoder keeps its own reference to what it needs, so the packet can be released at
      // once and on both outcomes of the send.
      av_packet_unref(r_.packet);
      if (s < 0) {
        if (bounded()) return fail(-9, "audio packet decode failed: " + internal::ffmpeg_err_str(s));
        continue;
      }
      // Empties the decoder completely before the next packet. If frames were left in it, the next
      // send could be refused with EAGAIN, and the packet would be taken for a damaged one.
      int d = receive_and_convert();
      if (d == AVERROR_EXIT) return fail(-203, "cancelled");
      if (d < 0) return fail(-9, "audio conversion failed: " + internal::ffmpeg_err_str(d));
    }
  }

  // Would `samples` more output samples pass the 4 GiB WAV limit or the budget?
  bool over_limit(uint64_t samples) const {
    // Example with a budget of 1000 and 999 samples (1998 bytes) written: one more gives 2000 / 2
    // = 1000, which is allowed; two more give 1001, which is refused. The callers ask before
    // writing, so a block that goes over is dropped whole, not cut to fit.
    uint64_t bytes = bytes_written_ + samples * 2;
    if (bytes >= (uint64_t{1} << 32)) return true;
    return max_samples_ > 0 && bytes / 2 > max_samples_;
  }

  // A stream failure is an input/output error code; the system's own reason (a full disk) when it gave one.
  int write_samples(const std::vector<int16_t>& buf, int count) {
    // The stream does not reset errno itself; an old value would be reported as the reason for
    // this failure.
    errno = 0;
    out_.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(count) * 2);
    if (!out_) return AVERROR(errno != 0 ? errno : EIO);
    // Counted only after the stream took the samples. The stream buffers, so a success here does
    // not yet mean that the bytes are on the disk.
    bytes_written_ += static_cast<uint64_t>(count) * 2;
    return 0;
  }

  // Takes frames until the decoder wants more input (EAGAIN) or is drained (EOF); both return 0.
  // AVERROR_EXIT is the agreed sign for a cancel, which read_loop turns into -203.
  int receive_and_convert() {
    for (;;) {
      if (cancel_()) return AVERROR_EXIT;
      int rc = avcodec_receive_frame(r_.decoder, r_.frame);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return 0;
      // Only a packet the decoder refuses on sending is skipped; a frame that fails fails the call.
      if (rc < 0) return rc;
      // Must run before the frame is converted: the resampler would read the samples by the old
      // layout and format.
      if (int changed = follow_input_format(r_.frame); changed < 0) {
        av_frame_unref(r_.frame);
        return changed;
      }
      int64_t delay = swr_get_delay(r_.resampler, in_rate_);
      // Room for the samples still held in the resampler plus this frame, rounded up. From 44100
      // to 16000 with a delay of 16 and a frame of 1024: 1040 * 16000 / 44100 = 377.3, so 378. Too
      // small a buffer would leave samples behind in the resampler.
      int64_t capacity = av_rescale_rnd(delay + r_.frame->nb_samples, rate_, in_rate_, AV_ROUND_UP);
      // Keeps the buffer from being empty, so that its data pointer can be passed on.
      if (capacity < 1) capacity = 1;
      buffer_.assign(static_cast<size_t>(capacity), 0);
      auto* out = reinterpret_cast<uint8_t*>(buffer_.data());
      int n = swr_convert(r_.resampler, &out, static_cast<int>(capacity),
                          const_cast<const uint8_t**>(r_.frame->extended_data), r_.frame->nb_samples);
      av_frame_unref(r_.frame);
      if (n < 0) return n;
      if (over_limit(static_cast<uint64_t>(n))) return AVERROR(EFBIG);
      if (n > 0) {
        if (int written = write_samples(buffer_, n); written < 0) return written;
      }
    }
  }

  // Replaces the resampler and records the new input format last, once it has been set up.
  // `layout` must not point at in_layout_, which is cleared before the copy is made.
  int open_resampler(const AVChannelLayout* layout, int format, int rate) {
    swr_free(&r_.resampler);
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    int rc = swr_alloc_set_opts2(&r_.resampler, &mono, AV_SAMPLE_FMT_S16, rate_, const_cast<AVChannelLayout*>(layout),
                                 static_cast<AVSampleFormat>(format), rate, 0, nullptr);
    if (rc < 0) return rc;
    if (r_.resampler == nullptr) return AVERROR(ENOMEM);
    rc = swr_init(r_.resampler);
    if (rc < 0) return rc;
    av_channel_layout_uninit(&in_layout_);
    rc = av_channel_layout_copy(&in_layout_, layout);
    if (rc < 0) return rc;
    in_format_ = format;
    in_rate_ = rate;
    return 0;
  }

  // A stream may change its channel layout, sample format or rate between frames (a concatenation
  // of mono and stereo parts): the resampler is made for what it was given, so it hands out what it
  // holds and is made again for the new input.
  int follow_input_format(const AVFrame* frame) {
    if (frame->sample_rate == in_rate_ && frame->format == in_format_ &&
        av_channel_layout_compare(&frame->ch_layout, &in_layout_) == 0)
      return 0;
    // Checked before the old resampler is emptied, so that a frame with an unusable description
    // fails the call instead of being used to build a resampler.
    if (frame->sample_rate < 1 || frame->ch_layout.nb_channels < 1 || !av_channel_layout_check(&frame->ch_layout))
      return AVERROR_INVALIDDATA;
    for (;;) {
      // With 0 new input samples this gives an upper bound of what can still come out, so it
      // serves as the buffer size. The real count may be lower, even 0 while the bound stays
      // positive; the loop therefore also ends on n == 0.
      int pending = swr_get_out_samples(r_.resampler, 0);
      if (pending < 0) return pending;
      if (pending == 0) break;
      buffer_.assign(static_cast<size_t>(pending), 0);
      auto* out = reinterpret_cast<uint8_t*>(buffer_.data());
      int n = swr_convert(r_.resampler, &out, pending, nullptr, 0);
      if (n < 0) return n;
      if (n == 0) break;
      // The tail counts towards the limit like other output.
      if (over_limit(static_cast<uint64_t>(n))) return AVERROR(EFBIG);
      if (int written = write_samples(buffer_, n); written < 0) return written;
    }
    return open_resampler(&frame->ch_layout, frame->format, frame->sample_rate);
  }

  // The same emptying as in follow_input_format, but at the end of the input: it checks for a
  // cancel on each turn and reports through fail(), as run() passes the result straight on.
  int32_t flush_resampler() {
    for (;;) {
      if (cancel_()) return fail(-203, "cancelled");
      int pending = swr_get_out_samples(r_.resampler, 0);
      if (pending < 0) return fail(-9, "cannot inspect resampler delay: " + internal::ffmpeg_err_str(pending));
      if (pending == 0) return 0;
      buffer_.assign(static_cast<size_t>(pending), 0);
      auto* out = reinterpret_cast<uint8_t*>(buffer_.data());
      int n = swr_convert(r_.resampler, &out, pending, nullptr, 0);
      if (n < 0) return fail(-9, "resampler flush failed: " + internal::ffmpeg_err_str(n));
      if (n == 0) return 0;
      if (over_limit(static_cast<uint64_t>(n))) return fail(-9, "audio output exceeds the merge duration limit");
      if (write_samples(buffer_, n) < 0) return fail(-9, "cannot write resampled audio");
    }
  }

  CancelCheck cancel_;
  uint64_t max_samples_;
  int32_t rate_;
  AudioResources r_;
  // What the resampler was made for.
  AVChannelLayout in_layout_{};
  int in_format_ = AV_SAMPLE_FMT_NONE;
  int in_rate_ = 0;
  int stream_ = -1;
  std::ofstream out_;
  std::vector<int16_t> buffer_;
  // Sample data only, without the header: it feeds both the limit check and the size in the final
  // header.
  uint64_t bytes_written_ = 0;
};

}  // namespace

// Checks the arguments before the output is touched, so the codes -1 to -3 leave an existing
// output file as it was. Rates of 8000 and 48000 themselves are accepted.
int32_t extract_audio_wav(const char* input_path, const char* output_wav, int32_t sample_rate,
                          const int32_t* cancel_flag, MediaShouldCancelFn should_cancel, void* user,
                          uint64_t max_samples) {
  if (input_path == nullptr || output_wav == nullptr) return internal::fail_native(-1, kExtractOp, "missing paths");
  if (sample_rate < 8000 || sample_rate > 48000) return internal::fail_native(-2, kExtractOp, "invalid sample rate");
  if (!internal::path_exists_utf8(input_path)) return internal::fail_native(-3, kExtractOp, "input not found");
  CancelCheck cancel{cancel_flag, should_cancel, user};
  Extraction extraction(cancel, max_samples, sample_rate);
  return extraction.run(input_path, output_wav);
}

}  // namespace maltorin
