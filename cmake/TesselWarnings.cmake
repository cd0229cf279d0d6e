# Compiler warnings and sanitizers for the project's own targets.
add_library(tessel_options INTERFACE)
target_compile_options(tessel_options INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wconversion -Wno-sign-conversion)
if(WIN32)
    # Unicode Win32 API throughout; the program entries are wmain / wWinMain.
    target_compile_definitions(tessel_options INTERFACE UNICODE _UNICODE WIN32_LEAN_AND_MEAN
        NOMINMAX _WIN32_WINNT=0x0601)
endif()
if(TESSEL_SANITIZE)
    target_compile_options(tessel_options INTERFACE
        -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
    target_link_options(tessel_options INTERFACE -fsanitize=address,undefined)
endif()

# Windows programs of our own take a wide entry point.
function(tessel_windows_program target)
    if(WIN32)
        target_link_options(${target} PRIVATE -municode)
    endif()
endfunction()
