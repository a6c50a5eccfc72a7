# The hardening every binary is built with, included by the top-level CMakeLists.txt: a stack
# protector on functions with arrays or addresses taken of locals; natively also the C library's
# checked string and memory calls where the optimiser sizes the buffer (not in a Debug build, which
# does not optimise), and relocations made read-only once resolved, all of them at loading.
add_compile_options(-fstack-protector-strong)
# On Windows nothing is linked for it: every binary takes the guard and the failure of
# platform/stack_guard_win32.cpp, not MinGW's libssp, whose random guard imports ADVAPI32.dll.
if(NOT WIN32)
  add_compile_options($<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE>
                      $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  add_link_options(LINKER:-z,relro,-z,now)
endif()
