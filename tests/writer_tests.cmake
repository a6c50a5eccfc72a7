# The GIF writer: stream writer, LZW encoder and pixel walker, white-box and through the plug-in;
# what they write is read back by the tests' own decoder, and by giflib where there is giflib, and
# the encoder's data is held to the plain reference encoder's.
add_gif_test(writer_tests
  SOURCES writer_stream_tests.cpp writer_lzw_tests.cpp writer_walker_tests.cpp
          writer_reference.cpp writer_reference_tests.cpp
  LIBS writer_test_support gifplugin SECONDS 2 5 9)
# Every frame of the corpus through the frame loader and back.
add_gif_test(writer_roundtrip_tests SOURCES writer_roundtrip_tests.cpp writer_reference.cpp
  LIBS writer_test_support gifplugin SECONDS 12 55 22)
add_gif_test(writer_large_tests SOURCES writer_large_tests.cpp
  LIBS writer_test_support SECONDS 4 7 4)
