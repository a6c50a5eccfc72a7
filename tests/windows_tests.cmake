# The Windows side of the tests. In the Windows build: GoogleTest built from source for MinGW,
# Wine's server started once around the run, the DLL's tables checked, and the command-line host
# compared with its native build. In the native build: the same table check on a cross-built DLL.

if(WIN32)
  # The installed GoogleTest libraries are Linux builds; Debian's googletest package ships the
  # sources, built here with the cross compiler.
  set(GIFPLUG_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources for Windows")
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  # As a system library: its headers are not held to our warnings, nor are its sources.
  add_subdirectory(${GIFPLUG_GTEST_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/googletest
                   EXCLUDE_FROM_ALL SYSTEM)
  set_property(TARGET gtest gtest_main APPEND PROPERTY COMPILE_OPTIONS -w)

  # A Release build's DLL is stripped; its symbols are in the debug file beside it.
  set(symbols $<TARGET_FILE:gifplugin>)
  if(GIFPLUG_SPLIT_DEBUG)
    set(symbols $<TARGET_FILE:gifplugin>.debug)
  endif()
  add_test(NAME windows_dll_interface
           COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} -DDLL=$<TARGET_FILE:gifplugin>
                   -DSYMBOLS=${symbols} -P ${PROJECT_SOURCE_DIR}/cmake/check_dll_interface.cmake)
  set_test_timeout(windows_dll_interface 1 1 1)

  if(CMAKE_CROSSCOMPILING_EMULATOR)
    # One Wine server and its services for the whole run: started detached before the first
    # test, stopped after the last. Without it each test would start (and wait for) its own.
    add_test(NAME wine_start COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} --start)
    add_test(NAME wine_stop COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} --stop)
    set_tests_properties(wine_start PROPERTIES FIXTURES_SETUP wine)
    set_tests_properties(wine_stop PROPERTIES FIXTURES_CLEANUP wine)
    # The first start creates the prefix: 5 s here, more on a machine where Wine never ran.
    set_test_timeout(wine_start 15 15 15)
    set_test_timeout(wine_stop 1 1 1)
    set(GIFPLUG_TEST_FIXTURES wine)

    # The command-line host must report every corpus file as its native build does.
    set(GIFPLUG_NATIVE_GIFPLUG "" CACHE FILEPATH "The native gifplug, to compare gifplug.exe with")
    if(GIFPLUG_NATIVE_GIFPLUG)
      add_test(NAME gifplug_info_matches_native
               COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/compare_info.sh ${GIFPLUG_NATIVE_GIFPLUG}
                       ${GIFPLUG_CORPUS_DIR} ${CMAKE_CROSSCOMPILING_EMULATOR}
                       $<TARGET_FILE:gifplug>)
      set_tests_properties(gifplug_info_matches_native PROPERTIES FIXTURES_REQUIRED wine)
      set_test_timeout(gifplug_info_matches_native 12 12 12)
    else()
      message(STATUS "GIFPLUG_NATIVE_GIFPLUG not set: gifplug.exe is not compared")
    endif()
  endif()

elseif(NOT CMAKE_CROSSCOMPILING)
  # Cross-builds the plug-in alone (into windows-dll/ here) and checks its tables, when the
  # MinGW-w64 compiler is installed.
  find_program(GIFPLUG_MINGW_CXX x86_64-w64-mingw32-g++-posix)
  find_program(GIFPLUG_MINGW_OBJDUMP x86_64-w64-mingw32-objdump)
  if(GIFPLUG_MINGW_CXX AND GIFPLUG_MINGW_OBJDUMP)
    add_test(NAME windows_dll_interface
             COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${GIFPLUG_MINGW_OBJDUMP}
                     -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DBUILD_DIR=${CMAKE_BINARY_DIR}/windows-dll
                     -DWERROR=${GIFPLUG_WERROR}
                     -P ${PROJECT_SOURCE_DIR}/cmake/check_dll_interface.cmake)
    # The first run cross-builds the plug-in: 10 s on two cores.
    set_test_timeout(windows_dll_interface 11 11 11)
  else()
    message(STATUS "MinGW-w64 not found: windows_dll_interface is not run")
  endif()
endif()
