# The plug-in's interface: its exports, the entry protocol, the appending save, the command-line
# host, and calls on several threads at once.
if(NOT WIN32)
  add_test(NAME plugin_exports
           COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DLIBRARY=$<TARGET_FILE:gifplugin>
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/check_exports.cmake)
  set_test_timeout(plugin_exports 1 1 1)
endif()

add_gif_test(plugin_entry_tests SOURCES plugin_entry_tests.cpp LIBS gifplugin SECONDS 1 1 1)
add_gif_test(plugin_append_tests SOURCES plugin_append_tests.cpp
  LIBS gifplugin writer_test_support SECONDS 1 2 8)
add_gif_test(plugin_cli_tests SOURCES plugin_cli_tests.cpp
  LIBS gifplugin writer_test_support SECONDS 10 28 19)
add_dependencies(plugin_cli_tests gifplug)
target_compile_definitions(plugin_cli_tests PRIVATE GIFPLUG_VERSION="${PROJECT_VERSION}")
# Sanitized: under ThreadSanitizer, the slower of the two.
add_gif_test(plugin_thread_tests SOURCES plugin_thread_tests.cpp LIBS gifplugin SECONDS 1 6 7)
