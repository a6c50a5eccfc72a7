# Installs the build into a prefix of its own under WORK_DIR, checks that each file is where the
# README says, that each installed header compiles as C99 and C++, runs the installed gifplug,
# then configures, builds and runs install_consumer/ and the installed example host against the
# prefix as another project would. WORK_DIR is emptied first and removed on success.
# Run as: cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -DCC=... -DCXX=...
#               -DBUILD_TYPE=... -DPACKAGE_DIR=lib/cmake/gifplugin -DEXAMPLE_DIR=share/doc/...
#               -DEXPECTED=<files, by |> [-DFLAGS=... -DLINK_FLAGS=...]
#               [-DTOOLCHAIN=... -DRUNNER=...] -P check_install.cmake
string(REPLACE "|" ";" EXPECTED "${EXPECTED}")
set(prefix ${WORK_DIR}/prefix)
set(consumerBuild ${WORK_DIR}/consumer)
file(REMOVE_RECURSE ${WORK_DIR})

# Runs a command in the folder runIn names, or in the current one when it is empty.
set(runIn "")
function(run what)
  set(where)
  if(runIn)
    set(where WORKING_DIRECTORY ${runIn})
  endif()
  execute_process(COMMAND ${ARGN} ${where} RESULT_VARIABLE failed OUTPUT_VARIABLE out
                  ERROR_VARIABLE out)
  if(failed)
    message(FATAL_ERROR "${what} failed (${failed}):\n${out}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

run("the install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(file IN LISTS EXPECTED)
  if(NOT EXISTS ${prefix}/${file})
    file(GLOB_RECURSE installed RELATIVE ${prefix} ${prefix}/*)
    message(FATAL_ERROR "${file} is not installed; the prefix holds:\n${installed}")
  endif()
endforeach()

run("compiling the installed headers" ${CMAKE_COMMAND} -DCC=${CC} -DCXX=${CXX}
    -DINCLUDE_DIR=${prefix}/include -DWORK_DIR=${WORK_DIR}/headers
    -P ${SOURCE_DIR}/cmake/check_headers.cmake)

# The installed program finds the installed libraries by its own place (natively its run path,
# on Windows the DLLs beside it), not by the build tree's.
set(samples ${SOURCE_DIR}/samples)
set(tool ${EXPECTED})
list(FILTER tool INCLUDE REGEX "/gifplug(\\.exe)?$")
run("the installed gifplug" ${RUNNER} ${prefix}/${tool} info ${samples}/rings.gif)
if(NOT output MATCHES "\"result\":1,.*\"imageCount\":4")
  message(FATAL_ERROR "the installed gifplug printed:\n${output}")
endif()

set(common -G ${GENERATOR} -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
           "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}")
if(TOOLCHAIN)
  # A cross build searches its sysroot only: the package is named by its folder.
  list(APPEND common -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -Dgifplugin_DIR=${prefix}/${PACKAGE_DIR})
else()
  list(APPEND common -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_C_COMPILER=${CC}
                     -DCMAKE_PREFIX_PATH=${prefix})
endif()
run("configuring the consumer" ${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/install_consumer
    -B ${consumerBuild} ${common} "-DCMAKE_CXX_FLAGS=${FLAGS}")
file(STRINGS ${consumerBuild}/CMakeCache.txt found REGEX "^gifplugin_DIR:")
if(NOT found MATCHES "^gifplugin_DIR:[A-Z]+=(.*)$" OR
   NOT CMAKE_MATCH_1 STREQUAL ${prefix}/${PACKAGE_DIR})
  message(FATAL_ERROR "the consumer found the package elsewhere: ${found}")
endif()
run("building the consumer" ${CMAKE_COMMAND} --build ${consumerBuild})
file(GLOB consumer ${consumerBuild}/consumer ${consumerBuild}/consumer.exe)
if(RUNNER)
  # A Windows program finds the DLLs of a prefix through the search path.
  set(RUNNER ${CMAKE_COMMAND} -E env WINEPATH=${prefix}/bin ${RUNNER})
endif()
run("the consumer" ${RUNNER} ${consumer} ${samples}/rings.gif ${samples}/rings-still.bmp)
message(STATUS "${output}")

# The example host from the installed copy, held to warnings as C99; it writes its files where
# it runs, and its frame 0 is the sample's BMP.
set(exampleBuild ${WORK_DIR}/example)
run("configuring the example" ${CMAKE_COMMAND} -S ${prefix}/${EXAMPLE_DIR} -B ${exampleBuild}
    ${common} "-DCMAKE_C_FLAGS=-Wall -Wextra -pedantic -Werror ${FLAGS}")
run("building the example" ${CMAKE_COMMAND} --build ${exampleBuild})
file(GLOB example ${exampleBuild}/gifhost ${exampleBuild}/gifhost.exe)
set(runIn ${exampleBuild})
set(exampleRunner ${RUNNER})
if(NOT RUNNER AND FLAGS MATCHES "sanitize")
  # The sanitizers' dlopen is called from their runtime, whose run path is not the program's:
  # the plug-in is found through the search path then.
  set(plugin ${EXPECTED})
  list(FILTER plugin INCLUDE REGEX "/libgifplugin\\.so$")
  get_filename_component(pluginDir ${prefix}/${plugin} DIRECTORY)
  set(exampleRunner ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${pluginDir})
endif()
run("the example" ${exampleRunner} ${example} ${samples}/rings.gif)
message(STATUS "${output}")
if(NOT output MATCHES "all steps as expected")
  message(FATAL_ERROR "the example host printed:\n${output}")
endif()
file(READ ${exampleBuild}/frame0.bmp written HEX)
file(READ ${samples}/rings-still.bmp expected HEX)
if(NOT written STREQUAL expected)
  message(FATAL_ERROR "the example's frame0.bmp is not ${samples}/rings-still.bmp")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
