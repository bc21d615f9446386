// Prints what the mixing chain costs against MP3 encoding, on 60 s of a synthetic call:
//   - audio-seconds per CPU-second of the whole chain (every stage on, the real echo canceller and
//     speech detector) and of LAME alone at the program's settings (192 kbit/s, quality 0, 48000
//     Hz, two channels in LAME's default stereo mode, as the program's encoder leaves it: forcing
//     plain stereo would double LAME's work and flatter the ratio), and the cost of chain plus
//     encoding relative to encoding alone (goal: at most 1.5x; chain above 100x);
//   - the p99 and max time of one 10 ms echo frame (the canceller's call);
//   - the echo reduction of the echo canceller during far-end-only speech, and how much the
//     near end changes through it during near-end-only speech.
// The call: far-end speech through a room (15 ms of reverberation) and a 150 ms delay into the
// microphone at −6 dB, near-end speech, and a little noise; speech from espeak-ng when installed,
// else harmonic bursts. Timeline: far only 0–20 s, near only 20–35 s, both 35–50 s, far only 50–60
// s.
//
//   build-*/bench/audio_chain/bench_audio_chain
#include <lame/lame.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <numbers>
#include <numeric>
#include <random>
#include <vector>

#include "audio/dsp/mix.hpp"
#include "audio/dsp/webrtc_module.hpp"
#include "support/signals.hpp"

namespace {

namespace dsp = mk::audio::dsp;
namespace test = mk::audio::test;

constexpr std::size_t kRateHz = 48000;
constexpr std::size_t kSeconds = 60;
constexpr std::size_t kSamples = kSeconds * kRateHz;
constexpr std::size_t kBlock = 480;              // the processing loop pumps 10 ms blocks
constexpr std::size_t kEchoDelaySamples = 7200;  // 150 ms
constexpr std::size_t kConvergeSamples = 5 * kRateHz;
// The capture frame handed to the canceller holds the microphone 1440 samples late.
constexpr std::size_t kCaptureLagSamples = 1440;

struct Span {
  double from_s, to_s;
};
constexpr Span kFarOnly[] = {{0, 20}, {50, 60}};
constexpr Span kNearOnly[] = {{20, 35}};
constexpr Span kBoth[] = {{35, 50}};

const char* const kNearText =
    "Yes, of course. The supplier confirmed the first batch for the end of the month, and the "
    "second batch should follow three weeks later. I will send the written confirmation today, "
    "together with the updated prices and the list of parts that are still missing.";

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Voiced bursts with a moving pitch and two formant-like partials: a stand-in for speech.
std::vector<float> bursts(std::uint32_t seed, double base_hz, std::size_t samples) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> syllable_ms(120, 300), pause_ms(60, 400);
  std::vector<float> out;
  double phase = 0.0;
  while (out.size() < samples) {
    const std::size_t n = static_cast<std::size_t>(syllable_ms(gen)) * kRateHz / 1000;
    for (std::size_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(i) / static_cast<double>(n);
      const double f0 = base_hz * (1.0 + 0.15 * std::sin(std::numbers::pi * t));
      phase += 2.0 * std::numbers::pi * f0 / kRateHz;
      double v = 0.0;
      for (int h = 1; h <= 12; ++h) {
        const double fh = f0 * h;
        const double formant = std::exp(-std::pow((fh - 700.0) / 400.0, 2)) +
                               0.5 * std::exp(-std::pow((fh - 1800.0) / 600.0, 2)) + 0.05;
        v += formant * std::sin(phase * h) / h;
      }
      out.push_back(static_cast<float>(0.3 * v * std::sin(std::numbers::pi * t)));
    }
    out.insert(out.end(), static_cast<std::size_t>(pause_ms(gen)) * kRateHz / 1000, 0.0f);
  }
  out.resize(samples);
  return out;
}

// `speech` repeated to fill `samples`.
std::vector<float> tile(const std::vector<float>& speech, std::size_t samples) {
  std::vector<float> out;
  out.reserve(samples);
  while (out.size() < samples) {
    out.insert(out.end(), speech.begin(), speech.end());
    out.insert(out.end(), kRateHz / 2, 0.0f);
  }
  out.resize(samples);
  return out;
}

void keep_only(std::vector<float>& x, std::span<const Span> spans) {
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double t = static_cast<double>(i) / kRateHz;
    const bool inside = std::any_of(spans.begin(), spans.end(),
                                    [t](const Span& s) { return t >= s.from_s && t < s.to_s; });
    if (!inside) x[i] = 0.0f;
  }
}

struct Call {
  std::vector<float> far;  // what the computer plays (the system stream)
  std::vector<float> mic;  // echo + near end + noise
  bool espeak = false;
};

Call make_call() {
  Call c;
  std::vector<float> far_speech = test::speech(test::kFarEndText, "en-us", 0.5f);
  std::vector<float> near_speech = test::speech(kNearText, "en-gb+f3", 0.4f);
  c.espeak = !far_speech.empty() && !near_speech.empty();
  std::vector<float> far = c.espeak ? tile(far_speech, kSamples) : bursts(1, 120.0, kSamples);
  std::vector<float> near = c.espeak ? tile(near_speech, kSamples) : bursts(2, 210.0, kSamples);
  std::vector<Span> far_spans(std::begin(kFarOnly), std::end(kFarOnly));
  far_spans.insert(far_spans.end(), std::begin(kBoth), std::end(kBoth));
  std::vector<Span> near_spans(std::begin(kNearOnly), std::end(kNearOnly));
  near_spans.insert(near_spans.end(), std::begin(kBoth), std::end(kBoth));
  keep_only(far, far_spans);
  keep_only(near, near_spans);

  const std::vector<float> path = test::call_room_path(kEchoDelaySamples);
  const std::vector<float> echo = test::convolve(far, path);
  const std::vector<float> hiss = test::noise(kSamples, 3e-4f, 3);  // about −70 dBFS
  c.mic.resize(kSamples);
  for (std::size_t i = 0; i < kSamples; ++i) c.mic[i] = echo[i] + near[i] + hiss[i];
  c.far = std::move(far);
  return c;
}

// What the measured canceller saw; outlives the chain.
struct EchoFigures {
  std::vector<std::int64_t> frame_ns;
  double far_in = 0, far_out = 0, near_in = 0, near_out = 0;
};

// Wraps the real canceller: times each call and sums the capture energy in and out per span.
class MeasuredProcessor : public dsp::aec::EchoProcessor {
 public:
  MeasuredProcessor(std::unique_ptr<dsp::aec::EchoProcessor> inner, EchoFigures& figures)
      : inner_(std::move(inner)), f_(figures) {
    f_ = EchoFigures{};
    f_.frame_ns.reserve(kSamples / kBlock + 16);
  }
  std::optional<std::string> process(std::span<const float> render,
                                     std::span<float> capture) override {
    double in = 0.0;
    for (float v : capture) in += double(v) * v;
    const auto start = std::chrono::steady_clock::now();
    auto result = inner_->process(render, capture);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    f_.frame_ns.push_back(ns);
    double out = 0.0;
    for (float v : capture) out += double(v) * v;
    // The frame's microphone samples started this long ago.
    const std::size_t frame_start = frames_ * kBlock;
    const double t = frame_start >= kCaptureLagSamples
                         ? static_cast<double>(frame_start - kCaptureLagSamples) / kRateHz
                         : -1.0;
    auto within = [t](std::span<const Span> spans) {
      return std::any_of(spans.begin(), spans.end(),
                         [t](const Span& s) { return t >= s.from_s && t + 0.01 <= s.to_s; });
    };
    const bool converged = frame_start >= kConvergeSamples;
    if (converged && within(kFarOnly)) {
      f_.far_in += in;
      f_.far_out += out;
    }
    if (within(kNearOnly)) {
      f_.near_in += in;
      f_.near_out += out;
    }
    ++frames_;
    return result;
  }
  std::optional<std::int32_t> delay_ms() override { return inner_->delay_ms(); }
  std::optional<float> erle_db() override { return inner_->erle_db(); }

 private:
  std::unique_ptr<dsp::aec::EchoProcessor> inner_;
  EchoFigures& f_;
  std::size_t frames_ = 0;
};

// Wraps the real speech detector and adds up the time of its calls.
class TimedDetector : public dsp::agc::SpeechDetector {
 public:
  TimedDetector(std::unique_ptr<dsp::agc::SpeechDetector> inner, double& seconds)
      : inner_(std::move(inner)), seconds_(seconds) {}
  float probability(std::span<const float> frame) override {
    const auto start = std::chrono::steady_clock::now();
    const float p = inner_->probability(frame);
    seconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return p;
  }

 private:
  std::unique_ptr<dsp::agc::SpeechDetector> inner_;
  double& seconds_;
};

struct ChainRun {
  double cpu_s = 0.0;
  std::vector<float> out;
  EchoFigures echo;  // of the last processor built, the working one
  double detector_s = 0.0;
  dsp::stats::MixStats stats;
};

ChainRun run_chain(const Call& call) {
  ChainRun r;
  dsp::mix::MixChain chain;
  auto factory = [&r] {
    auto inner = dsp::aec::ApmEchoProcessor::with_suppressor_relax(10.0f);
    if (!inner) return std::unique_ptr<dsp::aec::EchoProcessor>();
    auto p = std::make_unique<MeasuredProcessor>(std::move(inner), r.echo);
    return std::unique_ptr<dsp::aec::EchoProcessor>(std::move(p));
  };
  auto started = chain.enable_echo_cancellation(factory, dsp::aec::EchoStage::options_from_env());
  if (!started.ok()) {
    std::fprintf(stderr, "echo cancellation did not start: %s\n", started.error().text().c_str());
    std::exit(1);
  }
  chain.enable_speech_detector(
      std::make_unique<TimedDetector>(dsp::agc::make_speech_detector(), r.detector_s));
  chain.enable_lookahead();
  chain.enable_residual_ducking();
  r.out.reserve(2 * kSamples + 2 * kBlock);

  const double start = cpu_seconds();
  for (std::size_t at = 0; at < kSamples; at += kBlock) {
    chain.process(std::span(call.mic).subspan(at, kBlock), std::span(call.far).subspan(at, kBlock),
                  true, r.out);
  }
  chain.flush(r.out);
  r.cpu_s = cpu_seconds() - start;
  r.stats = chain.take_stats();
  return r;
}

double run_lame(std::span<const float> interleaved) {
  lame_global_flags* lame = lame_init();
  lame_set_in_samplerate(lame, kRateHz);
  lame_set_out_samplerate(lame, kRateHz);
  lame_set_num_channels(lame, 2);
  lame_set_VBR(lame, vbr_off);
  lame_set_brate(lame, 192);
  lame_set_quality(lame, 0);
  lame_set_write_id3tag_automatic(lame, 0);
  if (lame_init_params(lame) < 0) {
    std::fprintf(stderr, "LAME did not accept the parameters\n");
    std::exit(1);
  }
  std::vector<unsigned char> mp3(static_cast<std::size_t>(1.25 * kBlock + 7200));
  std::size_t bytes = 0;
  const double start = cpu_seconds();
  for (std::size_t frame = 0; frame + kBlock <= interleaved.size() / 2; frame += kBlock) {
    const int n = lame_encode_buffer_interleaved_ieee_float(lame, interleaved.data() + 2 * frame,
                                                            static_cast<int>(kBlock), mp3.data(),
                                                            static_cast<int>(mp3.size()));
    if (n > 0) bytes += static_cast<std::size_t>(n);
  }
  const int n = lame_encode_flush(lame, mp3.data(), static_cast<int>(mp3.size()));
  if (n > 0) bytes += static_cast<std::size_t>(n);
  const double cpu = cpu_seconds() - start;
  lame_close(lame);
  std::printf("  (LAME wrote %zu bytes: %.1f kbit/s)\n", bytes,
              static_cast<double>(bytes) * 8.0 / kSeconds / 1000.0);
  return cpu;
}

double db10(double in, double out) { return 10.0 * std::log10(in / std::max(out, 1e-20)); }

}  // namespace

int main() {
  const Call call = make_call();
  std::printf("audio chain benchmark: %zu s synthetic call (%s), 48000 Hz, blocks of %zu\n",
              kSeconds, call.espeak ? "espeak-ng speech" : "harmonic bursts, no espeak-ng", kBlock);

  const ChainRun chain = run_chain(call);
  if (chain.out.size() != 2 * kSamples) {
    std::fprintf(stderr, "chain gave %zu samples for %zu frames\n", chain.out.size(), kSamples);
    return 1;
  }
  // LAME encodes the same stereo stream the chain produced.
  const double lame_cpu = run_lame(chain.out);

  const double chain_rt = kSeconds / chain.cpu_s;
  const double lame_rt = kSeconds / lame_cpu;
  const double ratio = (chain.cpu_s + lame_cpu) / lame_cpu;
  std::printf("chain alone:        %7.3f CPU s  %7.1f audio-s per CPU-s  (goal > 100)\n",
              chain.cpu_s, chain_rt);
  std::printf("LAME alone:         %7.3f CPU s  %7.1f audio-s per CPU-s\n", lame_cpu, lame_rt);
  std::printf(
      "chain + LAME:       %7.3f CPU s  %7.1f audio-s per CPU-s  = %.2fx LAME alone (goal <= "
      "1.5x)\n",
      chain.cpu_s + lame_cpu, kSeconds / (chain.cpu_s + lame_cpu), ratio);

  const EchoFigures& m = chain.echo;
  std::vector<std::int64_t> ns = m.frame_ns;
  std::sort(ns.begin(), ns.end());
  const double canceller_s = std::accumulate(ns.begin(), ns.end(), 0.0) * 1e-9;
  std::printf(
      "  of the chain:     echo canceller %.3f s, speech detector %.3f s, the rest %.3f s "
      "(%.0fx real time without the module's two parts)\n",
      canceller_s, chain.detector_s, chain.cpu_s - canceller_s - chain.detector_s,
      kSeconds / (chain.cpu_s - canceller_s - chain.detector_s));
  const std::size_t p99 = std::min(ns.size() - 1, (ns.size() * 99 + 99) / 100 - 1);
  std::printf("echo frame (10 ms): p99 %.3f ms, max %.3f ms, mean %.3f ms over %zu frames\n",
              ns[p99] * 1e-6, ns.back() * 1e-6,
              std::accumulate(ns.begin(), ns.end(), 0.0) / static_cast<double>(ns.size()) * 1e-6,
              ns.size());
  std::printf("echo reduction:     %.1f dB during far-end-only speech (after the first %zu s)\n",
              db10(m.far_in, m.far_out), kConvergeSamples / kRateHz);
  std::printf(
      "near end:           %+.2f dB change through the canceller during near-end-only speech\n",
      -db10(m.near_in, m.near_out));
  std::printf(
      "last report:        %s\n",
      dsp::stats::format_report(dsp::stats::AudioReport{chain.stats, {}, {}, 0, 0, 0}).c_str());
  return 0;
}
