// Import probe and recorder audio validation, over one strict input class.
//
// The input is opened by us (no symbolic links, regular files only, no nested protocols) and read
// through callbacks that ask the cancel callback first. Every failure goes through
// Validation::fail, so a failure while cancellation is requested reads as cancelled.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "internal.h"
#include "operations.h"
#include "wav_header.h"

namespace maltorin {

namespace {

constexpr const char* kValidationOp = "validate_recorder_audio";
constexpr int kIoBufferSize = 32768;
constexpr int kMaxSampleRate = 768000;
// Adding the 60 bytes this leaves gives 4294967295, the largest value a 32-bit size field holds.
// Both the size check in validate and the running check in convert_frame use it.
constexpr uint64_t kMaxWavData = 4294967235ULL;  // 2^32 - 61: the extensible RIFF size still fits

// The result of av_strerror can be ignored because it fills the buffer with a generic text even
// for a code it does not know.
std::string av_text(int code) {
  char buf[64] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

using internal::copy_text;

// One object serves one run of either validate or probe and owns what that run opens. Both start
// with open_input and inspect_streams. validate then decodes every packet of the single audio
// stream through drain and take_frame, optionally writing 16-bit WAV through convert_frame, while
// probe stops at the first usable packet. FFmpeg holds a pointer to the object for its read, seek
// and interrupt callbacks, so it must not be copied or moved while the input is open.
class Validation {
 public:
  Validation(MediaShouldCancelFn should_cancel, void* user, RecorderAudioInfo* info)
      : should_cancel_(should_cancel), user_(user), info_(info) {}
  // The order matters: the format context goes before the I/O context it reads through, and the
  // descriptor goes last because the callbacks use it. Members left null or -1 by an early failure
  // are skipped or accepted by the FFmpeg free functions.
  ~Validation() {
    if (out_ != nullptr) std::fclose(out_);
    swr_free(&swr_);
    av_channel_layout_uninit(&layout_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&decoder_);
    avformat_close_input(&fmt_);
    if (io_ != nullptr) {
      // The buffer is freed through the context, not through the pointer allocated in open_input,
      // since libavformat may have replaced it. avio_context_free does not release it.
      av_freep(&io_->buffer);
      avio_context_free(&io_);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  Validation(const Validation&) = delete;
  Validation& operator=(const Validation&) = delete;

  // A null callback means the run cannot be cancelled. Otherwise the callback is asked anew on
  // each call, so two calls in a row may differ.
  bool cancelled() const { return should_cancel_ != nullptr && should_cancel_(user_) != 0; }

  // Asks for cancellation again before reporting, so a read aborted by the interrupt callback
  // yields -203 and not the -4 or -9 its caller passed in.
  int32_t fail(int32_t code, const std::string& text) {
    std::string message = text;
    if (cancelled()) {
      message = "cancelled";
      code = -203;
    }
    copy_text(info_->message, sizeof info_->message, message);
    return internal::fail_native(code, kValidationOp, message);
  }

  int32_t open_input(const char* path) {
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file test then refuses.
    // The descriptor is stored at once so that the destructor closes it on each failure path.
    fd_ = ::open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    struct stat st{};
    if (fd_ < 0 || fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))
      return fail(-3, "input must be a readable regular local file");
    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
    if (buffer == nullptr) return fail(-6, "cannot allocate audio input buffer");
    // On success the context takes over the buffer; on failure it is still ours and must be freed
    // here. The 0 and the null write callback make the input read-only.
    io_ = avio_alloc_context(buffer, kIoBufferSize, 0, this, &Validation::read, nullptr, &Validation::seek);
    if (io_ == nullptr) {
      av_free(buffer);
      return fail(-6, "cannot allocate audio input");
    }
    fmt_ = avformat_alloc_context();
    if (fmt_ == nullptr) return fail(-6, "cannot allocate audio format");
    fmt_->pb = io_;
    fmt_->flags |= AVFMT_FLAG_CUSTOM_IO;
    // AV_EF_EXPLODE turns detected damage into an error where FFmpeg would otherwise carry on.
    // validate passes the same flags to the decoder.
    fmt_->error_recognition = AV_EF_CRCCHECK | AV_EF_BITSTREAM | AV_EF_BUFFER | AV_EF_EXPLODE | AV_EF_CAREFUL;
    fmt_->interrupt_callback.callback = &Validation::interrupt;
    fmt_->interrupt_callback.opaque = this;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "protocol_whitelist", "", 0);
    int rc = avformat_open_input(&fmt_, "", nullptr, &opts);
    // avformat_open_input leaves options it did not consume in the dictionary, so it is freed on
    // success and failure alike.
    av_dict_free(&opts);
    if (rc < 0) {
      fmt_ = nullptr;  // freed by avformat_open_input; the I/O context stays ours
      return fail(-4, "cannot open audio: " + av_text(rc));
    }
    return 0;
  }

  int32_t inspect_streams() {
    // A rate beyond any real audio makes the demuxer and decoder allocate for it before anything
    // fails (seconds and gigabytes for a header's 1 GHz): refuse it from the header, and again once
    // the streams are known.
    if (int32_t rc = check_sample_rates(); rc != 0) return rc;
    // A negative result is not the only failure: the demuxer may swallow a read error and still
    // report success, so the error kept by the callbacks is tested too and takes precedence in the
    // text.
    int rc = avformat_find_stream_info(fmt_, nullptr);
    if (rc < 0 || last_input_error_ != 0)
      return fail(-4, "cannot inspect audio: " + av_text(last_input_error_ != 0 ? last_input_error_ : rc));
    return check_sample_rates();
  }

  // Looks at each audio stream, not just the one chosen later. The limit itself passes: 768000 is
  // accepted and 768001 refused. A rate still unknown, stored as 0, passes as well.
  int32_t check_sample_rates() {
    for (unsigned i = 0; i < fmt_->nb_streams; ++i) {
      const AVCodecParameters* par = fmt_->streams[i]->codecpar;
      if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->sample_rate > kMaxSampleRate)
        return fail(-6, "recording sample rate is out of range");
    }
    return 0;
  }

  // A null output means validate only, while an empty output string is an error. The output file
  // is not created until the first frame has decoded, and the info fields are filled only after
  // the last check has passed.
  int32_t validate(const char* input, const char* output) {
    if (input == nullptr || *input == '\0' || (output != nullptr && *output == '\0'))
      return fail(-1, "missing audio path");
    if (cancelled()) return fail(-203, "cancelled");
    // Only the pointer is kept, so the caller's string must stay valid until validate returns.
    output_ = output;
    if (int32_t rc = open_input(input); rc != 0) return rc;
    if (int32_t rc = inspect_streams(); rc != 0) return rc;

    int audio = -1;
    int audio_count = 0;
    for (unsigned i = 0; i < fmt_->nb_streams; ++i) {
      if (fmt_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
        if (audio < 0) audio = static_cast<int>(i);
        ++audio_count;
      }
    }
    if (audio_count == 0) return fail(-5, "recording has no audio stream");
    if (audio_count > 1) return fail(-5, "recording contains multiple audio streams");
    stream_ = fmt_->streams[audio];
    // Clamped before the cast because a negative value would become a huge unsigned count and
    // defeat the length comparison below.
    initial_padding_ = static_cast<uint64_t>(std::max(stream_->codecpar->initial_padding, 0));
    trailing_padding_ = static_cast<uint64_t>(std::max(stream_->codecpar->trailing_padding, 0));

    const AVCodec* codec = avcodec_find_decoder(stream_->codecpar->codec_id);
    if (codec == nullptr) return fail(-6, "recording codec is not supported by the bundled decoder");
    decoder_ = avcodec_alloc_context3(codec);
    if (decoder_ == nullptr) return fail(-6, "cannot allocate audio decoder");
    int rc = avcodec_parameters_to_context(decoder_, stream_->codecpar);
    if (rc < 0) return fail(-6, "cannot configure decoder: " + av_text(rc));
    decoder_->err_recognition = fmt_->error_recognition;
    decoder_->pkt_timebase = stream_->time_base;
    rc = avcodec_open2(decoder_, codec, nullptr);
    if (rc < 0) return fail(-6, "cannot open decoder: " + av_text(rc));
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    if (packet_ == nullptr || frame_ == nullptr) return fail(-6, "cannot allocate audio decode buffers");

    for (;;) {
      if (cancelled()) return fail(-203, "cancelled");
      rc = av_read_frame(fmt_, packet_);
      // Checked before the end-of-file test, so a read error that the demuxer passes on as a plain
      // end of stream is not taken for a complete recording.
      if (last_input_error_ != 0) return fail(-4, "audio input read failed: " + av_text(last_input_error_));
      if (fmt_->pb != nullptr && fmt_->pb->error < 0 && fmt_->pb->error != AVERROR_EOF)
        return fail(-4, "audio input read failed: " + av_text(fmt_->pb->error));
      if (rc == AVERROR_EOF) break;
      if (rc < 0) return fail(-4, "audio demux failed: " + av_text(rc));
      // Stands before the stream filter, so a corrupt packet fails the recording even when it
      // belongs to a non-audio stream.
      if (packet_->flags & AV_PKT_FLAG_CORRUPT) return fail(-9, "demuxer reported a corrupt packet");
      if (packet_->stream_index != audio) {
        av_packet_unref(packet_);
        continue;
      }
      // Must run before av_packet_unref, which releases the side data it reads.
      note_dropped_samples();
      // Any negative code counts as a rejection, including "try again": drain has taken out all
      // pending frames after the previous packet, so the decoder has room for this one.
      rc = avcodec_send_packet(decoder_, packet_);
      av_packet_unref(packet_);
      if (rc < 0) return fail(-9, "decoder rejected audio packet: " + av_text(rc));
      if (int32_t d = drain(false); d != 0) return d;
    }
    // The null packet puts the decoder into draining mode, which releases frames it was holding
    // back. From here drain must see end of file.
    rc = avcodec_send_packet(decoder_, nullptr);
    if (rc < 0) return fail(-9, "decoder flush failed: " + av_text(rc));
    if (int32_t d = drain(true); d != 0) return d;

    if (decoded_ == 0 || rate_ == 0) return fail(-10, "no valid audio samples decoded");
    double duration = static_cast<double>(decoded_) / rate_;
    if (!(duration > 0) || !std::isfinite(duration)) return fail(-10, "invalid decoded audio duration");
    // A duration derived from the bit rate is only an estimate, so it is not held against the
    // decoded length. A missing or zero stream duration is skipped too.
    if (fmt_->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE && stream_->duration > 0) {
      double declared = static_cast<double>(stream_->duration) * av_q2d(stream_->time_base);
      // Allows two codec frames but at least 0.1 s. A frame of 1152 at 44100 Hz gives 0.052 s, so
      // 0.1 applies; 1024 at 8000 Hz gives 0.256 s.
      double tolerance = std::max(0.1, 2.0 * std::max(decoder_->frame_size, 1) / rate_);
      // The declared length counts the encoder's priming and padding (an MP3's delay, Opus's
      // pre-skip), which the decoder drops: compare it with what was decoded plus what was dropped.
      double dropped = static_cast<double>(std::max(priming_, initial_padding_) + std::max(padding_, trailing_padding_)) /
                       rate_;
      // The larger of the packet and stream figures is used because both may describe the same
      // samples. With 480000 samples decoded at 48000 Hz and 312 priming samples given by both,
      // the limit is 10 + 0.0065 + 0.1 s; a longer declared duration fails. A shorter one is
      // accepted.
      if (std::isfinite(declared) && declared > duration + dropped + tolerance)
        return fail(-10, "decoded audio is shorter than its declared stream duration");
    }

    if (output_ != nullptr) {
      // The converter may hold samples back, so it is flushed until it returns none. A negative
      // value has already been reported by convert_frame.
      for (;;) {
        int n = convert_frame(nullptr);
        if (n < 0) return n;
        if (n == 0) break;
      }
      // Two bytes per channel: 48000 stereo samples must have produced exactly 192000 bytes. Input
      // and output rates are equal, so any difference means lost or added samples. The division
      // avoids overflow in the product.
      uint64_t per_sample = static_cast<uint64_t>(channels_) * 2;
      if (decoded_ > kMaxWavData / per_sample || bytes_written_ != decoded_ * per_sample)
        return fail(-9, "WAV conversion did not preserve the complete audio sample count");
      if (cancelled()) return fail(-203, "cancelled");
      // Replaces the zero-size header that open_output wrote. Both come from make_header with the
      // same channel count, so the same header form is used and the samples after it stay in
      // place.
      std::vector<uint8_t> header = make_header(static_cast<uint32_t>(bytes_written_));
      if (std::fseek(out_, 0, SEEK_SET) != 0 || std::fwrite(header.data(), 1, header.size(), out_) != header.size() ||
          std::fflush(out_) != 0)
        return fail(-8, "cannot finalize WAV output");
      // fclose ends the stream even when it fails, so the pointer is cleared before the result is
      // tested; otherwise the destructor would close it a second time.
      int closed = std::fclose(out_);
      out_ = nullptr;
      if (closed != 0) return fail(-8, "cannot close WAV output");
    }
    if (cancelled()) return fail(-203, "cancelled");

    info_->duration_seconds = duration;
    info_->sample_rate = rate_;
    info_->channels = channels_;
    copy_text(info_->codec, sizeof info_->codec, avcodec_get_name(decoder_->codec_id));
    return 0;
  }

  // The probe: opens like the validation, then only looks for one clean packet.
  int32_t probe(const char* path, double* out_duration, char* out_name, uint32_t capacity,
                int32_t* out_source) {
    if (int32_t rc = open_input(path); rc != 0) return rc;
    // Written before the streams are inspected, so the name is available even if a later step
    // fails. FFmpeg may give a list of names: "mov,mp4,m4a,3gp,3g2,mj2" becomes "mov".
    if (out_name != nullptr && capacity > 0) {
      std::string name = fmt_->iformat->name;
      name = name.substr(0, name.find(','));
      copy_text(out_name, capacity, name);
    }
    double early_duration = 0;
    int early_index = -1;
    // With several streams, the audio duration is taken now, as the header states it, because
    // avformat_find_stream_info can fill in estimated durations later.
    if (out_duration != nullptr && fmt_->nb_streams >= 2) {
      early_index = av_find_best_stream(fmt_, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
      if (early_index >= 0) early_duration = stream_seconds(fmt_->streams[early_index]);
    }
    if (int32_t rc = inspect_streams(); rc != 0) return rc;
    if (out_source != nullptr) {
      switch (fmt_->duration_estimation_method) {
        case AVFMT_DURATION_FROM_PTS: *out_source = 0; break;
        case AVFMT_DURATION_FROM_STREAM: *out_source = 1; break;
        case AVFMT_DURATION_FROM_BITRATE: *out_source = 2; break;
        default: *out_source = 3; break;
      }
    }
    int best = av_find_best_stream(fmt_, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    // From here on failures return bare codes without going through fail, so they leave no
    // message.
    if (best < 0) return -5;
    AVCodecParameters* par = fmt_->streams[best]->codecpar;
    if (par->sample_rate < 1 || par->ch_layout.nb_channels < 1 || avcodec_find_decoder(par->codec_id) == nullptr)
      return -6;
    packet_ = av_packet_alloc();
    if (packet_ == nullptr) return -6;
    bool found = false;
    // The limit counts packets of all streams, so a file whose first 4096 packets hold no usable
    // audio gives -5.
    for (int i = 0; i < 4096 && !found; ++i) {
      int rc = av_read_frame(fmt_, packet_);
      if (rc < 0 || last_input_error_ != 0) return -4;
      found = packet_->stream_index == best && packet_->size > 0 && !(packet_->flags & AV_PKT_FLAG_CORRUPT);
      av_packet_unref(packet_);
    }
    if (!found) return -5;
    if (out_duration != nullptr) {
      double d = 0;
      // A single stream uses its duration after inspection. With more, the early value counts only
      // if the same stream is still the best one, since otherwise it describes another stream.
      if (fmt_->nb_streams == 1) {
        d = stream_seconds(fmt_->streams[0]);
      } else if (best == early_index) {
        d = early_duration;
      }
      // The container duration is the fallback, in microseconds: 2500000 gives 2.5 s. If that is
      // missing too, the output keeps the value the caller set.
      if (!(d > 0) && fmt_->duration >= 1) d = static_cast<double>(fmt_->duration) / 1000000.0;
      if (d > 0 && std::isfinite(d)) *out_duration = d;
    }
    return 0;
  }

 private:
  static double stream_seconds(const AVStream* s) {
    if (s->duration >= 1 && s->time_base.num >= 1 && s->time_base.den >= 1)
      return static_cast<double>(s->duration) * av_q2d(s->time_base);
    return 0;
  }

  // Errors are stored in last_input_error_ as well as returned, and nothing resets that field, so
  // the first failure stays visible however the demuxer reacts. End of file is returned as
  // AVERROR_EOF but not stored, because it is a normal result.
  static int read(void* opaque, uint8_t* buf, int size) {
    auto* self = static_cast<Validation*>(opaque);
    if (self->cancelled()) return self->last_input_error_ = AVERROR_EXIT;
    for (;;) {
      ssize_t n = ::read(self->fd_, buf, static_cast<size_t>(size));
      if (n < 0) {
        // A signal interrupted the read before any data arrived, so it is retried unless
        // cancellation has been requested meanwhile.
        if (errno == EINTR) {
          if (self->cancelled()) return self->last_input_error_ = AVERROR(EINTR);
          continue;
        }
        return self->last_input_error_ = AVERROR(errno);
      }
      if (n == 0) return AVERROR_EOF;
      return static_cast<int>(n);
    }
  }

  static int64_t seek(void* opaque, int64_t offset, int whence) {
    auto* self = static_cast<Validation*>(opaque);
    if (self->cancelled()) return self->last_input_error_ = AVERROR_EXIT;
    // With AVSEEK_SIZE, FFmpeg asks for the file size and expects the read position to stay where
    // it is.
    if (whence & AVSEEK_SIZE) {
      struct stat st{};
      if (fstat(self->fd_, &st) != 0) return AVERROR(errno);
      return st.st_size;
    }
    // lseek does not know FFmpeg's extra flag bits, so they are removed to leave just the SEEK_
    // value.
    off_t pos = lseek(self->fd_, offset, whence & ~(AVSEEK_SIZE | AVSEEK_FORCE));
    if (pos < 0) return self->last_input_error_ = AVERROR(errno);
    return pos;
  }

  // The demuxer marks the samples the decoder must drop at the start and the end of the stream.
  void note_dropped_samples() {
    // The side data starts with two little-endian 32-bit counts, samples to drop at the start and
    // at the end. Shorter data is ignored. The counts are summed over all packets of the audio
    // stream.
    size_t size = 0;
    const uint8_t* skip = av_packet_get_side_data(packet_, AV_PKT_DATA_SKIP_SAMPLES, &size);
    if (skip == nullptr || size < 8) return;
    priming_ += AV_RL32(skip);
    padding_ += AV_RL32(skip + 4);
  }

  static int interrupt(void* opaque) { return static_cast<Validation*>(opaque)->cancelled() ? 1 : 0; }

  // Only a native layout carries a speaker mask; others give 0. start_output has already refused
  // masks with bits above the low 32, so the cast loses nothing.
  uint32_t channel_mask() const {
    return layout_.order == AV_CHANNEL_ORDER_NATIVE ? static_cast<uint32_t>(layout_.u.mask) : 0;
  }

  std::vector<uint8_t> make_header(uint32_t data_bytes) const {
    auto ch = static_cast<uint16_t>(channels_);
    if (channels_ <= 2) return wav::pcm16_header(static_cast<uint32_t>(rate_), ch, data_bytes);
    return wav::extensible16_header(static_cast<uint32_t>(rate_), ch, channel_mask(), data_bytes);
  }

  // Takes frames until the decoder has none left. Between packets "try again" is the normal end
  // and end of file an error; after the flush it is the reverse.
  int32_t drain(bool final_mode) {
    for (;;) {
      if (cancelled()) return fail(-203, "cancelled");
      int rc = avcodec_receive_frame(decoder_, frame_);
      if (rc == AVERROR(EAGAIN)) return final_mode ? fail(-9, "decoder did not finish draining") : 0;
      if (rc == AVERROR_EOF) return final_mode ? 0 : fail(-9, "decoder ended before the input stream");
      if (rc < 0) return fail(-9, "audio decode failed: " + av_text(rc));
      int32_t result = take_frame();
      // Released before the result is tested, so the frame is empty for the next receive on either
      // path.
      av_frame_unref(frame_);
      if (result != 0) return result;
    }
  }

  int32_t take_frame() {
    if ((frame_->flags & AV_FRAME_FLAG_CORRUPT) || frame_->decode_error_flags != 0)
      return fail(-9, "decoder reported a corrupt or concealed audio frame");
    if (frame_->nb_samples < 1 || frame_->sample_rate < 1 || frame_->ch_layout.nb_channels < 1 ||
        !av_channel_layout_check(&frame_->ch_layout))
      return fail(-9, "decoder returned invalid audio sample parameters");
    // A rate of 0 marks that no frame has been accepted yet. The first frame fixes rate, channels,
    // sample format and layout; later ones must match, because the converter and the WAV header
    // are set up only once.
    if (rate_ == 0) {
      rate_ = frame_->sample_rate;
      channels_ = frame_->ch_layout.nb_channels;
      format_ = frame_->format;
      if (av_channel_layout_copy(&layout_, &frame_->ch_layout) < 0) return fail(-6, "cannot copy audio channel layout");
      if (output_ != nullptr) {
        if (int32_t rc = start_output(); rc != 0) return rc;
      }
    } else if (frame_->sample_rate != rate_ || frame_->format != format_ ||
               av_channel_layout_compare(&frame_->ch_layout, &layout_) != 0) {
      return fail(-9, "audio format changes within the recording");
    }
    uint64_t next = decoded_ + static_cast<uint64_t>(frame_->nb_samples);
    // Unsigned addition wraps on overflow, which shows as a sum smaller than the old count.
    if (next < decoded_) return fail(-9, "audio sample count overflow");
    decoded_ = next;
    if (output_ != nullptr) {
      int n = convert_frame(frame_);
      if (n < 0) return n;
    }
    return 0;
  }

  int32_t start_output() {
    // These limits follow from WAV field widths at two bytes per sample: 32767 channels make a
    // 65534-byte block, which fits 16 bits, and rate times channels below 2^31 keeps the byte rate
    // below 2^32. Custom and ambisonic layouts are refused.
    bool representable = channels_ < 32768 && static_cast<int64_t>(rate_) * channels_ < (int64_t{1} << 31) &&
                         (layout_.order == AV_CHANNEL_ORDER_UNSPEC ||
                          (layout_.order == AV_CHANNEL_ORDER_NATIVE && (layout_.u.mask >> 32) == 0));
    if (!representable) return fail(-7, "audio channel layout or byte rate cannot be represented in WAV");
    AVChannelLayout conv_layout{};
    // The converter gets a default layout for the channel count, while layout_ itself stays
    // unspecified and so yields a mask of 0. Using one layout for input and output means that no
    // channels are mixed.
    if (layout_.order == AV_CHANNEL_ORDER_UNSPEC) {
      av_channel_layout_default(&conv_layout, channels_);
    } else {
      av_channel_layout_copy(&conv_layout, &layout_);
    }
    int rc = swr_alloc_set_opts2(&swr_, &conv_layout, AV_SAMPLE_FMT_S16, rate_, &conv_layout,
                                 static_cast<AVSampleFormat>(format_), rate_, 0, nullptr);
    av_channel_layout_uninit(&conv_layout);
    if (rc >= 0) rc = swr_init(swr_);
    if (rc < 0) return fail(-7, "cannot initialize WAV sample conversion: " + av_text(rc));
    return open_output();
  }

  int32_t open_output() {
    int fd = ::open(output_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // An existing file is opened without truncation and accepted below only if it is regular and
    // empty, so earlier content is not overwritten. O_NONBLOCK avoids waiting on a FIFO.
    if (fd < 0 && errno == EEXIST) fd = ::open(output_, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(-8, std::string("cannot open WAV output: ") + std::strerror(errno));
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0) {
      ::close(fd);
      return fail(-8, "WAV output must be an empty regular file");
    }
    // After this succeeds the stream owns the descriptor and the destructor closes both through
    // fclose. Until then each failure path must close it by hand.
    out_ = fdopen(fd, "wb");
    if (out_ == nullptr) {
      ::close(fd);
      return fail(-8, "cannot write WAV header");
    }
    // The data size is not known yet, so a header with size 0 holds the place until validate
    // rewrites it.
    std::vector<uint8_t> header = make_header(0);
    if (std::fwrite(header.data(), 1, header.size(), out_) != header.size() || std::ferror(out_))
      return fail(-8, "cannot write WAV header");
    return 0;
  }

  // Converts one frame (NULL flushes); the converted sample count or a failure code.
  int convert_frame(const AVFrame* frame) {
    if (cancelled()) return fail(-203, "cancelled");
    int size = swr_get_out_samples(swr_, frame ? frame->nb_samples : 0);
    if (size < 0) return fail(-9, "cannot size WAV conversion: " + av_text(size));
    if (static_cast<uint64_t>(static_cast<uint32_t>(size * 2)) * static_cast<uint64_t>(channels_) > kMaxWavData)
      return fail(-9, "audio frame is too large for WAV");
    // Holds at least one sample per channel, so the converter gets a valid output pointer even
    // when the estimate is 0.
    buffer_.assign(static_cast<size_t>(channels_) * static_cast<size_t>(std::max(size, 1)), 0);
    auto* out = reinterpret_cast<uint8_t*>(buffer_.data());
    int n = swr_convert(swr_, &out, std::max(size, 1), frame ? const_cast<const uint8_t**>(frame->extended_data) : nullptr,
                        frame ? frame->nb_samples : 0);
    if (n < 0) return fail(-9, "WAV conversion failed: " + av_text(n));
    uint64_t bytes = static_cast<uint64_t>(n) * static_cast<uint64_t>(channels_) * 2;
    // Written as a subtraction so the sum cannot overflow; bytes_written_ never exceeds the limit
    // because this test precedes each addition.
    if (bytes > kMaxWavData - bytes_written_) return fail(-9, "audio exceeds RIFF WAV size limit");
    if (n == 0) return 0;
    if (std::fwrite(buffer_.data(), 1, bytes, out_) != bytes || std::ferror(out_))
      return fail(-8, "cannot write WAV samples");
    bytes_written_ += bytes;
    return n;
  }

  MediaShouldCancelFn should_cancel_;
  void* user_;
  RecorderAudioInfo* info_;
  const char* output_ = nullptr;
  int fd_ = -1;
  // The first negative code may be replaced by a later one, but the field never returns to 0.
  int last_input_error_ = 0;
  AVIOContext* io_ = nullptr;
  AVFormatContext* fmt_ = nullptr;
  // Points into fmt_ and is not freed separately.
  AVStream* stream_ = nullptr;
  AVCodecContext* decoder_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  SwrContext* swr_ = nullptr;
  std::FILE* out_ = nullptr;
  int32_t rate_ = 0;
  int32_t channels_ = 0;
  int format_ = AV_SAMPLE_FMT_NONE;
  AVChannelLayout layout_{};
  // Samples per channel, not individual values: one second of 48000 Hz stereo adds 48000.
  uint64_t decoded_ = 0;
  // Collected from packet side data during decoding, whereas initial_padding_ and
  // trailing_padding_ come from the stream parameters before it starts.
  uint64_t priming_ = 0;
  uint64_t padding_ = 0;
  uint64_t initial_padding_ = 0;
  uint64_t trailing_padding_ = 0;
  uint64_t bytes_written_ = 0;
  std::vector<int16_t> buffer_;
};

}  // namespace

int32_t validate_recorder_audio(const char* input_path, const char* output_wav, MediaShouldCancelFn should_cancel,
                                void* user, RecorderAudioInfo* out) {
  if (out == nullptr) return -1;
  std::memset(out, 0, sizeof *out);
  try {
    Validation v(should_cancel, user, out);
    // The inner handler runs while the object still exists, so an exception can go through fail
    // and still read as cancelled. The outer one covers other exception types and anything thrown
    // by construction or by fail itself.
    try {
      return v.validate(input_path, output_wav);
    } catch (const std::exception& e) {
      return v.fail(-100, e.what());
    }
  } catch (...) {
    copy_text(out->message, sizeof out->message, "unknown native validation exception");
    return internal::fail_native(-101, kValidationOp, "unknown native validation exception");
  }
}

int32_t probe_import_audio_with_details(const char* path, double* out_duration_seconds, char* out_format_name,
                                        uint32_t format_name_capacity, int32_t* out_duration_source) {
  // The outputs get their defaults before any check, so they are defined on failure too: duration
  // 0, an empty name and source 3. Each output pointer may be null.
  if (out_duration_seconds != nullptr) *out_duration_seconds = 0;
  if (out_format_name != nullptr && format_name_capacity > 0) out_format_name[0] = '\0';
  if (out_duration_source != nullptr) *out_duration_source = 3;
  if (path == nullptr || *path == '\0') return -1;
  try {
    RecorderAudioInfo scratch{};
    // There is no cancel callback here, so the probe cannot be cancelled. The scratch structure
    // only gives fail a place for its message, which is dropped on return.
    Validation v(nullptr, nullptr, &scratch);
    return v.probe(path, out_duration_seconds, out_format_name, format_name_capacity, out_duration_source);
  } catch (...) {
    return -100;
  }
}

}  // namespace maltorin
