# dravo_module(<name> SOURCES <files...> [DEPS <targets...>])
# One static library per folder. Its headers are included as "folder/path/file.h" from src/;
# generated headers ("version.h") come from the build folder.
function(dravo_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${M_DEPS})
  set_property(GLOBAL APPEND PROPERTY DRAVO_MODULES ${name})
  dravo_use_pch(${name})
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
  if(T_FIXTURES)
    list(APPEND props FIXTURES_REQUIRED "${T_FIXTURES}")
  endif()
  dravo_use_pch(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
