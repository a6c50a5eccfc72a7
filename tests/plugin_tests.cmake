# The plug-in's interface: its exports, the entry protocol, the appending save, the command-line
# host, and calls on several threads at once.
if(NOT WIN32)
  add_test(NAME plugin_exports
           COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DLIBRARY=$<TARGET_FILE:gifplugin>
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/check_exports.cmake)
  set_tests_properties(plugin_exports PROPERTIES TIMEOUT 60)
endif()

add_gif_test(plugin_entry_tests SOURCES plugin_entry_tests.cpp LIBS gifplugin)
add_gif_test(plugin_append_tests SOURCES plugin_append_tests.cpp LIBS gifplugin writer_test_support)
add_gif_test(plugin_cli_tests SOURCES plugin_cli_tests.cpp LIBS gifplugin writer_test_support)
add_dependencies(plugin_cli_tests gifplug)
target_compile_definitions(plugin_cli_tests PRIVATE GIFPLUG_VERSION="${PROJECT_VERSION}")
add_gif_test(plugin_thread_tests SOURCES plugin_thread_tests.cpp LIBS gifplugin)
