# Helpers shared by the build definitions.

# zarnevo_glob_library(NAME DIR): a static library of every *.cpp directly in DIR (sources are
# added by creating files, so parallel work on different modules never edits one list).
function(zarnevo_glob_library name dir)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
endfunction()

# zarnevo_add_tests(DIR LIBS...): one GoogleTest executable per DIR/*_test.cpp, linked with LIBS.
# DIR is taken below the calling folder; called from tests/DIR/CMakeLists.txt itself, the calling
# folder's own *_test.cpp files are taken.
# A test file declares its CTest labels in a line "// ctest-labels: a b"; the label
# "concurrency" marks the tests that CI also runs under ThreadSanitizer (ctest -L concurrency).
function(zarnevo_add_tests dir)
  set(test_dir ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
  if(NOT IS_DIRECTORY ${test_dir})
    set(test_dir ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${test_dir}/*_test.cpp)
  foreach(src ${tests})
    get_filename_component(base ${src} NAME_WE)
    set(exe ${dir}_${base})
    add_executable(${exe} ${src})
    set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_link_libraries(${exe} PRIVATE ${ARGN} GTest::gtest_main)
    target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
    target_compile_definitions(${exe} PRIVATE
      ZARNEVO_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
      ZARNEVO_TEST_BIN_DIR="${CMAKE_BINARY_DIR}/tests"
      ZARNEVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    file(STRINGS ${src} label_line REGEX "^// ctest-labels:" LIMIT_COUNT 1)
    set(labels ${dir})
    if(label_line)
      string(REGEX REPLACE "^// ctest-labels:[ ]*" "" extra "${label_line}")
      separate_arguments(extra)
      list(APPEND labels ${extra})
    endif()
    # gtest_discover_tests cannot carry a list in PROPERTIES, so the labels are joined into one
    # word ("support_concurrency"); ctest -L takes a regular expression and finds each part.
    string(REPLACE ";" "_" labels "${labels}")
    gtest_discover_tests(${exe}
      TEST_PREFIX "${exe}."
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests
      PROPERTIES LABELS "${labels}" TIMEOUT 300
      DISCOVERY_TIMEOUT 60)
  endforeach()
endfunction()

# zarnevo_library_program(NAME MAIN function SOURCES src... [LIBS lib...] [OUTPUT_DIRECTORY dir])
# A library program NAME.so: a shared library that exports exactly the fourteen interface names
# (support/execdll_exports.h, made into a version script here) and links the support library
# statically. MAIN names the program's main
# routine, `void MAIN(ExecDLLStruct*)`, defined in SOURCES; the interface starts it on the
# program's thread.
set(ZARNEVO_EXECDLL_EXPORTS ${CMAKE_SOURCE_DIR}/support/execdll_exports.h)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${ZARNEVO_EXECDLL_EXPORTS})
file(STRINGS ${ZARNEVO_EXECDLL_EXPORTS} export_lines REGEX "^EXECDLL_EXPORT_NAME\\([A-Za-z_]+\\)$")
set(ZARNEVO_EXECDLL_EXPORT_NAMES "")
foreach(line ${export_lines})
  string(REGEX REPLACE "^EXECDLL_EXPORT_NAME\\(([A-Za-z_]+)\\)$" "\\1" export "${line}")
  list(APPEND ZARNEVO_EXECDLL_EXPORT_NAMES ${export})
endforeach()
list(LENGTH ZARNEVO_EXECDLL_EXPORT_NAMES export_count)
if(NOT export_count EQUAL 14)
  message(FATAL_ERROR "support/execdll_exports.h names ${export_count} exports, not 14")
endif()
# The version script: the fourteen names are global, everything else stays inside the library.
list(JOIN ZARNEVO_EXECDLL_EXPORT_NAMES ";\n    " export_list)
set(ZARNEVO_EXECDLL_MAP ${CMAKE_BINARY_DIR}/execdll.map)
file(CONFIGURE OUTPUT ${ZARNEVO_EXECDLL_MAP} CONTENT
"/* Generated from support/execdll_exports.h. */
{
  global:
    ${export_list};
  local:
    *;
};
")
function(zarnevo_library_program name)
  cmake_parse_arguments(P "" "MAIN;OUTPUT_DIRECTORY" "SOURCES;LIBS" ${ARGN})
  if(NOT P_MAIN OR NOT P_SOURCES)
    message(FATAL_ERROR "zarnevo_library_program(${name}) needs MAIN and SOURCES")
  endif()
  set(glue ${CMAKE_CURRENT_BINARY_DIR}/${name}_execdll_main.cpp)
  file(CONFIGURE OUTPUT ${glue} CONTENT
"// Generated: the main routine of the library program ${name}.
#include \"support/execdll.h\"

void ${P_MAIN}(ExecDLLStruct* run);

void execdll_main(ExecDLLStruct* run)
{
    ${P_MAIN}(run);
}
")
  add_library(${name} SHARED ${P_SOURCES} ${glue})
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".so" LINK_DEPENDS ${ZARNEVO_EXECDLL_MAP})
  if(P_OUTPUT_DIRECTORY)
    set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${P_OUTPUT_DIRECTORY})
  endif()
  target_link_libraries(${name} PRIVATE ${P_LIBS} zsupport)
  # The interface lives in the support archive; naming its exports as undefined makes the linker
  # take that member in. -Bsymbolic binds the library's own calls to its own functions, and
  # -z defs refuses a library with unresolved references.
  set(keep "")
  foreach(export ${ZARNEVO_EXECDLL_EXPORT_NAMES})
    list(APPEND keep "-Wl,--undefined=${export}")
  endforeach()
  target_link_options(${name} PRIVATE ${keep} "-Wl,--version-script=${ZARNEVO_EXECDLL_MAP}"
    -Wl,-Bsymbolic -Wl,-z,defs)
endfunction()
