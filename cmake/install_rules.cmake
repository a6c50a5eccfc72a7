# What `cmake --install` puts where, included by the top-level CMakeLists.txt: the plug-in, the
# host library and (natively) the kernel-services layer in the library folder (DLLs in bin/ on
# Windows, their import libraries in lib/), gifplug in bin/, the headers in include/gifplugin/,
# and the package files through which find_package(gifplugin) gives gifplugin::gifplugin.
include(CMakePackageConfigHelpers)

set(GIFPLUG_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/gifplugin)
set(installed gifplugin Ra10Der64A platform_headers host_api_headers)
if(TARGET winservices)
  list(APPEND installed winservices)
endif()

# Installed binaries find the libraries by their own place, wherever the prefix is: the libraries
# sit beside each other, the programs one folder over.
file(RELATIVE_PATH binToLib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set_target_properties(gifplugin Ra10Der64A PROPERTIES INSTALL_RPATH "$ORIGIN")
if(TARGET winservices)
  set_target_properties(winservices PROPERTIES INSTALL_RPATH "$ORIGIN")
endif()
set_target_properties(gifplug PROPERTIES INSTALL_RPATH "$ORIGIN/${binToLib}")

install(TARGETS ${installed} EXPORT gifpluginTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS gifplug RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The public header, what it includes, and the host library's interface and controls: each of
# them C99 as well as C++ (the C++-only UTF-16 helper of the tools stays in the tree).
install(FILES ${PROJECT_SOURCE_DIR}/include/gifplugin.h
              ${PROJECT_SOURCE_DIR}/platform/win_services.h
              ${PROJECT_SOURCE_DIR}/imports/host_api.h
              ${PROJECT_SOURCE_DIR}/host/host_controls.h
        DESTINATION ${GIFPLUG_INSTALL_INCLUDEDIR})

# The example host, which builds from the installed kit alone.
install(FILES ${PROJECT_SOURCE_DIR}/examples/gifhost.c ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# The licence, what changed, the guide for a host's developers, and the kit's own README in
# place of the repository's, which is about building and testing the sources.
configure_file(${PROJECT_SOURCE_DIR}/cmake/kit-README.md.in ${CMAKE_BINARY_DIR}/kit/README.md @ONLY)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${CMAKE_BINARY_DIR}/kit/README.md
              ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/docs/host-guide.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The exports of the plug-in and of the stand-in host library, from which an MSVC host makes
# their import libraries (lib /def:). The stand-in's are the host functions and the controls,
# the two lists its DLL is linked with.
if(WIN32)
  set(standInDef "LIBRARY Ra10Der64A.dll\nEXPORTS\n")
  foreach(def ${GIFPLUG_HOST_DEF} ${CMAKE_BINARY_DIR}/imports/host_controls.def)
    file(STRINGS ${def} names REGEX "^[ \t]+[A-Za-z_][A-Za-z0-9_]*$")
    foreach(name IN LISTS names)
      string(STRIP ${name} name)
      string(APPEND standInDef "    ${name}\n")
    endforeach()
  endforeach()
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/kit/Ra10Der64A.def CONTENT "${standInDef}" @ONLY)
  install(FILES ${PROJECT_SOURCE_DIR}/plugin/gifplugin.def ${CMAKE_BINARY_DIR}/kit/Ra10Der64A.def
          DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

install(EXPORT gifpluginTargets NAMESPACE gifplugin:: DESTINATION ${GIFPLUG_PACKAGE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/gifpluginConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/gifpluginConfig.cmake
                              INSTALL_DESTINATION ${GIFPLUG_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/gifpluginConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/gifpluginConfig.cmake
              ${CMAKE_BINARY_DIR}/gifpluginConfigVersion.cmake
        DESTINATION ${GIFPLUG_PACKAGE_DIR})
