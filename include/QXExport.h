// Build selection and export macros shared by the library, the framework classes and the host.
//
// QX_STANDALONE=1 selects the standalone build (self-contained, classes in namespace qxlib);
// anything else is the traced build, whose framework classes live in QXString, CQXError and
// QXSystems. A host defines QX_STANDALONE=1 when it compiles against the standalone build.
//
// QX_AGENT=1 (with the traced build's layout) compiles the library's sources into the 64-bit
// agent PALDRO.exe: codes are recorded as the traced build records them, but no trace log is
// written, the framework classes are compiled in (there are no 64-bit framework DLLs) and the
// object's classes stand in namespace qxagent, apart from a library in the same process.
#pragma once

#if defined(QX_STANDALONE) && QX_STANDALONE
#define QX_BUILD_STANDALONE 1
#else
#define QX_BUILD_STANDALONE 0
#endif

#if defined(QX_AGENT) && QX_AGENT && !QX_BUILD_STANDALONE
#define QX_BUILD_AGENT 1
#else
#define QX_BUILD_AGENT 0
#endif

// The framework classes are compiled into the module that uses them (the standalone library, the
// agent) rather than imported from the framework's DLLs.
#if QX_BUILD_STANDALONE || QX_BUILD_AGENT
#define QX_FRAMEWORK_COMPILED_IN 1
#else
#define QX_FRAMEWORK_COMPILED_IN 0
#endif

#if defined(_WIN32)
#define QX_DLL_EXPORT __declspec(dllexport)
#define QX_DLL_IMPORT __declspec(dllimport)
#else
#define QX_DLL_EXPORT __attribute__((visibility("default")))
#define QX_DLL_IMPORT
#endif

// The standalone build and the agent compile the framework classes in; the traced build imports
// them.
#if QX_FRAMEWORK_COMPILED_IN
#define QXSTRING_API
#define QXERROR_API
#define QXSYSTEMS_API
#else
#if defined(QXSTRING_EXPORTS)
#define QXSTRING_API QX_DLL_EXPORT
#else
#define QXSTRING_API QX_DLL_IMPORT
#endif
#if defined(QXERROR_EXPORTS)
#define QXERROR_API QX_DLL_EXPORT
#else
#define QXERROR_API QX_DLL_IMPORT
#endif
#if defined(QXSYSTEMS_EXPORTS)
#define QXSYSTEMS_API QX_DLL_EXPORT
#else
#define QXSYSTEMS_API QX_DLL_IMPORT
#endif
#endif

// What a host's compile offers of the framework classes CQXString and CQXError. Their code lives
// in the framework's DLLs, of which the SDK ships no import library (a Visual C++ host could not
// use g++'s names anyway): a host reads m_Error.GetError(), and everything else of theirs that it
// used would compile and then fail to link. So it does not compile, with this message. The
// modules that link the framework's code offer everything: the framework's DLLs, the library, the
// agent, and whatever the build defines QX_FRAMEWORK_LINKED=1 for (the project's own tests).
#if QX_BUILD_AGENT || defined(QUOREL_EXPORTS) || defined(QXSTRING_EXPORTS) || \
    defined(QXERROR_EXPORTS) || defined(QXSYSTEMS_EXPORTS) ||                 \
    (defined(QX_FRAMEWORK_LINKED) && QX_FRAMEWORK_LINKED)
#define QX_FRAMEWORK_OFFERED 1
#else
#define QX_FRAMEWORK_OFFERED 0
#endif
#if QX_FRAMEWORK_OFFERED
#define QX_NOT_FOR_HOSTS
#elif defined(__GNUC__) || defined(__clang__)
#define QX_NOT_FOR_HOSTS                                                          \
    __attribute__((                                                               \
        unavailable("the framework's code is in its DLLs, which a host does not " \
                    "link: read the outcome code with m_Error.GetError()")))
#elif defined(_MSC_VER)
// Visual C++ has no such attribute: it warns (C4996, an error under /sdl or /WX), then cannot link.
#define QX_NOT_FOR_HOSTS                                                         \
    __declspec(                                                                  \
        deprecated("the framework's code is in its DLLs, which a host does not " \
                   "link: read the outcome code with m_Error.GetError()"))
#else
#define QX_NOT_FOR_HOSTS
#endif

// The framework classes' type information (traced build on Linux): a caller built with the
// sanitizers looks it up to check dynamic types, so it is public next to the exported members.
// Windows DLLs export the members only; a module that compiles them in keeps them to itself.
#if QX_FRAMEWORK_COMPILED_IN || defined(_WIN32)
#define QX_FRAMEWORK_CLASS
#else
#define QX_FRAMEWORK_CLASS __attribute__((visibility("default")))
#endif

// The platform's calling conventions, spelled out so that a host compiled with other defaults
// (Visual C++'s /Gz, say) still calls the library as it was built: operations of the interface
// are __thiscall on 32-bit Windows, the export is __cdecl. Elsewhere there is one convention.
#if defined(_WIN32) && (defined(_M_IX86) || defined(__i386__))
#define QX_THISCALL __thiscall
#else
#define QX_THISCALL
#endif
#if defined(_WIN32)
#define QX_CDECL __cdecl
#else
#define QX_CDECL
#endif

// GetVSSVista: exported by Quorel under its plain C name. The agent exports nothing, and its
// copy is an ordinary C++ function, so it never meets the library's export in one process.
#if QX_BUILD_AGENT
#define QUOREL_API
#elif defined(QUOREL_EXPORTS)
#define QUOREL_API extern "C" QX_DLL_EXPORT
#else
#define QUOREL_API extern "C" QX_DLL_IMPORT
#endif

// The standalone build keeps the shadow-copy object's classes and CQXWin64OS in qxlib, the agent
// in qxagent.
#if QX_BUILD_STANDALONE
#define QX_LIB_BEGIN namespace qxlib {
#define QX_LIB_END }
#define QX_LIB qxlib::
#elif QX_BUILD_AGENT
#define QX_LIB_BEGIN namespace qxagent {
#define QX_LIB_END }
#define QX_LIB qxagent::
#else
#define QX_LIB_BEGIN
#define QX_LIB_END
#define QX_LIB ::
#endif
