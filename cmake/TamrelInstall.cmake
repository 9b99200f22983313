# Installs the libraries with an exported CMake package, so that a
# downstream project can find_package(TamrelUSD) and link
# TamrelUSD::TamrelUSD.
include(CMakePackageConfigHelpers)

set(_targets Tamrel TamrelUSD TamrelUSD_warnings TamrelUSD_pxrBase)
foreach(_t TamrelScene TamrelUSD_pxrUsd TamrelUSD_pxrUsdSkel)
  if(TARGET ${_t})
    list(APPEND _targets ${_t})
  endif()
endforeach()

install(TARGETS ${_targets} EXPORT TamrelUSDTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(_cmakeDir "${CMAKE_INSTALL_LIBDIR}/cmake/TamrelUSD")
install(EXPORT TamrelUSDTargets NAMESPACE TamrelUSD:: DESTINATION "${_cmakeDir}")

# Where this build found OpenUSD, so the installed package finds the same one.
set(TAMRELUSD_PXR_PREFIX_PATH "${CMAKE_PREFIX_PATH}")
configure_package_config_file(cmake/TamrelUSDConfig.cmake.in
  "${PROJECT_BINARY_DIR}/TamrelUSDConfig.cmake" INSTALL_DESTINATION "${_cmakeDir}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/TamrelUSDConfigVersion.cmake"
  COMPATIBILITY SameMinorVersion)
install(FILES
  "${PROJECT_BINARY_DIR}/TamrelUSDConfig.cmake"
  "${PROJECT_BINARY_DIR}/TamrelUSDConfigVersion.cmake"
  cmake/TamrelPxr.cmake
  DESTINATION "${_cmakeDir}")
