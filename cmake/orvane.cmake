# Every listed source must exist: a missing one stops the configuration here, naming the file,
# instead of surfacing later as a linker error in whatever links the package.
function(_orvane_require_sources what)
  foreach(src ${ARGN})
    if(NOT IS_ABSOLUTE ${src})
      set(src ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    endif()
    if(NOT EXISTS ${src})
      message(FATAL_ERROR "orvane: ${what}: source file missing: ${src}")
    endif()
  endforeach()
endfunction()

# orvane_package(<name> SOURCES ... [DEPS ...])
#   One package = one folder = one static library orvane_<name>.
#   DEPS lists exactly what the package uses (other orvane_* libraries, third-party targets).
function(orvane_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  _orvane_require_sources("package ${name}" ${P_SOURCES})
  add_library(orvane_${name} STATIC ${P_SOURCES})
  target_include_directories(orvane_${name} PUBLIC ${PROJECT_SOURCE_DIR}/internal)
  target_link_libraries(orvane_${name} PUBLIC ${P_DEPS})
  set_target_properties(orvane_${name} PROPERTIES ORVANE_DIR ${CMAKE_CURRENT_SOURCE_DIR}
                        ORVANE_SOURCES "${P_SOURCES}" ORVANE_DEPS "${P_DEPS}")
  set_property(GLOBAL APPEND PROPERTY ORVANE_PACKAGES ${name})
endfunction()

# Every package lists in its DEPS each package whose header it includes, so the build's graph is
# the code's. Every package exports the whole internal/ root for its includes, so a missing entry
# would still compile, and link only by the luck of some other path; this stops the configuration
# instead, naming the include. A package's code is its sources and the headers of its own they
# include, followed from one to the next (its tests' helpers are not part of it). Run once, after
# every package is defined.
function(orvane_check_package_deps)
  get_property(packages GLOBAL PROPERTY ORVANE_PACKAGES)
  set(root ${PROJECT_SOURCE_DIR}/internal)
  set(package_dirs "")
  foreach(p ${packages})
    get_target_property(dir orvane_${p} ORVANE_DIR)
    list(APPEND package_dirs ${dir})
  endforeach()
  set(problems "")
  foreach(p ${packages})
    get_target_property(dir orvane_${p} ORVANE_DIR)
    get_target_property(sources orvane_${p} ORVANE_SOURCES)
    get_target_property(deps orvane_${p} ORVANE_DEPS)
    set(todo "")
    foreach(f ${sources})
      if(NOT IS_ABSOLUTE ${f})
        set(f ${dir}/${f})
      endif()
      list(APPEND todo ${f})
    endforeach()
    set(seen ${todo})
    while(todo)
      list(POP_FRONT todo f)
      file(STRINGS ${f} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
      foreach(line ${includes})
        string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*$" "\\1" header "${line}")
        get_filename_component(from ${f} DIRECTORY)
        if(EXISTS ${from}/${header})
          set(path ${from}/${header})      # beside the including file
        elseif(EXISTS ${root}/${header})
          set(path ${root}/${header})
        else()
          continue()
        endif()
        get_filename_component(path ${path} ABSOLUTE)
        # The package that owns the header: the deepest package folder holding it.
        get_filename_component(at ${path} DIRECTORY)
        set(owner "")
        while(at MATCHES "^${PROJECT_SOURCE_DIR}/")
          list(FIND package_dirs ${at} i)
          if(i GREATER -1)
            list(GET packages ${i} owner)
            break()
          endif()
          get_filename_component(at ${at} DIRECTORY)
        endwhile()
        if(owner STREQUAL p)
          if(NOT path IN_LIST seen)
            list(APPEND seen ${path})
            list(APPEND todo ${path})
          endif()
        elseif(owner AND NOT "orvane_${owner}" IN_LIST deps)
          file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${f})
          string(APPEND problems "\n  package ${p} (${rel}) includes ${header}: add orvane_${owner} to its DEPS")
        endif()
      endforeach()
    endwhile()
  endforeach()
  if(problems)
    message(FATAL_ERROR "orvane: packages include packages their DEPS do not list:${problems}")
  endif()
endfunction()

# The test files themselves are compiled for debugging, not speed: at -O2 the optimizer is
# well over half of each one's compile, and the code under test comes optimized from its
# package's library either way. -Og cuts a test file's compile by about a third.
function(orvane_test_options target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-Og>)
  # A test that reads `*r` of a failed Result, or an element past the end, traps there instead of
  # reading whatever lies in memory and passing by luck.
  target_compile_definitions(${target} PRIVATE _GLIBCXX_ASSERTIONS)
endfunction()

# orvane_test(<name> SOURCES ... [DEPS ...] [TIMEOUT seconds] [SHARDS n])
#   One GoogleTest binary per package, registered with CTest as one test, or as n tests
#   <name>/0 .. <name>/n-1 that each run a slice of the cases.
function(orvane_test name)
  if(NOT ORVANE_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT;SHARDS" "SOURCES;DEPS" ${ARGN})
  _orvane_require_sources("tests of ${name}" ${T_SOURCES})
  if(NOT TARGET orvane_${name})
    message(FATAL_ERROR "orvane: tests of ${name}: no package ${name}")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(ORVANE_SANITIZE)
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 3")  # instrumented code runs a few times slower
  elseif(ORVANE_TSAN)
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 5")  # the thread sanitizer slows code down more
  endif()
  add_executable(${name}_test ${T_SOURCES})
  target_link_libraries(${name}_test PRIVATE orvane_${name} ${T_DEPS} GTest::gmock orvane_testmain)
  target_compile_definitions(${name}_test PRIVATE
    ORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    ORVANE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  orvane_test_options(${name}_test)
  orvane_add_gtest(${name} ${name}_test TIMEOUT ${T_TIMEOUT} SHARDS ${T_SHARDS})
endfunction()

# orvane_add_gtest(<name> <target> TIMEOUT seconds [SHARDS n] [ENVIRONMENT var=value ...])
#   Registers a GoogleTest binary with CTest as one test, or as n tests <name>/0 .. <name>/n-1
#   that each run a slice of the cases, so a parallel run is not held up by one long binary and
#   each slice stays well inside its time limit on a loaded machine.
function(orvane_add_gtest name target)
  cmake_parse_arguments(G "" "TIMEOUT;SHARDS" "ENVIRONMENT" ${ARGN})
  if(NOT G_SHARDS OR G_SHARDS LESS 2)
    add_test(NAME ${name} COMMAND ${target} --gtest_brief=1)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${G_TIMEOUT})
    if(G_ENVIRONMENT)
      set_tests_properties(${name} PROPERTIES ENVIRONMENT "${G_ENVIRONMENT}")
    endif()
    return()
  endif()
  math(EXPR last "${G_SHARDS} - 1")
  foreach(shard RANGE ${last})
    add_test(NAME ${name}/${shard} COMMAND ${target} --gtest_brief=1)
    set_tests_properties(${name}/${shard} PROPERTIES TIMEOUT ${G_TIMEOUT}
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${G_SHARDS};GTEST_SHARD_INDEX=${shard};${G_ENVIRONMENT}")
  endforeach()
endfunction()

# orvane_bench(<name> SOURCES ... [DEPS ...]): one benchmark program; it reports, never asserts.
function(orvane_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  _orvane_require_sources("benchmark ${name}" ${B_SOURCES})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_DEPS})
endfunction()
