# Finds OpenUSD, either a stock install (one CMake package "pxr", targets
# usd, usdGeom, sdf, tf, ...) or the modular packages (one package per
# library, "pxr-sdf", "pxr-tf", ..., targets pxr::sdf, pxr::tf, ...), and
# hides the difference behind three interface targets:
#
#   TamrelUSD_pxrBase    tf, vt, gf, work, plug, sdf (always required)
#   TamrelUSD_pxrUsd     usd, usdGeom           (when available)
#   TamrelUSD_pxrUsdSkel usdSkel                (when available)
#
# It sets TAMRELUSD_PXR_MODULAR, TAMRELUSD_HAVE_USD, TAMRELUSD_HAVE_USDSKEL
# and TAMRELUSD_PXR_PLUGIN_DIRS (the plugInfo directories a modular install
# does not find on its own). This file and include/TamrelUSD/Pxr.h are the
# only places that know which form is in use.

set(TAMRELUSD_HAVE_USD OFF)
set(TAMRELUSD_HAVE_USDSKEL OFF)
set(TAMRELUSD_PXR_PLUGIN_DIRS "")

find_package(pxr CONFIG QUIET)
if(pxr_FOUND)
  set(TAMRELUSD_PXR_MODULAR OFF)
  set(_base tf vt gf work plug sdf)
  foreach(_t IN LISTS _base)
    if(NOT TARGET ${_t})
      message(FATAL_ERROR "OpenUSD install at ${pxr_DIR} has no target '${_t}'")
    endif()
  endforeach()
  add_library(TamrelUSD_pxrBase INTERFACE)
  target_link_libraries(TamrelUSD_pxrBase INTERFACE ${_base})
  if(TARGET usd AND TARGET usdGeom)
    add_library(TamrelUSD_pxrUsd INTERFACE)
    target_link_libraries(TamrelUSD_pxrUsd INTERFACE usd usdGeom TamrelUSD_pxrBase)
    set(TAMRELUSD_HAVE_USD ON)
  endif()
  if(TARGET usdSkel)
    add_library(TamrelUSD_pxrUsdSkel INTERFACE)
    target_link_libraries(TamrelUSD_pxrUsdSkel INTERFACE usdSkel TamrelUSD_pxrUsd)
    set(TAMRELUSD_HAVE_USDSKEL ON)
  endif()
  message(STATUS "OpenUSD: stock install at ${pxr_DIR}")
else()
  set(TAMRELUSD_PXR_MODULAR ON)
  # sdf's package finds every library below it; their configs find their own
  # dependencies again each time, so nothing already found is asked for twice.
  foreach(_p sdf arch tf gf vt work plug trace ts ar)
    if(NOT TARGET pxr::${_p})
      find_package(pxr-${_p} CONFIG REQUIRED)
    endif()
  endforeach()
  # These builds have Python bindings compiled into the libraries, which
  # leave the interpreter's symbols to the process: a C++ program must link
  # the Python library itself.
  # Use the interpreter the packages themselves were found with.
  if(Python_EXECUTABLE AND NOT Python3_EXECUTABLE)
    set(Python3_EXECUTABLE "${Python_EXECUTABLE}")
  endif()
  find_package(Python3 REQUIRED COMPONENTS Development.Embed)
  add_library(TamrelUSD_pxrBase INTERFACE)
  target_link_libraries(TamrelUSD_pxrBase INTERFACE
    pxr::tf pxr::vt pxr::gf pxr::work pxr::plug pxr::sdf Python3::Python)
  # The package libraries carry no search path of their own for each other.
  # An old-style RPATH on our binaries (unlike RUNPATH) also applies to the
  # libraries they pull in, so nothing needs LD_LIBRARY_PATH.
  target_link_options(TamrelUSD_pxrBase INTERFACE "LINKER:--disable-new-dtags")
  find_package(pxr-usd CONFIG QUIET)
  find_package(pxr-usd-geom CONFIG QUIET)
  if(TARGET pxr::usd AND TARGET pxr::usdGeom)
    add_library(TamrelUSD_pxrUsd INTERFACE)
    target_link_libraries(TamrelUSD_pxrUsd INTERFACE pxr::usd pxr::usdGeom TamrelUSD_pxrBase)
    set(TAMRELUSD_HAVE_USD ON)
    find_package(pxr-usd-skel CONFIG QUIET)
    if(TARGET pxr::usdSkel)
      add_library(TamrelUSD_pxrUsdSkel INTERFACE)
      target_link_libraries(TamrelUSD_pxrUsdSkel INTERFACE pxr::usdSkel TamrelUSD_pxrUsd)
      set(TAMRELUSD_HAVE_USDSKEL ON)
    endif()
  endif()
  # Each modular package keeps its plugInfo.json under <package>/pluginfo,
  # where the plug-in registry of a C++ program does not look, and names its
  # library by the layout of the runtime wheels rather than of these. Copies
  # that name the library actually linked go into the build tree; the
  # library registers them when it loads.
  get_filename_component(_site "${pxr-sdf_DIR}/../../.." ABSOLUTE)
  file(GLOB _infos "${_site}/pxr-*/pluginfo/*/resources/plugInfo.json")
  foreach(_i IN LISTS _infos)
    get_filename_component(_d "${_i}" DIRECTORY)
    get_filename_component(_d "${_d}" DIRECTORY)
    get_filename_component(_name "${_d}" NAME)
    if(NOT TARGET pxr::${_name})
      continue()
    endif()
    get_target_property(_lib pxr::${_name} IMPORTED_LOCATION_RELEASE)
    file(READ "${_i}" _json)
    string(REGEX REPLACE "\"LibraryPath\": *\"[^\"]*\"" "\"LibraryPath\": \"${_lib}\"" _json "${_json}")
    set(_out "${CMAKE_BINARY_DIR}/lib/usd/pxr/${_name}/resources")
    file(WRITE "${_out}/plugInfo.json" "${_json}")
    list(APPEND TAMRELUSD_PXR_PLUGIN_DIRS "${_out}")
  endforeach()
  message(STATUS "OpenUSD: modular packages in ${_site}")
endif()

# USD's headers still include libstdc++'s pre-standard hash containers,
# which otherwise warn on every file that includes them.
target_compile_definitions(TamrelUSD_pxrBase INTERFACE _GLIBCXX_PERMIT_BACKWARD_HASH)

message(STATUS "OpenUSD: usd/usdGeom ${TAMRELUSD_HAVE_USD}, usdSkel ${TAMRELUSD_HAVE_USDSKEL}")
