# The GIF writer: stream writer, LZW encoder and pixel walker, white-box and through the plug-in;
# giflib reads back what they write.
if(TARGET giflib_oracle)
  add_library(writer_test_support STATIC writer_support.cpp)
  target_link_libraries(writer_test_support PUBLIC test_support giflib_oracle)

  add_gif_test(writer_tests
    SOURCES writer_stream_tests.cpp writer_lzw_tests.cpp writer_walker_tests.cpp
    LIBS writer_test_support gifplugin)
  # Every frame of the corpus through the frame loader and back.
  add_gif_test(writer_roundtrip_tests SOURCES writer_roundtrip_tests.cpp
    LIBS writer_test_support gifplugin TIMEOUT 900)
  add_gif_test(writer_large_tests SOURCES writer_large_tests.cpp
    LIBS writer_test_support TIMEOUT 900)
endif()
