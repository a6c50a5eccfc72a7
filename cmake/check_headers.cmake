# Fails unless every header of an installed include/gifplugin/ compiles alone, included as
# <gifplugin/NAME.h>, as C99 and as C++ without a warning, and unless the entry points' pointer
# types take the entry points themselves. Used on the build's install and on the unpacked kits.
# Run as: cmake -DCC=... -DCXX=... -DINCLUDE_DIR=<prefix>/include -DWORK_DIR=... -P check_headers.cmake
file(GLOB headers RELATIVE ${INCLUDE_DIR}/gifplugin ${INCLUDE_DIR}/gifplugin/*.h)
if(NOT headers)
  message(FATAL_ERROR "no headers in ${INCLUDE_DIR}/gifplugin")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

function(compile source compiler)
  execute_process(COMMAND ${compiler} ${ARGN} -Wall -Wextra -pedantic -Werror -fsyntax-only
                          -I ${INCLUDE_DIR} ${source}
                  RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(failed)
    file(READ ${source} text)
    message(SEND_ERROR "${compiler} ${ARGN} fails on:\n${text}\n${out}")
  endif()
endfunction()

foreach(header IN LISTS headers)
  string(MAKE_C_IDENTIFIER ${header} name)
  file(WRITE ${WORK_DIR}/${name}.c "#include <gifplugin/${header}>\n")
  file(WRITE ${WORK_DIR}/${name}.cpp "#include <gifplugin/${header}>\n")
  compile(${WORK_DIR}/${name}.c ${CC} -std=c99)
  compile(${WORK_DIR}/${name}.cpp ${CXX} -std=c++11)
endforeach()

# A mismatch between a pointer type and its prototype is an incompatible-pointer error in C.
file(WRITE ${WORK_DIR}/entry_point_types.c "#include <gifplugin/gifplugin.h>
GifFileInfoProc InfoProc(void) { return _QVGifFileInfo; }
GifFileLoadProc LoadProc(void) { return _QVGifFileLoad; }
GifFileSaveProc SaveProc(void) { return _QVGifFileSave; }
")
compile(${WORK_DIR}/entry_point_types.c ${CC} -std=c99)
file(REMOVE_RECURSE ${WORK_DIR})
message(STATUS "headers compile as C99 and C++: ${headers}")
