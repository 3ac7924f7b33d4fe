# The thread-notification tests load the pool's test build of the module too.
if(TARGET SgiPoolProbe)
  add_dependencies(test_resources SgiPoolProbe)
  target_compile_definitions(test_resources PRIVATE
                             SGI_POOL_PROBE_NAME="$<TARGET_FILE_NAME:SgiPoolProbe>")
endif()
