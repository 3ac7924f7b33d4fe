# The image library's tests: the built shared library, linked the way a
# program links it, loading the built module beside it.
if(TARGET sgiimage)
  target_link_libraries(test_lib PRIVATE sgiimage)
  # The read tests' file builders, for files of every row layout.
  target_sources(test_lib PRIVATE ${PROJECT_SOURCE_DIR}/tests/read/PhotoFiles.cpp
                                  ${PROJECT_SOURCE_DIR}/tests/read/ReadHelpers.cpp)
  # Modules that forward to the real one and misbehave on purpose, for the
  # faults of a module the library must report or get right
  # (shim/ForwardingModule.cpp): one that stops after plane 0, one that hands
  # over a read's planes 1 and 2 out of turn.
  foreach(shim short swapping)
    string(SUBSTRING ${shim} 0 1 first)
    string(TOUPPER ${first} first)
    string(SUBSTRING ${shim} 1 -1 rest)
    add_library(sgi_${shim}_module MODULE ${CMAKE_CURRENT_LIST_DIR}/shim/ForwardingModule.cpp
                                          ${PROJECT_SOURCE_DIR}/Sgi/resources/PropertyListSection.cpp)
    target_include_directories(sgi_${shim}_module PRIVATE ${PROJECT_SOURCE_DIR}
                               $<TARGET_PROPERTY:SgiStatic,INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_definitions(sgi_${shim}_module PRIVATE SGI_REAL_MODULE="$<TARGET_FILE:SGI>"
                                                          SGI_SHIM_KIND=Shim${first}${rest})
    target_link_libraries(sgi_${shim}_module PRIVATE ${CMAKE_DL_LIBS})
    add_dependencies(sgi_${shim}_module SgiPropertyList SGI)
    sgi_warnings(sgi_${shim}_module)
  endforeach()
  target_compile_definitions(test_lib PRIVATE SGIIMAGE_AVAILABLE
                                              SGIIMAGE_LIBRARY_PATH="$<TARGET_FILE:sgiimage>"
                                              SGI_SHORT_MODULE="$<TARGET_FILE:sgi_short_module>"
                                              SGI_SWAPPING_MODULE="$<TARGET_FILE:sgi_swapping_module>"
                                              SGI_PROJECT_VERSION="${PROJECT_VERSION}")
  add_dependencies(test_lib SGI U sgiimage sgi_short_module sgi_swapping_module)
  # Several operations at once, on their own as well, for the thread
  # sanitizer's build.
  add_test(NAME libparallel COMMAND test_lib --gtest_filter=Parallel.*)
endif()
