# Run by ctest after a suite's tests were discovered: gives each test a RESOURCE_LOCK for every
# fixed loopback address and port its source file (or a header it includes from tests/, or that
# header's .cpp) names, and for running the built quaybox, so that `ctest -j` never runs two
# users of one at once. Read from the sources at every ctest run, so new tests and files need no
# list kept by hand.
#
# The rest of what tests share is made safe to share in tests/support: each test's loopback
# addresses start at a random one, its buses and folders are its own, and taking or giving back
# a loop device holds a machine-wide file lock.
#
# Set by the caller: QB_LOCK_SUITE (the folder's name), QB_LOCK_TESTS_FILE (the file the
# discovery wrote), QB_LOCK_TESTS_DIR (the tests/ folder).

# include() scopes policies, so this does not reach the caller.
cmake_policy(VERSION 3.25)

# Lock name, then a regular expression for a use of it. A test that runs the built program runs
# a cluster of processes against deadlines; two of them at once starve each other on a small
# machine (a move's sweep was seen to miss its deadline so).
set(qb_lock_kinds
  quaybox_processes "QuayboxProcess|binaryDir\\(\\) / \"quaybox\""
)

# What the file and everything it includes from tests/ holds, as one text.
function(qb_lock_text file out)
  set(todo "${file}")
  set(seen "")
  set(text "")
  while(todo)
    list(POP_FRONT todo f)
    if(f IN_LIST seen OR NOT EXISTS "${f}")
      continue()
    endif()
    list(APPEND seen "${f}")
    file(READ "${f}" content)
    string(APPEND text "${content}\n")
    get_filename_component(fdir "${f}" DIRECTORY)
    string(REGEX MATCHALL "#include \"[^\"]+\"" includes "${content}")
    foreach(inc IN LISTS includes)
      string(REGEX REPLACE "#include \"([^\"]+)\"" "\\1" name "${inc}")
      foreach(base IN ITEMS "${fdir}" "${QB_LOCK_TESTS_DIR}")
        if(EXISTS "${base}/${name}")
          get_filename_component(h "${base}/${name}" REALPATH)
          list(APPEND todo "${h}")
          # A helper's body may use what its header does not show.
          string(REGEX REPLACE "\\.h$" ".cpp" body "${h}")
          list(APPEND todo "${body}")
        endif()
      endforeach()
    endforeach()
  endwhile()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The locks a text calls for.
function(qb_lock_needs text out)
  set(locks "")
  set(kinds ${qb_lock_kinds})
  while(kinds)
    list(POP_FRONT kinds name pattern)
    if(text MATCHES "${pattern}")
      list(APPEND locks "${name}")
    endif()
  endwhile()
  # A fixed loopback address and port is a lock of its own, named after it.
  string(REGEX MATCHALL "(127\\.0\\.0\\.[0-9]+|localhost):[1-9][0-9]*" fixed "${text}")
  foreach(addr IN LISTS fixed)
    string(REPLACE "localhost" "127.0.0.1" addr "${addr}")
    list(APPEND locks "loopback_${addr}")
  endforeach()
  list(REMOVE_DUPLICATES locks)
  set(${out} "${locks}" PARENT_SCOPE)
endfunction()

function(qb_lock_suite)
  if(NOT EXISTS "${QB_LOCK_TESTS_FILE}")
    return()
  endif()
  # Each gtest suite (fixture) name, and the locks of the file that defines it.
  set(fixtures "")
  set(all_locks "")
  file(GLOB sources "${QB_LOCK_TESTS_DIR}/${QB_LOCK_SUITE}/*_test.cpp")
  foreach(src IN LISTS sources)
    qb_lock_text("${src}" text)
    qb_lock_needs("${text}" locks)
    list(APPEND all_locks ${locks})
    string(REGEX MATCHALL "(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\([ \t\r\n]*[A-Za-z_][A-Za-z0-9_]*"
           defs "${text}")
    foreach(d IN LISTS defs)
      string(REGEX REPLACE ".*\\([ \t\r\n]*" "" fixture "${d}")
      string(REGEX REPLACE "^DISABLED_" "" fixture "${fixture}")
      list(APPEND fixtures "${fixture}")
      list(APPEND qb_lock_of_${fixture} ${locks})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES all_locks)

  file(STRINGS "${QB_LOCK_TESTS_FILE}" lines REGEX "^add_test\\(")
  foreach(line IN LISTS lines)
    # add_test([=[Name]=] program [==[--gtest_filter=Suite.Test]==] ...)
    if(NOT line MATCHES "^add_test\\(\\[(=*)\\[")
      continue()
    endif()
    set(close "]${CMAKE_MATCH_1}]")
    string(LENGTH "add_test([${CMAKE_MATCH_1}[" from)
    string(SUBSTRING "${line}" ${from} -1 rest)
    string(FIND "${rest}" "${close}" end)
    string(SUBSTRING "${rest}" 0 ${end} name)
    if(NOT rest MATCHES "--gtest_filter=([^]. ]+)\\.")
      continue()
    endif()
    # "Suite", "Prefix/Suite" (value-parameterised) or "Suite/0" (typed).
    string(REPLACE "/" ";" parts "${CMAKE_MATCH_1}")
    set(locks "")
    set(known FALSE)
    foreach(p IN LISTS parts)
      string(REGEX REPLACE "^DISABLED_" "" p "${p}")
      if(p IN_LIST fixtures)
        set(known TRUE)
        list(APPEND locks ${qb_lock_of_${p}})
      endif()
    endforeach()
    # Defined where the scan cannot see (a macro, say): everything its suite's files lock.
    if(NOT known)
      set(locks ${all_locks})
    endif()
    if(locks)
      list(REMOVE_DUPLICATES locks)
      # Started first where no earlier run tells ctest their times: the holders of one lock run
      # one after another, beside everything else.
      set_tests_properties("${name}" PROPERTIES RESOURCE_LOCK "${locks}" COST 1000)
    endif()
  endforeach()
endfunction()

qb_lock_suite()
