# cmake -DINPUT=<file> -DOUTPUT=<file> -DDELIMITER=<word> -P EmbedText.cmake
# Writes the input file's bytes as one C++ raw string literal, to be #included where a
# constant text is needed. Fails when the text holds the literal's closing sequence.
file(READ "${INPUT}" content)
string(FIND "${content}" ")${DELIMITER}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw string delimiter `)${DELIMITER}\"`")
endif()
file(WRITE "${OUTPUT}.tmp" "R\"${DELIMITER}(${content})${DELIMITER}\"\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
