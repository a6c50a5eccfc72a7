# The reader's source buffer, block walker and information scan.
add_gif_test(reader_scan_walker_tests SOURCES reader_scan_walker_tests.cpp LIBS gifreader)
add_gif_test(reader_scan_info_tests SOURCES reader_scan_info_tests.cpp LIBS gifreader)
if(TARGET giflib_oracle)
  add_gif_test(reader_scan_corpus_tests SOURCES reader_scan_corpus_tests.cpp LIBS gifreader giflib_oracle)
endif()
