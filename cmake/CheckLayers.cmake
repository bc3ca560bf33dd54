# The source folders are layers, each including only the ones below it:
#
#   app/core, app/gui, sync/gui   commands, command line, widgets
#   sync/core, xls                the synchronisation run, the exports
#   base values snapshot table firebird   data access
#
# so the data-access layer, the run and the exports build and test without
# the commands or any widget, and a change in the window never reaches them.
# This script fails, listing the offending includes, when a quoted include
# in db, xls or sync/core points up a layer or into a widgets folder.
#
#   cmake -DTABWELL_SOURCE_DIR=<repository> -P cmake/CheckLayers.cmake

if(NOT TABWELL_SOURCE_DIR)
  message(FATAL_ERROR "usage: cmake -DTABWELL_SOURCE_DIR=<repository> -P CheckLayers.cmake")
endif()

set(violations "")
set(checked 0)

# forbid(folder pattern reason): no quoted include in src/<folder> names a
# path matching the regular expression `pattern`.
function(forbid folder pattern reason)
  file(GLOB_RECURSE sources RELATIVE "${TABWELL_SOURCE_DIR}"
    "${TABWELL_SOURCE_DIR}/src/${folder}/*.h" "${TABWELL_SOURCE_DIR}/src/${folder}/*.cpp")
  if(NOT sources)
    # A renamed folder would otherwise pass with nothing looked at.
    message(FATAL_ERROR "src/${folder}: no sources found; update ${CMAKE_CURRENT_FUNCTION_LIST_FILE}")
  endif()
  list(LENGTH sources count)
  math(EXPR checked "${checked} + ${count}")
  foreach(source IN LISTS sources)
    file(STRINGS "${TABWELL_SOURCE_DIR}/${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" included "${line}")
      if(included MATCHES "${pattern}")
        string(APPEND violations "  ${source} includes \"${included}\": ${reason}\n")
      endif()
    endforeach()
  endforeach()
  set(violations "${violations}" PARENT_SCOPE)
  set(checked ${checked} PARENT_SCOPE)
endfunction()

foreach(layer base values snapshot table firebird)
  forbid(${layer} "^(app|sync|xls)/" "data access sits below the commands, the run and the exports")
  forbid(${layer} "(^|/)gui/" "data access has no widgets")
endforeach()
forbid(xls "^app/" "the exports sit below the commands")
forbid(xls "(^|/)gui/" "the exports have no widgets")
forbid(sync/core "^app/" "the run sits below the commands")
forbid(sync/core "(^|/)gui/" "the run reaches its dialog through SyncUi only")

if(violations)
  message(FATAL_ERROR "includes against the source layers:\n${violations}")
endif()
message(STATUS "source layers: ${checked} file checks, every include points down")
