# The kernel-services stand-in and the stand-in host library.
add_gif_test(platform_host_tests SOURCES
  platform_host_memory_tests.cpp
  platform_host_text_tests.cpp
  platform_host_streams_tests.cpp
  platform_host_controls_tests.cpp
  SECONDS 6 7 1)
# On Windows, also the stack protector's guard the build defines in place of MinGW's libssp; the
# temporary-file services are the POSIX layer's own (on Windows they are the kernel's, whose
# behaviour is not this project's to test).
if(WIN32)
  target_sources(platform_host_tests PRIVATE platform_stack_guard_tests.cpp)
else()
  target_sources(platform_host_tests PRIVATE platform_host_files_tests.cpp)
endif()
