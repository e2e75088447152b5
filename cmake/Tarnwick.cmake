# Helpers shared by every area. An area is one folder under src/ and one static
# library, tw_<area>; its sources are found by glob so that adding a file pair
# needs no edit here. Views live in src/<area>/views/ and are part of the same
# library, which then links Qt Widgets.

set(TW_WARNINGS -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor
    -Wno-missing-field-initializers)

function(tw_target_defaults target)
  target_compile_options(${target} PRIVATE ${TW_WARNINGS})
  target_compile_definitions(${target} PRIVATE
    QT_NO_KEYWORDS QT_USE_QSTRINGBUILDER)
endfunction()

# tw_add_area(NAME [DIR dir] [DEPS lib...] [QT Qt6::X...] [LIBS other...])
function(tw_add_area name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS;QT;LIBS" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    ${ARG_DIR}/*.cpp ${ARG_DIR}/*.h ${ARG_DIR}/*.qrc)
  # A sub-library folder (base/) is compiled on its own.
  list(FILTER sources EXCLUDE REGEX "^${ARG_DIR}/base/")
  list(FILTER sources INCLUDE REGEX "\\.cpp$|\\.h$|\\.qrc$")
  set(cpp_sources ${sources})
  list(FILTER cpp_sources INCLUDE REGEX "\\.cpp$")
  if(NOT cpp_sources)
    # An area with nothing to compile yet still links its dependencies.
    add_library(tw_${name} INTERFACE)
    target_include_directories(tw_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(tw_${name} INTERFACE ${ARG_DEPS} ${ARG_QT} ${ARG_LIBS})
    return()
  endif()
  add_library(tw_${name} STATIC ${sources})
  target_include_directories(tw_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tw_${name} PUBLIC ${ARG_DEPS} ${ARG_QT} ${ARG_LIBS})
  tw_target_defaults(tw_${name})
  if(EXISTS ${ARG_DIR}/i18n)
    tw_add_translations(${name} DIR ${ARG_DIR})
  endif()
endfunction()

# tw_add_tests(NAME [DIR dir] [DEPS lib...] [LABELS ...] [ENV ...])
# One test executable per call, one CTest entry for it; the executable runs
# under the shared test main (QApplication on the offscreen platform). An
# entry whose name ends in "_integration" is labelled "integration", any other
# "unit" (ctest -L unit). The shared main exits with TW_TEST_SKIP_CODE when a
# peer a test needs is missing, which CTest reports as skipped, not passed.
set(TW_TEST_SKIP_CODE 77)
function(tw_add_tests name)
  cmake_parse_arguments(ARG "" "DIR;TIMEOUT" "DEPS;SOURCES;LABELS;ENV" ${ARGN})
  if(ARG_SOURCES)
    set(sources ${ARG_SOURCES})
  else()
    if(NOT ARG_DIR)
      set(ARG_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    endif()
    file(GLOB sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp ${ARG_DIR}/*.h)
  endif()
  add_executable(tw_${name}_tests ${sources})
  target_link_libraries(tw_${name}_tests PRIVATE tw_testsupport ${ARG_DEPS})
  tw_target_defaults(tw_${name}_tests)
  add_test(NAME ${name} COMMAND tw_${name}_tests)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;TW_BUILD_DIR=${PROJECT_BINARY_DIR};${ARG_ENV}")
  if(name MATCHES "_integration$")
    list(APPEND ARG_LABELS integration)
  else()
    list(APPEND ARG_LABELS unit)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}"
    SKIP_RETURN_CODE ${TW_TEST_SKIP_CODE})
endfunction()

# tw_add_integration_tests(AREA [DEPS lib...] [SOURCES extra...] [TIMEOUT s])
# The integration tests of an area: every source in tests/<area>/integration/
# (tests against real peers that the fixtures start on loopback), built as
# tw_<area>_integration_tests and run as the CTest entry <area>_integration.
function(tw_add_integration_tests area)
  cmake_parse_arguments(ARG "" "TIMEOUT" "DEPS;SOURCES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/integration/*.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/integration/*.h)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 900)
  endif()
  tw_add_tests(${area}_integration SOURCES ${sources} ${ARG_SOURCES} DEPS ${ARG_DEPS} TIMEOUT ${ARG_TIMEOUT})
endfunction()

# Translation tables of an area: src/<area>/i18n/<code>.json become the
# resource :/i18n/<code>/<area>.json; the language helper reads every table in
# a language's folder.
function(tw_add_translations name)
  cmake_parse_arguments(ARG "" "DIR" "" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB tables CONFIGURE_DEPENDS ${ARG_DIR}/i18n/*.json)
  if(NOT tables)
    return()
  endif()
  foreach(table ${tables})
    get_filename_component(code ${table} NAME_WE)
    set_source_files_properties(${table} PROPERTIES QT_RESOURCE_ALIAS "${code}/${name}.json")
  endforeach()
  qt_add_resources(tw_${name} "tw_${name}_i18n" PREFIX "/i18n" FILES ${tables})
endfunction()
