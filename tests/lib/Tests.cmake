# The image library's tests: the built shared library, linked the way a
# program links it, loading the built module beside it.
if(TARGET sgiimage)
  target_link_libraries(test_lib PRIVATE sgiimage)
  # A module that forwards to the real one but stops after plane 0, for the
  # faults of a module the library must report.
  add_library(sgi_short_module MODULE ${CMAKE_CURRENT_LIST_DIR}/shim/ShortModule.cpp
                                      ${PROJECT_SOURCE_DIR}/Sgi/resources/PropertyListSection.cpp)
  target_include_directories(sgi_short_module PRIVATE ${PROJECT_SOURCE_DIR}
                             $<TARGET_PROPERTY:SgiStatic,INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_definitions(sgi_short_module PRIVATE SGI_REAL_MODULE="$<TARGET_FILE:SGI>")
  target_link_libraries(sgi_short_module PRIVATE ${CMAKE_DL_LIBS})
  add_dependencies(sgi_short_module SgiPropertyList SGI)
  sgi_warnings(sgi_short_module)
  # One that hands over planes 1 and 2 of a read out of turn.
  add_library(sgi_swapping_module MODULE ${CMAKE_CURRENT_LIST_DIR}/shim/SwappingModule.cpp
                                         ${PROJECT_SOURCE_DIR}/Sgi/resources/PropertyListSection.cpp)
  target_include_directories(sgi_swapping_module PRIVATE ${PROJECT_SOURCE_DIR}
                             $<TARGET_PROPERTY:SgiStatic,INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_definitions(sgi_swapping_module PRIVATE SGI_REAL_MODULE="$<TARGET_FILE:SGI>")
  target_link_libraries(sgi_swapping_module PRIVATE ${CMAKE_DL_LIBS})
  add_dependencies(sgi_swapping_module SgiPropertyList SGI)
  sgi_warnings(sgi_swapping_module)
  target_compile_definitions(test_lib PRIVATE SGIIMAGE_AVAILABLE
                                              SGIIMAGE_LIBRARY_PATH="$<TARGET_FILE:sgiimage>"
                                              SGI_SHORT_MODULE="$<TARGET_FILE:sgi_short_module>"
                                              SGI_SWAPPING_MODULE="$<TARGET_FILE:sgi_swapping_module>"
                                              SGI_PROJECT_VERSION="${PROJECT_VERSION}")
  add_dependencies(test_lib SGI U sgiimage sgi_short_module sgi_swapping_module)
endif()
