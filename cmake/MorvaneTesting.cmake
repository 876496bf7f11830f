# Sanitizer builds run slower: every test's time limit is multiplied by this factor.
set(MORVANE_TEST_TIMEOUT_FACTOR 1 CACHE STRING "Multiplier of every test's time limit")

# morvane_add_test(<name> LABEL <label> SOURCES <files...> LIBS <targets...> [TIMEOUT <s>])
# Builds one Qt Test executable and registers it with CTest under the label of its folder.
function(morvane_add_test name)
    cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE Qt6::Test ${ARG_LIBS})
    # Header-only helpers of tests/support are open to every test, also those that link no
    # support library.
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
    add_test(NAME ${name} COMMAND ${name})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * ${MORVANE_TEST_TIMEOUT_FACTOR}")
    set_tests_properties(${name} PROPERTIES
        LABELS "${ARG_LABEL}"
        TIMEOUT ${ARG_TIMEOUT}
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;MORVANE_FIXTURES=${MORVANE_FIXTURES_DIR}")
endfunction()

# Fixtures shipped beside the repository (shared/fixtures); tests that need them skip when absent.
if(NOT MORVANE_FIXTURES_DIR)
    get_filename_component(MORVANE_FIXTURES_DIR "${CMAKE_SOURCE_DIR}/../shared/fixtures" ABSOLUTE)
endif()
