# The reader's source buffer, block walker and information scan.
add_gif_test(reader_scan_walker_tests SOURCES reader_scan_walker_tests.cpp LIBS gifreader
  SECONDS 1 1 1)
add_gif_test(reader_scan_info_tests SOURCES reader_scan_info_tests.cpp LIBS gifreader
  SECONDS 1 1 1)
if(TARGET giflib_oracle)
  add_gif_test(reader_scan_corpus_tests SOURCES reader_scan_corpus_tests.cpp
    LIBS gifreader giflib_oracle SECONDS 2 2 2)
endif()
