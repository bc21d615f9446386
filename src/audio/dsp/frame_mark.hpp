// audio/dsp/frame_mark.hpp: the per-frame record that the microphone gain control hands to the
// look-ahead gain, one per 480-sample microphone frame, in frame order.
#pragma once

namespace mk::audio::dsp {

struct FrameMark {
  float level_db = -120.0f;  // the frame's input level, never below −120
  float gain_db = 0.0f;      // the gain control's duck for the frame; the look-ahead applies it
  bool speech = false;       // the speech gate found near-end speech
  bool residual = false;  // echo was removed and the gate heard no speech: residual-echo candidate
  bool active = false;    // the frame updated the speech level: counts as speech for planning
  bool maybe_active = false;  // clean frame that may join a following speech onset
  bool reset = false;         // forget the reference level and any plan (never set by this chain)
};

}  // namespace mk::audio::dsp
