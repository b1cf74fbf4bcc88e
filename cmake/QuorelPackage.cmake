# What a host's developer gets: the run-time files of each build (all platforms), and on Windows
# the SDK that `cmake --install` lays out and `cpack -G ZIP` packs:
#   include/                 the public headers
#   bin/traced/              Quorel.dll, QXString.dll, CQXError.dll, QXSystems.dll, quorel-host.exe,
#                            PALDRO.exe (the 64-bit agent)
#   bin/standalone/          Quorel.dll, quorel-host.exe, PALDRO.exe
#   lib/<build>/             Quorel.dll.a (mingw-w64) and Quorel.lib (Visual C++, clang-cl)
#   lib/cmake/Quorel/        the package: find_package(Quorel) -> Quorel::Traced, Quorel::Standalone
#   share/doc/quorel/        the guides
#   README.md, LICENSE       what the SDK is, and its licence
#   every .dll and .exe is stripped, its debug information in <file>.debug beside it
#   testkit/                 the test kit: quorel-wine-run, x86/ and x64/vssapi.dll (scripted VSS),
#                            example/ (a small host, its toolchain file and scenarios)
include(${CMAKE_CURRENT_LIST_DIR}/QuorelRuntimeFiles.cmake)

# ---- The 64-bit agent -----------------------------------------------------------------------
# PALDRO.exe joins bin/ here. The library starts it by name, and Windows finds it in the host
# program's folder, so it goes into each build's bin folder beside quorel-host.exe and into each
# build's run-time files. The 32-bit Windows build makes it with the x86_64 toolchain (see the
# top-level CMakeLists.txt).
set(QUOREL_AGENT_FILE "")
if(WIN32 AND CMAKE_SYSTEM_PROCESSOR STREQUAL "i686")
    set(QUOREL_AGENT_FILE ${CMAKE_BINARY_DIR}/agent/PALDRO.exe)
endif()

# ---- Run-time files -------------------------------------------------------------------------
set(QUOREL_TRACED_RUNTIME_NAMES)
set(QUOREL_STANDALONE_RUNTIME_NAMES)
set(traced_files)
foreach(target Quorel_traced QXString CQXError QXSystems)
    list(APPEND QUOREL_TRACED_RUNTIME_NAMES $<TARGET_FILE_NAME:${target}>)
    list(APPEND traced_files $<TARGET_FILE:${target}>)
endforeach()
set(QUOREL_STANDALONE_RUNTIME_NAMES $<TARGET_FILE_NAME:Quorel_standalone>)
set(standalone_files $<TARGET_FILE:Quorel_standalone>)
if(QUOREL_AGENT_FILE)
    list(APPEND QUOREL_TRACED_RUNTIME_NAMES PALDRO.exe)
    list(APPEND QUOREL_STANDALONE_RUNTIME_NAMES PALDRO.exe)
    list(APPEND traced_files ${QUOREL_AGENT_FILE})
    list(APPEND standalone_files ${QUOREL_AGENT_FILE})
endif()
set_target_properties(Quorel_traced PROPERTIES QUOREL_RUNTIME_FILES "${traced_files}"
    QUOREL_BUILD traced)
set_target_properties(Quorel_standalone PROPERTIES QUOREL_RUNTIME_FILES "${standalone_files}"
    QUOREL_BUILD standalone)
if(QUOREL_AGENT_FILE)
    # The agent is made by the 64-bit build: a host that copies it waits for it.
    set_target_properties(Quorel_traced Quorel_standalone PROPERTIES
        QUOREL_RUNTIME_DEPENDS paldro_x86_64)
endif()

# A project that adds this tree with add_subdirectory installs and packs its own way.
option(QUOREL_INSTALL "Install rules and the ZIP package of the SDK" ${PROJECT_IS_TOP_LEVEL})
if(NOT WIN32 OR NOT QUOREL_INSTALL)
    return()  # the simulated platform's libraries are for tests, not for hosts
endif()

# ---- Install --------------------------------------------------------------------------------
install(FILES
    ${PROJECT_SOURCE_DIR}/include/QXVss.h
    ${PROJECT_SOURCE_DIR}/include/QXCodes.h
    ${PROJECT_SOURCE_DIR}/include/QXOutcome.h
    ${PROJECT_SOURCE_DIR}/include/QXError.h
    ${PROJECT_SOURCE_DIR}/include/QXString.h
    ${PROJECT_SOURCE_DIR}/include/QXExport.h
    ${PROJECT_SOURCE_DIR}/include/QXTypes.h
    DESTINATION include)

# The import libraries for Visual C++ and clang-cl, from the one .def of the export.
find_program(QUOREL_LLVM_DLLTOOL llvm-dlltool)
if(NOT QUOREL_LLVM_DLLTOOL)
    message(WARNING "llvm-dlltool not found: the SDK will have no Quorel.lib for Visual C++ "
                    "hosts. tools/install-deps.sh --wine installs it (Debian package llvm).")
endif()
set(msvc_libs)
foreach(build traced standalone)
    install(TARGETS Quorel_${build} RUNTIME DESTINATION bin/${build}
            ARCHIVE DESTINATION lib/${build})
    install(TARGETS quorel-host-${build} RUNTIME DESTINATION bin/${build})
    if(QUOREL_AGENT_FILE)
        install(FILES ${QUOREL_AGENT_FILE} DESTINATION bin/${build})
    endif()
    if(QUOREL_LLVM_DLLTOOL)
        set(lib ${CMAKE_BINARY_DIR}/${build}/Quorel.lib)
        add_custom_command(OUTPUT ${lib}
            COMMAND ${QUOREL_LLVM_DLLTOOL} -m i386 -d ${PROJECT_SOURCE_DIR}/src/Quorel.def -l ${lib}
            DEPENDS ${PROJECT_SOURCE_DIR}/src/Quorel.def VERBATIM)
        list(APPEND msvc_libs ${lib})
        install(FILES ${lib} DESTINATION lib/${build})
    endif()
endforeach()
add_custom_target(quorel_msvc_import_libs ALL DEPENDS ${msvc_libs})
# The framework DLLs only: a host calls nothing of theirs, so their import libraries stay out.
install(FILES $<TARGET_FILE:QXString> $<TARGET_FILE:CQXError> $<TARGET_FILE:QXSystems>
        DESTINATION bin/traced)

# Each binary's debug information beside it (quorel_split_debug_info), for a debugger.
if(CMAKE_OBJCOPY)
    foreach(build traced standalone)
        install(FILES $<TARGET_FILE:Quorel_${build}>.debug $<TARGET_FILE:quorel-host-${build}>.debug
                DESTINATION bin/${build})
        if(QUOREL_AGENT_FILE)
            install(FILES ${QUOREL_AGENT_FILE}.debug DESTINATION bin/${build})
        endif()
    endforeach()
    install(FILES $<TARGET_FILE:QXString>.debug $<TARGET_FILE:CQXError>.debug
                  $<TARGET_FILE:QXSystems>.debug DESTINATION bin/traced)
    install(FILES $<TARGET_FILE:quorel_vssapi>.debug DESTINATION testkit/x86)
    if(QUOREL_AGENT_FILE)
        install(FILES ${CMAKE_BINARY_DIR}/testkit/x64/vssapi.dll.debug DESTINATION testkit/x64)
    endif()
endif()

# What the archive and the installed SDK begin with: what it is, and its licence.
install(FILES ${PROJECT_SOURCE_DIR}/cmake/sdk-README.md DESTINATION . RENAME README.md)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)

include(CMakePackageConfigHelpers)
set(package_dir ${CMAKE_BINARY_DIR}/package)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/QuorelConfig.cmake.in
    ${package_dir}/QuorelConfig.cmake.in INSTALL_DESTINATION lib/cmake/Quorel)
# The file names are generator expressions: resolved when the build system is generated.
file(GENERATE OUTPUT ${package_dir}/QuorelConfig.cmake INPUT ${package_dir}/QuorelConfig.cmake.in)
# A 32-bit package: a 64-bit project's find_package does not take it.
write_basic_package_version_file(${package_dir}/QuorelConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${package_dir}/QuorelConfig.cmake ${package_dir}/QuorelConfigVersion.cmake
              ${CMAKE_CURRENT_LIST_DIR}/QuorelRuntimeFiles.cmake
        DESTINATION lib/cmake/Quorel)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION share/doc/quorel
        FILES_MATCHING PATTERN "*.md")

# The test kit (docs/host-testing.md): the scripted vssapi.dll of each processor and the script
# that runs a host under Wine against it.
install(PROGRAMS ${PROJECT_SOURCE_DIR}/tools/testkit/quorel-wine-run DESTINATION testkit)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/tools/testkit/example DESTINATION testkit)
install(FILES $<TARGET_FILE:quorel_vssapi> DESTINATION testkit/x86)
if(QUOREL_AGENT_FILE)
    install(FILES ${CMAKE_BINARY_DIR}/testkit/x64/vssapi.dll DESTINATION testkit/x64)
endif()

# ---- Package: cpack -G ZIP ------------------------------------------------------------------
set(CPACK_PACKAGE_NAME Quorel)
set(CPACK_PACKAGE_VENDOR Quorel)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Quorel: VSS shadow copies for 32-bit Windows backup hosts")
set(CPACK_PACKAGE_FILE_NAME Quorel-${PROJECT_VERSION}-win32)
set(CPACK_GENERATOR ZIP)
include(CPack)
