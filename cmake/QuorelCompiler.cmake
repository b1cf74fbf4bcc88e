# Warnings and sanitizers for every target of the project.
function(quorel_compile_options target)
    target_compile_options(${target} PRIVATE -Wall -Wextra)
    if(QUOREL_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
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
