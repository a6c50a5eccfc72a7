# The reader's LZW decoder, row writer and frame loader: white-box cases over hand-made streams.
add_gif_test(reader_decode_tests
  SOURCES reader_decode_builders.cpp reader_decode_lzw_tests.cpp reader_decode_rows_tests.cpp
          reader_decode_loader_tests.cpp reader_decode_reference.cpp
          reader_decode_fastpath_tests.cpp
  LIBS gifreader gifplugin SECONDS 4 8 5)
# Every frame of the corpus against giflib, from a file, from memory and through gifplug load.
add_gif_test(reader_decode_corpus_tests SOURCES reader_decode_corpus_tests.cpp
  LIBS gifreader gifplugin giflib_oracle frame_check_support SECONDS 30 90 15)
# Composed frames in their images' own colours, over small hand-made animations.
add_gif_test(reader_decode_colours_tests
  SOURCES reader_decode_colours_tests.cpp reader_decode_builders.cpp
  LIBS gifplugin frame_check_support SECONDS 3 8 8)
