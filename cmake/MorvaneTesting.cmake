# Sanitizer builds run slower: every test's time limit is multiplied by this factor.
set(MORVANE_TEST_TIMEOUT_FACTOR 1 CACHE STRING "Multiplier of every test's time limit")

# The program refuses to start while a process named like the game runs, and it looks for one in
# /proc. Tests start stand-in games (a harmless program copied as arma3_x64.exe), so a test that
# shared the process table with them, with another suite on the machine or with a real game would
# fail or wait out its time limit. Every test therefore runs in a process namespace of its own,
# with its own /proc: it sees only its own processes, and whatever is left of them is killed when
# the test ends. A shell stands in as the namespace's first process, so the test itself keeps the
# ordinary signal behaviour (the first process of a namespace ignores signals it has no handler
# for) and orphans have a parent; the shell does not replace itself with a command that has
# something after it.
#   AUTO: a namespace where the system grants one (root, or an unprivileged user namespace),
#         otherwise the tests that watch the process table are serialised with a resource lock
#         (RESOURCE_LOCK "process-table"), which still leaves them exposed to processes outside the
#         suite.
#   OFF:  always the resource lock.
set(MORVANE_TEST_PROCESS_NAMESPACE AUTO CACHE STRING "Run each test in a process namespace of its own (AUTO or OFF)")
set(MORVANE_TEST_LAUNCHER "")
if(NOT MORVANE_TEST_PROCESS_NAMESPACE STREQUAL "OFF")
    find_program(MORVANE_UNSHARE unshare)
    if(MORVANE_UNSHARE)
        # As root a process namespace needs nothing more; as a user it needs a user namespace that
        # maps the user to itself, so files and permissions look as they do outside.
        foreach(form "-p" "-c;-p")
            execute_process(
                COMMAND ${MORVANE_UNSHARE} ${form} -f --mount-proc --kill-child sh -c "test $$ -eq 1 && test -d /proc/1"
                RESULT_VARIABLE namespace_result OUTPUT_QUIET ERROR_QUIET)
            if(namespace_result EQUAL 0)
                set(MORVANE_TEST_LAUNCHER ${MORVANE_UNSHARE} ${form} -f --mount-proc --kill-child
                    sh -c "\"$@\" || exit" morvane-test)
                break()
            endif()
        endforeach()
    endif()
endif()
if(MORVANE_TEST_LAUNCHER)
    message(STATUS "Tests run in process namespaces of their own: ${MORVANE_TEST_LAUNCHER}")
else()
    message(STATUS "No process namespace for the tests; those that watch the process table are serialised "
                   "and can still be disturbed by processes outside the suite")
endif()

# morvane_add_test(<name> LABEL <label> SOURCES <files...> LIBS <targets...> [TIMEOUT <s>]
#                  [PROCESS_TABLE])
# Builds one Qt Test executable and registers it with CTest under the label of its folder.
# PROCESS_TABLE marks a test that starts a stand-in game or the program, or that asks whether the
# game runs: without process namespaces those tests take turns.
function(morvane_add_test name)
    cmake_parse_arguments(ARG "PROCESS_TABLE" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE Qt6::Test ${ARG_LIBS})
    # Header-only helpers of tests/support are open to every test, also those that link no
    # support library.
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
    add_test(NAME ${name} COMMAND ${MORVANE_TEST_LAUNCHER} $<TARGET_FILE:${name}>)
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * ${MORVANE_TEST_TIMEOUT_FACTOR}")
    set_tests_properties(${name} PROPERTIES
        LABELS "${ARG_LABEL}"
        TIMEOUT ${ARG_TIMEOUT}
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;MORVANE_FIXTURES=${MORVANE_FIXTURES_DIR}")
    if(ARG_PROCESS_TABLE AND NOT MORVANE_TEST_LAUNCHER)
        set_tests_properties(${name} PROPERTIES RESOURCE_LOCK process-table)
    endif()
endfunction()

# Fixtures shipped beside the repository (shared/fixtures); tests that need them skip when absent.
if(NOT MORVANE_FIXTURES_DIR)
    get_filename_component(MORVANE_FIXTURES_DIR "${CMAKE_SOURCE_DIR}/../shared/fixtures" ABSOLUTE)
endif()
