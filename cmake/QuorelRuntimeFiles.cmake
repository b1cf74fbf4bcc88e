# quorel_copy_runtime_files(<target> <Quorel::Traced|Quorel::Standalone>): after each build of
# <target>, copies the files that build of Quorel needs at run time (its Quorel.dll and, for
# the traced build, the framework DLLs; the list is the Quorel target's QUOREL_RUNTIME_FILES)
# beside <target>'s executable, where Windows looks for them first.
function(quorel_copy_runtime_files target quorel_target)
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E copy_if_different
                "$<TARGET_PROPERTY:${quorel_target},QUOREL_RUNTIME_FILES>"
                "$<TARGET_FILE_DIR:${target}>"
        COMMAND_EXPAND_LISTS VERBATIM)
endfunction()
