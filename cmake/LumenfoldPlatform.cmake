# What a library or program of the project needs on the platform it is built
# for; nothing on Linux.
#
#   lumenfold_linked_directly(TARGET PUBLIC|PRIVATE)
# TARGET refers to the project's libraries without importing them from DLLs
# (io/LmExport.h), and with PUBLIC so does whatever links it: PUBLIC for the
# object libraries, which make both the DLLs and the test programs; PRIVATE for
# the static helpers, linked into a DLL, a test or a program.
function(lumenfold_linked_directly target scope)
  if(WIN32)
    target_compile_definitions(${target} ${scope} LM_LINKED_DIRECTLY)
  endif()
endfunction()

#   lumenfold_dll_entry_point(TARGET)
# The shared library's entry point on Windows (host/LmDllMain.cpp).
function(lumenfold_dll_entry_point target)
  if(WIN32)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/host/LmDllMain.cpp)
  endif()
endfunction()

#   lumenfold_test_runtime(TARGET)
# A test program linked with the libraries' objects holds the C++ runtime too
# with MinGW-w64: a replaced operator new then serves every allocation, as on
# Linux, rather than those of the program's own module only.
function(lumenfold_test_runtime target)
  if(MINGW)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
