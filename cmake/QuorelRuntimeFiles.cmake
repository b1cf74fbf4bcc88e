# quorel_copy_runtime_files(<target> <Quorel::Traced|Quorel::Standalone>): after each build of
# <target>, copies the files that build of Quorel needs at run time (its Quorel.dll and, for
# the traced build, the framework DLLs, and PALDRO.exe; the list is the Quorel target's
# QUOREL_RUNTIME_FILES) beside <target>'s executable, where Windows looks for them first.
#
# One build per folder: both builds' libraries are called Quorel.dll, and a host that loads the
# other build's calls the wrong operations. Configuring fails when two targets of one project
# that get different builds' files have the same output folder, and the copy itself refuses to
# put one build's files where the other build's already are (it notes the build it copied in
# the folder's .quorel-runtime-build file).
#
# The same file, run as a script (cmake -P), is that copy: the build step that the function adds.

if(CMAKE_SCRIPT_MODE_FILE)
    # cmake -DQUOREL_BUILD=<build> -DQUOREL_TARGET=<target> -DQUOREL_DIR=<folder>
    #       -P QuorelRuntimeFiles.cmake <file>...
    set(files)
    set(seen_p FALSE)
    set(after_script FALSE)
    math(EXPR last "${CMAKE_ARGC} - 1")
    foreach(i RANGE 1 ${last})
        if(after_script)
            list(APPEND files "${CMAKE_ARGV${i}}")
        elseif(seen_p)
            set(after_script TRUE)  # this argument is the script itself
        elseif(CMAKE_ARGV${i} STREQUAL "-P")
            set(seen_p TRUE)
        endif()
    endforeach()
    set(note "${QUOREL_DIR}/.quorel-runtime-build")
    if(EXISTS "${note}")
        file(STRINGS "${note}" noted LIMIT_COUNT 1)
        string(REPLACE " " ";" noted "${noted}")
        list(GET noted 0 noted_build)
        list(GET noted 1 noted_target)
        if(NOT noted_build STREQUAL QUOREL_BUILD AND NOT noted_target STREQUAL QUOREL_TARGET)
            message(FATAL_ERROR
                "quorel_copy_runtime_files: ${QUOREL_DIR} holds the ${noted_build} build of "
                "Quorel (copied for ${noted_target}), and ${QUOREL_TARGET} needs the "
                "${QUOREL_BUILD} build's. Both builds' libraries are called Quorel.dll, and a "
                "host that loads the other build's calls the wrong operations: give the hosts "
                "of each build an output folder of their own (RUNTIME_OUTPUT_DIRECTORY). If "
                "${noted_target} no longer puts its files there, delete ${note}.")
        endif()
    endif()
    file(WRITE "${note}" "${QUOREL_BUILD} ${QUOREL_TARGET}\n")
    file(COPY ${files} DESTINATION "${QUOREL_DIR}")
    return()
endif()

function(quorel_copy_runtime_files target quorel_target)
    if(NOT TARGET ${quorel_target})
        message(FATAL_ERROR "quorel_copy_runtime_files: ${quorel_target} is no target "
                            "(Quorel::Traced or Quorel::Standalone)")
    endif()
    get_target_property(real ${quorel_target} ALIASED_TARGET)
    if(NOT real)
        set(real ${quorel_target})
    endif()
    get_target_property(build ${real} QUOREL_BUILD)
    get_target_property(files ${real} QUOREL_RUNTIME_FILES)
    if(NOT build OR NOT files)
        message(FATAL_ERROR "quorel_copy_runtime_files: ${quorel_target} is not a build of "
                            "Quorel (Quorel::Traced or Quorel::Standalone)")
    endif()
    # The list is read here, not through $<TARGET_PROPERTY>, which would leave the generator
    # expressions of an in-tree target's files unevaluated.
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_COMMAND} -DQUOREL_BUILD=${build} -DQUOREL_TARGET=${target}
                "-DQUOREL_DIR=$<TARGET_FILE_DIR:${target}>" -P "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
                ${files}
        VERBATIM)
    # In the tree, the files come from targets of their own (PALDRO.exe from the 64-bit build).
    get_target_property(depends ${real} QUOREL_RUNTIME_DEPENDS)
    if(depends)
        add_dependencies(${target} ${depends})
    endif()

    set_property(GLOBAL APPEND PROPERTY QUOREL_RUNTIME_COPIES "${target}|${build}")
    get_property(scheduled GLOBAL PROPERTY QUOREL_RUNTIME_CHECK_SCHEDULED)
    if(NOT scheduled)
        set_property(GLOBAL PROPERTY QUOREL_RUNTIME_CHECK_SCHEDULED TRUE)
        cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _quorel_check_runtime_folders)
    endif()
endfunction()

# At the end of configuring, when every target's output folder is set: no folder gets both
# builds' files.
function(_quorel_check_runtime_folders)
    get_property(copies GLOBAL PROPERTY QUOREL_RUNTIME_COPIES)
    set(folders)
    foreach(copy IN LISTS copies)
        string(REPLACE "|" ";" copy "${copy}")
        list(GET copy 0 target)
        list(GET copy 1 build)
        get_target_property(binary_dir ${target} BINARY_DIR)
        get_target_property(dir ${target} RUNTIME_OUTPUT_DIRECTORY)
        if(NOT dir)
            set(dir "${binary_dir}")
        endif()
        get_filename_component(dir "${dir}" ABSOLUTE BASE_DIR "${binary_dir}")
        string(MD5 key "${dir}")
        if(DEFINED _quorel_build_${key} AND NOT _quorel_build_${key} STREQUAL build)
            message(FATAL_ERROR
                "quorel_copy_runtime_files: ${target} (${build} build of Quorel) and "
                "${_quorel_target_${key}} (${_quorel_build_${key}} build) have one output "
                "folder, ${dir}. Both builds' libraries are called Quorel.dll, and a host that "
                "loads the other build's calls the wrong operations: give the hosts of each "
                "build an output folder of their own (RUNTIME_OUTPUT_DIRECTORY).")
        endif()
        set(_quorel_build_${key} ${build})
        set(_quorel_target_${key} ${target})
    endforeach()
endfunction()
