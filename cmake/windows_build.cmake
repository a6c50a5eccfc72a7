# What the Windows build does differently, included by the top-level CMakeLists.txt: file names
# without "lib", the C++ runtime linked into every binary, the import library of the host, the
# version resource of each shipped binary, and Wine as the runner of the cross-built tests.

# gifplugin.dll and Ra10Der64A.dll are the names the host program and the plug-in look for.
set(CMAKE_SHARED_LIBRARY_PREFIX "")
# The DLL must need nothing beside it but the system's DLLs and the host library.
add_link_options(-static -static-libgcc -static-libstdc++)
# No link time in the PE header: a build of one commit gives the same bytes each time.
add_link_options(-Wl,--no-insert-timestamp)

# The plug-in imports the host library by name, through an import library made from the names it
# may call, so building the plug-in never needs the host DLL. Link against host_imports.
set(GIFPLUG_HOST_DEF ${PROJECT_SOURCE_DIR}/host/Ra10Der64A.def)
set(GIFPLUG_HOST_IMPLIB ${CMAKE_BINARY_DIR}/imports/libRa10Der64A.a)
# dlltool names its symbols after the path of the library it writes: a relative one keeps the
# build's folder out of them, and so out of the binaries.
add_custom_command(OUTPUT ${GIFPLUG_HOST_IMPLIB}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/imports
  COMMAND ${CMAKE_COMMAND} -E chdir ${CMAKE_BINARY_DIR}/imports
          ${CMAKE_DLLTOOL} --input-def ${GIFPLUG_HOST_DEF} --dllname Ra10Der64A.dll
          --output-lib libRa10Der64A.a
  DEPENDS ${GIFPLUG_HOST_DEF}
  COMMENT "Making the import library of Ra10Der64A.dll"
  VERBATIM)
add_custom_target(host_import_library DEPENDS ${GIFPLUG_HOST_IMPLIB})
add_library(host_imports INTERFACE)
target_link_libraries(host_imports INTERFACE ${GIFPLUG_HOST_IMPLIB})
add_dependencies(host_imports host_import_library)

# Ra10Der64A.dll exports the names the plug-in imports and the controls of host_controls.h that
# tools and tests call, those taken from the header so that they are listed in one place. An
# explicit list, because exporting every symbol would also export the static runtime's.
function(gifplug_set_host_exports target)
  set(header ${PROJECT_SOURCE_DIR}/host/host_controls.h)
  file(STRINGS ${header} declarations REGEX "^HOST_API ")
  set(def "EXPORTS\n")
  foreach(declaration IN LISTS declarations)
    if(declaration MATCHES "^HOST_API [^(]*[ *]([A-Za-z_][A-Za-z0-9_]*)\\(")
      string(APPEND def "    ${CMAKE_MATCH_1}\n")
    endif()
  endforeach()
  set(controlsDef ${CMAKE_BINARY_DIR}/imports/host_controls.def)
  file(CONFIGURE OUTPUT ${controlsDef} CONTENT "${def}" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${header})
  target_sources(${target} PRIVATE ${GIFPLUG_HOST_DEF} ${controlsDef})
endfunction()

# Each shipped binary carries a VERSIONINFO resource, from cmake/version.rc.in, compiled with
# windres. The description is the FileDescription; the rest follows from the target.
enable_language(RC)
function(gifplug_add_version_resource target description)
  get_target_property(kind ${target} TYPE)
  if(kind STREQUAL "EXECUTABLE")
    set(resourceFileType VFT_APP)
    set(suffix .exe)
  else()
    set(resourceFileType VFT_DLL)
    set(suffix .dll)
  endif()
  set(resourceDescription "${description}")
  set(resourceInternalName ${target})
  set(resourceFileName ${target}${suffix})
  set(rc ${CMAKE_BINARY_DIR}/version/${target}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()

# Cross-built programs run under Wine through build-win/wine-run: headless, quiet, in a prefix of
# this build's own. Tests start its server once (fixture "wine", tests/windows_tests.cmake).
if(CMAKE_CROSSCOMPILING)
  find_program(GIFPLUG_WINE wine)
  find_program(GIFPLUG_WINESERVER wineserver)
  find_program(GIFPLUG_WINEBOOT wineboot)
  if(GIFPLUG_WINE AND GIFPLUG_WINESERVER AND GIFPLUG_WINEBOOT)
    set(GIFPLUG_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run
                   FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE
                   @ONLY)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)
  else()
    message(STATUS "Wine not found: the Windows tests are built but cannot be run")
  endif()
endif()
