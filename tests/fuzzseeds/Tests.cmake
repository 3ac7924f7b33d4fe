# The fuzz targets' inputs, each target's whole seed corpus, run as a test in
# every native build (the sanitizer and thread-sanitizer builds included):
# the targets' sources are built in with their entry points renamed. They
# use a memory file, so the test is for POSIX builds.
if(NOT WIN32)
  set(fuzz_dir ${PROJECT_SOURCE_DIR}/fuzz)
  target_sources(test_fuzzseeds PRIVATE ${fuzz_dir}/ReadFuzz.cpp ${fuzz_dir}/WriteRoundTripFuzz.cpp)
  set_source_files_properties(${fuzz_dir}/ReadFuzz.cpp PROPERTIES
                              COMPILE_DEFINITIONS LLVMFuzzerTestOneInput=ReadFuzzInput)
  set_source_files_properties(${fuzz_dir}/WriteRoundTripFuzz.cpp PROPERTIES
                              COMPILE_DEFINITIONS LLVMFuzzerTestOneInput=WriteRoundTripFuzzInput)
  target_compile_definitions(test_fuzzseeds PRIVATE SGI_FUZZ_SEEDS=1)
endif()
