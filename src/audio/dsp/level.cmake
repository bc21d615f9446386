# mk_dsp: high-pass, gain and speech gate, look-ahead, limiter, statistics, and the mixing chain
# that runs them with the echo stage (mk_dsp_echo) and the WebRTC module's wrappers (mk_webrtc).
mk_library(mk_dsp
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/highpass.cpp
    ${CMAKE_CURRENT_LIST_DIR}/limiter.cpp
    ${CMAKE_CURRENT_LIST_DIR}/stats.cpp
    ${CMAKE_CURRENT_LIST_DIR}/speech_gate.cpp
    ${CMAKE_CURRENT_LIST_DIR}/agc.cpp
    ${CMAKE_CURRENT_LIST_DIR}/lookahead.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mix.cpp
  DEPS mk_dsp_echo mk_webrtc mk_log fmt::fmt)
