# Shared or static linkage of the outside libraries, chosen per executable.
#
# Our libraries link the outside ones through the targets dep::curl,
# dep::ssl, dep::crypto, dep::pugixml and dep::fuse3. An executable linked
# with link_fully_static() gets Debian's static archives (and our own static
# libcurl, scripts/static-curl.sh) and no dynamic section at all; every other
# executable gets the shared libraries. Both compile against the same
# headers: the static libcurl is built from the source of the installed one.
#
#   link_fully_static(TARGET)

option(STATIC_QUILLFS "Link quillfs as one fully static executable" ON)
if(SANITIZE AND STATIC_QUILLFS)
  # The sanitizers' run-time libraries exist only as shared objects here.
  message(STATUS "quillfs is linked dynamically in a sanitizer build")
  set(STATIC_QUILLFS OFF)
endif()

pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)
pkg_check_modules(FUSE3 REQUIRED IMPORTED_TARGET fuse3)
find_package(OpenSSL REQUIRED)

set(fully_static "$<BOOL:$<TARGET_PROPERTY:LINK_FULLY_STATIC>>")

# dep_target(NAME SHARED_TARGET STATIC_TARGET)
function(dep_target name shared static)
  add_library(dep_${name} INTERFACE)
  add_library(dep::${name} ALIAS dep_${name})
  if(static)
    target_link_libraries(dep_${name} INTERFACE "$<IF:${fully_static},${static},${shared}>")
  else()
    target_link_libraries(dep_${name} INTERFACE ${shared})
  endif()
  # Headers are the shared library's, whatever the linkage.
  target_include_directories(dep_${name} SYSTEM INTERFACE
    $<TARGET_PROPERTY:${shared},INTERFACE_INCLUDE_DIRECTORIES>)
endfunction()

# static_archive(NAME FILE [LIBS ...]): an imported static archive.
function(static_archive name file)
  add_library(${name} STATIC IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION ${file}
                                           INTERFACE_LINK_LIBRARIES "${ARGN}")
endfunction()

# find_static_archive(NAME LIBNAME [LIBS ...]): Debian's lib<LIBNAME>.a.
function(find_static_archive name libname)
  find_library(${name}_ARCHIVE NAMES lib${libname}.a REQUIRED)
  static_archive(${name} ${${name}_ARCHIVE} ${ARGN})
endfunction()

if(STATIC_QUILLFS)
  # libcurl for the architecture this tree is built for.
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env CC=${CMAKE_C_COMPILER} ${CMAKE_SOURCE_DIR}/scripts/static-curl.sh
    OUTPUT_VARIABLE STATIC_CURL_PREFIX OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE static_curl_result)
  if(NOT static_curl_result EQUAL 0 OR NOT EXISTS ${STATIC_CURL_PREFIX}/lib/libcurl.a)
    message(FATAL_ERROR "building the static libcurl failed (scripts/static-curl.sh)")
  endif()
  message(STATUS "static libcurl: ${STATIC_CURL_PREFIX}")
  find_static_archive(static_crypto crypto Threads::Threads)
  find_static_archive(static_ssl ssl static_crypto)
  find_static_archive(static_z z)
  find_static_archive(static_cares cares)
  find_static_archive(static_pugixml pugixml)
  find_static_archive(static_fuse3 fuse3 Threads::Threads)
  static_archive(static_curl ${STATIC_CURL_PREFIX}/lib/libcurl.a
                 static_ssl static_crypto static_z static_cares Threads::Threads)
  set(static_curl static_curl)
  set(static_ssl static_ssl)
  set(static_crypto static_crypto)
  set(static_pugixml static_pugixml)
  set(static_fuse3 static_fuse3)
endif()

dep_target(curl PkgConfig::CURL "${static_curl}")
dep_target(ssl OpenSSL::SSL "${static_ssl}")
dep_target(crypto OpenSSL::Crypto "${static_crypto}")
dep_target(pugixml PkgConfig::PUGIXML "${static_pugixml}")
dep_target(fuse3 PkgConfig::FUSE3 "${static_fuse3}")

function(link_fully_static target)
  set_target_properties(${target} PROPERTIES LINK_FULLY_STATIC ON)
  target_link_options(${target} PRIVATE -static)
endfunction()
