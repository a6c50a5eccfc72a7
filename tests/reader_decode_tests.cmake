# Tests of this area are added here with add_gif_test().
