# Links that never leave a half-written output. A linker or archiver cut
# short (a file-size limit, the OOM killer, Ctrl-C) leaves what it had
# written under the output's name, newer than every input: the next build
# takes it as built ("no work to do") and a module of garbage ships or is
# imported, or every later link fails on a broken archive. Each rule here
# writes <output>.partial and renames it into place only once the tool
# succeeded: a cut link leaves the output missing (the rules remove it
# first) or as the last good one, and the next build links again.
# Included after project(). A rule is a list of commands, each added as an
# element of its own: Ninja joins them with "&&" in a shell, while the
# Makefiles run each line of a link script as one command without a shell
# (an "&&" inside one element would reach the linker as an argument).
foreach(rule CMAKE_CXX_CREATE_SHARED_MODULE CMAKE_CXX_CREATE_SHARED_LIBRARY
             CMAKE_CXX_LINK_EXECUTABLE)
  set(text "${${rule}}")
  list(LENGTH text commands)
  string(FIND "${text}" "-o <TARGET> " at)
  if(NOT commands EQUAL 1 OR at EQUAL -1 OR text MATCHES "<TARGET>\\.partial")
    continue()  # a rule of another shape (another platform): left as it is
  endif()
  string(REPLACE "-o <TARGET> " "-o <TARGET>.partial " text "${text}")
  set(${rule} "${text}" "mv -f <TARGET>.partial <TARGET>")
endforeach()

# Archives: created (ar appends to a file that is there, so a partial file
# a cut run left is removed first), appended to and indexed as
# <output>.partial, then renamed.
if(CMAKE_CXX_ARCHIVE_CREATE STREQUAL "<CMAKE_AR> qc <TARGET> <LINK_FLAGS> <OBJECTS>" AND
   CMAKE_CXX_ARCHIVE_APPEND STREQUAL "<CMAKE_AR> q <TARGET> <LINK_FLAGS> <OBJECTS>" AND
   CMAKE_CXX_ARCHIVE_FINISH STREQUAL "<CMAKE_RANLIB> <TARGET>")
  # <CMAKE_AR> is filled in only in a rule's first command: named here.
  set(CMAKE_CXX_ARCHIVE_CREATE
      "rm -f <TARGET>.partial" "\"${CMAKE_AR}\" qc <TARGET>.partial <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_CXX_ARCHIVE_APPEND "<CMAKE_AR> q <TARGET>.partial <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_CXX_ARCHIVE_FINISH "<CMAKE_RANLIB> <TARGET>.partial" "mv -f <TARGET>.partial <TARGET>")
endif()
