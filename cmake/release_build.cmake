# What a Release build adds, included by the top-level CMakeLists.txt: debug information that each
# shipped binary keeps in a file of its own beside it (linked by .gnu_debuglink, which gdb and
# the MinGW debuggers follow), and no build paths in it, so that two builds of one commit in
# different folders give the same bytes.
# What `cmake --install` puts is the developer's kit, the release's component sdk.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME sdk)

if(CMAKE_BUILD_TYPE STREQUAL "Release")
  add_compile_options(-g
    "-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=" "-ffile-prefix-map=${PROJECT_BINARY_DIR}/=build/"
    "-fdebug-prefix-map=${PROJECT_SOURCE_DIR}=." "-fdebug-prefix-map=${PROJECT_BINARY_DIR}=build")
  # The build tree's run paths relative to $ORIGIN: an absolute one would differ from folder to
  # folder, and the build ID computed over it with it.
  set(CMAKE_BUILD_RPATH_USE_ORIGIN ON)
  set(GIFPLUG_SPLIT_DEBUG ON)
else()
  set(GIFPLUG_SPLIT_DEBUG OFF)
endif()
if(NOT CMAKE_OBJCOPY)
  find_program(CMAKE_OBJCOPY objcopy)
endif()

# Moves the debug information of target into TARGET_FILE.debug, strips the binary and links the
# two, and installs the debug file where the binary goes. Does nothing outside Release. Called
# where the target is made, which a POST_BUILD step needs.
function(gifplug_split_debug target)
  if(NOT GIFPLUG_SPLIT_DEBUG)
    return()
  endif()
  get_target_property(kind ${target} TYPE)
  if(kind STREQUAL "EXECUTABLE" OR WIN32)
    set(destination ${CMAKE_INSTALL_BINDIR})
  else()
    set(destination ${CMAKE_INSTALL_LIBDIR})
  endif()
  set(file $<TARGET_FILE:${target}>)
  # objcopy stamps a PE file's COFF header with the time it writes it, SOURCE_DATE_EPOCH when set:
  # 0 keeps the link's stamp, none (ELF files have no such field).
  set(objcopy ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0 ${CMAKE_OBJCOPY})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${objcopy} --only-keep-debug ${file} ${file}.debug
    COMMAND ${objcopy} --strip-all --add-gnu-debuglink=${file}.debug ${file}
    VERBATIM)
  install(FILES ${file}.debug DESTINATION ${destination})
endfunction()
