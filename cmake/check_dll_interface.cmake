# Fails unless gifplugin.dll exports exactly its three entry points and imports exactly the
# functions listed below from KERNEL32.dll, the C runtime (msvcrt.dll) and the host library
# (Ra10Der64A.dll): another DLL would be one the host program's machine may not have, another name
# a call the plug-in was not meant to make (a threads library's, say), each a change to review.
# With -DSYMBOLS=<file> (the unstripped DLL, or its .debug file) it also checks that the stack
# protector's guard and failure are the DLL's own, defined in it.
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
  set(SYMBOLS ${DLL})
endif()

# What the plug-in imports, by module and by who calls it; docs/host-guide.md lists the same.
set(expectedHostCalls
    DataFileCloseEx DataFileCreateOpenEx DataFileDelete DataFileDeleteEx DataFileOpenEx
    DataFileReadOpenEx DataFileSizeEx DibNumColors GetImageKind PercentDlgClose PercentDlgOpen
    PercentProgress QVFreeMemory SetErrorStatus __hreadEx __hwriteEx __llseekEx)
set(expectedKernel32
    # The plug-in's own calls: movable memory, the appending save's temporary copy, lengths.
    CopyFileW GetTempFileNameW GetTempPathW GlobalAlloc GlobalFree GlobalLock GlobalSize
    GlobalUnlock lstrlenA lstrlenW
    # The C++ exceptions that carry a failed write: the unwinder, and the runtime's lock and
    # per-thread slot (platform/dll_runtime_win32.cpp).
    AcquireSRWLockExclusive AcquireSRWLockShared RaiseException ReleaseSRWLockExclusive
    ReleaseSRWLockShared RtlCaptureContext RtlLookupFunctionEntry RtlUnwindEx RtlVirtualUnwind
    TlsAlloc TlsFree TlsGetValue TlsSetValue
    # The stack protector's guard, set at loading.
    GetSystemTimeAsFileTime QueryPerformanceCounter
    # The C runtime's DLL start-up: its lock, its thread-local support, relocations.
    DeleteCriticalSection EnterCriticalSection GetLastError InitializeCriticalSection
    LeaveCriticalSection Sleep VirtualProtect VirtualQuery)
set(expectedMsvcrt
    # The plug-in's own.
    memcmp memcpy memmove memset
    # The C++ runtime's exceptions.
    abort free malloc realloc strcmp
    # The C runtime's DLL start-up, and its report of a relocation it cannot make.
    __iob_func _amsg_exit _initterm _lock _unlock calloc fwrite strlen strncmp vfprintf)

execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${OBJDUMP} failed on ${DLL}")
endif()

# The export table lists "[   0] _QVGifFileInfo" lines after "[Ordinal/Name Pointer] Table";
# each imported module is a "DLL Name: KERNEL32.dll" line.
string(REPLACE "\n" ";" lines "${listing}")
# Under each module, its functions are "<vma> <hint> <name>" lines, up to a blank one.
set(exports)
set(imports)
set(inNameTable FALSE)
set(module "")
foreach(line IN LISTS lines)
  if(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
    set(inNameTable TRUE)
  elseif(inNameTable AND line MATCHES "^[ \t]*\\[ *[0-9]+\\] +([^ ]+)$")
    list(APPEND exports ${CMAKE_MATCH_1})
  elseif(inNameTable AND line MATCHES "^[ \t]*$")
    set(inNameTable FALSE)
  elseif(line MATCHES "^[ \t]*DLL Name: +([^ ]+)$")
    set(module ${CMAKE_MATCH_1})
    list(APPEND imports ${module})
    set(calls_${module})
  elseif(module AND line MATCHES "^[ \t]+[0-9a-f]+[ \t]+[0-9]+[ \t]+([A-Za-z_][A-Za-z0-9_@]*)$")
    list(APPEND calls_${module} ${CMAKE_MATCH_1})
  elseif(module AND line MATCHES "^[ \t]*$")
    set(module "")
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
foreach(pair "Ra10Der64A.dll;expectedHostCalls" "KERNEL32.dll;expectedKernel32"
             "msvcrt.dll;expectedMsvcrt")
  list(GET pair 0 module)
  list(GET pair 1 expectedVariable)
  set(expected ${${expectedVariable}})
  set(found ${calls_${module}})
  list(SORT expected)
  list(SORT found)
  if(NOT found STREQUAL expected)
    set(added ${found})
    list(REMOVE_ITEM added ${expected})
    set(missing ${expected})
    list(REMOVE_ITEM missing ${found})
    message(SEND_ERROR "${module}: imports [${added}] that are not listed, lacks [${missing}]")
  endif()
endforeach()

# The guard and the failure defined in the DLL, and its code calling the failure: compiled with
# the protector, with no libssp behind it.
if(SYMBOLS)
  string(REGEX REPLACE "objdump$" "nm" NM ${OBJDUMP})
  execute_process(COMMAND ${NM} ${SYMBOLS} OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${NM} failed on ${SYMBOLS}")
  endif()
  if(NOT symbols MATCHES "[0-9a-f]+ [Dd] __stack_chk_guard\n")
    message(SEND_ERROR "${SYMBOLS} does not define __stack_chk_guard")
  endif()
  if(NOT symbols MATCHES "0*([0-9a-f]+) T __stack_chk_fail\n")
    message(SEND_ERROR "${SYMBOLS} does not define __stack_chk_fail")
  else()
    set(failAddress ${CMAKE_MATCH_1})
    execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn ${DLL} OUTPUT_VARIABLE code)
    string(REGEX MATCHALL "call +(0x)?0*${failAddress}[ \n]" protectedCalls "${code}")
    list(LENGTH protectedCalls protectedCount)
    if(protectedCount EQUAL 0)
      message(SEND_ERROR "no code of ${DLL} calls __stack_chk_fail: built without the protector?")
    endif()
    message(STATUS "stack protector: ${protectedCount} checks")
  endif()
endif()
message(STATUS "exports: ${exports}")
message(STATUS "imports: ${imports}")
