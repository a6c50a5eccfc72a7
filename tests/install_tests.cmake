# The installed package: cmake --install into a prefix under the build tree, then a project of
# its own (install_consumer/) found, built and run against it.
set(expected ${CMAKE_INSTALL_INCLUDEDIR}/gifplugin/gifplugin.h
             ${CMAKE_INSTALL_INCLUDEDIR}/gifplugin/win_services.h
             ${GIFPLUG_PACKAGE_DIR}/gifpluginConfig.cmake
             ${GIFPLUG_PACKAGE_DIR}/gifpluginConfigVersion.cmake
             ${GIFPLUG_PACKAGE_DIR}/gifpluginTargets.cmake
             ${CMAKE_INSTALL_DOCDIR}/README.md ${CMAKE_INSTALL_DOCDIR}/host-guide.md
             ${CMAKE_INSTALL_DOCDIR}/examples/gifhost.c
             ${CMAKE_INSTALL_DOCDIR}/examples/CMakeLists.txt)
set(flags "")
set(linkFlags "")
set(cross "")
if(WIN32)
  list(APPEND expected ${CMAKE_INSTALL_BINDIR}/gifplugin.dll
                       ${CMAKE_INSTALL_LIBDIR}/libgifplugin.dll.a
                       ${CMAKE_INSTALL_LIBDIR}/gifplugin.def
                       ${CMAKE_INSTALL_LIBDIR}/Ra10Der64A.def
                       ${CMAKE_INSTALL_BINDIR}/Ra10Der64A.dll ${CMAKE_INSTALL_BINDIR}/gifplug.exe)
  # A toolchain file given by a relative path is found from the build tree first, then from the
  # source tree; the consumer builds elsewhere.
  set(toolchain ${CMAKE_TOOLCHAIN_FILE})
  if(NOT IS_ABSOLUTE ${toolchain})
    if(EXISTS ${CMAKE_BINARY_DIR}/${toolchain})
      set(toolchain ${CMAKE_BINARY_DIR}/${toolchain})
    else()
      set(toolchain ${PROJECT_SOURCE_DIR}/${toolchain})
    endif()
  endif()
  set(cross -DTOOLCHAIN=${toolchain} -DRUNNER=${CMAKE_CROSSCOMPILING_EMULATOR})
  # As the project's own programs: the C++ runtime linked in, so Wine needs no MinGW DLLs.
  set(linkFlags "-static")
else()
  list(APPEND expected ${CMAKE_INSTALL_LIBDIR}/libgifplugin.so
                       ${CMAKE_INSTALL_LIBDIR}/libRa10Der64A.so
                       ${CMAKE_INSTALL_LIBDIR}/libwinservices.so ${CMAKE_INSTALL_BINDIR}/gifplug)
endif()
if(GIFPLUG_SANITIZE)
  # The installed libraries need the sanitizers' runtime first in the program that loads them.
  set(flags "-fsanitize=address,undefined")
  set(linkFlags "${flags}")
endif()
# A CTest command line would split a list: the files go separated by '|'.
string(REPLACE ";" "|" expectedFiles "${expected}")
if(NOT WIN32 OR CMAKE_CROSSCOMPILING_EMULATOR)
  add_test(NAME install_consumer
           COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR}
                   -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
                   -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/install_consumer
                   "-DGENERATOR=${CMAKE_GENERATOR}" -DCXX=${CMAKE_CXX_COMPILER}
                   -DCC=${CMAKE_C_COMPILER} -DEXAMPLE_DIR=${CMAKE_INSTALL_DOCDIR}/examples
                   -DBUILD_TYPE=${CMAKE_BUILD_TYPE} "-DEXPECTED=${expectedFiles}"
                   -DPACKAGE_DIR=${GIFPLUG_PACKAGE_DIR} "-DFLAGS=${flags}"
                   "-DLINK_FLAGS=${linkFlags}" ${cross}
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/check_install.cmake)
  set_test_timeout(install_consumer 5 8 15)
  if(GIFPLUG_TEST_FIXTURES)
    set_tests_properties(install_consumer PROPERTIES FIXTURES_REQUIRED "${GIFPLUG_TEST_FIXTURES}")
  endif()
endif()
