# Helpers shared by every area. An area is one folder under src/ and its core
# library, tw_<area>; sources are found by glob so that adding a file pair
# needs no edit here. The core uses Qt Core and Qt Network only. The area's
# views (src/<area>/views/) build as a library of their own, tw_<area>_views,
# the only kind of library besides the design library that links Qt Widgets
# and tw_design; tw_check_core_links() stops the configuration when a core
# links either.

set(TW_WARNINGS -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor
    -Wno-missing-field-initializers)
# CI turns warnings into errors so that the build stays free of them; a user's
# build with another compiler is not stopped by a warning it alone gives.
# Third-party code (libvterm) keeps its own flags.
option(TARNWICK_WARNINGS_AS_ERRORS "Treat compiler warnings in Tarnwick's own code as errors" OFF)
if(TARNWICK_WARNINGS_AS_ERRORS)
  list(APPEND TW_WARNINGS -Werror)
endif()
# The fuzz build (clang) looks for faults, not warnings: GCC's build keeps
# the code free of them, and clang does not know every GCC option above.
if(TARNWICK_FUZZ)
  set(TW_WARNINGS "")
endif()

function(tw_target_defaults target)
  target_compile_options(${target} PRIVATE ${TW_WARNINGS})
  target_compile_definitions(${target} PRIVATE
    QT_NO_KEYWORDS QT_USE_QSTRINGBUILDER)
endfunction()

# tw_add_area(NAME [DIR dir] [DEPS lib...] [QT Qt6::X...] [LIBS other...]
#             [VIEWS_DEPS lib...] [WIDGET_LIBRARY])
# The core tw_<name> holds every source of the folder outside base/ (a
# library of its own, added from its own CMakeLists.txt) and views/. When
# views/ exists, tw_<name>_views holds it and links the core, tw_design, Qt
# Widgets and VIEWS_DEPS (other areas' views it shows). A core without sources
# of its own is an INTERFACE library that only passes its dependencies on.
# The translation tables (i18n/) go into the core, or into the views library
# when the core has nothing to compile; either way every program that links
# the area's views has them. WIDGET_LIBRARY marks the design area, which is
# drawn with Qt Gui and Widgets throughout: its views/ stay in tw_<name>.
function(tw_add_area name)
  cmake_parse_arguments(ARG "WIDGET_LIBRARY" "DIR" "DEPS;QT;LIBS;VIEWS_DEPS" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    ${ARG_DIR}/*.cpp ${ARG_DIR}/*.h ${ARG_DIR}/*.qrc)
  # A sub-library folder (base/) is compiled on its own.
  list(FILTER sources EXCLUDE REGEX "^${ARG_DIR}/base/")
  set(view_sources "")
  if(NOT ARG_WIDGET_LIBRARY)
    set(view_sources ${sources})
    list(FILTER view_sources INCLUDE REGEX "^${ARG_DIR}/views/")
    list(FILTER sources EXCLUDE REGEX "^${ARG_DIR}/views/")
  endif()
  set(cpp_sources ${sources})
  list(FILTER cpp_sources INCLUDE REGEX "\\.cpp$")
  set(has_i18n FALSE)
  if(EXISTS ${ARG_DIR}/i18n)
    set(has_i18n TRUE)
  endif()

  if(cpp_sources)
    add_library(tw_${name} STATIC ${sources})
    target_include_directories(tw_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(tw_${name} PUBLIC ${ARG_DEPS} ${ARG_QT} ${ARG_LIBS})
    tw_target_defaults(tw_${name})
    if(has_i18n)
      tw_add_translations(${name} DIR ${ARG_DIR})
    endif()
  else()
    # An area with nothing to compile yet still links its dependencies.
    add_library(tw_${name} INTERFACE)
    target_include_directories(tw_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(tw_${name} INTERFACE ${ARG_DEPS} ${ARG_QT} ${ARG_LIBS})
  endif()
  if(NOT ARG_WIDGET_LIBRARY)
    set_property(GLOBAL APPEND PROPERTY TW_CORE_LIBRARIES tw_${name})
  endif()

  set(view_cpp ${view_sources})
  list(FILTER view_cpp INCLUDE REGEX "\\.cpp$")
  if(NOT view_cpp)
    if(ARG_VIEWS_DEPS)
      message(FATAL_ERROR "tw_add_area(${name}): VIEWS_DEPS given but ${ARG_DIR}/views/ has no sources")
    endif()
    if(has_i18n AND NOT cpp_sources)
      message(FATAL_ERROR "tw_add_area(${name}): translation tables but nothing to compile them into")
    endif()
    return()
  endif()
  add_library(tw_${name}_views STATIC ${view_sources})
  target_link_libraries(tw_${name}_views PUBLIC tw_${name} tw_design Qt6::Widgets ${ARG_VIEWS_DEPS})
  tw_target_defaults(tw_${name}_views)
  if(has_i18n AND NOT cpp_sources)
    tw_add_translations(${name}_views TABLE_NAME ${name} DIR ${ARG_DIR})
  endif()
endfunction()

# Stops the configuration when an area core (or a library it links, followed
# through our own tw_* libraries) links Qt Widgets, Qt Gui, the design library
# or a views library: only tw_design and the tw_<area>_views libraries may.
# Both kinds of link count: the usage requirements (PUBLIC, INTERFACE) and the
# target's own links (PRIVATE included; a static library's private links
# also reach its users as $<LINK_ONLY:...>). Called once every area has been
# added.
function(tw_check_core_links)
  get_property(cores GLOBAL PROPERTY TW_CORE_LIBRARIES)
  foreach(core IN LISTS cores)
    set(pending ${core})
    set(seen "")
    while(pending)
      list(POP_FRONT pending target)
      if(target IN_LIST seen)
        continue()
      endif()
      list(APPEND seen ${target})
      set(links "")
      foreach(property INTERFACE_LINK_LIBRARIES LINK_LIBRARIES)
        get_target_property(value ${target} ${property})
        if(value)
          list(APPEND links ${value})
        endif()
      endforeach()
      list(TRANSFORM links REPLACE "^\\$<LINK_ONLY:(.+)>$" "\\1")
      list(REMOVE_DUPLICATES links)
      foreach(link IN LISTS links)
        if(link MATCHES "^(Qt6::Widgets|Qt6::Gui|tw_design|tw_.+_views)$")
          if(target STREQUAL core)
            message(FATAL_ERROR "${core} links ${link}: an area core uses Qt Core and Qt Network only; "
                                "widgets belong in ${core}_views")
          endif()
          message(FATAL_ERROR "${core} links ${link} through ${target}: an area core uses Qt Core and "
                              "Qt Network only; widgets belong in a views library")
        endif()
        if(TARGET ${link} AND link MATCHES "^tw_")
          list(APPEND pending ${link})
        endif()
      endforeach()
    endwhile()
  endforeach()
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

# tw_tests_show_web_engine_pages(TEST...)
# Tests whose programs show Qt WebEngine pages. The web engine's own Chromium
# code frees an object of its own through a smaller type when a page goes
# (allocation and deletion both inside libQt6WebEngineCore, nothing of ours
# between); AddressSanitizer can only be told to skip that check as a whole
# for a process, so the sanitizer build does so for these tests alone (and
# the programs they start). Every other check stays on there.
function(tw_tests_show_web_engine_pages)
  if(TARNWICK_SANITIZE)
    set_tests_properties(${ARGN} PROPERTIES
      ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=path_list_append:new_delete_type_mismatch=0")
  endif()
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
# TABLE_NAME names the tables when the library holding them is not tw_<area>
# (an area whose core has nothing to compile keeps them in its views library).
function(tw_add_translations name)
  cmake_parse_arguments(ARG "" "DIR;TABLE_NAME" "" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  if(NOT ARG_TABLE_NAME)
    set(ARG_TABLE_NAME ${name})
  endif()
  file(GLOB tables CONFIGURE_DEPENDS ${ARG_DIR}/i18n/*.json)
  if(NOT tables)
    return()
  endif()
  foreach(table ${tables})
    get_filename_component(code ${table} NAME_WE)
    set_source_files_properties(${table} PROPERTIES QT_RESOURCE_ALIAS "${code}/${ARG_TABLE_NAME}.json")
  endforeach()
  qt_add_resources(tw_${name} "tw_${name}_i18n" PREFIX "/i18n" FILES ${tables})
endfunction()
