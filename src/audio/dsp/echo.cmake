# mk_webrtc: our wrappers of the WebRTC audio processing module (echo canceller, speech detector).
# The module's headers and compile definitions stay private to webrtc_module.cpp.
find_package(tg_owt REQUIRED)
mk_library(mk_webrtc
  SOURCES webrtc_module.cpp
  DEPS mk_log fmt::fmt)
target_link_libraries(mk_webrtc PRIVATE tg_owt::tg_owt)

# mk_dsp_echo: echo stage, delay measurement and alignment, drift correction, timeline and pump.
# The echo stage takes its processor through a factory, so this library does not need the module.
pkg_check_modules(KISSFFT REQUIRED IMPORTED_TARGET kissfft-float)
pkg_check_modules(SAMPLERATE REQUIRED IMPORTED_TARGET samplerate)
mk_library(mk_dsp_echo
  SOURCES
    align_table.cpp
    align.cpp
    echo_stage.cpp
    resample.cpp
    drift.cpp
    timeline.cpp
  DEPS mk_error mk_log mk_rt fmt::fmt PkgConfig::KISSFFT PkgConfig::SAMPLERATE)
