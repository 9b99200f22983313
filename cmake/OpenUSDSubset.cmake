# Included into OpenUSD's own configure step (CMAKE_PROJECT_INCLUDE) by
# script/usd-root: leaves out the pxr/usd libraries this project does not
# link, so the first build on a new machine takes less time. What remains
# (base libraries, ar, kind, sdf, pcp, usd, usdGeom, usdSkel and USD's own
# plug-ins among them) is configured, built and installed by OpenUSD's own
# build files, unchanged, so the install is a stock one with fewer
# libraries in it.
set(_tamrelUsdSkipped ndr sdr usdVol usdMedia usdShade usdLux usdProc usdRender
    usdHydra usdRi usdUI usdUtils usdPhysics usdMtlx)
function(add_subdirectory dir)
  if(CMAKE_CURRENT_SOURCE_DIR MATCHES "/pxr/usd$" AND "${dir}" IN_LIST _tamrelUsdSkipped)
    message(STATUS "Leaving out pxr/usd/${dir}: not needed by TamrelUSD")
    return()
  endif()
  _add_subdirectory(${ARGV})
endfunction()
