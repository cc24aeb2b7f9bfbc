# Compares README.md's lines "    module -> used, used" with the module graph that the
# configuration found and checked (cmake/ModuleGraph.cmake). Fails with both versions shown.
file(STRINGS "${README}" readme_lines REGEX "^    [a-z]+ -> ")
set(readme "")
foreach(line IN LISTS readme_lines)
  string(STRIP "${line}" line)
  string(APPEND readme "${line}\n")
endforeach()
file(READ "${GRAPH}" graph)
if(NOT readme STREQUAL graph)
  message(FATAL_ERROR "README.md's module lines differ from the code's graph.\nREADME.md:\n${readme}\n"
                      "The code (${GRAPH}):\n${graph}")
endif()
