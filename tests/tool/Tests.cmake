# sgitool's tests: the built program run as a subprocess, and its image
# input and output linked directly. Without the tool (Windows builds, or
# SGI_TOOLS off) the sources compile to nothing.
if(TARGET sgitool)
  target_link_libraries(test_tool PRIVATE sgitool_core PNG::PNG)
  target_compile_definitions(test_tool PRIVATE SGITOOL_AVAILABLE
                                               SGITOOL_PATH="$<TARGET_FILE:sgitool>"
                                               SGI_CMAKE_COMMAND="${CMAKE_COMMAND}")
  add_dependencies(test_tool sgitool SGI U)
  set_tests_properties(tool PROPERTIES TIMEOUT 600)
endif()
