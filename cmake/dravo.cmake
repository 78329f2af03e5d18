# dravo_module(<name> SOURCES <files...> [DEPS <targets...>])
# One static library per folder. Its headers are included as "folder/path/file.h" from src/;
# generated headers ("version.h") come from the build folder.
function(dravo_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${M_DEPS})
  set_property(GLOBAL APPEND PROPERTY DRAVO_MODULES ${name})
  if(DRAVO_SANITIZE_FLAGS AND name IN_LIST DRAVO_SANITIZE_MODULES)
    target_compile_options(${name} PRIVATE "$<$<COMPILE_LANGUAGE:C,CXX>:${DRAVO_SANITIZE_FLAGS}>")
  else()
    dravo_use_pch(${name})
  endif()
endfunction()

# The shared precompiled header for a target with C++ sources (see the top CMakeLists.txt).
function(dravo_use_pch name)
  if(TARGET dravo_pch)
    # The header is only taken when the macros it was built with agree, and POCO's are those.
    target_link_libraries(${name} PRIVATE Poco::Foundation)
    target_precompile_headers(${name} REUSE_FROM dravo_pch)
  endif()
endfunction()

# dravo_test(<name> [SERIAL] SOURCES <files...> [DEPS <targets...>] [LABELS <labels...>] [FIXTURES <fixtures...>])
# A GoogleTest executable; every test case becomes a CTest test. Tests that cannot reach a peer call
# GTEST_SKIP() with the reason and are reported as skipped. FIXTURES names CTest fixtures whose set-up
# tests run before every test of the executable.
function(dravo_test name)
  cmake_parse_arguments(T "SERIAL" "" "SOURCES;DEPS;LABELS;FIXTURES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE dravo_test_support ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE DRAVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    DRAVO_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(props SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]" TIMEOUT 600)
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  # SERIAL: the executable's cases run while no other test does (one of them takes thousands of
  # threads, which would starve whatever runs beside it of processes).
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  dravo_use_pch(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  # Every case requires the check that nothing it started outlives the run, and the run's shared
  # peers its sources use (tests/support/fixture/peers.cpp); its environment names the run's peer
  # folder. Set after discovery (a list does not pass through its PROPERTIES).
  dravo_test_peer_needs(needs ${T_SOURCES})
  set(fixtures ${T_FIXTURES} peers_left ${needs})
  set(after ${CMAKE_CURRENT_BINARY_DIR}/${name}_fixtures.cmake)
  file(WRITE ${after}
    "foreach(t IN LISTS ${name}_TESTS)\n"
    "  set_tests_properties(\"\${t}\" PROPERTIES FIXTURES_REQUIRED \"${fixtures}\"\n"
    "    ENVIRONMENT \"DRAVO_TEST_PEERS=${DRAVO_TEST_PEERS_DIR}\")\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${after})
endfunction()

# The run's peers the sources of a test use, found by the headers they include, followed through
# every header of the project's tests they reach (a fixture's header that includes the peer's):
# "peer_mariadb", "peer_moto". A case that used a peer without requiring it could run after the
# run's peer stopped.
set(DRAVO_TEST_PEERS_DIR ${PROJECT_BINARY_DIR}/test-peers)
function(dravo_test_peer_needs out)
  set(text "")
  set(queue "")
  foreach(src IN LISTS ARGN)
    get_filename_component(path ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND queue ${path})
  endforeach()
  set(seen "")
  while(queue)
    list(POP_FRONT queue path)
    if(path IN_LIST seen OR NOT EXISTS ${path} OR IS_DIRECTORY ${path})
      continue()
    endif()
    list(APPEND seen ${path})
    file(READ ${path} body)
    string(APPEND text "${body}")
    get_filename_component(dir ${path} DIRECTORY)
    string(REGEX MATCHALL "#include \"[^\"]+\"" includes "${body}")
    foreach(inc IN LISTS includes)
      string(REGEX REPLACE "#include \"([^\"]+)\"" "\\1" file "${inc}")
      foreach(base ${dir} ${PROJECT_SOURCE_DIR}/tests)
        if(EXISTS ${base}/${file} AND NOT IS_DIRECTORY ${base}/${file})
          get_filename_component(found ${base}/${file} ABSOLUTE)
          list(APPEND queue ${found})
          break()
        endif()
      endforeach()
    endforeach()
  endwhile()
  set(needs "")
  if(text MATCHES "support/mariadb_peer\\.h|support/mysql_server_fixture\\.h|database/engines\\.h|\"engines\\.h\"")
    list(APPEND needs peer_mariadb)
  endif()
  if(text MATCHES "objstore/peers\\.h|support/moto_bucket\\.h|\"peers\\.h\"")
    list(APPEND needs peer_moto)
  endif()
  set(${out} ${needs} PARENT_SCOPE)
endfunction()

# Test programs and their support code are built for a quick build, not a quick run: the server
# they test is the optimised program and its optimised libraries. Every target made by a folder
# under tests/ (its own, not the benchmarks it adds) is built without the optimiser and with line
# tables only, on a precompiled header made with the same flags; benchmark programs stay optimised.
option(DRAVO_FAST_TEST_BUILD "Build test programs without the optimiser (-O0 -g1)" ON)
set(DRAVO_TEST_CXX_FLAGS -O0 -g1)
function(dravo_fast_test_build)
  if(NOT DRAVO_FAST_TEST_BUILD)
    return()
  endif()
  file(GLOB dirs LIST_DIRECTORIES true ${PROJECT_SOURCE_DIR}/tests/*)
  foreach(dir IN LISTS dirs)
    if(NOT EXISTS ${dir}/CMakeLists.txt)
      continue()
    endif()
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(t MATCHES "^bench_" OR NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$")
        continue()
      endif()
      # A build of the program itself (the server under test) stays optimised.
      get_target_property(sources ${t} SOURCES)
      if("${sources}" MATCHES "/src/main\\.cpp")
        continue()
      endif()
      target_compile_options(${t} PRIVATE ${DRAVO_TEST_CXX_FLAGS})
      get_target_property(reuse ${t} PRECOMPILE_HEADERS_REUSE_FROM)
      if(reuse STREQUAL "dravo_pch" AND TARGET dravo_test_pch)
        set_property(TARGET ${t} PROPERTY PRECOMPILE_HEADERS_REUSE_FROM dravo_test_pch)
      endif()
    endforeach()
  endforeach()
endfunction()
# The benchmark programs (every bench_* target of a folder under tests/ or bench/) are built by
# the "bench" target ("make bench"), not by the default build nor by the tests: each
# bench/<name>/run.sh builds what it runs.
function(dravo_bench_target)
  add_custom_target(bench)
  file(GLOB_RECURSE lists ${PROJECT_SOURCE_DIR}/tests/*/CMakeLists.txt ${PROJECT_SOURCE_DIR}/bench/*/CMakeLists.txt)
  foreach(list_file IN LISTS lists)
    get_filename_component(dir ${list_file} DIRECTORY)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      if(t MATCHES "^bench_")
        set_property(TARGET ${t} PROPERTY EXCLUDE_FROM_ALL TRUE)
        add_dependencies(bench ${t})
      endif()
    endforeach()
  endforeach()
endfunction()
