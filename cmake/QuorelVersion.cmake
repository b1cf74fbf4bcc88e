# quorel_version_resource(<target> <description>): gives a Windows binary a version resource made
# from the project's version: FileVersion, ProductVersion, OriginalFilename (the file's own name)
# and a FileDescription, which names the build. Both builds' DLLs are called Quorel.dll; the
# description is how a person (the file's properties) or a program (GetFileVersionInfoW) tells
# them apart. Nothing happens when the target is not built for Windows.
function(quorel_version_resource target description)
    if(NOT WIN32)
        return()
    endif()
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
        set(QX_FILE_TYPE 0x1)
    else()
        set(QX_FILE_TYPE 0x2)
    endif()
    set(QX_TARGET ${target})
    set(QX_DESCRIPTION "${description}")
    set(rc ${CMAKE_CURRENT_BINARY_DIR}/version/${target}.rc)
    # Configured for the version and the description, then generated for the file's name.
    configure_file(${PROJECT_SOURCE_DIR}/cmake/QuorelVersion.rc.in ${rc}.in @ONLY)
    file(GENERATE OUTPUT ${rc} INPUT ${rc}.in)
    target_sources(${target} PRIVATE ${rc})
endfunction()
