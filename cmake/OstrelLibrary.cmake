# The layering, from the list scripts/check-layers checks the includes against.
set(OSTREL_LAYERS_FILE "${CMAKE_CURRENT_LIST_DIR}/layers")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${OSTREL_LAYERS_FILE}")
file(STRINGS "${OSTREL_LAYERS_FILE}" OSTREL_LAYER_ROWS REGEX "^[a-z]")

# ostrel_layer_links(<layer> <var>): the libraries of the layers right below <layer>.
function(ostrel_layer_links layer var)
  foreach(row IN LISTS OSTREL_LAYER_ROWS)
    string(REGEX REPLACE "#.*" "" row "${row}")
    string(REGEX MATCHALL "[a-z_]+" words "${row}")
    list(POP_FRONT words name)
    if(name STREQUAL layer)
      list(TRANSFORM words PREPEND ostrel_)
      set(${var} ${words} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "layer `${layer}` has no row in ${OSTREL_LAYERS_FILE}")
endfunction()

# ostrel_library(<name> DEPS <targets...>): one static library from every .cpp in the
# calling folder, with src/ as the include root, linked to the layers below it (its
# name is "ostrel_<layer>") and to the outside libraries in DEPS. An empty folder yields
# an interface library so the layering stays declared before the code arrives.
function(ostrel_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  string(REGEX REPLACE "^ostrel_" "" layer "${name}")
  ostrel_layer_links(${layer} below)
  list(APPEND ARG_DEPS ${below})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# ostrel_test_suite(<folder> DEPS <targets...>): one test binary per tests/ folder.
function(ostrel_test_suite folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp")
  if(NOT sources)
    return()
  endif()
  set(target ostrel_${folder}_tests)
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} ostrel_test_support GTest::gmock GTest::gtest_main)
  if(OSTREL_TEST_SHARDS GREATER 0)
    # A few processes a binary instead of one a test: each start of an instrumented
    # program costs a fifth of a second, more than most tests.
    math(EXPR last "${OSTREL_TEST_SHARDS} - 1")
    foreach(shard RANGE ${last})
      add_test(NAME ${target}/${shard} COMMAND ${target})
      set_tests_properties(${target}/${shard} PROPERTIES TIMEOUT 900
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${OSTREL_TEST_SHARDS};GTEST_SHARD_INDEX=${shard}")
    endforeach()
  else()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
  endif()
endfunction()
