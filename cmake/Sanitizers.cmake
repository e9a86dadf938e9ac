if(KRVL_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # GCC's flow analysis is confused by the sanitizer instrumentation and
  # reports false "maybe uninitialized" warnings inside the standard library.
  add_compile_options($<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
  add_link_options(-fsanitize=address,undefined)
elseif(KRVL_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT KRVL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KRVL_SANITIZE must be address, thread or empty")
endif()
