# The image library's tests: the built shared library, linked the way a
# program links it, loading the built module beside it.
if(TARGET sgiimage)
  target_link_libraries(test_lib PRIVATE sgiimage)
  target_compile_definitions(test_lib PRIVATE SGIIMAGE_AVAILABLE
                                              SGIIMAGE_LIBRARY_PATH="$<TARGET_FILE:sgiimage>")
  add_dependencies(test_lib SGI U sgiimage)
endif()
