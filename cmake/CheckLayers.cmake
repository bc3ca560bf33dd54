# The source folders are layers, each including only itself and the ones
# below it:
#
#   app/gui, sync/gui    the main window and the synchronisation dialog
#                        (the two forms reach each other, as designed)
#   app/core             commands, command line, prompts
#   shops                push to many shops: a synchronisation run per shop
#   sync/core, xls       the synchronisation run; the XLS and XLSX exports
#   firebird             session, connection, data sets, provider and apply
#   table                the client table and its snapshot files
#   snapshot             the binary and XML snapshot forms
#   values               field values, text forms, the row store
#   base                 errors, strings, files, ini files, character sets
#
# Each folder is also its own library linking only the layers below it (see
# CMakeLists.txt), so the linker refuses most arrows back up; this check
# also catches a header-only one. It fails, listing the offending includes,
# when a quoted include in any folder of src/ names a folder it may not.
#
#   cmake -DTABWELL_SOURCE_DIR=<repository> -P cmake/CheckLayers.cmake

cmake_policy(SET CMP0057 NEW)

if(NOT TABWELL_SOURCE_DIR)
  message(FATAL_ERROR "usage: cmake -DTABWELL_SOURCE_DIR=<repository> -P CheckLayers.cmake")
endif()

set(violations "")
set(checked 0)
set(folders "")

# layer(folder allowed...): every quoted include in src/<folder> names a
# path under one of the allowed folders (the folder itself included).
function(layer folder)
  set(allowed ${folder} ${ARGN})
  string(REPLACE ";" ", " allowed_text "${allowed}")
  file(GLOB sources RELATIVE "${TABWELL_SOURCE_DIR}"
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
      set(ok FALSE)
      foreach(a IN LISTS allowed)
        string(LENGTH "${a}/" n)
        string(SUBSTRING "${included}" 0 ${n} prefix)
        if(prefix STREQUAL "${a}/")
          set(ok TRUE)
        endif()
      endforeach()
      if(NOT ok)
        string(APPEND violations "  ${source} includes \"${included}\": src/${folder} may include only ${allowed_text}\n")
      endif()
    endforeach()
  endforeach()
  set(violations "${violations}" PARENT_SCOPE)
  set(checked ${checked} PARENT_SCOPE)
  set(folders ${folders} ${folder} PARENT_SCOPE)
endfunction()

set(data base values snapshot table firebird)
layer(base)
layer(values base)
layer(snapshot base values)
layer(table base values snapshot)
layer(firebird base values snapshot table)
layer(sync/core ${data})
layer(xls base values snapshot table)
layer(shops ${data} sync/core)
layer(app/core ${data} sync/core shops xls)
layer(app/gui ${data} sync/core shops xls app/core sync/gui)
layer(sync/gui ${data} sync/core shops xls app/core app/gui)
# main(): the command line or the window.
layer(app app/core app/gui)

# Every folder holding sources is one of the above.
file(GLOB_RECURSE all RELATIVE "${TABWELL_SOURCE_DIR}/src" "${TABWELL_SOURCE_DIR}/src/*.h" "${TABWELL_SOURCE_DIR}/src/*.cpp")
foreach(source IN LISTS all)
  get_filename_component(folder "${source}" DIRECTORY)
  if(folder AND NOT folder IN_LIST folders)
    string(APPEND violations "  src/${source}: src/${folder} is not a layer of ${CMAKE_CURRENT_LIST_FILE}\n")
  endif()
endforeach()

if(violations)
  message(FATAL_ERROR "includes against the source layers:\n${violations}")
endif()
message(STATUS "source layers: ${checked} file checks, every include points down")
