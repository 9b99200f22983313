# Warnings are errors in our own code. Third-party headers (USD, Boost,
# Imath) are reached through imported targets and so are system includes,
# which keeps their warnings out of our builds.
add_library(TamrelUSD_warnings INTERFACE)
target_compile_options(TamrelUSD_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Werror)
# USD's TF_VERIFY(condition) takes its message as optional variadic
# arguments, which clang's pedantic mode reports when none are given.
target_compile_options(TamrelUSD_warnings INTERFACE
  $<$<CXX_COMPILER_ID:Clang>:-Wno-gnu-zero-variadic-macro-arguments>)
