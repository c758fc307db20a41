# add_project_library(NAME SOURCES... [LIBS libs...])
#   A static library of our own code, with the project's warnings.
function(add_project_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${PROJECT_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()

# add_testing_library(NAME SOURCES... [LIBS libs...])
#   A library that only tests link (fakes, test helpers): add_project_library
#   when the tests are built, nothing otherwise.
function(add_testing_library name)
  if(NATIVE_TESTS)
    add_project_library(${name} ${ARGN})
  endif()
endfunction()

# add_build_tool(NAME SOURCES...)
#   An executable that runs during the build (a generator), for the build
#   machine: custom commands name it in COMMAND and DEPENDS as they would any
#   executable target. In a cross build it is compiled with the build
#   machine's own compiler (BUILD_MACHINE_CXX), from sources that need no
#   library beyond the C++ standard one.
function(add_build_tool name)
  if(NOT CMAKE_CROSSCOMPILING)
    add_executable(${name} ${ARGN})
    target_compile_options(${name} PRIVATE ${PROJECT_WARNINGS})
    return()
  endif()
  find_program(BUILD_MACHINE_CXX NAMES c++ g++ REQUIRED NO_CMAKE_FIND_ROOT_PATH)
  list(TRANSFORM ARGN PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE sources)
  # (A file named as the imported target would lose its rule.)
  set(tool ${CMAKE_CURRENT_BINARY_DIR}/${name}-build-machine)
  add_custom_command(
    OUTPUT ${tool}
    COMMAND ${CMAKE_CXX_COMPILER_LAUNCHER} ${BUILD_MACHINE_CXX} -std=c++20 -O2
            ${PROJECT_WARNINGS} -o ${tool} ${sources}
    DEPENDS ${sources}
    COMMENT "Building ${name} for the build machine"
    VERBATIM)
  # The target holds the rule; the imported executable is what COMMAND and
  # DEPENDS name.
  add_custom_target(${name}_for_build_machine DEPENDS ${tool})
  add_executable(${name} IMPORTED)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION ${tool})
endfunction()

# add_unit_test(NAME SOURCES... [LIBS libs...] [LABELS labels...]
#               [FIXTURES fixtures...] [ENV VAR=value...] [TIMEOUT seconds])
#   A GoogleTest binary registered as one ctest test. LABELS defaults to
#   "unit"; tests that need an S3 server, FUSE or systemd use "e2e", end
#   their name in "_e2e_test" and name the ctest fixtures they require; those
#   that need root (mounts, namespaces, the systemd sandbox) add "root".
#   Nothing when the build machine's tests are not built (NATIVE_TESTS off:
#   BUILD_TESTING off, or a cross build).
function(add_unit_test name)
  if(NOT NATIVE_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS;FIXTURES;ENV" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${PROJECT_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
  if(ARG_FIXTURES)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED "${ARG_FIXTURES}")
  endif()
  if(ARG_ENV)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ARG_ENV}")
  endif()
endfunction()

# add_fuzz_target(NAME SOURCES... [LIBS libs...])
#   A libFuzzer binary, built only with -DFUZZ=ON (clang). Its corpus lives in
#   fuzz/corpus/NAME; ctest runs it briefly over that corpus (label "fuzz").
function(add_fuzz_target name)
  if(NOT FUZZ OR NOT NATIVE_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${PROJECT_WARNINGS} -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  set(corpus ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
  set(work ${CMAKE_BINARY_DIR}/fuzz-work/${name})
  add_test(NAME ${name}
           COMMAND sh -c "mkdir -p '${work}' && exec '$<TARGET_FILE:${name}>' -max_total_time=20 -rss_limit_mb=2048 '${work}' '${corpus}'")
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 120)
endfunction()

# The systemd sandbox behind the ctest fixture "systemd"
# (test/harness/systemd-sandbox): a real systemd manager per build tree.
# Tests that require the fixture pass ENV ${SYSTEMD_SANDBOX_ENV} to reach it.
set(SYSTEMD_SANDBOX_BASE ${CMAKE_BINARY_DIR}/systemd-sandbox)
set(SYSTEMD_SANDBOX_ENV
    DBUS_SYSTEM_BUS_ADDRESS=unix:path=${SYSTEMD_SANDBOX_BASE}/run/dbus/system_bus_socket
    SYSTEMD_SANDBOX_BASE=${SYSTEMD_SANDBOX_BASE}
    SYSTEMD_SANDBOX_MNT=${SYSTEMD_SANDBOX_BASE}/mnt)

# add_child_directories()
#   Adds every subfolder of the current source folder that has a
#   CMakeLists.txt (test areas, harnesses, benchmarks each own one).
function(add_child_directories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(child ${children})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
