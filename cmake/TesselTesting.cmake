# GoogleTest for both platforms. Natively the Debian package is used and every TEST()
# becomes a ctest entry; for Windows GoogleTest is built from Debian's sources and each
# test program runs as one ctest entry under Wine, inside a persistent wineserver session
# that the fixture "wine" starts once and ends at the end of the run.
if(NOT TESSEL_BUILD_TESTS)
    return()
endif()

include(GoogleTest)
if(WIN32)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    # A prefix of Wine 10 (tests/support/wine10/); one made by another Wine is never reused.
    set(TESSEL_WINEPREFIX ${CMAKE_BINARY_DIR}/wine10-prefix)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run.sh
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
        WORLD_READ WORLD_EXECUTE @ONLY)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run.sh)
else()
    find_package(GTest REQUIRED)
endif()

set(TESSEL_WINE_SESSION ${CMAKE_CURRENT_LIST_DIR}/wine-session.sh)

# tessel_add_test(<target>): registers a GoogleTest program with ctest.
function(tessel_add_test target)
    if(WIN32)
        add_test(NAME ${target} COMMAND ${target})
        set_tests_properties(${target} PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 600)
    else()
        gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60)
    endif()
endfunction()

# The wine session fixture, defined once at the top of the test tree.
function(tessel_define_wine_fixture)
    if(WIN32)
        add_test(NAME wine_session_start
            COMMAND ${TESSEL_WINE_SESSION} start ${TESSEL_WINEPREFIX})
        add_test(NAME wine_session_stop
            COMMAND ${TESSEL_WINE_SESSION} stop ${TESSEL_WINEPREFIX})
        set_tests_properties(wine_session_start PROPERTIES FIXTURES_SETUP wine TIMEOUT 300)
        set_tests_properties(wine_session_stop PROPERTIES FIXTURES_CLEANUP wine)
    endif()
endfunction()

# Helpers shared by the suites (unique temp folders and the like).
add_library(tessel_test_support INTERFACE)
target_include_directories(tessel_test_support INTERFACE ${CMAKE_SOURCE_DIR}/tests/support)
