# Optimized builds of our own targets are hardened as Debian builds its
# packages (dpkg-buildflags with hardening=+all): stack protector on
# functions with arrays or addresses of locals, stack clash protection,
# fortified libc calls (_FORTIFY_SOURCE=2), control-flow protection where the
# architecture has it, format-string checks, full RELRO with immediate
# binding, and position-independent programs. A damaged file that slips past
# a check then meets the usual defences instead of an easy overwrite.
#
# Only this project's targets get the flags (they are directory options of
# this project); OpenUSD and the other libraries are used as they were built.
# Debug builds go without: _FORTIFY_SOURCE needs optimization. Sanitized
# builds go without as well: their run-time checks are stronger and the
# fortified calls would bypass some of their interceptors.
option(TAMRELUSD_HARDENING "Build optimized configurations with the distribution's hardening flags" ON)

# Programs are linked as position-independent executables (-pie), not only
# compiled as position-independent code.
include(CheckPIESupported)
check_pie_supported()

# TAMRELUSD_HARDENED tells whether this build is hardened, and
# TAMRELUSD_HARDENING_FLAGS its compile flags.
set(TAMRELUSD_HARDENED OFF)
set(TAMRELUSD_HARDENING_FLAGS)
set(_summary "none")
if(TAMRELUSD_HARDENING AND NOT TAMRELUSD_SANITIZE)
  include(CheckCXXCompilerFlag)
  include(CheckCXXSourceCompiles)

  set(_flags -fstack-protector-strong -Wformat -Werror=format-security)
  set(_optional -fstack-clash-protection)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86)$")
    list(APPEND _optional -fcf-protection)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    list(APPEND _optional -mbranch-protection=standard)
  endif()
  foreach(_flag IN LISTS _optional)
    string(MAKE_C_IDENTIFIER "TAMRELUSD_HAS${_flag}" _var)
    check_cxx_compiler_flag("${_flag}" ${_var})
    if(${_var})
      list(APPEND _flags "${_flag}")
    endif()
  endforeach()

  # Some toolchains define _FORTIFY_SOURCE already (at a level of their
  # own); defining it again would be a redefinition warning, an error here.
  check_cxx_source_compiles("
    #ifdef _FORTIFY_SOURCE
    #error predefined
    #endif
    int main() { return 0; }" TAMRELUSD_FORTIFY_NOT_PREDEFINED)

  set(TAMRELUSD_HARDENING_FLAGS ${_flags})
  set(_optimized "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
  add_compile_options("$<${_optimized}:${_flags}>")
  if(TAMRELUSD_FORTIFY_NOT_PREDEFINED)
    add_compile_definitions("$<${_optimized}:_FORTIFY_SOURCE=2>")
  endif()
  add_link_options("$<${_optimized}:LINKER:-z,relro,-z,now>")
  if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
    set(TAMRELUSD_HARDENED ON)
    set(_summary ${_flags})
    if(TAMRELUSD_FORTIFY_NOT_PREDEFINED)
      list(APPEND _summary -D_FORTIFY_SOURCE=2)
    endif()
    list(APPEND _summary -Wl,-z,relro,-z,now)
    list(JOIN _summary " " _summary)
  endif()
endif()
# What this build adds for hardening, for reports of how it was made
# (script/bench writes it into the benchmark results).
set(TAMRELUSD_HARDENING_SUMMARY "${_summary}" CACHE INTERNAL "Flags this build adds for hardening")
message(STATUS "Hardening: ${_summary}")
