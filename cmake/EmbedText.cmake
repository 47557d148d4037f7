# cmake -DINPUT=<file> -DOUTPUT=<file> -DDELIMITER=<word> -P EmbedText.cmake
# Writes the input file's bytes as one C++ raw string literal, to be #included where a
# constant text is needed. A token `@name@` stands for the whole text of the
# file `name` beside the input, so a page's style sheet and script can be edited apart.
# Fails when the text holds the literal's closing sequence or names a missing file.
file(READ "${INPUT}" content)
get_filename_component(input_dir "${INPUT}" DIRECTORY)
string(REGEX MATCHALL "@[A-Za-z0-9_.-]+@" tokens "${content}")
foreach(token IN LISTS tokens)
  string(REGEX REPLACE "^@(.*)@$" "\\1" name "${token}")
  if(NOT EXISTS "${input_dir}/${name}")
    message(FATAL_ERROR "${INPUT} names `${name}`, which is not beside it")
  endif()
  file(READ "${input_dir}/${name}" part)
  string(REPLACE "${token}" "${part}" content "${content}")
endforeach()
string(FIND "${content}" ")${DELIMITER}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw string delimiter `)${DELIMITER}\"`")
endif()
file(WRITE "${OUTPUT}.tmp" "R\"${DELIMITER}(${content})${DELIMITER}\"\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
