# Runs the include check on TREE with TABLE: it must fail and report exactly
# the lines of EXPECTED.
execute_process(COMMAND ${PYTHON} ${CHECK} --table ${TABLE} ${TREE}
                RESULT_VARIABLE result OUTPUT_VARIABLE reported)
file(READ ${EXPECTED} expected)
if(NOT result EQUAL 1)
  message(FATAL_ERROR "the check returned ${result}, not 1:\n${reported}")
endif()
if(NOT reported STREQUAL expected)
  message(FATAL_ERROR "the check reported:\n${reported}\ninstead of:\n${expected}")
endif()
