# Where the build puts its programs and libraries, how they find each other
# at run time, and the sonames of the shared libraries.
#
# The build tree is laid out as an install is (bin/ beside lib/, or whatever
# CMAKE_INSTALL_BINDIR and CMAKE_INSTALL_LIBDIR name), and every target is
# linked once with the run path it is installed with: programs look in the
# library folder relative to their own ($ORIGIN), libraries beside
# themselves, and both in the absolute folders of the libraries they link
# from outside the project (OpenUSD's, for one). So programs in build/bin and
# installed ones run without LD_LIBRARY_PATH, and installing copies the files
# as they are.
#
# Left to its defaults, CMake links build-tree targets with a run path of
# their own and reserves room in it to write the install run path in place
# on install: it appends a ':' and pads with more of them up to the install
# run path's length. Every such ':' is an empty entry, which the dynamic
# loader reads as the current directory, so a program run from a folder
# holding, say, a libtbb.so.12 would load that file first. Linking with the
# install run path from the start leaves nothing to rewrite and no padding.

foreach(_dir BINDIR LIBDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_dir}}")
    message(FATAL_ERROR "CMAKE_INSTALL_${_dir} is '${CMAKE_INSTALL_${_dir}}': TamrelUSD installs its "
      "programs and libraries at places relative to the prefix, so that they find each other "
      "wherever the prefix is; name a folder relative to CMAKE_INSTALL_PREFIX")
  endif()
endforeach()

set(CMAKE_RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/${CMAKE_INSTALL_BINDIR}")
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/${CMAKE_INSTALL_LIBDIR}")
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/${CMAKE_INSTALL_LIBDIR}")

file(RELATIVE_PATH _tamrelLibFromBin "/${CMAKE_INSTALL_BINDIR}" "/${CMAKE_INSTALL_LIBDIR}")
set(CMAKE_BUILD_WITH_INSTALL_RPATH ON)
set(CMAKE_INSTALL_RPATH "$ORIGIN/${_tamrelLibFromBin}")
set(CMAKE_INSTALL_RPATH_USE_LINK_PATH ON)

# The ABI version of the shared libraries: the number in their sonames
# (libTamrelUSD.so.0), which programs linked against them record and the
# loader looks for. Raise it with any release that breaks binary
# compatibility; it is independent of the release number.
set(TAMRELUSD_SOVERSION 0)

# Gives the project's shared libraries their soname and file version
# (libX.so.<release> with the links libX.so.<ABI> and libX.so) and the run
# path of a library that sits beside the libraries it needs.
function(tamrel_shared_libraries)
  set_target_properties(${ARGN} PROPERTIES
    VERSION "${PROJECT_VERSION}"
    SOVERSION "${TAMRELUSD_SOVERSION}"
    INSTALL_RPATH "$ORIGIN")
endfunction()
