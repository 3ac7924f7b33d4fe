# The worker pool's tests. A test build of the module (the module's objects
# plus one export that runs a batch on the pool) lets them start the pool
# inside a module loaded and unloaded the way a host does it.
if(WIN32)
  # Its resources and RQSession's assembly, as in Sgi/.
  enable_language(RC ASM)
endif()
add_library(SgiPoolProbe SHARED ${CMAKE_CURRENT_LIST_DIR}/probe/PoolProbe.cpp $<TARGET_OBJECTS:SgiObjects>)
target_include_directories(SgiPoolProbe PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(SgiPoolProbe PRIVATE U platform)
target_compile_options(SgiPoolProbe PRIVATE $<$<CXX_COMPILER_ID:GNU,Clang>:-fno-exceptions>)
sgi_warnings(SgiPoolProbe)
sgi_module_pieces(SgiPoolProbe)
if(WIN32)
  set_target_properties(SgiPoolProbe PROPERTIES PREFIX "")
endif()
add_dependencies(test_cores SgiPoolProbe)
target_compile_definitions(test_cores PRIVATE
                           SGI_POOL_PROBE_NAME="$<TARGET_FILE_NAME:SgiPoolProbe>")
set_tests_properties(cores PROPERTIES TIMEOUT 600)
