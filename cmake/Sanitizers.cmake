if(SGI_SANITIZE)
  set(SGI_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all
                          -fno-omit-frame-pointer)
  add_compile_options(${SGI_SANITIZER_FLAGS})
  add_link_options(${SGI_SANITIZER_FLAGS})
endif()

# ThreadSanitizer: a build of its own, since it cannot be combined with the
# address sanitizer.
option(SGI_TSAN "Build with ThreadSanitizer" OFF)
if(SGI_TSAN)
  if(SGI_SANITIZE)
    message(FATAL_ERROR "SGI_TSAN and SGI_SANITIZE cannot be combined")
  endif()
  set(SGI_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
  add_compile_options(${SGI_SANITIZER_FLAGS})
  add_link_options(${SGI_SANITIZER_FLAGS})
endif()
