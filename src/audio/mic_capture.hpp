// audio/mic_capture.hpp: the microphone capture thread.
//
// One thread per recording and per level preview. It opens a PulseAudio record stream (mono f32,
// 48000 Hz) on the chosen microphone, replies once to its starter with the rate it opened at (0
// when the microphone cannot be opened: the thread then records why in the blocked cell, tells a
// recording's page with "recording-mic-blocked" and ends), and then hands 1024-sample blocks to
// the sender until the stop flag is set. When a read fails (the sound server died or restarted)
// it logs "PA mic read error: {}" and opens the same device again, after 100 ms and then at most
// every 500 ms, until it opens or the stop flag is set.
//
//   auto [reply_tx, reply_rx] = rt::oneshot<Result<std::uint32_t>>();
//   MicCaptureParams p{.sender = std::move(tx), .reply = std::move(reply_tx), .device_id = id,
//                      .stop = stop, .rate = rate, .pending_switch = pending, .blocked = blocked,
//                      .current_device = current, .emit = emit};
//   CaptureThread mic = start_mic_capture(std::move(p));
//   auto r = reply_rx.recv_for(std::chrono::seconds(5));   // rate, error, closed or timed out
//   ...
//   stop->store(true);
//   if (!join_with_grace(mic)) MK_LOG_WARN(kLog, "Mic capture thread stuck in the driver, left
//   behind");
//
// Microphone switch: between reads the thread takes an id posted in `pending_switch`, opens that
// device and, only once it is open, moves to it and stores the id in `current_device`. A switch
// that fails leaves the thread on its old device and `current_device` unchanged (logged, not
// reported as done). A thread whose microphone never opened has ended and switches nothing.
//
// No wait of the thread is unbounded: each read waits in slices of at most 100 ms and looks at
// the stop flag between them, so a stalled server never keeps it from ending.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "audio/capture.hpp"
#include "core/error.hpp"
#include "rt/channel.hpp"

namespace mk::audio {

// How long `join_with_grace` waits.
inline constexpr std::chrono::milliseconds kMicJoinGrace{3000};
// The most a microphone switch waits for the new device to open.
inline constexpr std::chrono::milliseconds kMicSwitchOpenTimeout{5000};

// Everything the thread owns for its life.
struct MicCaptureParams {
  AudioSampleSender sender;                          // the microphone channel (64 blocks)
  rt::OneShotSender<Result<std::uint32_t>> reply;    // 48000, 0 (not opened) or an Audio error
  std::string device_id;                             // "" or "default": the default source
  std::shared_ptr<std::atomic<bool>> stop;           // ends the read loop
  std::shared_ptr<std::atomic<std::uint32_t>> rate;  // `mic_rate`: 48000 once open
  std::shared_ptr<SharedText> pending_switch;        // a posted device id, taken by the thread
  std::shared_ptr<SharedText> blocked;               // why the microphone is blocked
  // The id the thread captures now: set to `device_id` when it opens and to a switched-to id
  // once that switch is done. Null: not reported.
  std::shared_ptr<LockedCell<std::string>> current_device;
  EmitFn emit;  // a recording's page events; empty for a preview (no "recording-mic-blocked")
};

// The thread body (see the file comment). Missing cells in `p` are replaced by fresh ones.
void capture_thread(MicCaptureParams p);

// Starts `capture_thread` on a thread of its own ("mk-mic").
CaptureThread start_mic_capture(MicCaptureParams p);

// Waits at most `grace` (3 s) for `thread` to end. True: it ended and was joined. False: it is
// still running (stuck in the driver) and is left running detached; `thread` is empty either way.
// An empty handle gives true at once.
bool join_with_grace(CaptureThread& thread,
                     std::chrono::steady_clock::duration grace = kMicJoinGrace);

}  // namespace mk::audio
