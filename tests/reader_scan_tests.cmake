# The reader's source buffer, block walker and information scan.
add_gif_test(reader_scan_walker_tests SOURCES reader_scan_walker_tests.cpp)
add_gif_test(reader_scan_info_tests SOURCES reader_scan_info_tests.cpp)
if(TARGET giflib_oracle)
  add_gif_test(reader_scan_corpus_tests SOURCES reader_scan_corpus_tests.cpp LIBS giflib_oracle)
endif()
