#include "stem_decoder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "audio/pcm_cache_file.hpp"
#include "core/os_error.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace audio {
namespace {

constexpr int kReadBufferBytes = 64 * 1024;
constexpr std::int64_t kMaxSongSeconds = 86'400;

// What a failure adds when the input was a pipe or device.
constexpr std::string_view kReadInOnePass =
    " (read from a pipe or device, once from start to end: a file that must be read out of order, such as an "
    "M4A with its index at the end, decodes only from a regular file)";

// The largest single allocation the decoding library may make. A day of AAC
// at 96 kHz in MP4 needs an index of about 200 MB; a header that claims more
// (a WAV whose INFO chunk names 1.5 GB) fails at once instead of taking it.
constexpr std::size_t kMaxLibraryAllocation = 256u << 20;

// What a file can honestly make the decoder write. Gaps in the timestamps
// become silence, but a file is not allowed to make silence out of nothing:
// one gap of more than this, or more silence in all than the audio it
// carries plus this, fails the stem.
constexpr std::int64_t kMaxGapSeconds = 5;
// Output past the duration the container states, by more than half of it
// and these seconds, fails the stem too.
constexpr std::int64_t kStatedDurationSlackSeconds = 10;
// Each source sample becomes the engine rate ÷ the source rate output
// frames: a header that claims a rate no audio has (a WAV of 1 Hz) would make
// gigabytes of a few kilobytes. No stem is recorded below this.
constexpr int kLowestSourceRate = 4000;

// The cache folder keeps this much free while a stem is decoded into it (or
// a twentieth of a small file system), so that a stem never takes the last
// of a disk the repertoire is saved on; its free space is looked at again
// each time this much more has been written.
constexpr std::uint64_t kFreeSpaceReserve = 128u << 20;
constexpr std::uint64_t kFreeSpaceCheckEvery = 1u << 20;

// Only containers and raw streams of audio are opened. Anything else the
// library could probe (playlists, image sequences, concat lists) may name
// further files or URLs, which a stem file must never make us read.
constexpr std::array<std::string_view, 8> kAllowedFormats = {
    "mp3", "wav", "aiff", "flac", "mov,mp4,m4a,3gp,3g2,mj2", "ogg", "matroska,webm", "aac"};

std::string av_text(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(error, text, sizeof text);
  return text;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// The name the probe sees: it only matters for its extension.
std::string probe_hint(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const auto dot = name.find_last_of('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size() || !valid_utf8(name)) return {};
  return name;
}

int read_fd(void* opaque, std::uint8_t* buffer, int size) {
  const int fd = *static_cast<int*>(opaque);
  for (;;) {
    const ssize_t n = ::read(fd, buffer, static_cast<std::size_t>(size));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return AVERROR(errno);
    if (n == 0) return AVERROR_EOF;
    return static_cast<int>(n);
  }
}

std::int64_t seek_fd(void* opaque, std::int64_t offset, int whence) {
  const int fd = *static_cast<int*>(opaque);
  if (whence & AVSEEK_SIZE) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return AVERROR(errno);
    return info.st_size;
  }
  const off_t at = ::lseek(fd, offset, whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : at;
}

// Nested opens (external references, playlists) are never allowed.
int refuse_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

struct Demuxer {
  int fd = -1;
  AVIOContext* io = nullptr;
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;

  ~Demuxer() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
    if (io != nullptr) {
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
    if (fd >= 0) ::close(fd);
  }
};

// Decoded sample values as f32, by format.
float to_f32(std::uint8_t s) { return static_cast<float>(s) * (1.0f / 128.0f) - 1.0f; }
float to_f32(std::int16_t s) { return static_cast<float>(s) * (1.0f / 32768.0f); }
float to_f32(std::int32_t s) { return static_cast<float>(s * (1.0 / 2147483648.0)); }
float to_f32(std::int64_t s) { return static_cast<float>(static_cast<double>(s) * (1.0 / 9223372036854775808.0)); }
float to_f32(float s) { return s; }
float to_f32(double s) { return static_cast<float>(s); }

// Samples of 17 to 24 bits come in the top bits of 32-bit words. They are
// read as 24-bit values, whose most negative one is clamped so that the
// scale stays symmetric: -8388608 gives -8388607 / 8388608, not -1.
struct Signed24 {
  std::int32_t word;
};
float to_f32(Signed24 s) {
  const std::int32_t value = std::clamp(s.word >> 8, -8'388'607, 8'388'607);
  return static_cast<float>(value) * (1.0f / 8388608.0f);
}

// The first channel on the left, the second (or the first again for mono)
// on the right; further channels are dropped, not mixed in.
template <class S, class As = S>
void fold(const AVFrame& f, int channels, bool planar, float* out) {
  const auto* left = reinterpret_cast<const S*>(f.extended_data[0]);
  const S* right = planar ? reinterpret_cast<const S*>(f.extended_data[channels > 1 ? 1 : 0]) : left;
  const std::size_t step = planar ? 1 : static_cast<std::size_t>(channels);
  const std::size_t right_at = !planar && channels > 1 ? 1 : 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(f.nb_samples); ++i) {
    out[2 * i] = to_f32(As{left[i * step]});
    out[2 * i + 1] = to_f32(As{right[i * step + right_at]});
  }
}

// `bits`: the decoder's bits per raw sample (0 when it does not say).
void fold_to_stereo(const AVFrame& f, int bits, std::vector<float>& out) {
  const int channels = f.ch_layout.nb_channels;
  out.clear();
  if (channels <= 0 || f.nb_samples <= 0) return;
  out.resize(static_cast<std::size_t>(f.nb_samples) * 2);
  const auto format = static_cast<AVSampleFormat>(f.format);
  const bool planar = av_sample_fmt_is_planar(format) != 0;
  switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8: return fold<std::uint8_t>(f, channels, planar, out.data());
    case AV_SAMPLE_FMT_S16: return fold<std::int16_t>(f, channels, planar, out.data());
    case AV_SAMPLE_FMT_S32:
      if (bits > 16 && bits <= 24) return fold<std::int32_t, Signed24>(f, channels, planar, out.data());
      return fold<std::int32_t>(f, channels, planar, out.data());
    case AV_SAMPLE_FMT_S64: return fold<std::int64_t>(f, channels, planar, out.data());
    case AV_SAMPLE_FMT_FLT: return fold<float>(f, channels, planar, out.data());
    case AV_SAMPLE_FMT_DBL: return fold<double>(f, channels, planar, out.data());
    default: out.clear();  // no decoder produces another format
  }
}

__extension__ using i128 = __int128;

std::int64_t saturate(i128 v) {
  constexpr i128 lo = std::numeric_limits<std::int64_t>::min();
  constexpr i128 hi = std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(v < lo ? lo : v > hi ? hi : v);
}

i128 floor_div(i128 a, i128 b) {
  i128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Places decoded frames on the track's time line: a late frame is preceded
// by silence, a frame overlapping what was written loses its head.
struct Timeline {
  bool active = false;
  i128 num = 1, den = 1, rate = 1;
  std::int64_t origin = 0;     // time-base units of song time zero
  std::int64_t cursor = 0;     // source frames written
  std::int64_t end = 0;        // furthest frame end seen
  std::int64_t tolerance = 0;  // one time-base tick in frames

  std::int64_t limit = 0;       // frames in a day: no song is longer

  // Time-base units to source frames, rounded half up.
  std::int64_t to_frames(i128 ts) const {
    const i128 units = ts - origin;
    return saturate(floor_div(units * num * rate + den / 2, den));
  }
};

// A timestamp far out would have the gap before it written as silence, up to
// filling the disk; past the longest song the plan accepts it is refused.
constexpr std::string_view kTimestampsOutOfRange = "audio timestamps out of range";

// Counts what one decode writes, in source frames, against what the file can
// honestly hold (see kMaxGapSeconds and kStatedDurationSlackSeconds).
class OutputBounds {
 public:
  // `stated_frames`: the container's own duration in source frames, or none.
  OutputBounds(std::int64_t source_rate, std::optional<std::int64_t> stated_frames)
      : rate_(source_rate), max_gap_(kMaxGapSeconds * source_rate) {
    if (stated_frames)
      stated_limit_ = saturate(static_cast<i128>(*stated_frames) * 3 / 2 + kStatedDurationSlackSeconds * source_rate);
  }

  core::Result<void> add_audio(std::int64_t frames) {
    audio_ += frames;
    return check_total();
  }

  core::Result<void> add_silence(std::int64_t frames) {
    if (frames > max_gap_)
      return core::fail("audio timestamps leave a gap of " + seconds(frames) + " s, more than the " +
                        std::to_string(kMaxGapSeconds) + " s a stem may have");
    silence_ += frames;
    if (silence_ > audio_ + max_gap_)
      return core::fail("audio timestamps leave more silence (" + seconds(silence_) + " s) than the file has audio");
    return check_total();
  }

 private:
  core::Result<void> check_total() const {
    if (audio_ + silence_ > stated_limit_)
      return core::fail("audio runs far past the duration the file states (" + seconds(audio_ + silence_) +
                        " s decoded)");
    return {};
  }
  std::string seconds(std::int64_t frames) const { return std::to_string(frames / rate_); }

  std::int64_t rate_;
  std::int64_t max_gap_;
  std::int64_t stated_limit_ = std::numeric_limits<std::int64_t>::max();
  std::int64_t audio_ = 0;
  std::int64_t silence_ = 0;
};

// The cache folder's free space: looked at before a decode whose size the
// container states, and again as the file grows, so that a stem never fills
// the folder (often memory-backed) for everything else.
class FreeSpace {
 public:
  explicit FreeSpace(std::string directory) : directory_(std::move(directory)) {}

  // `expected_bytes`: what the decode is expected to write, 0 when unknown.
  core::Result<void> check_before(std::uint64_t expected_bytes) {
    std::error_code error;
    const auto space = std::filesystem::space(directory_, error);
    if (error) return {};  // nothing to go by: the writes report a full disk
    reserve_ = std::min(kFreeSpaceReserve, space.capacity / 20);
    if (space.available < reserve_ || expected_bytes > space.available - reserve_)
      return core::fail("not enough free space in \"" + directory_ + "\" for the decoded audio: about " +
                        megabytes(expected_bytes) + " MB needed, " + megabytes(space.available) + " MB free");
    return {};
  }

  core::Result<void> check_while(std::uint64_t written_bytes) {
    if (written_bytes < next_check_) return {};
    next_check_ = written_bytes + kFreeSpaceCheckEvery;
    std::error_code error;
    const auto space = std::filesystem::space(directory_, error);
    if (error || space.available >= reserve_) return {};
    return core::fail("not enough free space left in \"" + directory_ + "\" for the decoded audio (" +
                      megabytes(written_bytes) + " MB written, " + megabytes(space.available) + " MB free)");
  }

 private:
  static std::string megabytes(std::uint64_t bytes) { return std::to_string((bytes + 999'999) / 1'000'000); }

  std::string directory_;
  std::uint64_t reserve_ = 0;
  std::uint64_t next_check_ = kFreeSpaceCheckEvery;
};

std::int64_t frame_pts(const AVFrame& frame) {
  return frame.pts != AV_NOPTS_VALUE ? frame.pts : frame.best_effort_timestamp;
}

core::Result<void> write_frame(PcmSink& sink, Timeline& timeline, OutputBounds& bounds, const AVFrame& frame,
                               int bits, std::vector<float>& stereo) {
  fold_to_stereo(frame, bits, stereo);
  const std::int64_t frames = static_cast<std::int64_t>(stereo.size() / 2);
  if (frames == 0) return {};
  if (!timeline.active) {
    if (auto allowed = bounds.add_audio(frames); !allowed) return allowed;
    return pcm_resample_write(sink, stereo);
  }

  const std::int64_t ts = frame_pts(frame);
  std::int64_t start = ts == AV_NOPTS_VALUE ? timeline.cursor : timeline.to_frames(ts);
  // Coarse time bases (Matroska counts milliseconds) cannot state a frame's
  // start exactly; within one tick the stream is taken as continuous, or
  // every packet would gain a sliver of silence or lose a few samples.
  if (start != timeline.cursor && (start > timeline.cursor ? start - timeline.cursor : timeline.cursor - start) <=
                                      timeline.tolerance)
    start = timeline.cursor;
  if (start < -timeline.limit || start > timeline.limit || start + frames > timeline.limit)
    return core::fail(std::string(kTimestampsOutOfRange));
  const std::int64_t gap = start > timeline.cursor ? start - timeline.cursor : 0;
  const std::int64_t from = std::max(timeline.cursor, start);
  const std::int64_t skip = std::min(frames, from - start);
  if (gap > 0) {
    if (auto allowed = bounds.add_silence(gap); !allowed) return allowed;
    if (auto written = pcm_write_silence(sink, static_cast<std::uint64_t>(gap)); !written) return written;
  }
  if (skip < frames) {
    if (auto allowed = bounds.add_audio(frames - skip); !allowed) return allowed;
    if (auto written = pcm_resample_write(sink, std::span<const float>(stereo).subspan(static_cast<std::size_t>(2 * skip))); !written)
      return written;
  }
  timeline.cursor = from + frames - skip;
  timeline.end = std::max(timeline.end, start + frames);
  return {};
}

// The container's own duration in source frames, when it states one: a
// length guessed from the bit rate is no statement.
std::optional<std::int64_t> stated_frames(const AVFormatContext& format, const AVStream& stream, int source_rate) {
  if (format.duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) return std::nullopt;
  if (stream.duration != AV_NOPTS_VALUE && stream.duration > 0 && stream.time_base.num > 0 && stream.time_base.den > 0)
    return saturate(static_cast<i128>(stream.duration) * stream.time_base.num * source_rate / stream.time_base.den);
  if (format.duration != AV_NOPTS_VALUE && format.duration > 0)
    return saturate(static_cast<i128>(format.duration) * source_rate / AV_TIME_BASE);
  return std::nullopt;
}

// Where song time zero lies on the track's time line. Decoders hold back
// priming samples (encoder delay, a first block that only primes the
// overlap), so the first frame comes out later than the first packet; that
// delay is not part of the song. A container that already moved its packets
// before zero (an edit list) has placed zero itself. Otherwise zero is the
// time base's own, and a first packet after it means leading silence.
std::int64_t song_origin(const Timeline& timeline, std::optional<std::int64_t> first_packet,
                         std::int64_t first_frame) {
  constexpr std::int64_t kMaxPrimingFrames = 8192;
  if (!first_packet || first_frame == AV_NOPTS_VALUE) return 0;
  if (*first_packet < 0) return first_frame;
  const std::int64_t delay = first_frame - *first_packet;
  // A longer delay is a lost first packet, not priming.
  if (delay <= 0 || timeline.to_frames(delay) - timeline.to_frames(0) > kMaxPrimingFrames) return 0;
  return delay;
}

void set_up_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_level(AV_LOG_QUIET);
    av_max_alloc(kMaxLibraryAllocation);
  });
}

// What the library's refusal of an allocation means here: the file asked for
// more than any audio needs.
std::string library_text(int error) {
  if (error == AVERROR(ENOMEM))
    return "the file asks for more memory than a stem may use (" + av_text(error) + ")";
  return av_text(error);
}

// Decodes what `d.fd` reads. `seekable`: whether the input may be read out
// of order; a pipe or device is read once from its start, or the library
// would skip ahead by reading and lose what it passed.
core::Result<PreparedStem> decode_opened(Demuxer& d, const std::string& path, bool seekable, std::uint32_t rate,
                                         const std::string& directory) {
  auto* buffer = static_cast<unsigned char*>(av_malloc(kReadBufferBytes));
  if (buffer == nullptr) return core::fail(av_text(AVERROR(ENOMEM)));
  d.io = avio_alloc_context(buffer, kReadBufferBytes, 0, &d.fd, read_fd, nullptr, seekable ? seek_fd : nullptr);
  if (d.io == nullptr) {
    av_free(buffer);
    return core::fail(av_text(AVERROR(ENOMEM)));
  }

  // Probe by content with the extension as a hint. A format recognised by
  // its extension alone (score under the retry mark) is not trusted: any
  // file named ".mp3" would otherwise "decode" to nothing.
  const std::string hint = probe_hint(path);
  const AVInputFormat* input = nullptr;
  const int score = av_probe_input_buffer2(d.io, &input, hint.c_str(), nullptr, 0, 0);
  if (score < 0) return core::fail(library_text(score));
  if (input == nullptr || score < AVPROBE_SCORE_RETRY) return core::fail(av_text(AVERROR_INVALIDDATA));
  if (std::find(kAllowedFormats.begin(), kAllowedFormats.end(), std::string_view(input->name)) ==
      kAllowedFormats.end())
    return core::fail("unsupported audio format: " + std::string(input->name));

  d.format = avformat_alloc_context();
  if (d.format == nullptr) return core::fail(av_text(AVERROR(ENOMEM)));
  d.format->pb = d.io;
  d.format->flags |= AVFMT_FLAG_CUSTOM_IO;
  d.format->io_open = refuse_open;
  if (const int r = avformat_open_input(&d.format, hint.c_str(), input, nullptr); r < 0)
    return core::fail(library_text(r));  // the context is freed on failure
  if (const int r = avformat_find_stream_info(d.format, nullptr); r < 0) return core::fail(library_text(r));

  const int index = av_find_best_stream(d.format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (index < 0) return core::fail("no audio track");
  AVStream* stream = d.format->streams[index];
  for (unsigned i = 0; i < d.format->nb_streams; ++i)
    if (static_cast<int>(i) != index) d.format->streams[i]->discard = AVDISCARD_ALL;
  const int source_rate = stream->codecpar->sample_rate;
  if (source_rate <= 0) return core::fail("unknown sample rate");
  if (source_rate < kLowestSourceRate)
    return core::fail("a sample rate of " + std::to_string(source_rate) + " Hz is below the " +
                      std::to_string(kLowestSourceRate) + " Hz a stem may have");

  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (codec == nullptr) return core::fail(av_text(AVERROR_DECODER_NOT_FOUND));
  d.codec = avcodec_alloc_context3(codec);
  if (d.codec == nullptr) return core::fail(av_text(AVERROR(ENOMEM)));
  if (const int r = avcodec_parameters_to_context(d.codec, stream->codecpar); r < 0)
    return core::fail(library_text(r));
  d.codec->pkt_timebase = stream->time_base;
  if (const int r = avcodec_open2(d.codec, codec, nullptr); r < 0) return core::fail(library_text(r));
  d.packet = av_packet_alloc();
  d.frame = av_frame_alloc();
  if (d.packet == nullptr || d.frame == nullptr) return core::fail(av_text(AVERROR(ENOMEM)));

  const std::optional<std::int64_t> stated = stated_frames(*d.format, *stream, source_rate);
  FreeSpace space(directory);
  if (stated) {
    const i128 bytes = static_cast<i128>(*stated) * std::max<std::uint32_t>(rate, 1) / source_rate * 8;
    if (auto room = space.check_before(static_cast<std::uint64_t>(std::min<i128>(bytes, INT64_MAX))); !room)
      return core::fail(room.error());
  } else if (auto room = space.check_before(0); !room) {
    return core::fail(room.error());
  }
  OutputBounds bounds(source_rate, stated);

  TS_TRY(writer, PcmWriter::create(directory));
  PcmSink sink(std::move(writer), static_cast<std::uint32_t>(source_rate), rate);

  Timeline timeline;
  timeline.active = stream->time_base.num > 0 && stream->time_base.den > 0;
  if (timeline.active) {
    timeline.num = stream->time_base.num;
    timeline.den = stream->time_base.den;
    timeline.rate = source_rate;
    const i128 tick = (timeline.rate * timeline.num + timeline.den - 1) / timeline.den;
    timeline.tolerance = saturate(tick);
    timeline.limit = static_cast<std::int64_t>(kMaxSongSeconds) * source_rate;
  }
  std::optional<std::int64_t> first_packet_pts;
  bool origin_known = false;
  std::vector<float> stereo;

  auto drain = [&]() -> core::Result<void> {
    for (;;) {
      const int r = avcodec_receive_frame(d.codec, d.frame);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
      // A packet the decoder cannot make sense of is skipped.
      if (r == AVERROR_INVALIDDATA) return {};
      if (r < 0) return core::fail(library_text(r));
      if (!origin_known) {
        origin_known = true;
        timeline.origin = song_origin(timeline, first_packet_pts, frame_pts(*d.frame));
      }
      auto written = write_frame(sink, timeline, bounds, *d.frame, d.codec->bits_per_raw_sample, stereo);
      av_frame_unref(d.frame);
      if (!written) return written;
      if (auto room = space.check_while(sink.writer.samples_written() * sizeof(float)); !room) return room;
    }
  };

  for (;;) {
    const int r = av_read_frame(d.format, d.packet);
    if (r == AVERROR_EOF) break;
    if (r < 0) return core::fail(library_text(r));
    if (d.packet->stream_index != index) {
      av_packet_unref(d.packet);
      continue;
    }
    if (!first_packet_pts && d.packet->pts != AV_NOPTS_VALUE) first_packet_pts = d.packet->pts;
    int sent = avcodec_send_packet(d.codec, d.packet);
    if (sent == AVERROR(EAGAIN)) {
      if (auto drained = drain(); !drained) return core::fail(drained.error());
      sent = avcodec_send_packet(d.codec, d.packet);
    }
    if (sent == AVERROR_INVALIDDATA) {
      // The dropped packet still counts for the length of the time line.
      if (timeline.active && d.packet->pts != AV_NOPTS_VALUE && d.packet->duration > 0) {
        const std::int64_t end =
            timeline.to_frames(static_cast<i128>(d.packet->pts) + static_cast<i128>(d.packet->duration));
        if (end <= timeline.limit) timeline.end = std::max(timeline.end, end);
      }
      av_packet_unref(d.packet);
      continue;
    }
    av_packet_unref(d.packet);
    if (sent < 0) return core::fail(library_text(sent));
    if (auto drained = drain(); !drained) return core::fail(drained.error());
  }
  if (const int r = avcodec_send_packet(d.codec, nullptr); r < 0 && r != AVERROR_EOF)
    return core::fail(library_text(r));
  if (auto drained = drain(); !drained) return core::fail(drained.error());

  if (timeline.active && timeline.end > timeline.cursor) {
    if (auto allowed = bounds.add_silence(timeline.end - timeline.cursor); !allowed)
      return core::fail(allowed.error());
    if (auto written = pcm_write_silence(sink, static_cast<std::uint64_t>(timeline.end - timeline.cursor));
        !written)
      return core::fail(written.error());
  }
  return pcm_finish(sink);
}

}  // namespace

core::Result<PreparedStem> decode_stem(const std::string& path, std::uint32_t rate,
                                       const std::string& directory) {
  set_up_library();
  Demuxer d;
  d.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (d.fd < 0) return core::fail(core::os_error_text(errno));
  struct stat info {};
  if (::fstat(d.fd, &info) != 0) return core::fail(core::os_error_text(errno));
  const bool seekable = S_ISREG(info.st_mode);
  auto stem = decode_opened(d, path, seekable, rate, directory);
  if (!stem && !seekable) return core::fail(stem.error() + std::string(kReadInOnePass));
  return stem;
}

}  // namespace audio
