# Writes OUTPUT from TEMPLATE with the revision of the checkout at SOURCE_DIR. Runs on every build,
# but rewrites OUTPUT only when the revision or the local changes differ from those it records, so
# that a build after a new commit picks up the new revision and an unchanged tree rebuilds nothing.
# The build date is taken at that rewrite: it changes with what is built, never on its own.
#   cmake -DSOURCE_DIR=... -DTEMPLATE=... -DOUTPUT=... -P build_info.cmake
foreach(variable SOURCE_DIR TEMPLATE OUTPUT)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "build_info.cmake needs -D${variable}=...")
  endif()
endforeach()

set(BUILD_INFO_REVISION "unknown")
set(changes "")
find_program(GIT git)
if(GIT)
  execute_process(
    COMMAND ${GIT} rev-parse --short=12 HEAD
    WORKING_DIRECTORY ${SOURCE_DIR}
    OUTPUT_VARIABLE revision
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE result
    ERROR_QUIET)
  if(result EQUAL 0 AND NOT revision STREQUAL "")
    set(BUILD_INFO_REVISION "${revision}")
    # Untracked files do not make the tree dirty: build directories and tool caches live there.
    execute_process(
      COMMAND ${GIT} status --porcelain --untracked-files=no
      WORKING_DIRECTORY ${SOURCE_DIR}
      OUTPUT_VARIABLE status
      OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_QUIET)
    if(NOT status STREQUAL "")
      string(APPEND BUILD_INFO_REVISION "-dirty")
      # A fingerprint of the local changes, so that the date follows edits of a dirty tree.
      execute_process(
        COMMAND ${GIT} diff HEAD --no-ext-diff --no-color
        WORKING_DIRECTORY ${SOURCE_DIR}
        OUTPUT_VARIABLE diff
        ERROR_QUIET)
      string(SHA256 changes "${diff}")
    endif()
  endif()
endif()

set(BUILD_INFO_STATE "revision ${BUILD_INFO_REVISION} ${changes}")
string(STRIP "${BUILD_INFO_STATE}" BUILD_INFO_STATE)
if(EXISTS ${OUTPUT})
  file(STRINGS ${OUTPUT} first_line LIMIT_COUNT 1)
  if(first_line STREQUAL "// ${BUILD_INFO_STATE}")
    return()
  endif()
endif()
# Honours SOURCE_DATE_EPOCH for reproducible builds.
string(TIMESTAMP BUILD_INFO_DATE "%Y-%m-%dT%H:%M:%SZ" UTC)
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
