if(SGI_SANITIZE)
  set(SGI_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all
                          -fno-omit-frame-pointer)
  add_compile_options(${SGI_SANITIZER_FLAGS})
  add_link_options(${SGI_SANITIZER_FLAGS})
endif()
