# Installs the libraries with an exported CMake package, so that a
# downstream project can find_package(TamrelUSD) and link
# TamrelUSD::TamrelUSD.
include(CMakePackageConfigHelpers)

set(_targets Tamrel TamrelScene TamrelUSD TamrelUSD_warnings)

install(TARGETS ${_targets} EXPORT TamrelUSDTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(_cmakeDir "${CMAKE_INSTALL_LIBDIR}/cmake/TamrelUSD")
install(EXPORT TamrelUSDTargets NAMESPACE TamrelUSD:: DESTINATION "${_cmakeDir}")

# Where this build found OpenUSD, so the installed package finds the same
# one unless the downstream project names another.
set(TAMRELUSD_PXR_DIR "${pxr_DIR}")
configure_package_config_file(cmake/TamrelUSDConfig.cmake.in
  "${PROJECT_BINARY_DIR}/TamrelUSDConfig.cmake" INSTALL_DESTINATION "${_cmakeDir}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/TamrelUSDConfigVersion.cmake"
  COMPATIBILITY SameMinorVersion)
install(FILES
  "${PROJECT_BINARY_DIR}/TamrelUSDConfig.cmake"
  "${PROJECT_BINARY_DIR}/TamrelUSDConfigVersion.cmake"
  cmake/TamrelPxr.cmake
  DESTINATION "${_cmakeDir}")
