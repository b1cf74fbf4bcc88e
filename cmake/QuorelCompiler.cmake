# Warnings and sanitizers for every target of the project. Windows binaries carry debug
# information until quorel_split_debug_info moves it out.
function(quorel_compile_options target)
    target_compile_options(${target} PRIVATE -Wall -Wextra)
    if(QUOREL_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
    if(WIN32)
        target_compile_options(${target} PRIVATE -g)
    endif()
endfunction()

# quorel_split_debug_info(<target>), in the target's own folder: after each build, the Windows
# binary's debug information goes to <file>.debug beside it, and the binary is stripped and names
# that file (.gnu_debuglink), where a debugger looks for it. What ships is small; a crash of it
# can still be read.
function(quorel_split_debug_info target)
    if(NOT WIN32 OR NOT CMAKE_OBJCOPY)
        return()
    endif()
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}>
                $<TARGET_FILE:${target}>.debug
        COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug
                $<TARGET_FILE:${target}>
        VERBATIM)
endfunction()

option(QUOREL_TSAN "Build with ThreadSanitizer (the two-thread tests)" OFF)
if(QUOREL_TSAN)
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
endif()

if(QUOREL_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                        -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()

if(WIN32)
    # Quorel ships as DLLs that need nothing but system DLLs: the C++ runtime is linked in.
    add_link_options(-static -static-libgcc -static-libstdc++)
endif()
