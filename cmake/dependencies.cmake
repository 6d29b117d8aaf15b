# The libraries each package needs, by role, for the platform being built: Debian's shared
# libraries on Linux; on Windows the system's own libraries (WinHTTP, BCrypt, normalization,
# COM) with header-only {fmt} and nlohmann-json from Debian's headers and zstd built from
# Debian's source package by scripts/windows-deps. Packages link the role targets
# (tolvar_dep_*), never a platform's library by name.
find_package(Threads REQUIRED)

if(WIN32)
  set(TOLVAR_BACKEND win32)
  set(TOLVAR_WINDOWS_DEPS "${CMAKE_BINARY_DIR}/deps" CACHE PATH "scripts/windows-deps output")
  if(NOT EXISTS "${TOLVAR_WINDOWS_DEPS}/zstd/lib/libzstd.a")
    message(FATAL_ERROR "zstd for Windows is missing: run scripts/windows-deps ${TOLVAR_WINDOWS_DEPS}")
  endif()

  add_library(tolvar_dep_fmt INTERFACE)
  target_include_directories(tolvar_dep_fmt SYSTEM INTERFACE "${TOLVAR_WINDOWS_DEPS}/include")
  target_compile_definitions(tolvar_dep_fmt INTERFACE FMT_HEADER_ONLY)
  add_library(tolvar_dep_json INTERFACE)
  target_include_directories(tolvar_dep_json SYSTEM INTERFACE "${TOLVAR_WINDOWS_DEPS}/include")
  add_library(tolvar_dep_zstd INTERFACE)
  target_include_directories(tolvar_dep_zstd SYSTEM INTERFACE "${TOLVAR_WINDOWS_DEPS}/zstd/include")
  target_link_libraries(tolvar_dep_zstd INTERFACE "${TOLVAR_WINDOWS_DEPS}/zstd/lib/libzstd.a")
  add_library(tolvar_dep_http INTERFACE)
  target_link_libraries(tolvar_dep_http INTERFACE winhttp ws2_32 ole32 oleaut32 uuid)
  add_library(tolvar_dep_platform INTERFACE)
  target_link_libraries(tolvar_dep_platform INTERFACE bcrypt normaliz advapi32 shell32 shlwapi
                        ole32 oleaut32 uuid user32 gdi32 rpcrt4 ntdll dbghelp taskschd)

  # GoogleTest from Debian's source, built for Windows with the project (it names its targets
  # GTest::gtest, GTest::gtest_main and GTest::gmock as the installed package does).
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
else()
  set(TOLVAR_BACKEND posix)
  find_package(PkgConfig REQUIRED)
  find_package(fmt REQUIRED)
  find_package(nlohmann_json REQUIRED)
  find_package(SQLite3 REQUIRED)
  find_package(CURL REQUIRED)
  find_package(OpenSSL REQUIRED)
  find_package(Freetype REQUIRED)
  find_package(GTest REQUIRED)
  pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
  pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  find_library(PACPARSER_LIBRARY pacparser REQUIRED)

  add_library(tolvar_dep_fmt INTERFACE)
  target_link_libraries(tolvar_dep_fmt INTERFACE fmt::fmt)
  add_library(tolvar_dep_json INTERFACE)
  target_link_libraries(tolvar_dep_json INTERFACE nlohmann_json::nlohmann_json)
  add_library(tolvar_dep_zstd INTERFACE)
  target_link_libraries(tolvar_dep_zstd INTERFACE PkgConfig::ZSTD)
  add_library(tolvar_dep_http INTERFACE)
  target_link_libraries(tolvar_dep_http INTERFACE CURL::libcurl ${PACPARSER_LIBRARY})
  add_library(tolvar_dep_platform INTERFACE)
  target_link_libraries(tolvar_dep_platform INTERFACE SQLite::SQLite3 Freetype::Freetype
                        PkgConfig::UTF8PROC OpenSSL::Crypto)
endif()
