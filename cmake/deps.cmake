# Third-party libraries, each as one imported target the packages link by name.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)

pkg_check_modules(SQLITE3   REQUIRED IMPORTED_TARGET GLOBAL sqlite3)
pkg_check_modules(RE2       REQUIRED IMPORTED_TARGET GLOBAL re2)
pkg_check_modules(ICU       REQUIRED IMPORTED_TARGET GLOBAL icu-uc icu-i18n)
pkg_check_modules(CURL      REQUIRED IMPORTED_TARGET GLOBAL libcurl)
pkg_check_modules(OPENSSL   REQUIRED IMPORTED_TARGET GLOBAL openssl)
pkg_check_modules(TOMLPP    REQUIRED IMPORTED_TARGET GLOBAL tomlplusplus)
pkg_check_modules(LIBGIT2   REQUIRED IMPORTED_TARGET GLOBAL libgit2)
pkg_check_modules(ZLIB      REQUIRED IMPORTED_TARGET GLOBAL zlib)
pkg_check_modules(CMARKGFM  REQUIRED IMPORTED_TARGET GLOBAL libcmark-gfm)
pkg_check_modules(GUMBO     REQUIRED IMPORTED_TARGET GLOBAL gumbo)
pkg_check_modules(VIPS      REQUIRED IMPORTED_TARGET GLOBAL vips-cpp)
pkg_check_modules(GMIME     REQUIRED IMPORTED_TARGET GLOBAL gmime-3.0)
find_package(nlohmann_json REQUIRED)
find_package(Boost 1.74 REQUIRED)

# Boost.Stacktrace with file/line information. The compiler's own libbacktrace reads the debug
# information once per process; addr2line, the fallback, starts one process per frame, which holds
# the failing worker for seconds on a busy machine.
add_library(orvane_stacktrace INTERFACE)
target_link_libraries(orvane_stacktrace INTERFACE Boost::headers ${CMAKE_DL_LIBS})
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libbacktrace.a
                OUTPUT_VARIABLE ORVANE_LIBBACKTRACE OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT IS_ABSOLUTE "${ORVANE_LIBBACKTRACE}")
  # clang names gcc's runtime folder only for what it links itself; ask gcc.
  execute_process(COMMAND gcc -print-file-name=libbacktrace.a
                  OUTPUT_VARIABLE ORVANE_LIBBACKTRACE OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
get_filename_component(ORVANE_LIBBACKTRACE_DIR "${ORVANE_LIBBACKTRACE}" DIRECTORY)
if(IS_ABSOLUTE "${ORVANE_LIBBACKTRACE}" AND EXISTS "${ORVANE_LIBBACKTRACE_DIR}/include/backtrace.h")
  # The header sits among gcc's own builtin headers, which clang must not see; copy it alone.
  file(COPY "${ORVANE_LIBBACKTRACE_DIR}/include/backtrace.h" DESTINATION "${CMAKE_BINARY_DIR}/libbacktrace")
  target_include_directories(orvane_stacktrace SYSTEM INTERFACE "${CMAKE_BINARY_DIR}/libbacktrace")
  target_compile_definitions(orvane_stacktrace INTERFACE BOOST_STACKTRACE_USE_BACKTRACE)
  target_link_libraries(orvane_stacktrace INTERFACE "${ORVANE_LIBBACKTRACE}")
else()
  target_compile_definitions(orvane_stacktrace INTERFACE BOOST_STACKTRACE_USE_ADDR2LINE)
endif()

if(ORVANE_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(ORVANE_BENCH)
  find_package(benchmark REQUIRED)
endif()
