# Fails unless gifplugin.dll exports exactly its three entry points and imports from KERNEL32.dll,
# the C runtime (msvcrt.dll) and the host library (Ra10Der64A.dll) only: anything else would be a
# DLL the host program's machine may not have, or a name the host could call by mistake.
# Run as: cmake -DOBJDUMP=x86_64-w64-mingw32-objdump -DDLL=bin/gifplugin.dll -P check_dll_interface.cmake
# With -DSOURCE_DIR=<tree> -DBUILD_DIR=<dir> it first cross-builds the DLL in BUILD_DIR.
if(BUILD_DIR)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BUILD_DIR}
            -DCMAKE_TOOLCHAIN_FILE=${SOURCE_DIR}/cmake/mingw-w64-x86_64.cmake
            -DGIFPLUG_TESTS=OFF -DGIFPLUG_WERROR=${WERROR}
    RESULT_VARIABLE failed)
  if(NOT failed)
    cmake_host_system_information(RESULT jobs QUERY NUMBER_OF_LOGICAL_CORES)
    execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target gifplugin -j ${jobs}
                    RESULT_VARIABLE failed)
  endif()
  if(failed)
    message(FATAL_ERROR "cannot cross-build gifplugin.dll in ${BUILD_DIR}")
  endif()
  set(DLL ${BUILD_DIR}/bin/gifplugin.dll)
endif()

execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${OBJDUMP} failed on ${DLL}")
endif()

# The export table lists "[   0] _QVGifFileInfo" lines after "[Ordinal/Name Pointer] Table";
# each imported module is a "DLL Name: KERNEL32.dll" line.
string(REPLACE "\n" ";" lines "${listing}")
set(exports)
set(imports)
set(inNameTable FALSE)
foreach(line IN LISTS lines)
  if(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
    set(inNameTable TRUE)
  elseif(inNameTable AND line MATCHES "^[ \t]*\\[ *[0-9]+\\] +([^ ]+)$")
    list(APPEND exports ${CMAKE_MATCH_1})
  elseif(inNameTable AND line MATCHES "^[ \t]*$")
    set(inNameTable FALSE)
  elseif(line MATCHES "^[ \t]*DLL Name: +([^ ]+)$")
    list(APPEND imports ${CMAKE_MATCH_1})
  endif()
endforeach()
list(SORT exports)
list(SORT imports)

set(expectedExports _QVGifFileInfo _QVGifFileLoad _QVGifFileSave)
set(expectedImports KERNEL32.dll Ra10Der64A.dll msvcrt.dll)
if(NOT exports STREQUAL expectedExports)
  message(SEND_ERROR "exports are [${exports}], expected exactly [${expectedExports}]")
endif()
if(NOT imports STREQUAL expectedImports)
  message(SEND_ERROR "imported modules are [${imports}], expected exactly [${expectedImports}]")
endif()
message(STATUS "exports: ${exports}")
message(STATUS "imports: ${imports}")
