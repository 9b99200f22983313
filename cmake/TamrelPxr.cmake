# Finds OpenUSD: a stock install, that is the CMake package "pxr" with the
# targets usd, usdGeom, usdSkel, sdf, tf, ... and headers under
# pxr/base/<lib>/ and pxr/usd/<lib>/. Point CMAKE_PREFIX_PATH or pxr_DIR at
# the install to use your own. Sets _tamrelPxrLibraries to the USD
# libraries the project links. USD's include directories come through
# imported targets and so are system includes, which keeps their warnings
# out of our builds.

find_package(pxr CONFIG REQUIRED)
set(_tamrelPxrLibraries usdSkel usdGeom usd sdf plug work vt gf tf)
foreach(_t IN LISTS _tamrelPxrLibraries)
  if(NOT TARGET ${_t})
    message(FATAL_ERROR "The OpenUSD install at ${pxr_DIR} has no library '${_t}'; "
      "TamrelUSD needs ${_tamrelPxrLibraries}")
  endif()
endforeach()
# Some of tf's headers still include libstdc++'s pre-standard hash
# containers, whose #warning GCC prints even from system headers.
get_target_property(_defs tf INTERFACE_COMPILE_DEFINITIONS)
if(NOT _defs MATCHES "_GLIBCXX_PERMIT_BACKWARD_HASH")
  set_property(TARGET tf APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS _GLIBCXX_PERMIT_BACKWARD_HASH)
endif()
message(STATUS "OpenUSD: ${pxr_DIR}")
