# The hardening every binary is built with, included by the top-level CMakeLists.txt: a stack
# protector on functions with arrays or addresses taken of locals; natively also the C library's
# checked string and memory calls where the optimiser sizes the buffer (not in a Debug build, which
# does not optimise), and relocations made read-only once resolved, all of them at loading.
add_compile_options(-fstack-protector-strong)
if(WIN32)
  # The driver then links MinGW's libssp into the programs and the host library. gifplugin.dll
  # defines the guard and the failure itself (platform/dll_runtime_win32.cpp): libssp's would
  # import ADVAPI32.dll for its random guard.
  add_link_options(-fstack-protector-strong)
else()
  add_compile_options($<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE>
                      $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  add_link_options(LINKER:-z,relro,-z,now)
endif()
