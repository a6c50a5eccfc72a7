# The reader's LZW decoder, row writer and frame loader: white-box cases over hand-made streams,
# and every frame of the corpus against giflib.
add_gif_test(reader_decode_tests
  SOURCES reader_decode_builders.cpp reader_decode_lzw_tests.cpp reader_decode_rows_tests.cpp
          reader_decode_loader_tests.cpp
  LIBS gifplugin)
