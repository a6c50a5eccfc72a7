# The plug-in's interface: its exports, the entry protocol, the appending save and the
# command-line host.
if(NOT WIN32)
  add_test(NAME plugin_exports
           COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DLIBRARY=$<TARGET_FILE:gifplugin>
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/check_exports.cmake)
  set_tests_properties(plugin_exports PROPERTIES TIMEOUT 60)
endif()
