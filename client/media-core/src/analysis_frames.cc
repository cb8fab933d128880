// Analysis frames: one PNG every interval seconds, named by its time in milliseconds.
//
// Long videos (300 s and more) are split into up to 5 picture ranges, each extracted by its own
// worker thread with its own input and decoder. Pictures already present from an earlier run
// (the leading run of each range) are counted and not extracted again. A worker that throws, or a
// worker thread that cannot be started, ends the call with a failure once every started worker
// has been joined; nothing escapes a thread.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "internal.h"
#include "operations.h"
#include "thumbnail_resources.h"
#include "transcode_stages.h"

namespace maltorin {

namespace {

// Failures in this file carry this operation name, so their error text starts like that of a
// failed thumbnail call.
constexpr const char* kThumbnailOp = "extract_thumbnail";

using AnalysisHardwareDecoder = stages::HardwareDecoder;

// One range of picture numbers, first inclusive and end exclusive. The pointers lead to the
// caller's cancel flag and to locals of extract_analysis_frames, which joins its workers before
// returning, so they stay valid for a worker's whole life.
struct AnalysisSegmentJob {
  std::string input_path;
  std::string output_dir;
  double interval_seconds = 1;
  int32_t max_height = 0;
  int64_t first = 0;
  int64_t end = 0;
  bool hardware = false;
  const int32_t* cancel_flag = nullptr;
  const std::atomic<bool>* abort = nullptr;  // set when the call gives up on its workers
  // Shared by all ranges: pictures found on disk plus pictures written. Progress and the final
  // count come from it, so code that deletes pictures must subtract them.
  std::atomic<int64_t>* pictures = nullptr;
};

// written counts this attempt's pictures, not those left by an earlier run. hardware_used makes
// decode errors fatal to the attempt and allows run_worker to retry.
struct AnalysisSegmentResult {
  int32_t code = 0;
  int32_t written = 0;
  bool hardware_used = false;
  std::string message;
};

// The caller's flag and the call's own abort both end a worker with -203; extract_analysis_frames
// tells them apart by checking for a thread start failure first.
bool cancelled(const AnalysisSegmentJob& job) {
  return internal::is_cancelled(job.cancel_flag) || (job.abort != nullptr && job.abort->load());
}

// The name depends only on interval and k, which is how a later run finds earlier pictures.
// Interval 0.5 and k 3 give 1500 ms, "frame-000000001500ms.png"; the zero padding keeps name order
// equal to time order.
std::string picture_path(const std::string& dir, double interval, int64_t k) {
  auto ms = static_cast<long long>(std::llround(interval * static_cast<double>(k) * 1000.0));
  return (std::filesystem::path(dir) / fmt::format("frame-{:012d}ms.png", ms)).string();
}

// An empty file does not count, so its picture is extracted again.
bool picture_present(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// The container's duration is in microseconds, the stream's in its own time base. Requiring at
// least 1 also rejects AV_NOPTS_VALUE, which is negative. 0 means unknown.
double analysis_duration_seconds(const AVFormatContext* in, const AVStream* vs) {
  if (in->duration >= 1) return static_cast<double>(in->duration) / 1000000.0;
  if (vs->duration >= 1) return static_cast<double>(vs->duration) * av_q2d(vs->time_base);
  return 0;
}

// The result becomes hardware_used in SegmentExtraction::run; false means the decoder carries on
// in software.
bool configure_analysis_hardware_decoder(AVCodecContext* ctx, const AVCodec* codec, AnalysisHardwareDecoder* hw) {
  return stages::attach_hardware_device(ctx, codec, hw, "analysis_frames_hw_decode");
}

// Takes the smaller of a CPU share and a memory share, between 1 and 5. With 8 logical CPUs the
// CPU share is (8 - 1) / 2 = 3; with 2 it is 0, which ends as one worker.
int choose_analysis_worker_count(double duration, int width, int height, bool hw_requested,
                                 const AnalysisHardwareDecoder* probe_hw) {
  if (duration < 300) return 1;
  SystemResourceInfo sys = query_system_resources();
  int cpu = sys.logical_cpu_count > 1 ? static_cast<int>((sys.logical_cpu_count - 1) / 2) : 1;
  // A worker's budget is 24 bytes a pixel plus 64 MiB, but at least 256 MiB. 1920x1080 gives
  // 49766400 + 67108864 = 116875264 bytes, so the 256 MiB floor applies.
  uint64_t frame_bytes = static_cast<uint64_t>(std::max(width, 1)) * static_cast<uint64_t>(std::max(height, 1)) * 24;
  uint64_t budget = std::max<uint64_t>(frame_bytes + 67108864ULL, 268435456ULL);
  uint64_t reserve = 0;
  int memory = 5;
  if (sys.valid) {
    // With 16 GiB in total and 4 GiB available, the reserve is 3.2 GiB and 0.8 GiB is usable,
    // enough for 3 workers of 256 MiB. Comparing before subtracting keeps the unsigned difference
    // from wrapping.
    reserve = std::max<uint64_t>(sys.total_memory_bytes / 5, 1073741824ULL);
    uint64_t usable = sys.available_memory_bytes > reserve ? sys.available_memory_bytes - reserve : 0;
    memory = static_cast<int>(std::clamp<uint64_t>(usable / budget, 1, 5));
  }
  int workers = cpu == 0 ? 1 : std::min(cpu, memory);
  int gpu_guard = 0;
  GpuMemoryInfo gpu = query_d3d11_gpu_memory(nullptr);
  if (gpu.valid && gpu.budget_bytes - gpu.usage_bytes < std::max<uint64_t>(frame_bytes, 268435456ULL)) {
    gpu_guard = 1;
    workers = 1;
  }
  workers = std::max(workers, 1);
  internal::log_native_event(
      "analysis_frames_parallel",
      fmt::format("duration_sec={:.1f} workers={} logical_cpus={} available_mb={} reserve_mb={} worker_budget_mb={} "
                  "hw_requested={} hw_probe_active={} gpu_guard={}",
                  duration, workers, sys.logical_cpu_count, sys.available_memory_bytes / 1048576, reserve / 1048576,
                  budget / 1048576, hw_requested ? 1 : 0, probe_hw != nullptr && probe_hw->device != nullptr ? 1 : 0,
                  gpu_guard));
  return workers;
}

// Writes one picture through a temporary file and a rename; 0, -8 (encoding) or -9 (file).
int32_t write_png(const AVFrame* src, int32_t max_height, const std::string& path) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
  if (codec == nullptr) return internal::fail_native(-8, kThumbnailOp, "PNG encoder unavailable");
  // The height is max_height held to 160..1920, even for a smaller source, and the width keeps the
  // aspect ratio. 1920x1080 with max_height 480 gives a width of 853, which clearing the lowest
  // bit turns into 852.
  int h = std::clamp(max_height, 160, 1920);
  int w = std::max(2, static_cast<int>(std::lround(static_cast<double>(h) * src->width / std::max(src->height, 1))));
  w &= ~1;
  h &= ~1;
  PictureEncoder p;
  p.enc = avcodec_alloc_context3(codec);
  if (p.enc == nullptr) return internal::fail_native(-8, kThumbnailOp, "cannot allocate PNG encoder");
  p.enc->width = w;
  p.enc->height = h;
  p.enc->pix_fmt = AV_PIX_FMT_RGB24;
  p.enc->time_base = AVRational{1, 25};
  int rc = avcodec_open2(p.enc, codec, nullptr);
  if (rc < 0) return internal::fail_native(-8, kThumbnailOp, "cannot open PNG encoder: " + internal::ffmpeg_err_str(rc));
  p.frame = av_frame_alloc();
  if (p.frame == nullptr) return internal::fail_native(-8, kThumbnailOp, "cannot allocate PNG frame");
  p.frame->format = AV_PIX_FMT_RGB24;
  p.frame->width = w;
  p.frame->height = h;
  rc = av_frame_get_buffer(p.frame, 32);
  if (rc < 0) return internal::fail_native(-8, kThumbnailOp, "cannot allocate PNG pixels: " + internal::ffmpeg_err_str(rc));
  p.sws = sws_getContext(src->width, src->height, static_cast<AVPixelFormat>(src->format), w, h, AV_PIX_FMT_RGB24,
                         SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (p.sws == nullptr) return internal::fail_native(-8, kThumbnailOp, "cannot initialize PNG scaler");
  if (sws_scale(p.sws, src->data, src->linesize, 0, src->height, p.frame->data, p.frame->linesize) <= 0)
    return internal::fail_native(-8, kThumbnailOp, "PNG scaling failed");
  rc = avcodec_send_frame(p.enc, p.frame);
  if (rc < 0) return internal::fail_native(-8, kThumbnailOp, "PNG encode failed: " + internal::ffmpeg_err_str(rc));
  p.pkt = av_packet_alloc();
  if (p.pkt == nullptr) return internal::fail_native(-8, kThumbnailOp, "cannot allocate PNG packet");
  rc = avcodec_receive_packet(p.enc, p.pkt);
  if (rc < 0) return internal::fail_native(-8, kThumbnailOp, "PNG packet unavailable: " + internal::ffmpeg_err_str(rc));

  std::filesystem::path out(path);
  if (!internal::create_directories_utf8(out.parent_path().c_str()))
    return internal::fail_native(-9, kThumbnailOp, "cannot create analysis frame directory");
  // Only a completely written file gets the final name. An interrupted run leaves at most a .tmp
  // file, which picture_present does not look for, instead of a cut-off PNG that would pass as
  // done.
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return internal::fail_native(-9, kThumbnailOp, "cannot open analysis frame output");
  bool ok = internal::write_fully(fd, p.pkt->data, static_cast<size_t>(p.pkt->size)) == p.pkt->size;
  // close can report a late write error, so its result counts too. It stands first in the
  // condition so that the descriptor is closed even after a failed write.
  ok = (::close(fd) == 0) && ok;
  if (!ok) {
    std::remove(tmp.c_str());
    return internal::fail_native(-9, kThumbnailOp, "cannot write analysis frame output");
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(path.c_str());
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
      std::remove(tmp.c_str());
      return internal::fail_native(-9, kThumbnailOp, "cannot commit analysis frame output");
    }
  }
  return 0;
}

// Extracts one range with its own input and decoder. run seeks and feeds packets, receive_all
// drains the decoder after each one, and picture_step writes the frames that are due. Both helpers
// answer alike: negative fails, 1 means the range is complete, 0 asks for more input. The object
// holds references to job and result, so both must outlive it.
class SegmentExtraction {
 public:
  SegmentExtraction(const AnalysisSegmentJob& job, AnalysisSegmentResult& result) : job_(job), result_(result) {}

  int32_t run() {
    int rc = internal::ffmpeg_open_input(&r_.input, job_.input_path.c_str());
    if (rc < 0) return fail(-4, "cannot open input: " + internal::ffmpeg_err_str(rc));
    rc = avformat_find_stream_info(r_.input, nullptr);
    if (rc < 0) return fail(-4, "cannot inspect input: " + internal::ffmpeg_err_str(rc));
    const AVCodec* codec = nullptr;
    vs_ = av_find_best_stream(r_.input, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (vs_ < 0 || codec == nullptr) return fail(-5, "input has no video stream");
    AVStream* stream = r_.input->streams[vs_];
    r_.decoder = avcodec_alloc_context3(codec);
    if (r_.decoder == nullptr) return fail(-6, "cannot allocate video decoder");
    if (avcodec_parameters_to_context(r_.decoder, stream->codecpar) < 0) return fail(-6, "cannot configure video decoder");
    // The device must be attached before avcodec_open2, which is when the decoder is set up.
    if (job_.hardware) result_.hardware_used = configure_analysis_hardware_decoder(r_.decoder, codec, &hw_);
    // The parallelism comes from the workers; more threads per decoder would exceed the CPU share
    // that choose_analysis_worker_count worked out.
    r_.decoder->thread_count = 1;
    r_.decoder->thread_type = FF_THREAD_FRAME;
    rc = avcodec_open2(r_.decoder, codec, nullptr);
    if (rc < 0) return fail(-6, "cannot open video decoder: " + internal::ffmpeg_err_str(rc));
    r_.packet = av_packet_alloc();
    r_.frame = av_frame_alloc();
    if (r_.packet == nullptr || r_.frame == nullptr) return fail(-7, "cannot allocate decode buffers");

    start_ = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
    tb_ = av_q2d(stream->time_base);
    // Picture times count from the stream's start time. Interval 2 and first 100 give 200 s, which
    // is 18000000 ticks past the start in a 1/90000 time base. The backward seek lands on an
    // earlier key frame, and picture_step passes over the frames up to the target.
    auto offset_us = std::llround(job_.interval_seconds * static_cast<double>(job_.first) * 1000000.0);
    int64_t target = start_ + av_rescale_q(offset_us, AVRational{1, 1000000}, stream->time_base);
    // If that seek fails, decoding starts at the beginning of the stream: slower, but with the
    // same pictures.
    if (av_seek_frame(r_.input, vs_, target, AVSEEK_FLAG_BACKWARD) < 0)
      av_seek_frame(r_.input, vs_, start_, AVSEEK_FLAG_BACKWARD);
    avcodec_flush_buffers(r_.decoder);
    next_ = job_.first;

    for (;;) {
      rc = av_read_frame(r_.input, r_.packet);
      if (cancelled(job_)) {
        av_packet_unref(r_.packet);
        return -203;
      }
      // A read error ends the range just like the end of the file; what was written by then
      // decides the result.
      if (rc < 0) break;
      if (r_.packet->stream_index != vs_) {
        av_packet_unref(r_.packet);
        continue;
      }
      int s = avcodec_send_packet(r_.decoder, r_.packet);
      av_packet_unref(r_.packet);
      // In software a damaged packet is skipped and reading goes on. In hardware it fails the
      // attempt, so that run_worker can redo the range in software.
      if (s < 0 && s != AVERROR(EAGAIN)) {
        if (result_.hardware_used) return fail(-7, "hardware packet decode failed: " + internal::ffmpeg_err_str(s));
        continue;
      }
      int step = receive_all();
      if (step < 0) return step;
      if (step == 1) return finish();
    }
    // A null packet makes the decoder hand out the frames it still holds, which may include the
    // last pictures of the range.
    if (avcodec_send_packet(r_.decoder, nullptr) >= 0) {
      int step = receive_all();
      if (step < 0) return step;
    }
    return finish();
  }

 private:
  // Keeps the text in the result; the calling thread reports it after joining the workers.
  int32_t fail(int32_t code, const std::string& message) {
    result_.message = message;
    return code;
  }

  // A range that ends early still succeeds if it wrote at least one picture.
  int32_t finish() const { return result_.written > 0 ? 0 : -7; }

  // Passes every frame the decoder has to the picture step: negative fails, 1 completes, 0 goes on.
  int receive_all() {
    for (;;) {
      int rc = avcodec_receive_frame(r_.decoder, r_.frame);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return 0;
      if (rc < 0) {
        if (result_.hardware_used) return fail(-7, "hardware frame decode failed: " + internal::ffmpeg_err_str(rc));
        return 0;
      }
      int step = picture_step();
      av_frame_unref(r_.frame);
      if (step != 0) return step;
    }
  }

  int picture_step() {
    if (cancelled(job_)) return -203;
    // With interval 2 and next_ 3 the target is 6.0 s: a frame at 5.96 s is passed over and one at
    // 6.0 s is written. The extra millisecond absorbs time base rounding. A frame without a
    // timestamp is taken as being on target.
    double target = job_.interval_seconds * static_cast<double>(next_);
    double t = r_.frame->best_effort_timestamp == AV_NOPTS_VALUE
                   ? target
                   : std::max(0.0, static_cast<double>(r_.frame->best_effort_timestamp - start_) * tb_);
    if (t + 0.001 < target) return 0;
    if (next_ >= job_.end) return 1;
    const AVFrame* picture = r_.frame;
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(r_.frame->format));
    // A hardware frame has no pixels in main memory for the scaler to read, so it is copied into
    // scratch first. Scratch is allocated once and emptied after each picture.
    if (desc != nullptr && (desc->flags & AV_PIX_FMT_FLAG_HWACCEL)) {
      if (r_.scratch == nullptr) r_.scratch = av_frame_alloc();
      int rc = r_.scratch ? av_hwframe_transfer_data(r_.scratch, r_.frame, 0) : AVERROR(ENOMEM);
      if (rc >= 0) rc = av_frame_copy_props(r_.scratch, r_.frame);
      if (rc < 0) return fail(-7, "cannot transfer hardware frame: " + internal::ffmpeg_err_str(rc));
      picture = r_.scratch;
    }
    int32_t rc = write_png(picture, job_.max_height, picture_path(job_.output_dir, job_.interval_seconds, next_));
    if (picture == r_.scratch) av_frame_unref(r_.scratch);
    if (rc != 0) return fail(rc, "cannot write analysis frame");
    // written and next_ advance together, so this attempt's pictures are exactly first up to first
    // + written. run_worker relies on that when it deletes them.
    ++result_.written;
    job_.pictures->fetch_add(1);
    ++next_;
    return next_ >= job_.end ? 1 : 0;
  }

  const AnalysisSegmentJob& job_;
  AnalysisSegmentResult& result_;
  ThumbnailResources r_;
  AnalysisHardwareDecoder hw_;
  int vs_ = -1;
  int64_t start_ = 0;
  double tb_ = 0;
  int64_t next_ = 0;

 public:
  ~SegmentExtraction() { av_buffer_unref(&hw_.device); }
};

int32_t extract_analysis_segment(const AnalysisSegmentJob& job, AnalysisSegmentResult& result) {
  SegmentExtraction extraction(job, result);
  return extraction.run();
}

// The body of one worker thread: the segment, a software retry after a hardware failure, and no
// exception left to end the process.
void run_worker(AnalysisSegmentJob job, AnalysisSegmentResult& result) {
  try {
    result.code = extract_analysis_segment(job, result);
    // Cancellation is not retried. The job is this function's own copy, so switching hardware off
    // below leaves the caller's list alone.
    if (result.code != 0 && result.code != -203 && result.hardware_used) {
      internal::log_native_event("analysis_frames_hw_fallback", result.message);
      // Takes back this attempt's pictures, in the counter and on disk, before the software run
      // writes them anew; otherwise they would count twice. Pictures before job.first belong to an
      // earlier run and stay.
      job.pictures->fetch_sub(result.written);
      for (int64_t k = job.first; k < job.first + result.written; ++k)
        std::remove(picture_path(job.output_dir, job.interval_seconds, k).c_str());
      result = AnalysisSegmentResult{};
      job.hardware = false;
      result.code = extract_analysis_segment(job, result);
    }
  } catch (const std::exception& e) {
    result.code = -7;
    result.message = std::string("analysis frame worker failed: ") + e.what();
  } catch (...) {
    result.code = -7;
    result.message = "analysis frame worker failed: unknown exception";
  }
}

}  // namespace

// Probes the input, splits the pictures into ranges, runs one thread per range and reports
// progress from the calling thread until all are done. The output count is set only after every
// range has succeeded; on earlier failures past the argument check it stays 0.
int32_t extract_analysis_frames(const char* input_path, const char* output_dir, double interval_seconds,
                                int32_t max_height, bool hardware_decode, const int32_t* cancel_flag,
                                MediaProgressFn progress, void* user, int32_t* out_frame_count) {
  if (input_path == nullptr || output_dir == nullptr || out_frame_count == nullptr)
    return internal::fail_native(-1, kThumbnailOp, "missing paths or output count");
  *out_frame_count = 0;
  // Written as a negated comparison so that NaN is refused as well.
  if (!(interval_seconds > 0) || !std::isfinite(interval_seconds))
    return internal::fail_native(-2, kThumbnailOp, "invalid frame interval");
  if (!internal::path_exists_utf8(input_path)) return internal::fail_native(-3, kThumbnailOp, "input not found");
  if (!internal::create_directories_utf8(output_dir))
    return internal::fail_native(-9, kThumbnailOp, "cannot create analysis frame directory");

  ThumbnailResources probe;
  AnalysisHardwareDecoder probe_hw;
  // Releases the device on every return path below.
  struct ReleaseProbeDevice {
    AnalysisHardwareDecoder& hw;
    ~ReleaseProbeDevice() { av_buffer_unref(&hw.device); }
  } release_probe_device{probe_hw};
  int rc = internal::ffmpeg_open_input(&probe.input, input_path);
  if (rc < 0) return internal::fail_native(-4, kThumbnailOp, "cannot open input: " + internal::ffmpeg_err_str(rc));
  rc = avformat_find_stream_info(probe.input, nullptr);
  if (rc < 0) return internal::fail_native(-4, kThumbnailOp, "cannot inspect input: " + internal::ffmpeg_err_str(rc));
  const AVCodec* codec = nullptr;
  int vs = av_find_best_stream(probe.input, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (vs < 0 || codec == nullptr) return internal::fail_native(-5, kThumbnailOp, "input has no video stream");
  probe.decoder = avcodec_alloc_context3(codec);
  if (probe.decoder == nullptr) return internal::fail_native(-6, kThumbnailOp, "cannot allocate video decoder");
  if (avcodec_parameters_to_context(probe.decoder, probe.input->streams[vs]->codecpar) < 0)
    return internal::fail_native(-6, kThumbnailOp, "cannot configure video decoder");
  if (hardware_decode) configure_analysis_hardware_decoder(probe.decoder, codec, &probe_hw);

  const AVStream* stream = probe.input->streams[vs];
  double duration = analysis_duration_seconds(probe.input, stream);
  bool known = duration > 0 && std::isfinite(duration);
  int64_t planned = 1, jobs_n = 1, per = 1;
  if (known) {
    // Picture 0 is at time 0, hence the added one: 10 s at interval 3 gives floor(3.33) + 1 = 4
    // pictures, at 0, 3, 6 and 9 s.
    planned = static_cast<int64_t>(std::floor(duration / interval_seconds)) + 1;
    int workers = choose_analysis_worker_count(duration, stream->codecpar->width, stream->codecpar->height,
                                               hardware_decode, &probe_hw);
    jobs_n = std::max<int64_t>(1, std::min<int64_t>(workers, planned));
    // Rounded up so that the ranges cover every picture. 300 s at interval 60 gives 6 pictures;
    // with 5 workers per is 2, three ranges cover them all, and the break below stops at the
    // fourth.
    per = (planned + jobs_n - 1) / jobs_n;
  }

  std::atomic<int64_t> pictures{0};
  std::atomic<bool> abort{false};
  std::vector<AnalysisSegmentJob> jobs;
  for (int64_t w = 0; w < jobs_n; ++w) {
    int64_t first = w * per;
    // With an unknown duration a single range runs until the input ends, without looking for
    // earlier pictures and without progress until the final report.
    int64_t end = known ? std::min(first + per, planned) : std::numeric_limits<int64_t>::max();
    if (known && first >= end) break;
    if (known) {
      while (first < end && picture_present(picture_path(output_dir, interval_seconds, first))) {
        pictures.fetch_add(1);
        ++first;
      }
    }
    // A range that is already complete gets no job. If that holds for all of them, no thread
    // starts and the call succeeds with the pictures on disk.
    if (first < end)
      jobs.push_back({input_path, output_dir, interval_seconds, max_height, first, end, hardware_decode, cancel_flag,
                      &abort, &pictures});
  }

  // Sized once before any thread starts: each worker keeps a reference to its own element, which
  // needs no lock but must not move.
  std::vector<AnalysisSegmentResult> results(jobs.size());
  std::vector<std::thread> threads;
  std::mutex mu;
  std::condition_variable cv;
  size_t finished = 0;  // guarded by mu
  std::string start_failure;
  for (size_t i = 0; i < jobs.size(); ++i) {
    try {
      threads.emplace_back([&, i] {
        run_worker(jobs[i], results[i]);
        std::lock_guard lock(mu);
        ++finished;
        cv.notify_all();
      });
    } catch (const std::exception& e) {
      start_failure = e.what();
      // Makes the workers already running stop at their next check, so the joins below do not wait
      // for whole ranges.
      abort = true;
      break;
    }
  }
  std::optional<int64_t> last_reported;
  {
    std::unique_lock lock(mu);
    // Compares with the threads started, not with the jobs, so a failed start cannot leave this
    // waiting for workers that never ran.
    while (finished < threads.size()) {
      if (progress != nullptr && known) {
        int64_t done = std::min<int64_t>(pictures.load(), planned);
        if (!last_reported || *last_reported != done) {
          last_reported = done;
          // The callback runs without the lock, so a slow one does not hold up a worker that wants
          // to sign off.
          lock.unlock();
          internal::report_progress(progress, user,
                                    std::clamp(static_cast<double>(done) / static_cast<double>(planned), 0.0, 0.99),
                                    "extracting analysis frames");
          lock.lock();
        }
      }
      cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return finished >= threads.size(); });
    }
  }
  // Needed on the failure path too: destroying a joinable std::thread ends the process.
  for (auto& t : threads) t.join();
  if (!start_failure.empty()) return internal::fail_native(-12, kThumbnailOp, "cannot start analysis worker: " + start_failure);

  auto count = static_cast<int32_t>(pictures.load());
  int hardware_jobs = 0;
  // The first range with a nonzero code, in time order, decides the answer.
  for (const auto& r : results) {
    if (r.code == -203) return -203;
    if (r.code != 0)
      return internal::fail_native(r.code, kThumbnailOp, r.message.empty() ? "analysis frame segment failed" : r.message);
    if (r.hardware_used) ++hardware_jobs;
  }
  internal::log_native_event("analysis_frames_complete",
                             fmt::format("frames={} workers={} hardware_workers={}", count, jobs.size(), hardware_jobs));
  internal::report_progress(progress, user, 1.0, "analysis frames extracted");
  *out_frame_count = count;
  if (count > 0) return 0;
  return internal::fail_native(-7, kThumbnailOp, "no decodable analysis frames");
}

}  // namespace maltorin
