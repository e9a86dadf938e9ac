# Warnings for the project's own code only (never for system headers).
add_library(krvl_warnings INTERFACE)
target_compile_options(krvl_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wshadow>
  $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra>)
