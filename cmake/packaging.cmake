# The release archives, made by CPack (scripts/release.sh), included by the top-level
# CMakeLists.txt last. Component sdk is everything `cmake --install` puts, with the debug files
# of a Release build; component plugin, Windows only and left out of `cmake --install`, is what a
# host's user drops into the host's plug-in folder: the DLL, the licence and a short README.txt.
if(WIN32)
  install(FILES $<TARGET_FILE:gifplugin> ${PROJECT_SOURCE_DIR}/LICENSE
          DESTINATION . COMPONENT plugin EXCLUDE_FROM_ALL)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/plugin-README.txt.in ${CMAKE_BINARY_DIR}/README.txt
                 @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/README.txt DESTINATION . COMPONENT plugin EXCLUDE_FROM_ALL)
endif()

set(CPACK_PACKAGE_NAME gifplugin)
set(CPACK_PACKAGE_VENDOR "The gifplug developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "GIF image-format plug-in")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
# An archive's root is an install prefix (the SDK) or the plug-in folder (the drop-in).
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(release gifplugin-${PROJECT_VERSION})
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_COMPONENTS_ALL plugin sdk)
  set(CPACK_ARCHIVE_PLUGIN_FILE_NAME ${release}-win64)
  set(CPACK_ARCHIVE_SDK_FILE_NAME ${release}-win64-sdk)
else()
  set(CPACK_GENERATOR TGZ)
  set(CPACK_COMPONENTS_ALL sdk)
  set(CPACK_ARCHIVE_SDK_FILE_NAME ${release}-linux-${CMAKE_SYSTEM_PROCESSOR})
endif()
include(CPack)
