# mk_webrtc: our wrappers of the WebRTC audio processing module (echo canceller, speech detector).
# The module's headers and compile definitions stay private to webrtc_module.cpp.
find_package(tg_owt REQUIRED)
mk_library(mk_webrtc
  SOURCES webrtc_module.cpp
  DEPS mk_log fmt::fmt)
target_link_libraries(mk_webrtc PRIVATE tg_owt::tg_owt)
