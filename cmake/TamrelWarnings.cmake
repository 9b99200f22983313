# Warnings are errors in our own code. Third-party headers (USD, Boost,
# Imath) are reached through imported targets and so are system includes,
# which keeps their warnings out of our builds.
add_library(TamrelUSD_warnings INTERFACE)
target_compile_options(TamrelUSD_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Werror)
